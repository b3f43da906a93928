/*
 * Draws the skin's volume sliders and a picture box, and holds the integer arithmetic between
 * clicks, percentages and mixer values. A slider registers as a skin window while it is
 * constructed, so a skin change arrives as an event that makes it look up its object again, take
 * its rectangle and show or hide itself. A click is only reported through the callback; the filled
 * part moves when SetPos is called.
 */
#include "gui/skin/customcontrols.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

// Handles the two directions separately, so a may shrink in width while b shrinks in height. With
// widths 100 and 40, the wider one moves right by 30 and becomes 40 wide.
void CenterRect(QRect& a, QRect& b) {
  // QRect's right and bottom are inclusive: work with left, top, width and height.
  auto shrink = [](int& start, int& size, int target) {
    // Must come before size is overwritten, as it needs the old size.
    start += (size - target) / 2;
    size = target;
  };
  int ax = a.x(), ay = a.y(), aw = a.width(), ah = a.height();
  int bx = b.x(), by = b.y(), bw = b.width(), bh = b.height();
  if (aw > bw)
    shrink(ax, aw, bw);
  else
    shrink(bx, bw, aw);
  if (ah > bh)
    shrink(ay, ah, bh);
  else
    shrink(by, bh, ah);
  a = QRect(ax, ay, aw, ah);
  b = QRect(bx, by, bw, bh);
}

// With length 200, a click at 185 lies beyond 180 and gives 100 (0 if vertical), one at 15 gives 0
// (100 if vertical), and one at 50 gives 25 (75 if vertical).
int SliderClickPercent(bool vertical, int at, int length) {
  if (length <= 0)
    return 0;
  // The two snaps also bring positions outside the track back into 0 to length, which keeps the
  // result within 0 to 100.
  if (at > 0.9 * length)
    at = length;
  if (at < 0.1 * length)
    at = 0;
  const int percent = at * 100 / length;
  return vertical ? 100 - percent : percent;
}

int VolumePercent(unsigned minimum, unsigned maximum, unsigned volume) {
  if (maximum <= minimum || volume <= minimum)
    return 0;
  // The product is taken in 64 bits because a wide range times 100 does not fit in 32; the minimum
  // holds volumes above the maximum at 100.
  return int(std::min<uint64_t>(uint64_t(volume - minimum) * 100 / (maximum - minimum), 100));
}

unsigned PercentToVolume(unsigned minimum, unsigned maximum, unsigned percent) {
  // Rounds down: 50 percent of 0 to 65535 is 32767, which VolumePercent turns back into 49.
  return (maximum - minimum) * percent / 100 + minimum;
}

CustomSlider::CustomSlider(bool speaker, std::function<void(bool, int)> notify, QWidget* parent)
    : QWidget(parent), speaker(speaker), notify(std::move(notify)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName(speaker ? "speakerSlider" : "microphoneSlider");
  hide();
  // Sends the first skin event before returning if the kit has started, so the fields must be set
  // and the slider hidden by now. Without a started kit it simply stays hidden.
  RegisterSkinWindow(this);
}

CustomSlider::~CustomSlider() {
  UnregisterSkinWindow(this);
  ReleaseSkinObject(skinObject);
}

void CustomSlider::SetPos(int value) {
  position = std::clamp(value, 0, 100);
  update();
}

bool CustomSlider::event(QEvent* event) {
  if (event->type() == SkinChangedEvent::EventType()) {
    OnSkinDataChanged();
    return true;
  }
  return QWidget::event(event);
}

