// Draws the program's own plain skin and the window's pictures at build time, so that no image
// is kept in the sources: the skin file skins/skin.smf with its images in skins/skin/, a C++
// source that embeds the same files and the pictures (the built-in skin and the window's icons
// and bitmaps, see gui/skin/builtinfiles.h), and the program's icon for the desktop's menus in
// an icon theme's folders, one <size>x<size>/apps/talvox.png for each size given.
//
//   talvox_skingen <skins folder> <embedded source> <icon theme folder> <size>...
//
// The images hold no text, so they look the same with every font and language.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The plain skin's colours.
const QColor kWindow(0xe4, 0xe8, 0xef);
const QColor kCall(0x2e, 0x9d, 0x4a);
const QColor kCancel(0xc8, 0x32, 0x2c);
const QColor kInk(0x34, 0x44, 0x5c);

QImage NewImage(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  return image;
}

// The window's background: a soft vertical shade from a lighter top, the size of the window.
QImage DrawBackground() {
  QImage image = NewImage(260, 400);
  QPainter p(&image);
  QLinearGradient shade(0, 0, 0, 400);
  shade.setColorAt(0, kWindow.lighter(106));
  shade.setColorAt(1, kWindow.darker(104));
  p.fillRect(image.rect(), shade);
  return image;
}

// A telephone handset lying across the square, in its colour.
void DrawHandset(QPainter& p, const QRectF& box, const QColor& color) {
  const double s = box.width();
  QPainterPath path;
  path.moveTo(box.left() + 0.18 * s, box.top() + 0.30 * s);
  path.cubicTo(box.left() + 0.25 * s, box.top() + 0.10 * s, box.left() + 0.75 * s,
               box.top() + 0.10 * s, box.left() + 0.82 * s, box.top() + 0.30 * s);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 0.14 * s, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  const double w = 0.24 * s, h = 0.16 * s;
  p.drawRoundedRect(QRectF(box.left() + 0.08 * s, box.top() + 0.30 * s, w, h), 0.05 * s, 0.05 * s);
  p.drawRoundedRect(QRectF(box.right() - 0.08 * s - w, box.top() + 0.30 * s, w, h), 0.05 * s,
                    0.05 * s);
}

// Icon 264: the Call button's green handset; icon 263: the Cancel button's red one, hung up.
QImage DrawCallIcon(bool cancel) {
  QImage image = NewImage(24, 24);
  QPainter p(&image);
  if (cancel) {
    p.translate(12, 13);
    p.rotate(180);
    p.translate(-12, -13);
    DrawHandset(p, QRectF(1, 4, 22, 22), kCancel);
  } else {
    DrawHandset(p, QRectF(1, 2, 22, 22), kCall);
  }
  return image;
}

// Icon 128: the program's icon, a white handset on a blue disc, drawn on a 64-pixel square
// scaled to the size asked for.
QImage DrawAppIcon(int size = 64) {
  QImage image = NewImage(size, size);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 64.0, size / 64.0);
  QRadialGradient disc(24, 20, 44);
  disc.setColorAt(0, QColor(0x4f, 0x8d, 0xe0));
  disc.setColorAt(1, QColor(0x1f, 0x4f, 0x9a));
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(QRectF(2, 2, 60, 60));
  DrawHandset(p, QRectF(12, 18, 40, 40), Qt::white);
  return image;
}

