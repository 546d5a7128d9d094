/*
 * Collects what the sensors' jobs report and draws it as lines and one bar for the whole run. The
 * public calls take the mutex before they touch shared state and pass on to private helpers that
 * rely on it being held; it is not recursive, so a helper must not call a public method.
 * device_started has to come first, since it sets the sensor count and the pass under which the
 * shares are filed.
 */
#include "cli/download_notes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace tavo_cli {

using brivane_firmware_api::get_logger;
using brivane_firmware_api::Logger;
using device_gui::DownloadDevice;

namespace {

Logger& download_log() { return get_logger("brivane.device_gui.download"); }

}  // namespace

void TerminalNotes::text(const std::string& text) {
  download_log().info("download_module: {}", text);
  std::lock_guard lock(_mutex);
  _line(text);
}

void TerminalNotes::progress(const DownloadDevice& device, double value) {
  std::lock_guard lock(_mutex);
  _advance(device, value);
}

void TerminalNotes::device_started(const DownloadDevice& device, int position, int count) {
  {
    std::lock_guard lock(_mutex);
    // Position 1 opens a new pass, so it has to be reported before the pass's other sensors, or
    // their shares land in the previous pass.
    if (position == 1) ++_pass;
    _count = count;
    _done.try_emplace({_pass, device.name}, 0.0);
  }
  download_log().info("Download progress for {} (Device {} / {})", device.name, position, count);
}

void TerminalNotes::device_finished(const DownloadDevice& device, const device_gui::DeviceResult& result) {
  // A cancelled pass is not done: the bar keeps what it had read.
  if (result.outcome == device_gui::DeviceOutcome::cancelled) return;
  std::lock_guard lock(_mutex);
  _advance(device, 1);
}

void TerminalNotes::note(const DownloadDevice& device, const std::string& text) {
  download_log().info("[{}] {}", device.address, text);
  std::lock_guard lock(_mutex);
  _line(fmt::format("[{}] {}", device.name, text));
}

void TerminalNotes::failure(const DownloadDevice& device, const std::string& text, const std::exception& error) {
  download_log().error("[{}] {}: {}", device.address, brivane_firmware_api::type_name(typeid(error)), error.what());
  std::lock_guard lock(_mutex);
  _line(fmt::format("[{}] {} {}", device.name, text, error.what()));
}

void TerminalNotes::saved(const DownloadDevice& device, const std::filesystem::path& file) {
  std::lock_guard lock(_mutex);
  _out << file.string() << std::endl;
  _advance(device, 1);
}

void TerminalNotes::finish() {
  std::lock_guard lock(_mutex);
  // No sensor was ever started, so there is no bar to close.
  if (_count == 0) return;
  _bar.show(_total(), fmt::format("({} sensors)", _count));
  _bar.done();
}

double TerminalNotes::_total() const {
  if (_count <= 0 || _passes <= 0) return 0;
  double sum = 0;
  for (const auto& [key, value] : _done) sum += value;
  // Two sensors and two passes make 4 shares: one pass finished and another half read give 1.5 / 4
  // = 0.375.
  return std::clamp(sum / (static_cast<double>(_count) * _passes), 0.0, 1.0);
}

void TerminalNotes::_advance(const DownloadDevice& device, double value) {
  // A first report creates the entry at 0; a later, lower value, such as 0.2 after 0.6, leaves 0.6
  // in place.
  double& done = _done[{std::max(_pass, 0), device.name}];
  done = std::max(done, std::clamp(value, 0.0, 1.0));
  _current = device.name;
  _redraw();
}

void TerminalNotes::_line(const std::string& text) {
  _bar.line(text);
  _redraw();
}

void TerminalNotes::_redraw() {
  if (_count == 0) return;  // before the run has its sensors
  _bar.show(_total(), _current.empty() ? fmt::format("({} sensors)", _count) : fmt::format("({} sensors; {})", _count, _current));
}

}  // namespace tavo_cli