void CustomSlider::OnSkinDataChanged() {
  ReleaseSkinObject(skinObject);
  vertical = false;
  struct Names {
    const char* speaker;
    const char* microphone;
    bool vertical;
  };
  // The order is the preference: the first name found in the skin wins and decides the direction.
  for (const Names& names :
       {Names{"SpeakerV", "MicrophoneV", true}, Names{"SpeakerH", "MicrophoneH", false},
        Names{"SpeakerObject", "MicrophoneObject", false}}) {
    skinObject = FindSkinObject(speaker ? names.speaker : names.microphone);
    if (skinObject != nullptr) {
      vertical = names.vertical;
      break;
    }
  }
  std::optional<QRect> place;
  if (skinObject != nullptr)
    place = GetSkinObjectRect(skinObject);
  if (skinObject == nullptr || !place || place->width() <= 0 || place->height() <= 0) {
    // Without an object, or with one of no size, there is nothing to show or click.
    ReleaseSkinObject(skinObject);
    hide();
    return;
  }
  setGeometry(*place);
  show();
  update();
}

void CustomSlider::paintEvent(QPaintEvent*) {
  if (skinObject == nullptr)
    return;
  const QRect r = rect();
  const QColor fill = GetSkinObjectColor(skinObject).value_or(palette().color(QPalette::Button));
  QPainter painter(this);
  painter.fillRect(r, fill);
  DrawSkinObjectImage(skinObject, "Background", painter, r);
  // The filled part: the "Slider" picture, drawn whole and shown only over the band.
  QRect band;
  // At height 160 and position 25 the band is the lowest 40 rows.
  if (vertical) {
    const int h = r.height() * position / 100;
    band = QRect(r.left(), r.top() + r.height() - h, r.width(), h);
  } else {
    band = QRect(r.left(), r.top(), r.width() * position / 100, r.height());
  }
  if (band.isEmpty())
    return;
  painter.setClipRect(band);
  // Covers the background picture again, so it cannot show through transparent parts of the slider
  // picture. That picture is scaled to the whole control, not the band, so it keeps its size as
  // the position changes.
  painter.fillRect(band, fill);
  DrawSkinObjectImage(skinObject, "Slider", painter, r);
}

void CustomSlider::mousePressEvent(QMouseEvent* event) {
  if (skinObject == nullptr || event->button() != Qt::LeftButton)
    return;
  const QPoint at = event->position().toPoint();
  const int percent = vertical ? SliderClickPercent(true, at.y(), height())
                               : SliderClickPercent(false, at.x(), width());
  if (notify) {
    const bool isSpeaker = speaker;
    auto target = notify;
    // Runs from the event loop with its own copy of the callback, so the callback may even delete
    // the slider; with this as context, the call is dropped if the slider goes first.
    QTimer::singleShot(0, this, [target, isSpeaker, percent] { target(isSpeaker, percent); });
  }
  update();
}

CCustomBitmap::CCustomBitmap(const QString& text, QWidget* parent) : QWidget(parent), text(text) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

bool CCustomBitmap::Loaded(bool ok) {
  if (ok)
    update();
  return ok;
}

bool CCustomBitmap::LoadFromFile(const PString& path, QRgb transparent) {
  return Loaded(picture.LoadFromFile(path, transparent, 0, 0));
}

bool CCustomBitmap::LoadFromResource(unsigned id, QRgb transparent) {
  return Loaded(picture.LoadFromResource(id, transparent, 0, 0));
}

bool CCustomBitmap::LoadIconResource(unsigned id, int width, int height) {
  return Loaded(picture.LoadIconResource(id, width, height, 0, 0, 0));
}

void CCustomBitmap::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect client = rect();
  if (!picture.IsEmpty()) {
    QRect source(0, 0, picture.Width(), picture.Height());
    // A picture 48 wide in a control 32 wide is drawn from its column 8; in one 100 wide it starts
    // at x 26.
    CenterRect(client, source);
    picture.Draw(painter, client, source.topLeft());
    return;
  }
  if (text.isEmpty())
    return;
  const QRect frame(0, 0, client.width() * 4 / 5, client.height() * 4 / 5);
  painter.drawRect(frame);
  painter.drawText(frame, Qt::AlignCenter | Qt::TextSingleLine, text);
}
