/*
 * Builds 32-bit pictures in which one key colour has been cleared to full transparency, so that
 * drawing needs no mask. The loaders differ only in where the pixels come from; each ends in Load,
 * which checks the size, settles the key and clears the matching pixels. A failed load leaves an
 * empty picture, which Draw skips.
 */
#include "gui/skin/transparentbitmap.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include "gui/skin/skinkit.h"
#include "ptlib/ptrace.h"

bool CTransparentBitmap::LoadFromFile(const PString& path, QRgb transparent, int x, int y) {
  QImageReader reader(QString::fromUtf8(path.c_str()));
  // The reader takes the size from the file's header, so an oversized picture is refused before
  // its pixels are decoded. A format that reports no size is caught by the same limit in Load.
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > kMaxSide || size.height() > kMaxSide)) {
    PTRACE(2, "Main\tPicture " << path << " larger than " << kMaxSide << " pixels, not read");
    empty = true;
    image = QImage();
    return false;
  }
  return Load(reader.read(), transparent, x, y);
}

bool CTransparentBitmap::LoadFromResource(unsigned id, QRgb transparent, int x, int y) {
  return Load(BuiltInImage("bitmaps/" + std::to_string(id) + ".png"), transparent, x, y);
}

bool CTransparentBitmap::LoadIconResource(unsigned id, int width, int height, QRgb transparent,
                                          int x, int y) {
  QImage icon = BuiltInImage("icons/" + std::to_string(id) + ".png");
  if (!icon.isNull() && width > 0 && height > 0)
    icon = icon.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return Load(icon, transparent, x, y);
}

bool CTransparentBitmap::Load(const QImage& source, QRgb transparent, int x, int y) {
  empty = true;
  image = QImage();
  if (source.isNull() || source.width() > kMaxSide || source.height() > kMaxSide)
    return false;
  image = source.convertToFormat(QImage::Format_ARGB32);
  // Alpha is dropped, so opaque black (0xFF000000) also gives 0 and selects the pixel at (x, y).
  QRgb key = transparent & 0xFFFFFF;
  if (key == 0) {
    if (!image.valid(x, y)) {
      image = QImage();
      return false;
    }
    key = image.pixel(x, y) & 0xFFFFFF;
  }
  for (int row = 0; row < image.height(); ++row) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
    for (int col = 0; col < image.width(); ++col)
      if ((line[col] & 0xFFFFFF) == key)
        line[col] = 0;
  }
  empty = false;
  return true;
}

void CTransparentBitmap::Draw(QPainter& painter, const QRect& target, const QPoint& source) const {
  if (empty)
    return;
  painter.drawImage(target.topLeft(), image, QRect(source, target.size()));
}

QImage HandCursorImage() {
  // A pointing hand, 32 x 32, white with a black outline.
  QImage cursor(32, 32, QImage::Format_ARGB32);
  cursor.fill(Qt::transparent);
  QPainter painter(&cursor);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::black, 1.5));
  painter.setBrush(Qt::white);
  QPainterPath hand;
  hand.addRoundedRect(QRectF(9, 2, 5, 16), 2.5, 2.5);  // the finger
  hand.addRoundedRect(QRectF(6, 14, 18, 14), 4, 4);    // the fist
  // simplified() merges the overlapping shapes (they share y 14 to 18), so no outline crosses the
  // hand.
  painter.drawPath(hand.simplified());
  return cursor;
}
