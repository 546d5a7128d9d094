#pragma once
// The plot of a saved recording as a PNG picture, drawn without a display: for `tavo-cli plot`,
// reports and batch runs. No Qt in this header, so the command line needs none of its own.

#include <filesystem>

namespace device_gui {

// Renders the plot of `csv` into the PNG file `png`, `width` x `height` pixels (Qt's offscreen
// platform when no application runs yet). RecordingError for a file that cannot be shown;
// std::runtime_error when the picture cannot be drawn, FileWriteError when it cannot be written.
void render_plot_file(const std::filesystem::path& csv, const std::filesystem::path& png, int width, int height);

}  // namespace device_gui
