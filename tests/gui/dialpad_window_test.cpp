// The main window's dial pad, command texts, tray, volume controls and quick-dial docking, run
// offscreen against the recording engine.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QSystemTrayIcon>

#include "engine/settings.h"
#include "gui/dialogs/quickdial.h"
#include "gui/main/talvoxdlg.h"
#include "gui/skin/customcontrols.h"
#include "gui/support/dialog_fixture.h"
#include "gui/support/shaped_skin.h"
#include "ptlib/config.h"
#include "ptlib/fakesound.h"

namespace {

using talvox::test::PumpPending;
using talvox::test::PumpUntil;

// Each test stores the settings it needs, calls Start(), drives the window with commands, direct
// calls or key events, and compares what came out. Commands() reads the log the fixture records,
// while Text(), Recent() and History() read the window's own state. The checks compare whole
// lists, so an extra or missing entry fails as surely as a wrong one, and a test clears the log
// just before the step it examines.
class DialPadWindow : public talvox::test::DialogFixture {
protected:
  // The flag is cleared after the base set-up, so this value holds whatever the base does first.
  void SetUp() override {
    DialogFixture::SetUp();
    recordDialPad = false;
  }
  // The cast is unchecked: the control with this id has to be a QComboBox.
  QComboBox* Box() { return static_cast<QComboBox*>(dialog->Control(IDC_NUMBER)); }
  std::string Text(int id) { return dialog->ControlText(id).str(); }
  // Start-up entries named "InitializeMsg" are left out so that they cannot upset an exact
  // comparison. Everything else stays in the order it was logged, including entries that are no
  // engine messages, such as "OpenUrl", "AskLogin" and "ShowNotice".
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const std::string& entry : log)
      if (entry != "InitializeMsg")
        out.push_back(entry);
    return out;
  }
  std::vector<std::string> Recent() {
    std::vector<std::string> out;
    for (int i = 0; i < Box()->count(); ++i)
      out.push_back(Box()->itemText(i).toStdString());
    return out;
  }
  // A missing "Dialed" group and an empty one both give an empty list. PSafeReference keeps each
  // record alive while its number is copied, without taking a read or write lock.
  std::vector<std::string> History() {
    std::vector<std::string> out;
    PSafePtr<CCallHistoryGroup> group = dialog->CallHistory().GetGroup("Dialed");
    if (!group.IsNULL())
      for (PINDEX i = 0; i < group->records.GetSize(); ++i)
        out.push_back(group->records.GetAt(i, PSafeReference)->number.str());
    return out;
  }
  PConfig Main() { return PConfig("Main", PConfig::Application, "Corrib", "Talvox"); }
  // Takes ownership: the message runs against the window at once, without the event loop, and is
  // then deleted. Pass it a message made with new and do not touch it afterwards.
  void Process(PMessage* message) {
    message->Process(dialog.get());
    delete message;
  }
};

TEST_F(DialPadWindow, MakeCallDialsTheCleanedNumberAndKeepsItAsTyped) {
  Start();
  log.clear();
  dialog->MakeCall("+12 34");
  // Only the engine gets the cleaned number, without the plus and the space; the list, the history
  // and the dialled number below keep the typed text.
  EXPECT_EQ(Commands(), std::vector<std::string>{"CallMsg 2 1234"});
  EXPECT_EQ(Recent(), std::vector<std::string>{"+12 34"});
  EXPECT_EQ(History(), std::vector<std::string>{"+12 34"});
  EXPECT_EQ(dialog->GetDialledNumber().str(), "+12 34");
  // The window's own "dialling" state arrives through the bridge, after the call returns.
  ASSERT_TRUE(PumpUntil([&] { return Text(IDC_DETAILED_STATUS) == "Trying to call +12 34"; }));

  dialog->MakeCall("+12 34");  // first in the list already
  dialog->MakeCall("555");
  dialog->MakeCall("+12 34");  // lower down: on top again
  // The first repeat finds its number on top and changes nothing. "555" then goes above it, and
  // the last call adds "+12 34" on top without removing the lower one, which makes three entries.
  EXPECT_EQ(Recent(), (std::vector<std::string>{"+12 34", "555", "+12 34"}));
  // The history has no such rule for repeats: one record per accepted call, so 1 + 3 = 4.
  EXPECT_EQ(History().size(), 4u);

  // Nothing to dial, or too long to be a number: nothing posted, nothing kept.
  log.clear();
  dialog->MakeCall("   ");
  dialog->MakeCall(std::string(300, '7'));
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(Recent().size(), 3u);
  EXPECT_EQ(History().size(), 4u);
  // The blank text did become the dialled number although nothing was posted; the 300 digits after
  // it did not replace it.
  EXPECT_EQ(dialog->GetDialledNumber().str(), "   ");
}

