// A small shaped skin written by a test: a 200 x 300 dark blue window shape with a Call button,
// plus whatever objects the test adds (their images are plain colour squares named after the
// colour: "green.png", "red.png", ...).
#pragma once

#include <QColor>
#include <QDir>
#include <QImage>
#include <string>

#include "support/temp_dir.h"

namespace talvox::test {

// Writes <dir>/<name>.smf and its images; `objects` is appended to the file as written.
inline bool WriteShapedSkin(const std::string& dir, const std::string& name,
                            const std::string& objects) {
  const std::string images = dir + "/" + name;
  if (!QDir().mkpath(QString::fromStdString(images)))
    return false;
  QImage shape(200, 300, QImage::Format_ARGB32);
  shape.fill(Qt::darkBlue);
  if (!shape.save(QString::fromStdString(images + "/shape.png")))
    return false;
  for (const char* colour : {"green", "red", "yellow"}) {
    QImage square(16, 16, QImage::Format_ARGB32);
    square.fill(QColor(colour));
    if (!square.save(QString::fromStdString(images + "/" + colour + ".png")))
      return false;
  }
  return WriteText(dir + "/" + name + ".smf", "[MainShapeWindow]\nImage=shape.png\n"
                                              "Button50031=10,10,60,30,shape.png,shape.png\n" +
                                                  objects);
}

}  // namespace talvox::test
