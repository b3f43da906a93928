// A popup menu whose actions carry their command ids as data; shown through the skin kit.
#pragma once

#include <QString>
#include <memory>

class QMenu;
class QWidget;

class CCommandMenu {
public:
  CCommandMenu();
  ~CCommandMenu();
  CCommandMenu(const CCommandMenu&) = delete;
  CCommandMenu& operator=(const CCommandMenu&) = delete;

  void SetOwner(QWidget* owner) { this->owner = owner; }
  // A disabled item is grayed; radio items show their mark as a radio button; the default item
  // is shown bold. `submenu` (may be null) is not taken over.
  bool AppendItem(bool enabled, bool marked, bool radio, bool isDefault, QMenu* submenu,
                  const QString& caption, unsigned id);
  bool AppendSeparator();
  bool RemoveAll();
  // Shows the menu at the screen point; id receives the chosen command, 0 for none.
  bool Track(int x, int y, unsigned* id);
  unsigned LastCommand() const { return lastCommand; }
  QMenu* Menu() const { return menu.get(); }

private:
  std::unique_ptr<QMenu> menu;
  QWidget* owner = nullptr;
  unsigned lastCommand = 0;
};
