// The question asked when the user closes the main window while the settings still ask for a
// warning: minimise to the notification area (calls still come in there) or exit, with a box to
// remember the answer. The dialog only tells which button ended it (Minimize is OK; Exit, Esc
// and the close box are Cancel) and how the box was left. Closed by the program (done(), as an
// ending program closes its questions) it is unanswered: the box is not read.
#pragma once

#include <QDialog>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class Prompts;
class Settings;

class CMinimizeDlg : public QDialog {
public:
  explicit CMinimizeDlg(QWidget* parent = nullptr);

  void SetRemember(bool value) { remember = value; }
  bool GetRemember() const { return remember; }
  // The user pressed one of its buttons (or Esc, or its close box).
  bool IsAnswered() const { return answered; }

  void OnInitDialog();
  void OnLanguageChanged();
  // Minimize (and Enter): OK.
  void OnOK();
  // Exit (and Esc, and the close box): Cancel.
  void OnBnClickedExit();

  void accept() override { OnOK(); }
  void reject() override { OnBnClickedExit(); }
  void setVisible(bool visible) override;

private:
  bool initialised = false;
  bool remember = false;
  bool answered = false;
  QLabel* texts[3];
  QLabel* picture;
  QCheckBox* rememberBox;
  QPushButton* minimize;
  QPushButton* exit;
};

// What closing the main window does: true to minimise, false to exit. While the warning is on
// the user is asked; an answer to be remembered is stored and the warning switched off; a
// question the program closed unanswered stores nothing and decides nothing (nullopt). Without
// a notification area (`trayPresent` false) there is no tray to offer: nothing is asked and the
// window exits. Otherwise the stored choice decides.
std::optional<bool> ChooseMinimizeOnClose(Settings& settings, Prompts& prompts,
                                          bool trayPresent = true);
