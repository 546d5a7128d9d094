// Saves what an X display shows as a PNG file, with the window manager's frames, and says how
// many colours it holds, so a script can tell a picture from a blank screen:
//   screen_grab OUTPUT.png   ->   "1024x900 colours=2741"
#include <cstdio>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include "device_gui/grab_report.hpp"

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
  return device_gui::save_and_report(screen->grabWindow(0).toImage(), argv[1], "screen_grab");
}