TEST_F(DialPadWindow, DiallingDuringACallLeavesTheRunningCallsNumberAndStatus) {
  Start();
  dialog->MakeCall("555");
  ASSERT_TRUE(PumpUntil([&] { return Text(IDC_DETAILED_STATUS) == "Trying to call 555"; }));
  // The engine's answers and the message below have to agree on state 6, or the window would be
  // told of a connected call while the engine still reports itself idle.
  engine->idle = false;
  engine->callState = 6;
  Process(new GuiCallStateMessage("tok", 6, "555", 0, 0, ""));
  log.clear();
  dialog->MakeCall("777");
  // Status texts can arrive through the event loop, as the one for "555" did. Handling what is
  // queued first keeps the checks below from passing merely because a wrong text had not arrived
  // yet.
  PumpPending();
  // The engine still gets it (and refuses it with 700, which is what shows).
  EXPECT_EQ(Commands(), std::vector<std::string>{"CallMsg 2 777"});
  EXPECT_EQ(dialog->GetDialledNumber().str(), "555");
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), "Talking to 555");
}

TEST_F(DialPadWindow, TheRecentListKeepsTheConfiguredNumberOfCalls) {
  // Stored before Start() so that the window already finds the limit when it starts.
  Main().SetInteger("MaxRecentCalls", 3);
  Start();
  for (const char* number : {"1", "2", "3", "4"})
    dialog->MakeCall(number);
  // With a limit of 3, the fourth call pushes the oldest number, "1", off the end.
  EXPECT_EQ(Recent(), (std::vector<std::string>{"4", "3", "2"}));
}

TEST_F(DialPadWindow, KeysTypeOverTheSelectionAndSoundLocallyWhileIdle) {
  Start();
  Box()->setEditText("1234");
  // Selects two characters from index 1, the "23" of "1234". The key replaces them, giving "154"
  // with the caret at 2, just behind the new digit.
  Box()->lineEdit()->setSelection(1, 2);
  log.clear();
  dialog->OnCommand(IDC_KEY0 + 5);
  EXPECT_EQ(Text(IDC_NUMBER), "154");
  EXPECT_EQ(Box()->lineEdit()->cursorPosition(), 2);
  EXPECT_EQ(Commands(), std::vector<std::string>{"PlayLocalDTMF 5"});
  dialog->OnCommand(IDC_KEYHASH);
  // The second key goes in at the caret the first one left, between "5" and "4", not at the end of
  // the text.
  EXPECT_EQ(Text(IDC_NUMBER), "15#4");

  dialog->OnCommand(IDC_CLEAR);
  // The "4" behind the inserted "#" goes, and the caret ends at 3, the end of what is left.
  EXPECT_EQ(Text(IDC_NUMBER), "15#");
  EXPECT_EQ(Box()->lineEdit()->cursorPosition(), 3);
  Box()->setEditText("");
  dialog->OnCommand(IDC_CLEAR);
  // Clearing an empty box is allowed and leaves it empty.
  EXPECT_EQ(Text(IDC_NUMBER), "");
}

