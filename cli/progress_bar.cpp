/*
 * Draws a bar by rewriting one terminal line in place, with a flag for whether that line is still
 * unfinished; one mutex guards both stream and flag, and `_clear` counts on its caller to hold it.
 */
#include "cli/progress_bar.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace tavo_cli {

ProgressBar::ProgressBar(std::ostream& err) : ProgressBar(err, ::isatty(STDERR_FILENO) == 1) {}

void ProgressBar::show(double fraction, std::string_view label) {
  if (!_terminal) return;
  std::lock_guard lock(_mutex);
  if (fraction < 0) {
    _err << fmt::format("\r\033[K{}", label) << std::flush;
  } else {
    double f = std::clamp(fraction, 0.0, 1.0);
    // Rounds down: 0.4 gives 16 filled cells and 24 dots, and 0.99 still shows 39.
    auto filled = static_cast<std::size_t>(f * 40);
    _err << fmt::format("\r\033[K[{}{}] {:3d}%{}{}", std::string(filled, '#'), std::string(40 - filled, '.'),
                        static_cast<int>(f * 100), label.empty() ? "" : " ", label)
         << std::flush;
  }
  _shown = true;
}

void ProgressBar::line(const std::string& text) {
  std::lock_guard lock(_mutex);
  _clear();
  _err << text << std::endl;
}

void ProgressBar::done() {
  std::lock_guard lock(_mutex);
  if (_shown) _err << "\n" << std::flush;
  _shown = false;
}

void ProgressBar::_clear() {
  if (_shown) _err << "\r\033[K";
  _shown = false;
}

}  // namespace tavo_cli
