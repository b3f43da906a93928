/*
 * Asks whether closing the main window should minimise or exit, and turns the answer into a
 * decision. ChooseMinimizeOnClose consults the settings first and goes through Prompts only when a
 * question is needed. The dialog reports through its result code and two fields, answered and
 * remember, which both button handlers set before they call done(). A done() from elsewhere leaves
 * answered false, and that is how an unanswered question is told from Exit.
 */
#include "gui/dialogs/minimizedlg.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/settings.h"
#include "gui/dialogs/prompts.h"
#include "gui/dialogtext.h"
#include "gui/skin/skinkit.h"
#include "ptlib/ptrace.h"

using namespace dialogtext;

namespace {

constexpr const char* kMinimizeSection = "Windows::Minimize";

constexpr const char* kTexts[3] = {
    "The application will be minimized to the system tray (the notification area of the "
    "desktop's panel) and you will still receive incoming calls, even though the main window is "
    "closed.",
    "To make a call or to exit the application, click its icon in the system tray, as shown.",
    "If you want to exit application now instead of minimizing, press Exit button."};

}  // namespace

CMinimizeDlg::CMinimizeDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("minimizeDialog");
  auto* layout = new QVBoxLayout(this);
  for (int i = 0; i < 3; ++i) {
    texts[i] = new QLabel(this);
    // The object names count from 1, the array from 0: texts[0] is "text1" and texts[2] is
    // "text3".
    texts[i]->setObjectName(QString("text%1").arg(i + 1));
    texts[i]->setWordWrap(true);
    layout->addWidget(texts[i]);
  }
  picture = new QLabel(this);
  picture->setObjectName("picture");
  picture->setAlignment(Qt::AlignCenter);
  picture->setPixmap(QPixmap::fromImage(BuiltInImage("bitmaps/272.png")));
  layout->addWidget(picture);
  rememberBox = new QCheckBox(this);
  rememberBox->setObjectName("remember");
  layout->addWidget(rememberBox);
  auto* row = new QHBoxLayout;
  row->addStretch();
  minimize = new QPushButton(this);
  minimize->setObjectName("minimize");
  minimize->setDefault(true);
  exit = new QPushButton(this);
  exit->setObjectName("exit");
  // An auto-default button takes over Enter while it has the focus; with this off, Enter stays
  // with Minimize.
  exit->setAutoDefault(false);
  row->addWidget(minimize);
  row->addWidget(exit);
  row->addStretch();
  layout->addLayout(row);
  connect(minimize, &QPushButton::clicked, this, &CMinimizeDlg::OnOK);
  connect(exit, &QPushButton::clicked, this, &CMinimizeDlg::OnBnClickedExit);
}

void CMinimizeDlg::setVisible(bool visible) {
  if (visible && !initialised) {
    // Set once, so that showing the dialog again does not reset the box to the preset value.
    initialised = true;
    OnInitDialog();
  }
  QDialog::setVisible(visible);
}

void CMinimizeDlg::OnInitDialog() {
  RemoveSkinFromWindow(this);
  OnLanguageChanged();
  rememberBox->setChecked(remember);
  ApplyDialogSkin(this, "Dialog");
  minimize->setFocus();
}

void CMinimizeDlg::OnLanguageChanged() {
  setWindowTitle(Tr(kMinimizeSection, "Closing application"));
  minimize->setText(Tr(kMinimizeSection, "Minimize"));
  exit->setText(Tr(kMinimizeSection, "Exit"));
  SetVisibleText(rememberBox,
                 Tr(kMinimizeSection, "Remember my choice and don't show me this again"));
  for (int i = 0; i < 3; ++i)
    texts[i]->setText(Tr(kMinimizeSection, kTexts[i]));
}

void CMinimizeDlg::OnOK() {
  answered = true;
  remember = rememberBox->isChecked();
  // done() closes with the result code directly; accept() is overridden to call this method and
  // would recurse.
  done(QDialog::Accepted);
}

void CMinimizeDlg::OnBnClickedExit() {
  // Esc arrives here through reject(), so it counts as an answer and the box is read as well.
  answered = true;
  remember = rememberBox->isChecked();
  done(QDialog::Rejected);
}

std::optional<bool> ChooseMinimizeOnClose(Settings& settings, Prompts& prompts, bool trayPresent) {
  if (!settings.GetWarnAboutMinimize())
    return settings.GetMinimizeInsteadClosing();
  if (!trayPresent) {
    PTRACE(3, "Main\tNo notification area to minimise to: the window closes");
    // Nothing is stored on this path, so the warning stays on and the question can still come at a
    // later close when there is a tray.
    return false;
  }
  bool remember = false;
  const Prompts::ClosingAnswer answer = prompts.AskMinimize(remember);
  if (answer == Prompts::ClosingAnswer::Unanswered) {
    PTRACE(3, "Main\tThe closing question was closed unanswered: nothing is stored");
    // An empty result differs from false, which means exit. Callers must test for a value first
    // and then read it: an optional holding false still converts to true in a condition.
    return std::nullopt;
  }
  const bool minimise = answer == Prompts::ClosingAnswer::Minimize;
  if (remember) {
    // The warning goes only once the answer is stored; otherwise the question comes again
    // rather than an older stored answer deciding.
    if (!settings.SetMinimizeInsteadClosing(minimise) || !settings.SetWarnAboutMinimize(false))
      PTRACE(2, "Main\tThe closing choice could not be stored");
  }
  // The answer counts for this close even when storing it failed.
  return minimise;
}
