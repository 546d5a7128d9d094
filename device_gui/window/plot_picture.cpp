#include "device_gui/window/plot_picture.hpp"

#include <QApplication>
#include <QBuffer>
#include <QPixmap>
#include <QPushButton>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "brivane_firmware_api/core/durable_file.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "device_gui/window/plot_view.hpp"

namespace device_gui {

void render_plot_file(const std::filesystem::path& csv, const std::filesystem::path& png, int width, int height) {
  std::unique_ptr<QApplication> app;
  if (QApplication::instance() == nullptr) {
    // A picture for a report or a batch run needs no display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tavo-cli";
    static char* argv[] = {name, nullptr};
    // Qt's own remarks (the offscreen platform's missing features) go to the log, not to the
    // terminal of a batch run.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
      auto level = type == QtDebugMsg || type == QtInfoMsg ? brivane_firmware_api::LogLevel::debug
                                                           : brivane_firmware_api::LogLevel::warning;
      brivane_firmware_api::get_logger("qt").log(level, message.toStdString());
    });
    app = std::make_unique<QApplication>(argc, argv);
  }
  Recording recording = read_recording(csv);
  PlotView view(nullptr, recording, plot_title(recording, csv), width);
  view.reset_button->hide();
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.resize(width, height);
  view.show();
  QApplication::processEvents();
  QPixmap picture = view.grab();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (picture.isNull() || !picture.save(&buffer, "PNG")) {
    throw std::runtime_error(fmt::format("The picture of {} could not be drawn", csv.filename().string()));
  }
  brivane_firmware_api::write_file_durably(png, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace device_gui
