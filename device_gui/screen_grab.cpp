// Saves what an X display shows as a PNG file, with the window manager's frames, and says how
// many colours it holds, so a script can tell a picture from a blank screen:
//   screen_grab OUTPUT.png   ->   "1024x900 colours=2741"
#include <cstdio>
#include <unordered_set>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_grab OUTPUT.png\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    std::fprintf(stderr, "screen_grab: no screen\n");
    return 1;
  }
  const QImage image = screen->grabWindow(0).toImage();
  if (image.isNull() || !image.save(argv[1], "PNG")) {
    std::fprintf(stderr, "screen_grab: could not grab the screen into %s\n", argv[1]);
    return 1;
  }
  std::unordered_set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  }
  std::printf("%dx%d colours=%zu\n", image.width(), image.height(), colours.size());
  return 0;
}
