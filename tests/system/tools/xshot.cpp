// talvox_xshot <file.png> [x y width height]: a photograph of the X display named by DISPLAY,
// the whole screen or a part of it, as a PNG file. The X system tests take their screenshots
// with it in a process of its own, so the test never holds a connection to a server it stops.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: %s <file.png> [x y width height]\n", argv[0]);
    return 2;
  }
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QGuiApplication application(qtArgc, qtArgv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr)
    return 1;
  QPixmap shot = argc == 6 ? screen->grabWindow(0, std::atoi(argv[2]), std::atoi(argv[3]),
                                                std::atoi(argv[4]), std::atoi(argv[5]))
                           : screen->grabWindow(0);
  return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
