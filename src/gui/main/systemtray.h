// The window's icon in the notification area (QSystemTrayIcon), with its menu: "Show",
// "Settings", a separator and "Exit" (commands 32776, 32777, 32778 as the actions' data, "Show"
// the default). A chosen item or a double click (the default item) is posted to the target
// window as a command; so is a single click (Qt's Trigger, the only activation a
// StatusNotifierItem tray sends), as the command Click. The icon comes back by itself when the
// desktop's tray restarts.
//
// Where the desktop has no tray (offscreen, some Wayland desktops) the icon is still made, and
// shows should a tray start later; CreateIcon then reports the add as failed (hidden, removed
// and pending set) and "minimise to the tray" minimises the window instead, so the user can
// always get it back.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QIcon;
class QMenu;
class QSystemTrayIcon;
class QWidget;

class CSystemTray : public QObject {
public:
  // Click is no menu item: a single click on the icon.
  enum Command { Click = 1, Show = 32776, Settings = 32777, Exit = 32778 };
  static constexpr int kMaxTip = 127;

  CSystemTray();
  ~CSystemTray() override;

  // `post` receives the menu's commands (on the window thread, after the click returns).
  bool CreateIcon(const QString& tip, const QIcon& icon, unsigned id, bool hidden,
                  std::function<void(int command)> post);
  bool DeleteIcon();
  // A new tip (cut and escaped as TipText says).
  void SetTip(const QString& tip);
  // The tip as shown: first kMaxTip characters, escaped so it is never read as rich text.
  static QString TipText(const QString& tip);

  bool IsHidden() const { return hidden; }
  bool IsRemoved() const { return removed; }
  bool IsPending() const { return pending; }
  bool IsIconShown() const;
  // Whether the desktop has a notification area now; `check` replaces the desktop's answer
  // (tests).
  bool IsAvailable() const;
  void SetAvailability(std::function<bool()> check) { availability = std::move(check); }
  int DeleteRequests() const { return deleteRequests; }
  QSystemTrayIcon* Icon() const { return icon.get(); }
  QMenu* Menu() const { return menu.get(); }
  // What a double click on the icon does.
  void OnDoubleClick();
  // What a single click on the icon does.
  void OnClick() { Post(Click); }

  // Into and out of the notification area: hidden (no task-bar button) or, without a tray,
  // minimised; brought back shown, raised and active.
  static void AnimateToTray(QWidget* window);
  static void AnimateFromTray(QWidget* window);

protected:
  // Called before the menu shows; the items' texts go here.
  virtual void CustomizeMenu(QMenu* /*menu*/) {}

private:
  void Post(int command);

  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> icon;
  std::function<void(int)> post;
  std::function<bool()> availability;
  bool hidden = true;
  bool removed = true;
  bool pending = false;
  int deleteRequests = 0;
};

// The main window's tray: the menu's texts in the window's language ("Menu::Tray").
class MySystemTray : public CSystemTray {
protected:
  void CustomizeMenu(QMenu* menu) override;
};
