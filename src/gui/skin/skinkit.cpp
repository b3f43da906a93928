/*
 * Holds the one current skin of the program and puts it on windows. Loading decodes all images of
 * a skin before it replaces the current one, then sends registered windows a SkinChangedEvent, in
 * whose handling they can look up objects and apply a look. Before a window is changed its earlier
 * look is saved under its pointer, to be put back by the next apply, by removal or, for registered
 * windows, by StopSkinKit. StartSkinKit must come first, as loading, registering and applying
 * return false without it. The shared state has no lock, so calls belong on the GUI thread.
 */
#include "gui/skin/skinkit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBitmap>
#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

#include "gui/skin/builtinfiles.h"
#include "platform/window.h"
#include "ptlib/ptrace.h"

// One object of a loaded skin with its decoded images. Handles share ownership, so it can outlive
// the skin it came from. The mutable maps let SkinPixmap fill in pixmaps although users see the
// object as const.
struct LoadedSkinObject {
  SkinObject object;
  // By image key ("Background", "Image", ...). Once a window shows an image, the image and its
  // pixmap share one buffer, whatever number of windows show it.
  mutable std::map<std::string, QImage> images;
  // Filled on demand by SkinPixmap, under the same keys as images.
  mutable std::map<std::string, QPixmap> pixmaps;
  std::map<std::string, QImage> files;  // button images by file name
};

namespace {

constexpr int kDefaultSkinMessage = WM_USER + 2000;
constexpr qint64 kMaxImageFileSize = 8 * 1024 * 1024;

// Reads one image file of the skin by its plain name; false with the reason.
using ImageSource = std::function<bool(const std::string& name, QByteArray& bytes,
                                       std::string& where, std::string& reason)>;

struct LoadedSkin {
  std::map<std::string, SkinObjectHandle> objects;
};

// What a skinned window looked like before, to put back.
struct SavedLook {
  QPalette palette;
  bool autoFill = false;
  Qt::WindowFlags flags;
  QSize minimum;
  QSize maximum;
  // Guarded pointers, because the buttons are children of the window and may be deleted before the
  // look is restored.
  std::vector<QPointer<QWidget>> kitButtons;
  QObject* dragFilter = nullptr;
};

// All state of the kit; StopSkinKit resets it by assigning a fresh one.
struct Kit {
  bool started = false;
  std::string applicationName;
  std::shared_ptr<const LoadedSkin> skin;
  // Windows to notify, with the message number each gets. The pointer turns null when its widget
  // dies, and UnregisterSkinWindow sweeps such entries out.
  std::vector<std::pair<QPointer<QWidget>, int>> windows;
  // Keyed by plain pointers, so an entry must go when its window is destroyed; SaveLook connects
  // that.
  std::map<QWidget*, SavedLook> looks;
  std::string defaultDialog;
};

Kit& TheKit() {
  static Kit kit;
  return kit;
}

bool DecodePng(const QByteArray& bytes, QImage& image, std::string& reason) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "png");
  // The size comes from the image header, so an oversized picture is refused before its pixels are
  // decoded.
  const QSize size = reader.size();
  if (!size.isValid()) {
    reason = "not a PNG image";
    return false;
  }
  if (size.width() > kMaxSkinPixels || size.height() > kMaxSkinPixels) {
    reason = "larger than 2048x2048 pixels";
    return false;
  }
  if (!reader.read(&image)) {
    reason = "a broken PNG image (" + reader.errorString().toStdString() + ")";
    return false;
  }
  // Gives all images one format with alpha, the one QPainter works with most efficiently.
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return true;
}

bool LoadImage(const ImageSource& source, const std::string& name, QImage& image) {
  QByteArray bytes;
  std::string where, reason;
  // Either step fills in the reason: DecodePng runs only if the source delivered the bytes.
  if (!source(name, bytes, where, reason) || !DecodePng(bytes, image, reason)) {
    PTRACE(1, "Skin\t" << where << ": " << reason);
    return false;
  }
  return true;
}

