// The QApplication of a widget test program: made once, on the main thread, offscreen unless the
// environment names another platform, with the Fusion style and DejaVu Sans so that windows look
// the same on every machine. Header-only: only widget tests include it (and link Qt).
#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "support/wait.h"

namespace talvox::test {

inline QApplication& TestApplication() {
  static QApplication* application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "talvox_widget_test";
    static char* argv[] = {name, nullptr};
    auto* app = new QApplication(argc, argv);
    QApplication::setStyle("Fusion");
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
    return app;
  }();
  return *application;
}

// Runs the event loop until the condition holds (false when it never did within the limit).
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return WaitUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
      },
      limit, std::chrono::milliseconds(1));
}

// Runs what the event loop has queued so far.
inline void PumpPending() {
  for (int i = 0; i < 5; ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace talvox::test