// Bitmap 134: a loudspeaker; bitmap 135: a microphone (beside the volume bars). White is the
// transparent colour of these bitmaps, so they are drawn on white.
QImage DrawSpeaker() {
  QImage image(24, 24, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  QPainterPath body;
  body.moveTo(3, 9);
  body.lineTo(8, 9);
  body.lineTo(13, 4);
  body.lineTo(13, 20);
  body.lineTo(8, 15);
  body.lineTo(3, 15);
  body.closeSubpath();
  p.drawPath(body);
  p.setPen(QPen(kInk, 1.6, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(10, 8, 8, 8), -50 * 16, 100 * 16);
  p.drawArc(QRectF(8, 5, 14, 14), -50 * 16, 100 * 16);
  return image;
}

QImage DrawMicrophone() {
  QImage image(24, 24, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  p.drawRoundedRect(QRectF(9, 2, 6, 12), 3, 3);
  p.setPen(QPen(kInk, 1.6, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(6, 5, 12, 12), 180 * 16, 180 * 16);
  p.drawLine(QPointF(12, 17), QPointF(12, 21));
  p.drawLine(QPointF(8, 21), QPointF(16, 21));
  return image;
}

// Bitmap 272: a panel's notification area with a clock and the program's icon among two other
// icons, for the closing question (109 by 34 pixels).
QImage DrawTrayArea() {
  QImage image(109, 34, QImage::Format_RGB32);
  image.fill(QColor(0x2b, 0x33, 0x40));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x4a, 0x55, 0x66), 1));
  p.drawLine(QPointF(0, 0.5), QPointF(109, 0.5));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x8d, 0x99, 0xab));
  p.drawRoundedRect(QRectF(8, 11, 12, 12), 2, 2);
  p.drawEllipse(QRectF(28, 11, 12, 12));
  p.drawImage(QRectF(46, 7, 20, 20), DrawAppIcon());
  // The clock: four short bars for its digits, no text.
  p.setBrush(QColor(0xd8, 0xde, 0xe8));
  for (int i = 0; i < 4; ++i)
    p.drawRect(QRectF(74 + i * 7 + (i >= 2 ? 3 : 0), 13, 5, 8));
  p.setPen(QPen(QColor(0xe8, 0xb0, 0x30), 2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(44, 5, 24, 24), 4, 4);
  return image;
}

QByteArray Png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

const char kSkinText[] = "; Talvox's own plain skin: the standard controls on a shaded window.\n"
                         "[Dialog]\n"
                         "Color=#e4e8ef\n"
                         "ButtonColor=#d3dbe7\n"
                         "Background=back.png\n";

bool WriteFile(const std::string& path, const QByteArray& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.constData(), bytes.size());
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <skins folder> <embedded source> <icon theme folder> <size>...\n",
                 argv[0]);
    return 2;
  }
  const std::string skins = argv[1];
  const std::string source = argv[2];
  const std::string theme = argv[3];

  // Name (as looked up) and contents of every file, the skin's first.
  std::vector<std::pair<std::string, QByteArray>> files = {
      {"skins/skin.smf", QByteArray(kSkinText)},   {"skins/skin/back.png", Png(DrawBackground())},
      {"icons/128.png", Png(DrawAppIcon())},       {"icons/263.png", Png(DrawCallIcon(true))},
      {"icons/264.png", Png(DrawCallIcon(false))}, {"bitmaps/134.png", Png(DrawSpeaker())},
      {"bitmaps/135.png", Png(DrawMicrophone())},  {"bitmaps/272.png", Png(DrawTrayArea())},
  };

  if (!QDir().mkpath(QString::fromStdString(skins + "/skin")))
    return 1;
  for (const auto& [name, bytes] : files)
    if (name.rfind("skins/", 0) == 0 && !WriteFile(skins + "/" + name.substr(6), bytes))
      return 1;

  for (int i = 4; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size < 1 || size > 1024) {
      std::fprintf(stderr, "%s: bad icon size \"%s\"\n", argv[0], argv[i]);
      return 2;
    }
    const std::string folder =
        theme + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
    if (!QDir().mkpath(QString::fromStdString(folder)) ||
        !WriteFile(folder + "/talvox.png", Png(DrawAppIcon(size))))
      return 1;
  }

  std::string text = "// Written by talvox_skingen: the built-in skin and the window's pictures.\n"
                     "#include \"gui/skin/builtinfiles.h\"\n\nnamespace {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    text += "const unsigned char file" + std::to_string(i) + "[] = {";
    const QByteArray& bytes = files[i].second;
    for (int b = 0; b < bytes.size(); ++b) {
      if (b % 20 == 0)
        text += "\n ";
      text += " " + std::to_string(static_cast<unsigned char>(bytes[b])) + ",";
    }
    text += "\n};\n";
  }
  text += "}  // namespace\n\nconst BuiltInFile kBuiltInFiles[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    text += "    {\"" + files[i].first + "\", file" + std::to_string(i) + ", sizeof(file" +
            std::to_string(i) + ")},\n";
  text += "    {nullptr, nullptr, 0},\n};\n";
  return WriteFile(source, QByteArray::fromStdString(text)) ? 0 : 1;
}