// Returns null at the first image that fails, dropping what was loaded so far, so that a skin is
// used whole or not at all.
std::shared_ptr<const LoadedSkin> LoadSkin(const SkinDefinition& definition,
                                           const ImageSource& source) {
  auto skin = std::make_shared<LoadedSkin>();
  for (const SkinObject& object : definition.objects) {
    auto loaded = std::make_shared<LoadedSkinObject>();
    loaded->object = object;
    for (const auto& [key, file] : object.images)
      if (!LoadImage(source, file, loaded->images[key]))
        return nullptr;
    // Buttons of one object may name the same file, which is then decoded once.
    for (const SkinButton& button : object.buttons)
      for (const std::string& file : {button.normalImage, button.pressedImage})
        if (loaded->files.count(file) == 0 && !LoadImage(source, file, loaded->files[file]))
          return nullptr;
    skin->objects[object.name] = loaded;
  }
  return skin;
}

void NotifyWindows() {
  Kit& kit = TheKit();
  // A window may register or unregister others while it handles the event: walk a copy.
  auto windows = kit.windows;
  // The copied pointers are guarded too, so a window destroyed by an earlier handler is skipped.
  for (auto& [window, message] : windows)
    if (window != nullptr) {
      SkinChangedEvent event(message);
      QCoreApplication::sendEvent(window, &event);
    }
}

// A null skin, meaning a failed load, leaves the current one in place. The new skin is set before
// the windows are told, because their handlers look objects up in it; the old one lives on until
// its last handle is released.
bool MakeCurrent(std::shared_ptr<const LoadedSkin> skin) {
  if (skin == nullptr)
    return false;
  TheKit().skin = std::move(skin);
  NotifyWindows();
  return true;
}

// A button of a shaped skin standing for one control of the window.
class KitButton : public QAbstractButton {
public:
  KitButton(QWidget* window, const SkinButton& button, QImage normal, QImage pressed)
      : QAbstractButton(window), id(button.id), normal(std::move(normal)),
        pressed(std::move(pressed)) {
    setGeometry(button.rect.x, button.rect.y, button.rect.width, button.rect.height);
    setObjectName(QString("skinButton%1").arg(id));
    // Takes over the control's enabled state now and, as its event filter, follows later changes.
    if (QAbstractButton* target = Target()) {
      setEnabled(target->isEnabled());
      target->installEventFilter(this);
    }
    connect(this, &QAbstractButton::clicked, this, [this] {
      // Clicking the real control runs whatever is connected to it. Without such a control the
      // window gets the command id as an event, sent synchronously, so the event can live on the
      // stack.
      if (QAbstractButton* target = Target()) {
        target->click();
      } else if (QWidget* window = parentWidget()) {
        SkinCommandEvent command(id);
        QCoreApplication::sendEvent(window, &command);
      }
    });
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Stretched to the button's rectangle, whatever size the image has.
    painter.drawImage(rect(), isDown() ? pressed : normal);
    if (QAbstractButton* target = Target()) {
      painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                     QPalette::ButtonText));
      painter.drawText(rect(), Qt::AlignCenter, target->text());
    }
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::EnabledChange)
      if (auto* target = qobject_cast<QAbstractButton*>(watched)) {
        setEnabled(target->isEnabled());
        update();
      }
    // Only listens: the control still handles the event itself.
    return false;
  }

private:
  // Searches anew at each use, so a control created or deleted later causes no stale pointer. A
  // button without the property reads as 0, which cannot match because the parser accepts ids from
  // 1 up; that also rules out other KitButtons.
  QAbstractButton* Target() const {
    if (parentWidget() == nullptr)
      return nullptr;
    for (QAbstractButton* b : parentWidget()->findChildren<QAbstractButton*>())
      if (b != this && b->property("controlId").toInt() == id)
        return b;
    return nullptr;
  }

  const int id;
  const QImage normal;
  const QImage pressed;
};

// Moves a frameless window by its background.
class DragFilter : public QObject {
public:
  explicit DragFilter(QWidget* window) : QObject(window), window(window) {}

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window)
      return false;
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
        type != QEvent::MouseButtonRelease)
      return false;
    // The cast is valid only because the types let through above are mouse events.
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
      // The grip point inside the frame. Pressed at (510,320) on a window at (500,300) it is
      // (10,20), so moving to (610,350) puts the window at (600,330).
      offset = mouse->globalPosition().toPoint() - window->frameGeometry().topLeft();
      dragging = true;
      return true;
    }
    // Testing the held button as well ends the movement even if the release never arrived here.
    if (type == QEvent::MouseMove && dragging && (mouse->buttons() & Qt::LeftButton)) {
      window->move(mouse->globalPosition().toPoint() - offset);
      return true;
    }
    if (type == QEvent::MouseButtonRelease)
      dragging = false;
    return false;
  }