TEST_F(DialPadWindow, CallInAConnectedCallSendsTheTypedKeys) {
  Start();
  engine->idle = false;
  engine->callState = 6;
  // The spaces and the letter are no keys and are skipped without stopping the rest: "1", "2" and
  // "#" each sound locally first and then go to the far end, in the order typed.
  Box()->setEditText(" 12a# ");
  log.clear();
  dialog->OnCommand(IDC_CALL);
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"PlayLocalDTMF 1", "SendDTMFMsg 1", "PlayLocalDTMF 2",
                                      "SendDTMFMsg 2", "PlayLocalDTMF #", "SendDTMFMsg #"}));
  EXPECT_EQ(Text(IDC_NUMBER), "");
}

// Digits, "*", "#" and Backspace typed on the keyboard reach the number box wherever the
// focus is: in the window on the box, a keypad key, Setup, Call, or nothing at all, and in the
// quick-dial column on an entry or nothing; in a call each key goes out to the far end too.
TEST_F(DialPadWindow, KeysTypedAnywhereInTheWindowReachTheNumberBox) {
  Start();
  dialog->OnCommand(IDC_QUICKDIAL);
  QWidget* quick = dialog->QuickDial();
  ASSERT_TRUE(PumpUntil([&] { return quick->isVisible(); }));
  struct Focus {
    const char* name;
    QWidget* window;
    QWidget* widget;  // null: nothing focused
  };
  const Focus focuses[] = {{"number box", dialog.get(), Box()},
                           {"keypad 5", dialog.get(), dialog->Control(IDC_KEY0 + 5)},
                           {"Setup", dialog.get(), dialog->Control(IDC_SETUP)},
                           {"Call", dialog.get(), dialog->Control(IDC_CALL)},
                           {"nothing", dialog.get(), nullptr},
                           {"quick-dial entry", quick, dialog->QuickDial()->EntryButton(0)},
                           {"quick-dial column", quick, nullptr}};
  struct Key {
    int key;
    const char* text;
    const char* boxAfter;  // from "12" with the caret at its end
    const char* played;    // the local key tone, if any
    const char* sent;      // in a call: the key to the far end, if any
  };
  // Backspace has neither tone nor message, so even in a call it only edits the box and takes back
  // nothing that was sent.
  const Key keys[] = {{Qt::Key_7, "7", "127", "PlayLocalDTMF 7", "SendDTMFMsg 7"},
                      {Qt::Key_Asterisk, "*", "12*", "PlayLocalDTMF *", "SendDTMFMsg *"},
                      {Qt::Key_NumberSign, "#", "12#", "PlayLocalDTMF #", "SendDTMFMsg #"},
                      {Qt::Key_Backspace, "\b", "1", nullptr, nullptr}};
  // Both call states run with every focus and every key: 2 x 7 x 4 = 56 rounds, each starting
  // again from "12" so that no round depends on the one before.
  for (const bool inCall : {false, true}) {
    engine->idle = !inCall;
    engine->callState = inCall ? 6 : 0;
    for (const Focus& focus : focuses) {
      for (const Key& key : keys) {
        SCOPED_TRACE(std::string(inCall ? "in a call / " : "idle / ") + focus.name + " / " +
                     key.text);
        Box()->setEditText("12");
        // Puts the caret at the end with nothing selected, so that a key adds to "12" instead of
        // replacing part of it.
        Box()->lineEdit()->end(false);
        // Qt reports a focus widget only for the active window, so the window has to be active
        // before the focus is set; otherwise the wait for the focus below could not succeed.
        focus.window->activateWindow();
        ASSERT_TRUE(PumpUntil([&] { return focus.window->isActiveWindow(); }));
        if (focus.widget != nullptr)
          focus.widget->setFocus();
        else if (QApplication::focusWidget() != nullptr)
          QApplication::focusWidget()->clearFocus();
        ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == focus.widget; }));
        // With nothing focused, the key goes to the window itself, which is where Qt delivers it
        // in that case.
        QWidget* target = focus.widget != nullptr ? focus.widget : focus.window;
        // Cleared only after the focus changes, so that the log holds what the key alone caused.
        log.clear();
        QKeyEvent press(QEvent::KeyPress, key.key, Qt::NoModifier, QString::fromLatin1(key.text));
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key.key, Qt::NoModifier,
                          QString::fromLatin1(key.text));
        // The release is sent too, because a key handled on both press and release would show up
        // here as a second tone.
        QApplication::sendEvent(target, &release);
        EXPECT_EQ(Text(IDC_NUMBER), key.boxAfter);
        std::vector<std::string> expected;
        if (key.played != nullptr)
          expected.push_back(key.played);
        if (key.sent != nullptr && inCall)
          expected.push_back(key.sent);
        EXPECT_EQ(Commands(), expected);
      }
    }
  }
  // The last round left a call running and the quick-dial column active; the letter check needs
  // the idle state and the main window.
  engine->idle = true;
  engine->callState = 0;
  dialog->activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return dialog->isActiveWindow(); }));
  // A letter is the focused control's own business.
  dialog->Control(IDC_SETUP)->setFocus();
  Box()->setEditText("12");
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  QApplication::sendEvent(dialog->Control(IDC_SETUP), &letter);
  EXPECT_EQ(Text(IDC_NUMBER), "12");
}

