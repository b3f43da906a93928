// The shaped skin's volume sliders and the bitmap display.
//
// A CustomSlider takes its place and pictures from the current skin's object "SpeakerV" /
// "MicrophoneV" (vertical), else "SpeakerH" / "MicrophoneH", else "SpeakerObject" /
// "MicrophoneObject" (both horizontal); without one (or with one of no size) it hides. It paints
// the object's "Background" and, over the filled part (from the bottom, or from the left), its
// "Slider". A click sets the position once (no dragging); the outer tenths of the track snap to
// the ends. The new position goes to the owner as (speaker, percent).
#pragma once

#include <QRect>
#include <QWidget>
#include <functional>

#include "gui/skin/skinkit.h"
#include "gui/skin/transparentbitmap.h"

// Makes both rectangles the same size, shrinking the larger one in each direction to the
// smaller one's size, centred in its old extent (halves rounded down).
void CenterRect(QRect& a, QRect& b);

// The position a click at `at` along a track of `length` pixels sets: vertical tracks count
// from the bottom.
int SliderClickPercent(bool vertical, int at, int length);

// A volume as a percentage of its range (0 for an empty range).
int VolumePercent(unsigned minimum, unsigned maximum, unsigned volume);

// The mixer value for a percentage of a range, in unsigned 32-bit arithmetic.
unsigned PercentToVolume(unsigned minimum, unsigned maximum, unsigned percent);

class CustomSlider : public QWidget {
public:
  // `notify` receives (speaker, percent) after a click, after the click has returned.
  CustomSlider(bool speaker, std::function<void(bool speaker, int percent)> notify,
               QWidget* parent);
  ~CustomSlider() override;

  void SetPos(int position);
  int GetPos() const { return position; }
  bool IsVertical() const { return vertical; }
  bool HasSkinObject() const { return skinObject != nullptr; }
  // Places the slider from the current skin (also run on every skin change).
  void OnSkinDataChanged();

protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

private:
  SkinObjectHandle skinObject;
  int position = 0;
  bool vertical = false;
  const bool speaker;
  std::function<void(bool, int)> notify;
};

// A picture centred in the control (of a larger one the middle part); without a picture, its
// text in a frame of 0.8 times the control's size.
class CCustomBitmap : public QWidget {
public:
  explicit CCustomBitmap(const QString& text, QWidget* parent = nullptr);

  bool LoadFromFile(const PString& path, QRgb transparent);
  bool LoadFromResource(unsigned id, QRgb transparent);
  bool LoadIconResource(unsigned id, int width, int height);
  bool HasPicture() const { return !picture.IsEmpty(); }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  bool Loaded(bool ok);

  CTransparentBitmap picture;
  QString text;
};
