// The main window's dial pad: the number box, the keypad, Call, Cancel and "C", and the
// make-call step every outgoing call of the program begins with.
#include <QComboBox>
#include <QLineEdit>

#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/main/dialpad.h"
#include "gui/main/talvoxdlg.h"
#include "ptlib/ptrace.h"

using dialogtext::FromQt;
using dialogtext::ToQt;

// A number that is too long is dropped before the window changes. One that cannot be cleaned is
// still set as the dialled number while idle, but nothing is sent. The engine gets the cleaned
// form; the recent list and the history keep the number as given.
void CTalvoxDlg::MakeCall(const PString& number) {
  bool tooLong = false;
  const std::optional<PString> cleaned = CleanDialNumber(number, &tooLong);
  if (tooLong)
    return;
  // A call under way keeps its own number and status: the engine refuses the new one (700),
  // and that refusal is what shows.
  const bool idle = engine->IsIdle();
  if (idle)
    SetDialledNumber(number);
  if (!cleaned)
    return;
  // OnCallState handles this message like one from the engine: state 3 clears the keys sent and
  // the failed sound device of the call before. It is posted ahead of the command, so it is queued
  // before what the engine reports about this call.
  if (idle)
    engine->Bridge().PostMsg(new GuiCallStateMessage("", 3, *cleaned, 0, 0, ""));
  engine->PostCommand(new CallMsg(CallMsg::MakeCall, *cleaned));

  auto* box = qobject_cast<QComboBox*>(Control(IDC_NUMBER));
  if (PAssert2(box != nullptr, "TalvoxDlg", "NumberComboBox is NULL")) {
    std::vector<PString> recent;
    recent.reserve(size_t(box->count()));
    for (int i = 0; i < box->count(); ++i)
      recent.push_back(FromQt(box->itemText(i)));
    const std::vector<PString> before = recent;
    AddRecentNumber(recent, number, Settings::Instance()->GetMaxRecentCalls());
    // The box is rebuilt only when the list changed. clear() empties the edit field too, so its
    // text is saved and put back.
    if (recent != before) {
      const QString edit = box->currentText();
      box->clear();
      for (const PString& item : recent)
        box->addItem(ToQt(item));
      box->setEditText(edit);
    }
  }
  callHistory.AddRecord(CCallHistory::DialedGroup, new CCallRecord(number, number, PTime(), 0));
}

// Text of nothing but spaces counts as empty here, and so does a missing box.
void CTalvoxDlg::OnBnClickedCall() {
  auto* box = qobject_cast<QComboBox*>(Control(IDC_NUMBER));
  const QString text = box != nullptr ? box->currentText().trimmed() : QString();
  switch (DecideCall(engine->GetCallState(), text.isEmpty())) {
    case CallAction::Answer: engine->PostCommand(new CallMsg(CallMsg::AnswerCall, "")); break;
    case CallAction::SendDigits: {
      if (box == nullptr)
        break;
      // Keys pressed in the call went out already: only the rest of the box goes now.
      const PString unsent = sentKeys.Unsent(FromQt(box->currentText()));
      // SendDtmf skips a character that is no DTMF key, and the rest still go out.
      for (char c : unsent.str())
        SendDtmf(c);
      box->setEditText(QString());
      sentKeys.Clear();
      break;
    }
    case CallAction::Dial:
      MakeCall(FromQt(text));
      // Emptied after MakeCall, which puts the edit text back when it rebuilds the list.
      if (box != nullptr)
        box->setEditText(QString());
      break;
    // This press only fills in the first entry of the list; it dials nothing.
    case CallAction::RecallRecent:
      if (box != nullptr && box->count() > 0)
        box->setEditText(box->itemText(0));
      break;
  }
}

void CTalvoxDlg::OnBnClickedCancel() {
  auto* box = qobject_cast<QComboBox*>(Control(IDC_NUMBER));
  const bool empty = box == nullptr || box->currentText().isEmpty();
  // The actions are decided once, before the first one runs, so a command posted in the loop does
  // not alter the rest.
  for (CancelAction action :
       DecideCancel(engine->IsIdle(), empty, engine->GetCallState(), engine->CanHangupCall())) {
    switch (action) {
      case CancelAction::ClearBox:
        box->setEditText(QString());
        box->setFocus();
        break;
      case CancelAction::ClearAllCalls:
        engine->PostCommand(new CallMsg(CallMsg::ClearAllCalls, ""));
        break;
      case CancelAction::Reject: engine->PostCommand(new CallMsg(CallMsg::RejectCall, "")); break;
    }
  }
}

void CTalvoxDlg::OnBnClickedKey(char key) {
  OnKeypadButton(key);
}

void CTalvoxDlg::OnKeypadButton(char key) {
  SendDtmf(key);
  auto* box = qobject_cast<QComboBox*>(Control(IDC_NUMBER));
  QLineEdit* edit = box != nullptr ? box->lineEdit() : nullptr;
  if (edit == nullptr)
    return;
  int start = edit->cursorPosition();
  int end = start;
  // The key replaces a selection: with "23" selected in "1234", start is 1 and end is 3, so key 5
  // gives "154" with the cursor at 2.
  if (edit->hasSelectedText()) {
    start = edit->selectionStart();
    end = start + int(edit->selectedText().size());
  }
  const QString text = edit->text();
  edit->setText(text.left(start) + QChar::fromLatin1(key) + text.mid(end));
  edit->setCursorPosition(start + 1);
  // In a call the key went out as well: Dial does not send it again.
  if (!engine->IsIdle() && IsDtmfString(PString(key)))
    sentKeys.KeySent(FromQt(edit->text()));
}

// The local tone plays even with no call; the engine is told to send the key only during one.
void CTalvoxDlg::SendDtmf(char key) {
  if (!IsDtmfString(PString(key)))
    return;
  engine->PlayLocalDTMF(key);
  if (engine->IsIdle())
    return;
  engine->PostCommand(new SendDTMFMsg(key));
}

void CTalvoxDlg::OnBnClickedClear() {
  auto* box = qobject_cast<QComboBox*>(Control(IDC_NUMBER));
  if (box == nullptr || box->currentText().isEmpty())
    return;
  // The last character goes wherever the cursor stands: "123" becomes "12".
  box->setEditText(box->currentText().chopped(1));
  if (QLineEdit* edit = box->lineEdit())
    edit->end(false);
}
