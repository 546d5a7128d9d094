#pragma once
// The notes of `tavo-cli download` on a terminal: each note a line on stderr, each saved file's
// path on stdout at once (so an interrupted run loses none), and one bar for the whole run below
// the notes, naming the sensor that moved last.
//
//   ProgressBar bar(std::cerr);
//   TerminalNotes notes(std::cout, bar, /*passes=*/2);   // preview and logging data
//   device_gui::run_download(devices, false, options, notes, runner, stop);
//   notes.finish();
//
// The bar counts every sensor's every pass: a pass that ended (saved, empty, skipped, failed) is
// done, so the bar only grows and a finished run ends at 100 %. It is redrawn below every note.

#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>

#include "cli/progress_bar.hpp"
#include "device_gui/download/download_job.hpp"

namespace tavo_cli {

class TerminalNotes : public device_gui::DownloadNotes {
 public:
  // `passes`: 2 for a whole download, 1 for the preview alone.
  TerminalNotes(std::ostream& out, ProgressBar& bar, int passes) : _out(out), _bar(bar), _passes(passes) {}

  void text(const std::string& text) override;
  void progress(const device_gui::DownloadDevice& device, double value) override;
  void device_started(const device_gui::DownloadDevice& device, int position, int count) override;
  void device_finished(const device_gui::DownloadDevice& device, const device_gui::DeviceResult& result) override;
  void note(const device_gui::DownloadDevice& device, const std::string& text) override;
  void failure(const device_gui::DownloadDevice& device, const std::string& text, const std::exception& error) override;
  void saved(const device_gui::DownloadDevice& device, const std::filesystem::path& file) override;

  // After the run: the bar's last state on a line of its own.
  void finish();

 private:
  // The callers hold the mutex, also while the bar is drawn, so that draws never overtake one
  // another and the bar never shrinks.
  // The share of the whole run that is done, 0..1.
  double _total() const;
  // Sets the device's share of the current pass (never lowering it) and redraws the bar.
  void _advance(const device_gui::DownloadDevice& device, double value);
  void _line(const std::string& text);
  void _redraw();

  std::ostream& _out;
  ProgressBar& _bar;
  int _passes;
  int _pass = -1;  // from 0, counted at each pass's first device
  int _count = 0;
  std::map<std::pair<int, std::string>, double> _done;  // (pass, sensor) -> 0..1
  std::string _current;                                 // the sensor that moved last
  std::mutex _mutex;
};

}  // namespace tavo_cli
