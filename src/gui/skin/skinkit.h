// The skin kit: the current skin and what it does to the windows that use it. A skin is a skin
// file with its images (gui/skin/skinfile.h), loaded from the skins folder or built into the
// program (gui/skin/builtinfiles.h); loading checks every image, so a skin with a missing, broken
// or oversized image is refused whole, with a level-1 trace naming the file.
//
// Window operations:
// - A registered window is sent a SkinChangedEvent synchronously at once and again after every
//   skin change (it lays itself out again then).
// - ApplyShapedSkin: the window becomes frameless, takes the shape of the object's "Image" (its
//   alpha channel; its size is the window's), shows that image as background, is dragged by its
//   background, and gets one kit button per "Button<id>" of the object. A kit button shows its
//   images, the text and the enabled state of the window's control with that id (a button whose
//   "controlId" property is the id), and clicks that control. An id without such a control (a
//   button only the skin has) reaches the window as a SkinCommandEvent with the id, as a
//   command of its own.
// - ApplyDialogSkin: the window's colours ("Color", "ButtonColor") and its "Background" image.
// - RemoveSkinFromWindow undoes either.
//
// Everything runs on the window thread. Operations before StartSkinKit fail.
#pragma once

#include <QEvent>
#include <memory>
#include <optional>
#include <string>

#include "gui/skin/skinfile.h"

class QColor;
class QImage;
class QMenu;
class QPainter;
class QRect;
class QWidget;

// Sent to a registered window at registration and at every skin change.
class SkinChangedEvent : public QEvent {
public:
  explicit SkinChangedEvent(int message) : QEvent(EventType()), message(message) {}
  static QEvent::Type EventType();
  const int message;  // as registered (WM_USER+2000 when 0 was given)
};

// A click on a kit button whose id has no control of the window's own; sent to the window.
class SkinCommandEvent : public QEvent {
public:
  explicit SkinCommandEvent(int id) : QEvent(EventType()), id(id) {}
  static QEvent::Type EventType();
  const int id;
};

// One object of the current skin with its images; held by a handle, it stays valid after a skin
// change.
struct LoadedSkinObject;
using SkinObjectHandle = std::shared_ptr<const LoadedSkinObject>;

bool StartSkinKit(const std::string& applicationName);
void StopSkinKit();

// The skin file at path, its images in the folder of the same name beside it. False (the
// current skin unchanged) when the file or any image fails.
bool LoadSkinFromFile(const std::string& path);
// The program's own plain skin.
bool LoadBuiltInSkin();

bool RegisterSkinWindow(QWidget* window, int message = 0);
bool UnregisterSkinWindow(QWidget* window);

SkinObjectHandle FindSkinObject(const std::string& name);
void ReleaseSkinObject(SkinObjectHandle& handle);
std::optional<QRect> GetSkinObjectRect(const SkinObjectHandle& handle);
std::optional<QColor> GetSkinObjectColor(const SkinObjectHandle& handle);
// The named image of the object drawn into the rectangle, scaled; false without such an image.
bool DrawSkinObjectImage(const SkinObjectHandle& handle, const std::string& image,
                         QPainter& painter, const QRect& rect);
// The named image of the object; a null image without one.
QImage GetSkinObjectImage(const SkinObjectHandle& handle, const std::string& image);

bool ApplyShapedSkin(QWidget* window, const std::string& objectName);
bool ApplyDialogSkin(QWidget* window, const std::string& objectName);
bool RemoveSkinFromWindow(QWidget* window);
// The object later dialogs take (first 50 characters kept).
bool SetDefaultDialogSkin(const std::string& objectName);
std::string GetDefaultDialogSkin();

// Shows the menu at (x, y) until the user chooses or dismisses it; returns the chosen action's
// command id (its data as an integer), 0 for none. Flags are accepted as the callers pass them.
int TrackSkinnedMenu(QMenu* menu, unsigned flags, int x, int y, QWidget* owner);

// A picture built into the program ("icons/128.png", ...); a null image when there is none.
QImage BuiltInImage(const std::string& name);
