// The questions and notices the main window puts to the user, in one place so that tests answer
// them. The program's own prompts are Qt message boxes and small dialogs; every text in them is
// shown as plain text, since parts of it (versions, messages, names) come from outside.
#pragma once

#include <functional>
#include <memory>

#include "ptlib/pstring.h"

class HandOffPoint;
class QWidget;

class Prompts {
public:
  virtual ~Prompts() = default;

  // A Yes/No box; true for Yes.
  virtual bool AskYesNo(QWidget* owner, const PString& title, const PString& text) = 0;
  // An information box that does not hold up the caller.
  virtual void ShowNotice(QWidget* owner, const PString& title, const PString& text) = 0;
  // A Yes/No box with the warning sign (true for Yes), and a warning the user acknowledges.
  virtual bool AskWarningYesNo(QWidget* owner, const PString& title, const PString& text) {
    return AskYesNo(owner, title, text);
  }
  virtual void ShowWarning(QWidget* owner, const PString& title, const PString& text) {
    ShowNotice(owner, title, text);
  }

  struct Login {
    PString login;
    PString password;
    bool remember = false;  // in: the stored choice; out: as the user left it
    PString reason;         // in: why it is asked (shown in the dialog); empty: none
  };
  // The login dialog (CLoginDlg); true for OK.
  virtual bool AskLogin(Login& login) = 0;

  // The closing dialog (CMinimizeDlg): the user's answer ("Exit" also for Esc and the close
  // box), `remember` as the user left the box; Unanswered when the program closed it (it is
  // ending), `remember` false then.
  enum class ClosingAnswer { Minimize, Exit, Unanswered };
  virtual ClosingAnswer AskMinimize(bool& remember) = 0;

  // Opens the address with the desktop's handler, without waiting. When it cannot be opened, the
  // user is told, the address named as `shown` (itself when empty: an address made with a
  // password is named by what it was made from).
  virtual void OpenUrl(const PString& url, const PString& shown = PString()) = 0;
};

// Message boxes and dialogs on the screen. An address that cannot be opened is traced and told
// through `tellUser`, on the thread that made the prompts (nothing after they are gone).
class QtPrompts : public Prompts {
public:
  explicit QtPrompts(std::function<void(const PString& notice)> tellUser = nullptr);
  ~QtPrompts() override;
  QtPrompts(const QtPrompts&) = delete;
  QtPrompts& operator=(const QtPrompts&) = delete;

  bool AskYesNo(QWidget* owner, const PString& title, const PString& text) override;
  void ShowNotice(QWidget* owner, const PString& title, const PString& text) override;
  bool AskWarningYesNo(QWidget* owner, const PString& title, const PString& text) override;
  void ShowWarning(QWidget* owner, const PString& title, const PString& text) override;
  bool AskLogin(Login& login) override;
  ClosingAnswer AskMinimize(bool& remember) override;
  void OpenUrl(const PString& url, const PString& shown = PString()) override;

private:
  std::function<void(const PString& notice)> tellUser;
  // Where the opener's thread hands its failures over; closed when the prompts go.
  std::shared_ptr<HandOffPoint> openerResults;
};
