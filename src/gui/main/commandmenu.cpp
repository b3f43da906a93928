/*
 * Builds a popup menu whose entries carry command ids, shows it and remembers the id that came
 * back.
 */
#include "gui/main/commandmenu.h"

#include <QActionGroup>
#include <QMenu>

#include "gui/skin/skinkit.h"

CCommandMenu::CCommandMenu() : menu(std::make_unique<QMenu>()) {}

CCommandMenu::~CCommandMenu() = default;

bool CCommandMenu::AppendItem(bool enabled, bool marked, bool radio, bool isDefault, QMenu* submenu,
                              const QString& caption, unsigned id) {
  QAction* action = submenu != nullptr ? menu->addMenu(submenu) : menu->addAction(caption);
  action->setText(caption);
  action->setData(id);
  action->setEnabled(enabled);
  if (marked || radio) {
    action->setCheckable(true);
    action->setChecked(true);
  }
  if (radio) {
    // Each radio item gets a group of its own, so checking one does not uncheck another; the group
    // is a child of the action and goes with it.
    auto* group = new QActionGroup(action);
    group->setExclusive(true);
    action->setActionGroup(group);
  }
  if (isDefault)
    menu->setDefaultAction(action);
  return true;
}

bool CCommandMenu::AppendSeparator() {
  menu->addSeparator();
  return true;
}

bool CCommandMenu::RemoveAll() {
  const QList<QAction*> actions = menu->actions();
  for (qsizetype i = actions.size() - 1; i >= 0; --i) {
    QAction* action = actions[i];
    menu->removeAction(action);
    // A submenu's action belongs to the submenu, so it is only taken out; actions this menu made
    // are deleted.
    if (action->parent() == menu.get())
      delete action;
  }
  return true;
}

bool CCommandMenu::Track(int x, int y, unsigned* id) {
  // Return the command, send no notifications, track the right button too.
  constexpr unsigned kFlags = 0x182;
  lastCommand = unsigned(TrackSkinnedMenu(menu.get(), kFlags, x, y, owner));
  if (id != nullptr)
    *id = lastCommand;
  // True comes back whatever the user did, so the choice has to be read from the id.
  return true;
}
