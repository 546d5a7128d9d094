#include "device_gui/window/plot_view.hpp"

#include <QApplication>
#include <QBuffer>
#include <QChart>
#include <QChartView>
#include <QColor>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLineSeries>
#include <QMessageBox>
#include <QPen>
#include <QPixmap>
#include <QPushButton>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "brivane_firmware_api/core/durable_file.hpp"
#include "brivane_firmware_api/core/log.hpp"

namespace device_gui {

namespace {

constexpr int DEFAULT_COLUMNS = 1920;

QString qstr(const std::string& text) { return QString::fromStdString(text); }

// A colour of its own for each signal, the same in every plot, so that a researcher who has read
// one plot reads the next at a glance (the chart's theme repeats its colours after five).
QColor signal_colour(const std::string& column, std::size_t channel) {
  static const std::map<std::string, const char*> by_column = {
      {"cbt [mC]", "#d62728"},          {"temp_a0 [mC]", "#ff7f0e"},   {"temp_a1 [mC]", "#8c564b"},
      {"hf [W/m2]", "#2ca02c"},         {"hf_a0 [W/m2]", "#2ca02c"},   {"hf_a0 [counts]", "#2ca02c"},
      {"hf_a1 [counts]", "#17becf"},    {"hr [bpm]", "#9467bd"},       {"hr", "#9467bd"},
      {"battery_voltage [mV]", "#7f7f7f"},
  };
  static const char* const others[] = {"#1f77b4", "#e377c2", "#bcbd22", "#393b79", "#637939"};
  auto it = by_column.find(column);
  return QColor(it != by_column.end() ? it->second : others[channel % std::size(others)]);
}

}  // namespace

std::string plot_title(const Recording& recording, const std::filesystem::path& file) {
  auto it = recording.header.find("ble_address");
  std::string who = it != recording.header.end() && !it->second.empty() ? it->second : std::string();
  if (who.empty()) {
    auto id = recording.header.find("device_id");
    if (id != recording.header.end()) who = id->second;
  }
  return who.empty() ? file.filename().string() : fmt::format("{} ({})", file.filename().string(), who);
}

PlotView::PlotView(QWidget* parent, const Recording& recording, const std::string& title, int columns)
    : QWidget(parent), _recording(std::make_shared<const Recording>(recording)) {
  if (columns <= 0) columns = DEFAULT_COLUMNS;
  _columns = columns;
  chart = new QChart();
  chart->setTitle(qstr(title));
  chart->legend()->setVisible(true);
  chart->legend()->setAlignment(Qt::AlignBottom);
  view = new QChartView(chart, this);
  view->setRubberBand(QChartView::RectangleRubberBand);
  view->setAccessibleName("Plot");

  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0;
  for (double t : recording.time_ms) {
    if (std::isnan(t)) continue;
    x0 = std::min(x0, t);
    x1 = std::max(x1, t);
  }
  auto* x_axis = new QDateTimeAxis;
  x_axis->setTitleText("Local time");
  x_axis->setFormat(x1 - x0 > 86400e3 ? "dd.MM. HH:mm" : "HH:mm:ss");
  chart->addAxis(x_axis, Qt::AlignBottom);
  if (x0 <= x1) {
    // Ticks on round local times; a zoom afterwards keeps what the user dragged.
    const double offset_ms = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x0)).offsetFromUtc() * 1000.0;
    const TimeTicks ticks = round_time_ticks(x0, std::max(x1, x0 + 1), offset_ms);
    if (ticks.step_ms >= 86400e3) {
      x_axis->setFormat("dd.MM.");
    } else if (x1 - x0 > 86400e3) {
      x_axis->setFormat("dd.MM. HH:mm");
    } else if (ticks.step_ms >= 60e3) {
      x_axis->setFormat("HH:mm");
    }
    x_axis->setTickCount(ticks.ticks);
    x_axis->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ticks.lo_ms)),
                     QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ticks.hi_ms)));
  }

  struct Axis {
    QValueAxis* axis;
    double lo, hi;
  };
  std::map<std::string, Axis> axes;
  bool left = true;
  for (std::size_t channel = 0; channel < recording.channels.size(); ++channel) {
    const auto& signal = recording.channels[channel];
    if (!(x0 <= x1)) break;
    auto points = decimate_min_max(recording.time_ms, signal.values, x0, x1, columns);
    if (points.empty()) continue;
    QList<QPointF> list;
    list.reserve(static_cast<qsizetype>(points.size()));
    double lo = points.front().y, hi = lo;
    for (const auto& p : points) {
      list.append(QPointF(p.x, p.y));
      lo = std::min(lo, p.y);
      hi = std::max(hi, p.y);
    }
    auto* series = new QLineSeries;
    series->setName(qstr(fmt::format("{} [{}]", signal.label, signal.unit)));
    series->replace(list);
    chart->addSeries(series);
    QPen pen = series->pen();
    pen.setColor(signal_colour(signal.column, channel));
    pen.setWidthF(1.5);
    series->setPen(pen);
    series->attachAxis(x_axis);
    auto it = axes.find(signal.unit);
    if (it == axes.end()) {
      auto* axis = new QValueAxis;
      axis->setTitleText(qstr(signal.unit));
      chart->addAxis(axis, left ? Qt::AlignLeft : Qt::AlignRight);
      left = !left;
      it = axes.emplace(signal.unit, Axis{axis, lo, hi}).first;
    }
    it->second.lo = std::min(it->second.lo, lo);
    it->second.hi = std::max(it->second.hi, hi);
    series->attachAxis(it->second.axis);
    _series.emplace_back(series, channel);
  }
  for (auto& [unit, a] : axes) {
    const double margin = a.hi > a.lo ? (a.hi - a.lo) * 0.05 : 0.5;
    a.axis->setRange(a.lo - margin, a.hi + margin);
    a.axis->applyNiceNumbers();
  }

  reset_button = new QPushButton("Reset zoom", this);
  notes = new QLabel(this);
  notes->setTextFormat(Qt::PlainText);
  notes->setWordWrap(true);
  std::string warning_text;
  for (const auto& w : recording.warnings) warning_text += (warning_text.empty() ? "" : "\n") + w;
  notes->setText(qstr(warning_text));
  notes->setVisible(!warning_text.empty());

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view, 1);
  auto* row = new QHBoxLayout;
  row->addWidget(notes, 1);
  row->addWidget(reset_button);
  layout->addLayout(row);
  QObject::connect(reset_button, &QPushButton::clicked, this, [this] { chart->zoomReset(); });
  QObject::connect(x_axis, &QDateTimeAxis::rangeChanged, this, [this](const QDateTime& lo, const QDateTime& hi) {
    _show_range(static_cast<double>(lo.toMSecsSinceEpoch()), static_cast<double>(hi.toMSecsSinceEpoch()));
  });
}

void PlotView::_show_range(double x_min, double x_max) {
  for (auto& [series, channel] : _series) {
    const auto points =
        decimate_min_max(_recording->time_ms, _recording->channels[channel].values, x_min, x_max, _columns);
    QList<QPointF> list;
    list.reserve(static_cast<qsizetype>(points.size()));
    for (const auto& p : points) list.append(QPointF(p.x, p.y));
    series->replace(list);
  }
}

QWidget* open_plot_window(QWidget* parent, const std::filesystem::path& csv) {
  Recording recording;
  try {
    recording = read_recording(csv);
  } catch (const std::exception& e) {
    brivane_firmware_api::get_logger("brivane.research_tool").warning("Plot: {}", e.what());
    QMessageBox box(QMessageBox::Warning, "Plot", qstr(std::string("The file cannot be shown as a plot: ") + e.what()),
                    QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return nullptr;
  }
  auto* window = new QWidget(parent, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(qstr("Plot: " + csv.filename().string()));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new PlotView(window, recording, plot_title(recording, csv)));
  window->resize(1000, 650);
  window->show();
  return window;
}

}  // namespace device_gui
