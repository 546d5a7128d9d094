/*
 * Saves a picture as PNG, then prints its size and the number of distinct colours in a sample of
 * it; a failed save goes to stderr and returns 1.
 */
#include "device_gui/grab_report.hpp"

#include <QImage>

#include <cstdio>
#include <unordered_set>

namespace device_gui {

int save_and_report(const QImage& image, const char* path, const char* program) {
  if (image.isNull() || !image.save(path, "PNG")) {
    std::fprintf(stderr, "%s: could not save %s\n", program, path);
    return 1;
  }
  std::unordered_set<QRgb> colours;
  // Steps of two from 0: 760x940 gives 380 x 470 samples.
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  }
  std::printf("%dx%d colours=%zu\n", image.width(), image.height(), colours.size());
  return 0;
}

}  // namespace device_gui