// In a connected call each key reaches the far end once, typed or clicked: Dial (Enter) then
// sends only what the box holds beyond the keys that went out already.
TEST_F(DialPadWindow, InACallEachKeyGoesOutOnceWhicheverWayItCame) {
  Start();
  dialog->activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return dialog->isActiveWindow(); }));
  engine->idle = false;
  engine->callState = 6;
  auto type = [&](QWidget* target, int key, const char* text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString::fromLatin1(text));
    QApplication::sendEvent(target, &press);
  };
  // Joins the keys of all messages to the far end since the log was last cleared. The prefix with
  // its space is 12 characters long, so substr(12) leaves just the key; local tones are skipped.
  auto sent = [&] {
    std::string keys;
    for (const std::string& entry : log)
      if (entry.rfind("SendDTMFMsg ", 0) == 0)
        keys += entry.substr(12);
    return keys;
  };
  Box()->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == Box(); }));
  // This is the only clearing in the test, so each later result of sent() includes all keys before
  // it: the final "12#4999" is the first "12#" plus "4" and "999".
  log.clear();
  type(Box(), Qt::Key_1, "1");
  dialog->OnCommand(IDC_KEY0 + 2);
  dialog->Control(IDC_SETUP)->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == dialog->Control(IDC_SETUP); }));
  type(dialog->Control(IDC_SETUP), Qt::Key_NumberSign, "#");
  EXPECT_EQ(Text(IDC_NUMBER), "12#");
  EXPECT_EQ(sent(), "12#");
  // Return dials even though Setup has the focus. All three keys went out as they were pressed, so
  // nothing is left to send, but the box is emptied all the same.
  type(dialog->Control(IDC_SETUP), Qt::Key_Return, "\r");
  EXPECT_EQ(sent(), "12#") << "Dial sends no key again";
  EXPECT_EQ(Text(IDC_NUMBER), "");

  // What came into the box otherwise (pasted, picked) goes out on Dial, once.
  type(dialog->Control(IDC_SETUP), Qt::Key_4, "4");
  Box()->setEditText("4999");
  dialog->OnCommand(IDC_CALL);
  // The "4" went out when it was typed. The box then held "4999", of which only the "999" behind
  // the sent key was still to go.
  EXPECT_EQ(sent(), "12#4999");
  dialog->OnCommand(IDC_CALL);
  EXPECT_EQ(sent(), "12#4999");
}

