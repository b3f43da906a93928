// A picture with one transparent colour: pixels of that colour let the background show when it
// is drawn. The colour 0 stands for the colour of the picture's pixel at (x, y), so black itself
// cannot be named. Files (BMP, PNG) are read up to 2048 x 2048 pixels.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRgb>

#include "ptlib/pstring.h"

class QPainter;

class CTransparentBitmap {
public:
  static constexpr int kMaxSide = 2048;

  bool LoadFromFile(const PString& path, QRgb transparent, int x = 0, int y = 0);
  // A picture built into the program ("bitmaps/<id>.png").
  bool LoadFromResource(unsigned id, QRgb transparent, int x = 0, int y = 0);
  // An icon built into the program ("icons/<id>.png"), scaled when width and height are set.
  bool LoadIconResource(unsigned id, int width, int height, QRgb transparent, int x = 0, int y = 0);
  bool Load(const QImage& image, QRgb transparent, int x, int y);

  // The part of the picture from `source` on, into `target`.
  void Draw(QPainter& painter, const QRect& target, const QPoint& source) const;

  bool IsEmpty() const { return empty; }
  int Width() const { return image.width(); }
  int Height() const { return image.height(); }
  // With the transparent pixels clear.
  const QImage& Image() const { return image; }

private:
  QImage image;
  bool empty = true;
};

// The hand cursor of links (cursor 267), drawn by the program.
QImage HandCursorImage();
