#pragma once
// The one progress bar of tavo-cli: a line on stderr redrawn in place while stderr is a terminal,
// nothing otherwise (a log file or a pipe gets the notes only). Thread-safe, so the jobs of a
// parallel download can share it.
//
//   ProgressBar bar(std::cerr);
//   bar.show(0.4, "TAVO 12:34");   // [################........................]  40% TAVO 12:34
//   bar.line("a note");            // the bar is cleared, the note printed, the bar redrawn at the next show
//   bar.done();

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace tavo_cli {

class ProgressBar {
 public:
  explicit ProgressBar(std::ostream& err);
  ProgressBar(std::ostream& err, bool terminal) : _err(err), _terminal(terminal) {}

  // 0..1; below 0 shows `label` alone (a step without a measure, such as an erase).
  void show(double fraction, std::string_view label = {});
  // A line of its own above the bar.
  void line(const std::string& text);
  // Ends the bar's line.
  void done();

 private:
  void _clear();

  std::ostream& _err;
  bool _terminal;
  bool _shown = false;
  std::mutex _mutex;
};

}  // namespace tavo_cli