private:
  QWidget* window;
  QPoint offset;
  bool dragging = false;
};

// Puts back what the kit changed on the window, if anything.
void RestoreLook(QWidget* window) {
  Kit& kit = TheKit();
  auto it = kit.looks.find(window);
  if (it == kit.looks.end())
    return;
  // Taken out of the map before the window is touched, so a nested call caused by the changes
  // below finds nothing to restore.
  SavedLook look = it->second;
  kit.looks.erase(it);
  for (auto& button : look.kitButtons)
    delete button.data();
  delete look.dragFilter;
  window->clearMask();
  // Changing the flags hides the window, so this is done only when they differ; the window then
  // needs to be shown again.
  if (window->windowFlags() != look.flags)
    window->setWindowFlags(look.flags);
  // Also lifts the fixed size that a shaped skin sets through these two limits.
  window->setMinimumSize(look.minimum);
  window->setMaximumSize(look.maximum);
  window->setPalette(look.palette);
  window->setAutoFillBackground(look.autoFill);
}

SavedLook& SaveLook(QWidget* window) {
  // Removes an earlier skin first, so that the look saved below is the window's own and not a
  // skinned one.
  RestoreLook(window);
  Kit& kit = TheKit();
  // The property keeps repeated calls from connecting the handler again. The handler uses the
  // pointer only as a key, since the widget part is already gone when destroyed is emitted.
  if (!window->property("skinKitWatched").toBool()) {
    window->setProperty("skinKitWatched", true);
    QObject::connect(window, &QObject::destroyed, [window] { TheKit().looks.erase(window); });
  }
  // References into a std::map stay valid when other entries are added, so the caller can go on
  // filling in this one.
  SavedLook& look = kit.looks[window];
  look.palette = window->palette();
  look.autoFill = window->autoFillBackground();
  look.flags = window->windowFlags();
  look.minimum = window->minimumSize();
  look.maximum = window->maximumSize();
  return look;
}

// The plain pointer is good only while the skin stays current; code that keeps an object takes a
// handle from FindSkinObject.
const LoadedSkinObject* CurrentObject(const std::string& name) {
  Kit& kit = TheKit();
  if (!kit.started || kit.skin == nullptr)
    return nullptr;
  auto it = kit.skin->objects.find(name);
  return it == kit.skin->objects.end() ? nullptr : it->second.get();
}

// 0xD8DCE4 gives red 216, green 220 and blue 228.
QColor ToColor(uint32_t rgb) {
  return QColor(int((rgb >> 16) & 0xFF), int((rgb >> 8) & 0xFF), int(rgb & 0xFF));
}

}  // namespace

QEvent::Type SkinChangedEvent::EventType() {
  // Registered once, at the first call; sender and receiver must compare the same number.
  static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
  return type;
}

QEvent::Type SkinCommandEvent::EventType() {
  static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
  return type;
}

bool StartSkinKit(const std::string& applicationName) {
  Kit& kit = TheKit();
  kit.started = true;
  kit.applicationName = applicationName;
  PTRACE(6, "Skin\tKit started for " << applicationName);
  return true;
}

void StopSkinKit() {
  Kit& kit = TheKit();
  // The looks must be put back before the kit is reset, which discards them.
  for (auto& [window, message] : kit.windows)
    if (window != nullptr)
      RestoreLook(window);
  kit = Kit();
}

bool LoadSkinFromFile(const std::string& path) {
  if (!TheKit().started)
    return false;
  SkinDefinition definition;
  if (!LoadSkinFile(path, definition))
    return false;
  // The images of skins/N.smf are in skins/N/.
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // "skins/3.smf" gives "skins/3". A dot before the last slash belongs to a folder name, so
  // "skins.d/7" stays as it is.
  const std::string folder =
      (dot == std::string::npos || (slash != std::string::npos && dot < slash))
          ? path
          : path.substr(0, dot);
  ImageSource source = [&folder](const std::string& name, QByteArray& bytes, std::string& where,
                                 std::string& reason) {
    where = folder + "/" + name;
    // The parser has let only plain names through, so the path stays directly inside the folder.
    QFile file(QString::fromStdString(where));
    if (!file.open(QIODevice::ReadOnly)) {
      reason = "cannot be read";
      return false;
    }
    if (file.size() > kMaxImageFileSize) {
      reason = "larger than 8 MiB";
      return false;
    }
    bytes = file.readAll();
    return true;
  };
  // The windows are notified inside this call, so they have handled the new skin when it returns.
  if (!MakeCurrent(LoadSkin(definition, source)))
    return false;
  PTRACE(6, "Skin\tLoaded " << path);
  return true;
}