TEST_F(DialPadWindow, CallAndCancelActByCallState) {
  // Stored before Start(), so that the window begins with one recent number to bring back.
  PConfig("Recent Calls", PConfig::Application, "Corrib", "Talvox").SetString("1", "5551");
  Start();
  log.clear();
  // Idle: an empty box brings back the newest number; Call dials what the box holds.
  dialog->OnCommand(IDC_CALL);
  EXPECT_EQ(Text(IDC_NUMBER), "5551");
  // Bringing a number back only fills the box; it takes another Call to dial it.
  EXPECT_TRUE(Commands().empty());
  Box()->setEditText(" 42 ");
  dialog->OnCommand(IDC_CALL);
  EXPECT_EQ(Commands(), std::vector<std::string>{"CallMsg 2 42"});
  EXPECT_EQ(Text(IDC_NUMBER), "");

  // Cancel while idle: first the box, then every call.
  log.clear();
  Box()->setEditText("9");
  dialog->OnCommand(IDC_CANCEL);
  EXPECT_EQ(Text(IDC_NUMBER), "");
  EXPECT_TRUE(Commands().empty());
  dialog->OnCommand(IDC_CANCEL);
  // The entry ends in a space because the number that follows the code is empty.
  EXPECT_EQ(Commands(), std::vector<std::string>{"CallMsg 4 "});

  log.clear();
  engine->idle = false;
  engine->callState = 1;
  // Cancel hangs up in state 5 only when the engine says that it can.
  engine->canHangup = true;
  dialog->OnCommand(IDC_CALL);
  dialog->OnCommand(IDC_CANCEL);
  engine->callState = 5;
  dialog->OnCommand(IDC_CANCEL);
  // In order: Call in state 1 answers, Cancel in state 1 rejects, and Cancel in state 5 clears all
  // calls.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"CallMsg 0 ", "CallMsg 1 ", "CallMsg 4 "}));
}

TEST_F(DialPadWindow, AShapedSkinKeepsTheDialPadAsItIs) {
  talvox::test::TempDir skins{"dialpadskin"};
  ASSERT_TRUE(talvox::test::WriteShapedSkin(skins.Path(), "s", ""));
  Start();
  ASSERT_TRUE(LoadSkinFromFile(skins.Path() + "/s.smf"));
  // The same call is made under both skins: it has no effect while the shaped skin is loaded and
  // disables the Call button once the built-in one is back.
  dialog->EnableDialPad(false);
  EXPECT_TRUE(dialog->Control(IDC_CALL)->isEnabled());
  ASSERT_TRUE(LoadBuiltInSkin());
  dialog->EnableDialPad(false);
  EXPECT_FALSE(dialog->Control(IDC_CALL)->isEnabled());
}

TEST_F(DialPadWindow, InfoButtonsRunTheirCommandTexts) {
  Start();
  // With this set, the settings command leaves "Setup" in dialog->commands. The log does not show
  // it, so it is checked after the loop.
  dialog->recordSetup = true;
  struct Case {
    const char* stored;
    std::vector<std::string> happened;
  };
  const std::vector<Case> cases = {
      {"callto:+1 555", {"CallMsg 2 1555"}},
      {"https://example.org/{LOGIN}", {"OpenUrl https://example.org/alice"}},
      {"exec:/bin/true {PASSWORD}", {}},  // refused: the password would be readable by all
      {"script:x", {}},
      {"cmd:settings", {}},  // the sheet opens (see commands)
      {"", {"ShowNotice"}},  // says that no address is set
  };
  for (const Case& c : cases) {
    log.clear();
    // Written after Start() and anew for each case, so the window has to read the address at every
    // click rather than once at the start.
    Main().SetString("InfoUrl", c.stored);
    dialog->OnCommand(IDC_INFO);
    EXPECT_EQ(Commands(), c.happened) << c.stored;
  }
  EXPECT_EQ(dialog->commands, std::vector<std::string>{"Setup"});
  log.clear();
  Main().SetString("HelpUrl", "https://help/");
  dialog->WinHelp();
  EXPECT_EQ(Commands(), std::vector<std::string>{"OpenUrl https://help/"});
}

TEST_F(DialPadWindow, ClearingTheHistoryEmptiesTheRecentNumbersForGood) {
  Start();
  dialog->MakeCall("1");
  dialog->MakeCall("2");
  dialog->ExecuteUrlCommand("cmd:clear-history");
  EXPECT_TRUE(Recent().empty());
  EXPECT_TRUE(History().empty());
  dialog->MakeCall("3");
  // Only the new call is there: clearing must not leave old records that come back with the next
  // one.
  EXPECT_EQ(History(), std::vector<std::string>{"3"});
  dialog->ExecuteUrlCommand("cmd:clear-history");
  // Saving has to remove the stored numbers too; any key left in the section could bring them back
  // at the next start.
  dialog->SaveSettings();
  EXPECT_TRUE(
      PConfig("Recent Calls", PConfig::Application, "Corrib", "Talvox").GetKeys().IsEmpty());
}

