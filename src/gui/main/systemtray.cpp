/*
 * Builds the tray icon with its menu and carries the user's choices to one callback. Menu items,
 * single clicks and double clicks all end in Post, which calls the callback from the event loop.
 * CreateIcon has to run before the menu or icon can do anything; the other methods allow for a
 * missing icon or menu. The flags hidden, removed and pending record what was asked of the icon
 * and whether a tray took it, and DeleteIcon relies on removed.
 */
#include "gui/main/systemtray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "gui/dialogtext.h"
#include "ptlib/ptrace.h"

CSystemTray::CSystemTray() = default;

CSystemTray::~CSystemTray() {
  DeleteIcon();
}

QString CSystemTray::TipText(const QString& tip) {
  // Cut first, then escaped, so the cut cannot split an entity such as "&amp;"; the escaped text
  // may be longer than kMaxTip.
  return tip.left(kMaxTip).toHtmlEscaped();
}

bool CSystemTray::CreateIcon(const QString& tip, const QIcon& image, unsigned id, bool hide,
                             std::function<void(int)> target) {
  post = std::move(target);
  menu = std::make_unique<QMenu>();
  menu->setObjectName(QString("trayMenu%1").arg(id));
  struct Item {
    Command command;
    const char* text;
  };
  for (const Item& item : {Item{Show, "Show"}, Item{Settings, "Settings"}, Item{Exit, "Exit"}}) {
    if (item.command == Exit)
      menu->addSeparator();
    QAction* action = menu->addAction(QString::fromUtf8(item.text));
    action->setData(int(item.command));
    const int command = item.command;
    QObject::connect(action, &QAction::triggered, this, [this, command] { Post(command); });
  }
  menu->setDefaultAction(menu->actions().first());
  // Texts are set each time the menu opens, so the English ones given above are placeholders until
  // then.
  QObject::connect(menu.get(), &QMenu::aboutToShow, this, [this] { CustomizeMenu(menu.get()); });

  icon = std::make_unique<QSystemTrayIcon>(image);
  icon->setToolTip(TipText(tip));
  // The icon does not take ownership of the menu. The class declares menu before icon, so the icon
  // is destroyed first.
  icon->setContextMenu(menu.get());
  QObject::connect(icon.get(), &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // A double click comes as a click and then a double click.
                     if (reason == QSystemTrayIcon::Trigger)
                       OnClick();
                     else if (reason == QSystemTrayIcon::DoubleClick)
                       OnDoubleClick();
                   });
  hidden = hide;
  // An icon created hidden counts as a success and leaves removed as it was, so a first icon made
  // this way is not counted by DeleteIcon.
  if (hide)
    return true;
  icon->show();
  const bool added = QSystemTrayIcon::isSystemTrayAvailable();
  removed = hidden = pending = !added;
  if (!added)
    PTRACE(2, "Main\tThe desktop has no notification area: the icon shows if one starts");
  return added;
}

bool CSystemTray::DeleteIcon() {
  pending = false;
  // Without a tray, or on a second call, the icon is hidden again but no request is counted. The
  // icon object itself is kept.
  if (icon == nullptr || removed) {
    if (icon != nullptr)
      icon->hide();
    return true;
  }
  ++deleteRequests;
  icon->hide();
  hidden = removed = true;
  return true;
}

void CSystemTray::SetTip(const QString& tip) {
  if (icon != nullptr)
    icon->setToolTip(TipText(tip));
}

bool CSystemTray::IsAvailable() const {
  return availability ? availability() : QSystemTrayIcon::isSystemTrayAvailable();
}

bool CSystemTray::IsIconShown() const {
  return icon != nullptr && icon->isVisible();
}

// The first click of the pair has already posted Click, so the target gets that command and then
// the default item's.
void CSystemTray::OnDoubleClick() {
  if (menu == nullptr || menu->defaultAction() == nullptr)
    return;
  Post(menu->defaultAction()->data().toInt());
}

void CSystemTray::Post(int command) {
  if (!post)
    return;
  // After the click or the menu has returned, as a posted command would.
  QTimer::singleShot(0, this, [this, command] {
    // Checked again because the callback may have changed before the timer fires. With this as
    // context, the call is dropped if the tray object is destroyed first.
    if (post)
      post(command);
  });
}

void CSystemTray::AnimateToTray(QWidget* window) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    window->hide();
    return;
  }
  PTRACE(2, "Main\tNo notification area: the window is minimised instead");
  window->showMinimized();
}

void CSystemTray::AnimateFromTray(QWidget* window) {
  // show() alone would leave a minimised window minimised.
  if (window->isMinimized())
    window->showNormal();
  else
    window->show();
  window->raise();
  window->activateWindow();
}

void MySystemTray::CustomizeMenu(QMenu* menu) {
  for (QAction* action : menu->actions()) {
    const char* text = nullptr;
    // The separator carries no data, reads as 0 and is skipped.
    switch (action->data().toInt()) {
      case Show: text = "Show"; break;
      case Settings: text = "Settings"; break;
      case Exit: text = "Exit"; break;
      default: continue;
    }
    action->setText(dialogtext::Tr("Menu::Tray", text));
  }
}