bool LoadBuiltInSkin() {
  if (!TheKit().started)
    return false;
  const BuiltInFile* file = FindBuiltInFile("skins/skin.smf");
  if (file == nullptr) {
    PTRACE(1, "Skin\tNo skin is built in");
    return false;
  }
  SkinDefinition definition;
  SkinFault fault;
  if (!ParseSkin(std::string_view(reinterpret_cast<const char*>(file->data), file->size),
                 definition, fault)) {
    PTRACE(1, "Skin\tThe built-in skin:" << fault.line << ": " << fault.reason);
    return false;
  }
  // Same contract as the source for files on disk, but a missing image is found by its full
  // built-in name.
  ImageSource source = [](const std::string& name, QByteArray& bytes, std::string& where,
                          std::string& reason) {
    where = "built-in skin/" + name;
    const BuiltInFile* image = FindBuiltInFile("skins/skin/" + name);
    if (image == nullptr) {
      reason = "missing";
      return false;
    }
    bytes = QByteArray(reinterpret_cast<const char*>(image->data), qsizetype(image->size));
    return true;
  };
  return MakeCurrent(LoadSkin(definition, source));
}

bool RegisterSkinWindow(QWidget* window, int message) {
  Kit& kit = TheKit();
  if (!kit.started || window == nullptr)
    return false;
  // Drops an earlier registration, so a window gets one event per skin change and the latest
  // message number counts.
  UnregisterSkinWindow(window);
  const int sent = message == 0 ? kDefaultSkinMessage : message;
  kit.windows.emplace_back(window, sent);
  // Delivered before returning, so the window can take the current look at once. It is sent even
  // when no skin is loaded; lookups in the handler then find nothing.
  SkinChangedEvent event(sent);
  QCoreApplication::sendEvent(window, &event);
  return true;
}

bool UnregisterSkinWindow(QWidget* window) {
  auto& windows = TheKit().windows;
  const size_t before = windows.size();
  std::erase_if(windows, [window](const auto& entry) {
    return entry.first == nullptr || entry.first == window;
  });
  return windows.size() != before;
}

// The handle shares ownership, so the object stays usable after another skin has been loaded.
SkinObjectHandle FindSkinObject(const std::string& name) {
  Kit& kit = TheKit();
  if (!kit.started || kit.skin == nullptr)
    return nullptr;
  auto it = kit.skin->objects.find(name);
  return it == kit.skin->objects.end() ? nullptr : it->second;
}

void ReleaseSkinObject(SkinObjectHandle& handle) {
  handle.reset();
}

std::optional<QRect> GetSkinObjectRect(const SkinObjectHandle& handle) {
  if (handle == nullptr || !handle->object.rect)
    return std::nullopt;
  const SkinRect& r = *handle->object.rect;
  return QRect(r.x, r.y, r.width, r.height);
}

std::optional<QColor> GetSkinObjectColor(const SkinObjectHandle& handle) {
  if (handle == nullptr || !handle->object.color)
    return std::nullopt;
  return ToColor(*handle->object.color);
}

// The returned QImage shares its pixels with the stored one until either is changed. A null image
// stands for a missing handle or key.
QImage GetSkinObjectImage(const SkinObjectHandle& handle, const std::string& image) {
  if (handle == nullptr)
    return QImage();
  auto it = handle->images.find(image);
  return it == handle->images.end() ? QImage() : it->second;
}

// Stretches the picture to rect; without a picture it returns false and leaves the painter alone.
bool DrawSkinObjectImage(const SkinObjectHandle& handle, const std::string& image,
                         QPainter& painter, const QRect& rect) {
  QImage picture = GetSkinObjectImage(handle, image);
  if (picture.isNull())
    return false;
  painter.drawImage(rect, picture);
  return true;
}