TEST_F(DialPadWindow, ReLoginRegistersAgainOnlyWhenSomethingChanged) {
  struct Case {
    const char* password;  // the stored one is "pw"
    int registrations;     // -1: no SIP endpoint yet
    std::vector<std::string> posted;
  };
  // An unchanged password with a live registration posts nothing. A changed one unregisters first
  // and then registers. With no registration (0) or no endpoint (-1) there is nothing to undo, so
  // the window just registers, whatever the password.
  const std::vector<Case> cases = {
      {"pw", 1, {}},
      {"new", 1, {"SIPUnRegisterMsg", "SIPRegisterMsg alice alice 5070"}},
      {"pw", 0, {"SIPRegisterMsg alice alice 5070"}},
      {"new", 0, {"SIPRegisterMsg alice alice 5070"}},
      {"pw", -1, {"SIPRegisterMsg alice alice 5070"}},
      {"new", -1, {"SIPRegisterMsg alice alice 5070"}},
  };
  // A port set here shows up as the last field of the registration message, which proves that the
  // message is built from the settings.
  PConfig("SIP", PConfig::Application, "Corrib", "Talvox").SetInteger("SipRegistrarPort", 5070);
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password) + " " + std::to_string(c.registrations));
    // A case that logs in with "new" stores it, so the starting password is put back before each
    // case.
    Settings::Instance()->SetPassword("pw");
    engine->registrations = c.registrations;
    prompts.loginAnswer = Prompts::Login{"alice", c.password, false, ""};
    log.clear();
    dialog->ExecuteUrlCommand("cmd:login");
    std::vector<std::string> posted;
    // The prompt itself is logged in these cases as well; it is dropped so that the table lists
    // only what follows from the answer.
    for (const std::string& entry : Commands())
      if (entry != "AskLogin")
        posted.push_back(entry);
    EXPECT_EQ(posted, c.posted);
    EXPECT_EQ(Settings::Instance()->GetPassword().str(), c.password);
  }
  // Cancelled: nothing changes, not even the remember choice.
  Settings::Instance()->SetRememberAccount(true);
  // An empty optional stands for a cancelled prompt.
  prompts.loginAnswer.reset();
  log.clear();
  dialog->ExecuteUrlCommand("cmd:login");
  EXPECT_EQ(Commands(), std::vector<std::string>{"AskLogin"});
  EXPECT_TRUE(Settings::Instance()->GetRememberAccount());
}

TEST_F(DialPadWindow, ThePopupMenuComesFromTheSettings) {
  PConfig store("PopupMenu", PConfig::Application, "Corrib", "Talvox");
  // The spaces around "=" are not part of the name or the address: the entry reads "Web".
  store.SetString("1", "Web = https://x/");
  store.SetString("2", "---");
  store.SetString("3", "Again=cmd:login");
  Start();
  const QList<QAction*> actions = dialog->PopupMenu().Menu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "Web");
  EXPECT_EQ(actions[0]->data().toInt(), 1);
  EXPECT_TRUE(actions[1]->isSeparator());
  // An entry carries the number of its stored line, and the separator uses one up, so the third
  // line has 3 and not 2. MenuCommands() is indexed by the same number.
  EXPECT_EQ(actions[2]->data().toInt(), 3);
  EXPECT_EQ(dialog->MenuCommands()[3].str(), "cmd:login");
  // Rebuilt with the texts: the same three lines, not six.
  dialog->OnLanguageChanged();
  // The actions are fetched again because the list above was taken before the rebuild and its
  // pointers may no longer be valid.
  EXPECT_EQ(dialog->PopupMenu().Menu()->actions().size(), 3);
}

