#pragma once
// A plot of a saved recording: its signals over local time, one axis per unit, a legend, zoom by
// dragging a rectangle and "Reset zoom". Each series gets at most two points per pixel column
// (the lowest and the highest sample there), so a recording of a million rows draws at once.
//
//   auto* window = open_plot_window(parent, "/data/x.csv");   // a window of its own
//   render_plot_file("/data/x.csv", "/data/x.png", 1200, 700); // the same picture (plot_picture.hpp)

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>
#include <string>

#include <QWidget>

#include "device_gui/plot/recording_csv.hpp"

class QChart;
class QChartView;
class QLineSeries;
class QLabel;
class QPushButton;

namespace device_gui {

class PlotView : public QWidget {
 public:
  // Zooming decimates again for the range on view, so the detail grows with the zoom.
  // `columns`: the pixel columns the series are decimated to (the view's width when 0).
  PlotView(QWidget* parent, const Recording& recording, const std::string& title, int columns = 0);

  QChart* chart = nullptr;
  QChartView* view = nullptr;
  QPushButton* reset_button = nullptr;
  QLabel* notes = nullptr;  // the reader's warnings, when any

 private:
  void _show_range(double x_min, double x_max);

  std::shared_ptr<const Recording> _recording;
  std::vector<std::pair<QLineSeries*, std::size_t>> _series;  // and the recording's channel
  int _columns = 0;
};

// Reads `csv` and shows it in a window of its own (deleted when closed); a file that cannot be
// shown gives a message box with the reason instead. Returns the window, or null.
QWidget* open_plot_window(QWidget* parent, const std::filesystem::path& csv);

// The plot's title: the file's name and the sensor it came from.
std::string plot_title(const Recording& recording, const std::filesystem::path& file);

}  // namespace device_gui