namespace {

// The pixmap of an image of the object, made the first time a window asks for it.
QPixmap SkinPixmap(const LoadedSkinObject& object, const std::string& key) {
  auto made = object.pixmaps.find(key);
  if (made != object.pixmaps.end())
    return made->second;
  // The key must exist, as at() throws otherwise. Moving the image out lets the pixmap take over
  // its buffer where possible; the entry must be refilled afterwards, or later lookups would find
  // an empty image.
  QImage& image = object.images.at(key);
  QPixmap pixmap = QPixmap::fromImage(std::move(image));
  image = pixmap.toImage();  // shares the pixmap's buffer
  object.pixmaps[key] = pixmap;
  return pixmap;
}

}  // namespace

bool ApplyShapedSkin(QWidget* window, const std::string& objectName) {
  const LoadedSkinObject* object = CurrentObject(objectName);
  if (window == nullptr || object == nullptr)
    return false;
  auto shape = object->images.find("Image");
  if (shape == object->images.end())
    return false;
  // All reasons to refuse are checked before SaveLook, so a false result leaves the window as it
  // was.
  const QPixmap pixmap = SkinPixmap(*object, "Image");
  SavedLook& look = SaveLook(window);
  window->setWindowFlags(look.flags | Qt::FramelessWindowHint);
  window->setFixedSize(pixmap.size());
  // Cuts the window to the picture's alpha. The iterator is still good here, because SkinPixmap
  // replaced the image within the same map entry.
  window->setMask(QBitmap::fromImage(shape->second.createAlphaMask()));
  QPalette palette = window->palette();
  palette.setBrush(QPalette::Window, QBrush(pixmap));
  window->setPalette(palette);
  window->setAutoFillBackground(true);
  for (const SkinButton& button : object->object.buttons) {
    // These lookups cannot fail, because LoadSkin decoded the files of the object's buttons or
    // gave up the whole skin.
    auto* kitButton = new KitButton(window, button, object->files.at(button.normalImage),
                                    object->files.at(button.pressedImage));
    // Children added to a window that is already visible stay hidden until shown.
    kitButton->show();
    look.kitButtons.emplace_back(kitButton);
  }
  // Kept in the saved look so that RestoreLook can delete it, which also removes it as a filter.
  look.dragFilter = new DragFilter(window);
  window->installEventFilter(look.dragFilter);
  return true;
}

bool ApplyDialogSkin(QWidget* window, const std::string& objectName) {
  const LoadedSkinObject* object = CurrentObject(objectName);
  if (window == nullptr || object == nullptr)
    return false;
  SaveLook(window);
  QPalette palette = window->palette();
  if (object->object.color)
    palette.setColor(QPalette::Window, ToColor(*object->object.color));
  if (object->object.buttonColor)
    palette.setColor(QPalette::Button, ToColor(*object->object.buttonColor));
  // Written after the colour and to the same palette role, so the picture wins when the object has
  // both.
  if (object->images.count("Background") != 0)
    palette.setBrush(QPalette::Window, QBrush(SkinPixmap(*object, "Background")));
  window->setPalette(palette);
  window->setAutoFillBackground(true);
  return true;
}

// Succeeds also for a window that has no skin, where there is nothing to put back.
bool RemoveSkinFromWindow(QWidget* window) {
  if (window == nullptr || !TheKit().started)
    return false;
  RestoreLook(window);
  return true;
}

bool SetDefaultDialogSkin(const std::string& objectName) {
  Kit& kit = TheKit();
  if (!kit.started)
    return false;
  // Longer names are cut to their first 50 bytes.
  kit.defaultDialog = objectName.substr(0, 50);
  return true;
}

std::string GetDefaultDialogSkin() {
  return TheKit().defaultDialog;
}

int TrackSkinnedMenu(QMenu* menu, unsigned /*flags*/, int x, int y, QWidget* /*owner*/) {
  if (menu == nullptr || !TheKit().started)
    return 0;
  // Blocks until the menu closes; the position is in screen coordinates. Closing without a choice
  // gives 0, as does an entry whose data holds no number.
  QAction* chosen = menu->exec(QPoint(x, y));
  return chosen != nullptr ? chosen->data().toInt() : 0;
}

QImage BuiltInImage(const std::string& name) {
  const BuiltInFile* file = FindBuiltInFile(name);
  if (file == nullptr)
    return QImage();
  QImage image;
  // Data that cannot be decoded leaves the image null, the same result as for a missing name.
  image.loadFromData(file->data, int(file->size), "PNG");
  return image;
}