TEST_F(DialPadWindow, TheTrayMenuShowsTheWindowOpensTheSettingsAndExits) {
  Main().SetString("AppName", std::string(200, 'n'));
  Start();
  dialog->recordSetup = true;
  MySystemTray& tray = dialog->Tray();
  ASSERT_NE(tray.Icon(), nullptr);
  // The 200-character name is cut to 127 characters for the tip.
  EXPECT_EQ(tray.Icon()->toolTip(), QString(127, 'n'));
  QMenu* menu = tray.Menu();
  // Emitted by hand, since no menu pops up in the test; the entries are read only afterwards, as
  // they would be when the user sees them.
  emit menu->aboutToShow();
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), "Show");
  EXPECT_EQ(actions[1]->text(), "Settings");
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[3]->text(), "Exit");
  EXPECT_EQ(menu->defaultAction(), actions[0]);
  EXPECT_EQ(actions[3]->data().toInt(), 32778);

  // Offscreen there is no notification area: minimising leaves the window minimised.
  EXPECT_TRUE(tray.IsRemoved());
  EXPECT_TRUE(tray.IsPending());
  dialog->MinimiseToTray();
  EXPECT_TRUE(dialog->isMinimized());
  dialog->hide();
  // The window is both minimised and hidden by now, and a double click has to undo both.
  tray.OnDoubleClick();
  ASSERT_TRUE(PumpUntil([&] { return dialog->isVisible() && !dialog->isMinimized(); }));

  actions[1]->trigger();
  // The wait lets the command arrive through the event loop instead of expecting it as soon as the
  // action is triggered.
  ASSERT_TRUE(PumpUntil([&] { return dialog->commands == std::vector<std::string>{"Setup"}; }));
  actions[3]->trigger();
  ASSERT_TRUE(PumpUntil([&] { return dialog->IsClosing(); }));
  EXPECT_FALSE(tray.IsIconShown());
  // Deleting twice is harmless: the second call finds nothing to remove and still reports success.
  EXPECT_TRUE(tray.DeleteIcon());
  EXPECT_TRUE(tray.DeleteIcon());
  EXPECT_FALSE(tray.IsPending());
}

TEST_F(DialPadWindow, TheTipIsNeverReadAsRichText) {
  // Qt tool tips detect markup by themselves, so "<", ">" and "&" are escaped to appear as plain
  // characters.
  EXPECT_EQ(CSystemTray::TipText("<b>x</b> & y"), "&lt;b&gt;x&lt;/b&gt; &amp; y");
}

// Adds a fake sound driver and a second pair of mixers on the devices the window uses. Through
// them a test can change a volume behind the window's back, or read what the window has set.
class VolumeWindow : public DialPadWindow {
protected:
  // This static function hides the base's, and GoogleTest calls only this one for the suite, so
  // the base set-up has to be called explicitly.
  static void SetUpTestSuite() {
    DialPadWindow::SetUpTestSuite();
    ptlib_detail::RegisterFakeSoundDriver();
  }
  // The device names have to be in the engine before ReopenMixers(), which makes the window open
  // its mixers on them. Mid(5) drops the five characters "Fake:", because the mixers here are
  // opened with the bare device name.
  void StartWithMixers() {
    Start();
    engine->soundEndPoint = true;
    engine->playDevice = "Fake:wav,path=" + hive.Path() + "/speaker.wav";
    engine->recordDevice = "Fake:wav,path=" + hive.Path() + "/microphone.wav";
    dialog->ReopenMixers();
    speaker.Open(CMixer::Speaker, engine->playDevice.Mid(5));
    microphone.Open(CMixer::Microphone, engine->recordDevice.Mid(5));
  }
  CMixer speaker, microphone;
};

TEST_F(VolumeWindow, OnlyTheUsersMovesOfABarSetAVolume) {
  StartWithMixers();
  auto* bar = static_cast<QSlider*>(dialog->Control(IDC_MICROPHONE_BAR));
  EXPECT_EQ(bar->maximum(), 65535);
  microphone.SetVolume(1000);
  // The change came from outside the window, so the bar follows only once the event loop has run.
  ASSERT_TRUE(PumpUntil([&] { return bar->value() == 1000; }));
  // Showing the value wrote nothing back.
  EXPECT_EQ(microphone.GetVolume(), 1000u);

  // The thumb to the top is the loudest.
  bar->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(microphone.GetVolume(), 65535u);
  // triggerAction() emits actionTriggered, which setValue() does not, so it stands for a move by
  // the user. One page step down from the top lowers the volume by exactly that step.
  bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  EXPECT_EQ(microphone.GetVolume(), 65535u - unsigned(bar->pageStep()));
}

