#pragma once
// What the Download tab does below its widgets: the notes of the one download path turned into
// values that can cross to the GUI thread, the run's progress as one figure with a title, the
// summary line of each sensor's row, and the save folder (its default, remembered in the
// installation settings, checked before any sensor is asked).
//
//   NoteForwarder notes([&](DownloadNote note) { notify(std::move(note)); });
//   ExecutorRunner executor_runner(executor, channel);
//   ReportingRunner runner(executor_runner, [&](const DeviceResult& r, const DownloadDevice& d) { ... });
//   DownloadRun run = run_download(devices, only_history, options, notes, runner, stop);

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brivane_firmware_api/cloud/settings.hpp"
#include "device_gui/download/download_job.hpp"

namespace device_gui {

// The sensor a note is about, as the rows know it.
struct NoteDevice {
  std::string name;
  std::string address;
  bool operator==(const NoteDevice&) const = default;
};

namespace download_note {
struct Text {  // a line for the status title
  std::string text;
};
struct Progress {  // a sensor's readout, 0..1
  NoteDevice device;
  double value = 0;
};
struct Started {  // a sensor's turn in the run
  NoteDevice device;
  int position = 0;
  int count = 0;
};
struct Message {  // a line of the sensor's row
  NoteDevice device;
  std::string text;
};
struct Failure {  // "{text} {failure}" in the sensor's row
  NoteDevice device;
  std::string text;
  std::string kind;  // the failure's class name
  std::string failure;
};
struct Saved {
  NoteDevice device;
  std::filesystem::path file;
};
struct Ended {  // one endpoint of one sensor is done
  NoteDevice device;
  DeviceResult result;
};
}  // namespace download_note

using DownloadNote = std::variant<download_note::Text, download_note::Progress, download_note::Started,
                                  download_note::Message, download_note::Failure, download_note::Saved,
                                  download_note::Ended>;

// The download path's notes as DownloadNote values, handed to `forward` on the jobs' threads.
class NoteForwarder : public DownloadNotes {
 public:
  explicit NoteForwarder(std::function<void(DownloadNote)> forward) : _forward(std::move(forward)) {}
  void text(const std::string& text) override;
  void progress(const DownloadDevice& device, double value) override;
  void device_started(const DownloadDevice& device, int position, int count) override;
  void note(const DownloadDevice& device, const std::string& text) override;
  void failure(const DownloadDevice& device, const std::string& text, const std::exception& error) override;
  void saved(const DownloadDevice& device, const std::filesystem::path& file) override;

 private:
  std::function<void(DownloadNote)> _forward;
};

// Another runner's jobs, each telling `ended` its result as soon as it is done (on the job's
// thread), so the screen learns of a finished sensor before the whole endpoint is.
class ReportingRunner : public DeviceRunner {
 public:
  using Ended = std::function<void(const DownloadDevice& device, const DeviceResult& result)>;
  ReportingRunner(DeviceRunner& inner, Ended ended) : _inner(inner), _ended(std::move(ended)) {}
  std::vector<DeviceResult> run(const std::vector<DownloadDevice>& devices, const Job& job) override;

 private:
  DeviceRunner& _inner;
  Ended _ended;
};

// The whole run as one figure from 0 to 1 (each sensor's endpoint an equal share), and the title
// naming the sensor that moved last with its estimate. On the GUI thread.
class RunProgress {
 public:
  // A preview run has one endpoint per sensor, a full run two.
  void start(bool only_history);
  void started(const NoteDevice& device, int position, int count);
  void progress(const NoteDevice& device, double value);
  void message(const NoteDevice& device, const std::string& text);
  void ended(const NoteDevice& device);

  double fraction() const;
  // "Download progress for {name} (Device {position} / {count})", then the sensor's estimate;
  // empty before any sensor's turn.
  std::string title() const;

 private:
  struct Share {
    int position = 0;
    double value = 0;
    bool ended = false;
    std::string estimate;
  };
  int _endpoints = 2;
  int _phase = -1;  // the endpoint running: 0 the previews, 1 the logging data
  int _count = 0;
  double _done_phases = 0;
  std::map<std::string, Share> _shares;  // by address, then name
  std::optional<NoteDevice> _current;
};

// The last line of a sensor's row once the run is over: "2 files saved", "incomplete: 3 buckets
// could not be read", "skipped: not download ready", ...
std::string sensor_summary(const std::vector<DeviceResult>& results);

// The save folder when nothing else is set: "~/Documents/Zintora_Research_Tool", "~" the home
// folder, normalised.
std::filesystem::path default_save_path(const brivane_firmware_api::EnvLookup& env);
// The folder the tab starts with: the installation's `save_folder` when set, else the default.
std::filesystem::path initial_save_folder(const brivane_firmware_api::InstallationSettings& settings,
                                          const brivane_firmware_api::EnvLookup& env);

// Creates the folder (with parents) and proves that a file can be made in it, before any sensor
// is touched. FileWriteError otherwise, with the words of file_write_text.
void prepare_save_folder(const std::filesystem::path& folder);

// "Starting preview data download..." or "Starting data download...".
std::string starting_text(bool only_history);

}  // namespace device_gui
