/*
 * Packs the download's callbacks into plain values, folds them into one progress figure and title,
 * and words the result line of a sensor's row. NoteForwarder builds a value per callback and
 * passes it on at once. The end of a job comes through ReportingRunner instead, because the
 * forwarder leaves device_finished at its empty default. RunProgress holds the run's state without
 * a lock: start resets it, started opens a sensor's share, progress and message update it, and
 * ended fills it. The last functions choose the save folder and test that it can be written.
 */
#include "device_gui/download/download_screen.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "brivane_firmware_api/core/durable_file.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "device_gui/download/export.hpp"

namespace device_gui {

namespace fs = std::filesystem;
using namespace brivane_firmware_api;

namespace {

NoteDevice of(const DownloadDevice& device) { return {device.name, device.address}; }

// Sensors without an address are told apart by name alone, so two of them with one name would
// share a progress entry.
std::string key_of(const NoteDevice& device) { return device.address.empty() ? device.name : device.address; }

// Must match the beginning of what estimate_text in export.cpp returns; otherwise
// RunProgress::message no longer recognises the estimate and the title loses it.
constexpr const char* ESTIMATE_PREFIX = "Estimated download time: ";

// The reason of a skip in the words of a summary.
std::string skip_words(const std::string& why) {
  // The match is on a fragment of the reason's wording, so a reason phrased differently falls
  // through and is shown unchanged.
  if (why.find("'Download ready'. Skip Logging Data") != std::string::npos) return "not download ready";
  if (why.find("'Logging' or 'Download ready'") != std::string::npos) return "not logging or download ready";
  return why;
}

// "3 buckets could not be read: 2 failed their checks (...)" -> "3 buckets could not be read".
std::string first_clause(const std::string& why) {
  auto colon = why.find(": ");
  return colon == std::string::npos ? why : why.substr(0, colon);
}

}  // namespace

void NoteForwarder::text(const std::string& text) { _forward(download_note::Text{text}); }

void NoteForwarder::progress(const DownloadDevice& device, double value) {
  _forward(download_note::Progress{of(device), std::clamp(value, 0.0, 1.0)});
}

void NoteForwarder::device_started(const DownloadDevice& device, int position, int count) {
  _forward(download_note::Started{of(device), position, count});
}

void NoteForwarder::note(const DownloadDevice& device, const std::string& text) {
  _forward(download_note::Message{of(device), text});
}

void NoteForwarder::failure(const DownloadDevice& device, const std::string& text, const std::exception& error) {
  // The error is a polymorphic reference, so typeid yields the class that was thrown rather than
  // std::exception. Its text is copied, since the exception may be gone when the note is read.
  _forward(download_note::Failure{of(device), text, type_name(typeid(error)), error.what()});
}

void NoteForwarder::saved(const DownloadDevice& device, const fs::path& file) {
  _forward(download_note::Saved{of(device), file});
}

std::vector<DeviceResult> ReportingRunner::run(const std::vector<DownloadDevice>& devices, const Job& job) {
  // The wrapper holds the job by reference, which relies on the inner runner returning after its
  // last job has ended. A job that throws skips the report.
  return _inner.run(devices, [this, &job](std::size_t index, const DownloadDevice& device) {
    DeviceResult result = job(index, device);
    if (_ended) _ended(device, result);
    return result;
  });
}

void RunProgress::start(bool only_history) {
  _endpoints = only_history ? 1 : 2;
  // The counter starts below zero so that the first sensor announced moves it to 0, the first
  // endpoint.
  _phase = -1;
  _count = 0;
  _done_phases = 0;
  _shares.clear();
  _current.reset();
}

void RunProgress::started(const NoteDevice& device, int position, int count) {
  // Each endpoint of the run announces every sensor, the first one first.
  if (position == 1) {
    ++_phase;
    // The endpoints before this one count as fully done, even for a sensor whose end was not
    // reported. The shares are then cleared so that they describe the current endpoint alone.
    _done_phases = std::min(_phase, _endpoints);
    _shares.clear();
    _current.reset();
  }
  _count = std::max(count, 0);
  _shares[key_of(device)] = Share{position, 0, false, {}};
  // An announcement takes the title just when nobody holds it; later the title moves with progress
  // or an estimate.
  if (!_current) _current = device;
}

void RunProgress::progress(const NoteDevice& device, double value) {
  auto it = _shares.find(key_of(device));
  // A note for a sensor not announced in this endpoint is dropped; creating an entry here would
  // add a share that the count does not include.
  if (it == _shares.end()) return;
  // A retry starts its readout afresh; what the run has done stays done.
  it->second.value = std::max(it->second.value, std::clamp(value, 0.0, 1.0));
  _current = device;
}

void RunProgress::message(const NoteDevice& device, const std::string& text) {
  auto it = _shares.find(key_of(device));
  if (it == _shares.end()) return;
  // Searching backwards from position 0 tests for the prefix without scanning the rest of the
  // text.
  if (text.rfind(ESTIMATE_PREFIX, 0) == 0) {
    it->second.estimate = text;
    _current = device;
  }
}

void RunProgress::ended(const NoteDevice& device) {
  auto it = _shares.find(key_of(device));
  // The outcome does not matter here: a failed or skipped sensor also counts as a full share, so
  // the figure can still reach 1.
  if (it != _shares.end()) it->second.ended = true;
}

double RunProgress::fraction() const {
  if (_count == 0 || _endpoints == 0) return 0;
  double phase = 0;
  for (const auto& [key, share] : _shares) phase += share.ended ? 1.0 : share.value;
  // With two sensors in the second endpoint of a full run, one ended and one at 0.5, this is (1 *
  // 2 + 1.5) / (2 * 2) = 0.875.
  double total = (_done_phases * _count + phase) / (static_cast<double>(_endpoints) * _count);
  return std::clamp(total, 0.0, 1.0);
}

std::string RunProgress::title() const {
  if (!_current) return {};
  auto it = _shares.find(key_of(*_current));
  if (it == _shares.end()) return {};
  std::string text = fmt::format("Download progress for {} (Device {} / {})", _current->name, it->second.position, _count);
  if (_endpoints == 2) text += _phase <= 0 ? ", preview" : ", logging data";
  if (!it->second.estimate.empty()) text += fmt::format(" - {}", it->second.estimate);
  return text;
}

// Joins one sensor's results over its endpoints. A saved preview followed by a skipped logging
// download gives "1 file saved; logging data skipped: not download ready". For failures,
// incomplete reads and skips the first reason found is kept.
std::string sensor_summary(const std::vector<DeviceResult>& results) {
  std::size_t files = 0;
  std::vector<std::string> parts;
  std::vector<std::string> not_uploaded;
  std::string failed, cancelled, incomplete, skipped;
  for (const auto& r : results) {
    if (r.file) ++files;
    if (!r.upload_error.empty()) not_uploaded.push_back(r.upload_error);
    const std::string kind = r.endpoint == LOGGING_ENDPOINT ? "logging data" : "preview";
    switch (r.outcome) {
      case DeviceOutcome::failed:
        if (failed.empty()) failed = fmt::format("failed ({}): {}", kind, r.why.empty() ? "unknown failure" : r.why);
        break;
      case DeviceOutcome::cancelled:
        cancelled = "cancelled";
        break;
      case DeviceOutcome::incomplete:
        if (incomplete.empty()) incomplete = "incomplete: " + first_clause(r.why);
        break;
      case DeviceOutcome::skipped:
        if (skipped.empty()) skipped = "skipped: " + skip_words(r.why);
        break;
      case DeviceOutcome::saved:
      // These two add no words of their own: a saved file shows in the count, and nothing at all
      // ends as "nothing recorded".
      case DeviceOutcome::empty:
        break;
    }
  }
  // What needs the researcher's attention comes first.
  for (const std::string* part : {&failed, &incomplete, &cancelled}) {
    if (!part->empty()) parts.push_back(*part);
  }
  if (files > 0) parts.push_back(fmt::format("{} file{} saved", files, files == 1 ? "" : "s"));
  if (!skipped.empty()) {
    // A preview saved and the logging data skipped says which part was skipped.
    bool some_done = files > 0 || !failed.empty() || !incomplete.empty();
    parts.push_back(some_done ? "logging data " + skipped : skipped);
  }
  if (parts.empty()) parts.push_back("nothing recorded");
  std::string line = fmt::format("{}", fmt::join(parts, "; "));
  if (!not_uploaded.empty()) line += fmt::format("; not uploaded: {}", not_uploaded.front());
  return line;
}

fs::path default_save_path(const EnvLookup& env) {
  // Without a lookup function, or with HOME unset or empty, the path becomes relative to the
  // working directory.
  auto home = env ? env("HOME") : std::nullopt;
  return (fs::path(home && !home->empty() ? *home : ".") / "Documents" / "Zintora_Research_Tool").lexically_normal();
}

fs::path initial_save_folder(const InstallationSettings& settings, const EnvLookup& env) {
  if (!settings.save_folder.empty()) return settings.save_folder.lexically_normal();
  return default_save_path(env);
}

void prepare_save_folder(const fs::path& folder) {
  create_folder(folder);
  // mkstemp replaces the six X characters in this string, so the same buffer afterwards names the
  // file to remove.
  std::string probe = (folder / ".tavo-write-check-XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    // errno is saved first, because building the message may call functions that change it.
    int error = errno;
    throw FileWriteError(folder, error, fmt::format("cannot be written: {}", std::strerror(error)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
}

std::string starting_text(bool only_history) {
  return only_history ? "Starting preview data download..." : "Starting data download...";
}

}  // namespace device_gui