TEST_F(VolumeWindow, TheShapedSkinsSlidersShowAndSetTheVolumeInPercent) {
  talvox::test::TempDir skins{"volumeskin"};
  ASSERT_TRUE(talvox::test::WriteShapedSkin(
      skins.Path(), "s",
      "[SpeakerV]\nRect=150,40,10,100\nBackground=green.png\nSlider=red.png\n"
      "[MicrophoneH]\nRect=20,250,100,10\nBackground=green.png\nSlider=red.png\n"));
  StartWithMixers();
  ASSERT_TRUE(LoadSkinFromFile(skins.Path() + "/s.smf"));
  CustomSlider* s = dialog->SpeakerSlider();
  CustomSlider* m = dialog->MicrophoneSlider();
  EXPECT_TRUE(s->isVisible());
  EXPECT_EQ(s->geometry(), QRect(150, 40, 10, 100));
  EXPECT_TRUE(s->IsVertical());
  EXPECT_EQ(m->geometry(), QRect(20, 250, 100, 10));
  EXPECT_FALSE(m->IsVertical());

  // 65535 * 3 / 10 gives 19660, which is 29.999 percent and would be cut to 29; one more, 19661,
  // is just over 30.
  speaker.SetVolume(65535 * 3 / 10 + 1);
  ASSERT_TRUE(PumpUntil([&] { return s->GetPos() == 30; }));
  dialog->OnSliderPositionChanged(true, 50);
  // True means the speaker and false the microphone. Half of 65535 is 32767.5, and the fraction is
  // dropped; 100 percent reaches the full 65535.
  EXPECT_EQ(speaker.GetVolume(), 32767u);
  dialog->OnSliderPositionChanged(false, 100);
  EXPECT_EQ(microphone.GetVolume(), 65535u);

  ASSERT_TRUE(LoadBuiltInSkin());
  // The sliders belong to the shaped skin and have to disappear with it.
  EXPECT_FALSE(s->isVisible());
  EXPECT_FALSE(m->isVisible());
}

TEST_F(DialPadWindow, TheQuickDialWindowDocksAtTheRightEdge) {
  Start();
  QWidget* quick = nullptr;
  // The quick-dial window is a top-level window of its own, already there after Start() though not
  // yet shown, and is found by its object name.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "quickDial")
      quick = w;
  ASSERT_NE(quick, nullptr);
  dialog->OnCommand(IDC_QUICKDIAL);
  EXPECT_TRUE(quick->isVisible());
  const QRect main = dialog->frameGeometry();
  // QRect::right() is the last column inside the frame, so + 1 is the first one outside it; the
  // other 3 are the gap between the windows.
  EXPECT_EQ(quick->frameGeometry().left(), main.right() + 1 + 3);
  EXPECT_EQ(quick->frameGeometry().top(), main.top());
  // Reads both frames afresh at each call, because PumpUntil() repeats the check while the windows
  // are still moving.
  auto docked = [&] {
    return quick->frameGeometry().left() == dialog->frameGeometry().right() + 1 + 3 &&
           quick->frameGeometry().top() == dialog->frameGeometry().top();
  };
  // Moving the window takes it along.
  dialog->move(dialog->pos() + QPoint(17, 5));
  EXPECT_TRUE(PumpUntil(docked));
  dialog->OnCommand(IDC_QUICKDIAL);
  EXPECT_FALSE(quick->isVisible());
  dialog->move(dialog->pos() + QPoint(-30, 9));
  // Lets the move be handled while the column is hidden, so the last check shows that it takes its
  // place beside the window's new position when shown again.
  PumpPending();
  dialog->OnCommand(IDC_QUICKDIAL);
  EXPECT_TRUE(PumpUntil(docked));
}

}  // namespace
