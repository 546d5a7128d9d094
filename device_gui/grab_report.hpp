#pragma once
// What the README's picture programs print once they saved a picture: its size and how many
// colours it holds ("760x940 colours=646"), so scripts/screenshot can tell a blank picture from
// a window. Every second pixel of every second row is enough for that.
class QImage;

namespace device_gui {

// Saves `image` as a PNG at `path` and prints its report; 1 when it cannot be saved.
int save_and_report(const QImage& image, const char* path, const char* program);

}  // namespace device_gui
