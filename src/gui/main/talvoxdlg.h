// The main window: the dial pad, the two status lines, the volume bars and the buttons, over the
// engine (reached through EngineAccess) and the questions it asks (Prompts).
//
// Life of the window:
//   constructed   the engine runs; its bridge has no window yet, so its events are dropped
//   OnInitDialog  settings, skin, shown, bridge bound, a warning for a settings file that could
//                 not be read, engine asked to initialise, web look-ups, external control,
//                 update check
//   running       every engine event runs here, on the window thread, in posting order
//   Exit          closing: status timer stopped, the external-control sockets stopped, position
//                 and recent calls saved, window hidden, popup menus and questions closed
//                 unanswered (none opens from here on, nothing chosen in one runs), the owner
//                 told (onClosing: a later start may run now), look-ups woken, the engine asked
//                 to shut down, a 10 s
//                 watchdog started; EndSession (a signal, the desktop session's end) runs the
//                 same without asking about a call in progress
//   OnDestroy     when the engine answers (or the watchdog fires): the look-up threads are
//                 waited for (5 s each at most), the skin let go, the message window destroyed
//                 (events still queued or arriving later are freed unprocessed), and the owner
//                 told (`onDestroyed`), which ends the program's loop.
//
// Keys while the window is active: Enter is Call and Esc is Cancel everywhere in it (the window
// never closes on them); a typed digit, "*" or "#" goes to the number box wherever the focus is,
// as its keypad key would (and out as a DTMF tone in a call, once: Dial does not send it again),
// and so does Backspace. Digits, "*", "#" and Backspace typed in the quick-dial column go the same
// way.
//
// Closing the window (its close button) minimises it or exits, as the user chose; without a
// notification area it exits unless minimising was chosen before. A click on the tray icon
// hides the window into the tray or brings it back.
//
// The controls sit in one fixed layout (ControlLayout) that skins are drawn for; each control's
// objectName is "c<id>" and its "controlId" property is its id.
//
// Its code by concern: talvoxdlg.cpp (construction, start-up, settings, keys, closing),
// talvoxdlg_timers.cpp (the call-time, exit and status timers), talvoxdlg_texts.cpp (texts in
// the chosen language, the call's numbers), talvoxdlg_skin.cpp (skin and layout),
// talvoxdlg_volume.cpp (volume bars and sliders over the mixers), talvoxdlg_statuslines.cpp (the
// two status lines), talvoxdlg_events.cpp (the engine's events, other programs' and the system's
// requests), talvoxdlg_dialpad.cpp (the dial pad and the make-call step), talvoxdlg_commands.cpp
// (command texts, menu, help, the setup sheet, the quick-dial window, the tray icon) and
// talvoxdlg_place.cpp (the window's place on the screen, the quick-dial window's beside it).
#pragma once

#include <QMargins>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engine/guimessages.h"
#include "gui/control/phoneapi.h"
#include "gui/dialogs/quickdialhost.h"
#include "gui/main/callstatustext.h"
#include "gui/main/commandmenu.h"
#include "gui/main/detailedstatus.h"
#include "gui/main/dialpad.h"
#include "gui/main/failuretexts.h"
#include "gui/main/windowparts.h"
#include "gui/setup/setuphost.h"
#include "gui/web/weblookup.h"
#include "ptlib/mutex.h"
#include "ptlib/notifier.h"
#include "ptlibex/updater.h"

class CQuickDialDialog;
class CSetupSheet;
class CustomSlider;
class EngineAccess;
class Prompts;
class QKeyEvent;
class QTimer;
class QtMessageWindow;
class RefreshState;
class WebLookupThreads;

// Control ids of the main window.
enum MainControl {
  IDC_FRAME = 1083,
  IDC_BITMAP_MICROPHONE = 1025,
  IDC_BITMAP_SPEAKER = 1026,
  IDC_LOGO = 1058,
  IDC_KEY0 = 50000,  // 50000..50009 the digits
  IDC_KEYSTAR = 50011,
  IDC_KEYHASH = 50012,
  IDC_CANCEL = 50030,
  IDC_CALL = 50031,
  IDC_SETUP = 50032,
  IDC_HISTORY = 50033,  // only a skin's own layout shows it
  IDC_QUICKDIAL = 50034,
  IDC_INFO = 50035,
  IDC_CLEAR = 50036,
  IDC_INFO2 = 50038,  // 50038..50045 the second to ninth info buttons, only in a skin's layout
  IDC_INFO9 = 50045,
  IDC_NUMBER = 50050,
  IDC_MICROPHONE_BAR = 50060,
  IDC_SPEAKER_BAR = 50061,
  IDC_STATUS = 50100,
  IDC_DETAILED_STATUS = 50101,
  IDC_APP_NAME = 50200,
};

struct ControlSpec {
  enum Kind { Frame, Bitmap, Button, NumberBox, StatusLine, DetailLine, Title, Bar };
  int id;
  Kind kind;
  int x, y, width, height;
  const char* text;  // untranslated; empty for none
};

// The window's size and every control of it, in creation (tab) order.
struct ControlLayout {
  static constexpr int Width = 260;
  static constexpr int Height = 400;
  static const std::vector<ControlSpec>& Controls();
  // The 23 controls of the plain layout that a shaped skin hides.
  static const std::vector<int>& PlainLayout();
};

// Periods of the window's timers and waits; tests shorten them.
struct DialogPeriods {
  int callTimeMs = 1000;
  int exitWatchdogMs = 10000;
  int statusDisplayMs = 1000;
  int threadWaitMs = 5000;
};

class CTalvoxDlg : public QWidget,
                   public PObject,
                   public GuiMessageTarget,
                   public PhoneApiWindow,
                   public SetupHost,
                   public QuickDialHost,
                   private DetailedStatusHost {
  PCLASSINFO(CTalvoxDlg, PObject);

public:
  // The window message of the engine-to-window bridge.
  static constexpr UINT BridgeMessage = WM_USER + 100;
  static constexpr int SkinChangedMessage = WM_USER + 2000;

  struct Options {
    // Makes the engine (default: the program's own).
    std::function<std::unique_ptr<EngineAccess>()> makeEngine;
    // Not owned; default: message boxes on the screen.
    Prompts* prompts = nullptr;
    DialogPeriods periods;
    // The external-control socket; an empty path serves none.
    CPhoneAPI::Socket phoneApiSocket = CPhoneAPI::DefaultSocket();
    // The instance's own socket, for a later start of the program (notifications only); none by
    // default.
    CPhoneAPI::Socket instanceSocket{"", 0, true};
    WebLookupLimits webLimits;
  };

  CTalvoxDlg();
  explicit CTalvoxDlg(Options options);
  ~CTalvoxDlg() override;

  // Start-up; false when the window cannot come up.
  bool OnInitDialog();
  // Called once the window is destroyed (the program's loop ends there).
  std::function<void()> onDestroyed;
  // Called once when closing begins, after the sockets through which other programs reach the
  // window have stopped (nothing of this instance can be activated any more) and the settings a
  // later start reads (recent numbers, the window's place) are stored.
  std::function<void()> onClosing;
  bool IsDestroyed() const { return destroying; }
  // After the window is gone: a web look-up that did not end or an engine that did not shut down
  // is still running.
  bool LeftThreadsRunning() const { return lookupsLeftRunning || !engineShutDown; }

  // ---- settings and closing
  void LoadSettings();
  void SaveSettings();
  void RefreshEmbeddedFlashUrl();
  bool CanClose();
  void OnClose();
  void OnDestroy();

  // ---- timers, texts, skin, volume display
  bool StartCallTimer();
  void StopCallTimer();
  void StartExitTimer();
  void StopExitTimer();
  // The timers' ids, as OnTimer gets them.
  static constexpr int CallTimerId = 60002;
  static constexpr int ExitTimerId = 60003;
  void OnTimer(int id);
  void RetranslateTexts();
  PString GetRemotePartyNumber() const;
  void SetDialledNumber(const PString& number);
  PString GetDialledNumber() const { return dialledNumber; }
  void LoadSkin(const PString& name);
  int OnSkinDataChanged();
  void ShowSkinControls(bool show);
  void OnMixerChange();
  bool SetSpeakerRange(unsigned minimum, unsigned maximum);
  bool SetMicrophoneRange(unsigned minimum, unsigned maximum);
  bool ShowSpeakerVolume(unsigned volume);
  bool ShowMicrophoneVolume(unsigned volume);
  bool IsShapedSkin() const { return shapedSkin; }

  // ---- status display
  void SetDetailedStatus(int kind, const PString& text, int callState, int registrationState);
  void ReopenMixers() override;
  void OnLanguageChanged();
  void OnCheckForUpdateComplete(PUpdater& updater);

  // ---- engine-to-window events
  void OnCallState(const GuiCallStateMessage& message) override;
  void OnRegistrationState(int state, bool useRegistrar, int code, const PString& server) override;
  void OnBalance(double balance, const PString& prefix) override;
  void SetCreditTime(int seconds, bool valid) override;
  void SetRate(double rate, bool valid) override;
  void OnError(int code) override;
  void OnEngineInitialized() override;
  void OnEngineUnInitialized() override;
  void MakeCall(const PString& number) override;
  void OnNewVersion(const PString& newVersion, const PString& url, const PString& message) override;
  void SetRemotePartyNumber(const PString& number) override;
  void ShowNotice(const PString& text) override;
  void OnSoundDevice(bool recording, const PString& device, const PString& error) override;

  // ---- requests of other programs and of the system
  void BringToFront() override;
  void Exit() override;
  void OnDeviceChange() override;
  // The system or the desktop session asks the program to end (`why`, for the trace): the exit
  // sequence of Exit without its question about a call in progress, since no one may be there
  // to answer it (the engine ends the call). During the start-up the questions still to come
  // are not asked, an open one goes unanswered, and the exit follows the start-up's last step.
  // From the request on, every popup menu and question open is closed unanswered, none opens
  // any more, and nothing chosen in one runs.
  void EndSession(const PString& why);

  // ---- commands of the buttons and keys; the dial pad's own steps
  void OnCommand(int id);
  virtual void OnBnClickedCall();
  virtual void OnBnClickedCancel();
  virtual void OnBnClickedKey(char key);
  // Opens the setup sheet, unless it is open already.
  virtual void OnBnClickedSetup();
  virtual void OnBnClickedClear();
  virtual void OnBnClickedQuickdial();
  virtual void OnBnClickedInfo(int id);
  virtual void SendDtmf(char digit);
  void OnKeypadButton(char key);
  // The keys, Call and Cancel; a call in progress keeps them whatever the registration does.
  void EnableDialPad(bool enable);

  // ---- the setup sheet and the quick-dial window
  CSetupSheet& SetupSheet() { return *setupSheet; }
  CQuickDialDialog* QuickDial() const { return quickDial.get(); }

  // ---- command texts, popup menu, help, the tray icon's commands (talvoxdlg_commands.cpp)
  // `madeFrom`: the template the text was made from when that holds a password placeholder
  // (empty otherwise): such a text never becomes a program's arguments, and a notice about it
  // names the template, not the text with the password.
  void ExecuteUrlCommand(const PString& text, const PString& madeFrom = PString());
  // The account re-login of "cmd:login": the login dialog with the stored account (and, when
  // given, why it asks); OK registers again unless nothing changed while registered.
  void AskLogin(const PString& reason);
  bool BuildPopupMenu();
  // The help key (and the setup sheet's help): runs HelpUrl; both arguments are ignored.
  void WinHelp(DWORD data = 0, UINT command = 0) override;
  // Runs the command text of setting `key` of section Main; a notice says when none is set.
  void RunCommandSetting(const char* key);
  CCommandMenu& PopupMenu() { return popupMenu; }
  const std::vector<PString>& MenuCommands() const { return menuCommands; }
  void OnTrayCommand(int command);
  // A single click on the icon: the window hides into the tray or comes back.
  void OnTrayClick();
  // The icon's tip: the window's title and whether the phone is registered.
  void UpdateTrayTip(int registrationState);
  void OnTrayShow();
  void OnTraySettings();
  void OnTrayExit();
  void MinimiseToTray();

  // ---- contacts, volume bars and sliders
  // Rebuilds the contacts from the quick-dial entries (at start and after they were edited).
  void LoadContacts() override;
  CContactsList& Contacts() { return contacts; }
  void OnVScroll(int barId);
  void OnSliderPositionChanged(bool speaker, int percent);
  CustomSlider* SpeakerSlider() const { return speakerSlider; }
  CustomSlider* MicrophoneSlider() const { return microphoneSlider; }

  // ---- what tests and the other window parts read
  QWidget* Control(int id) const;
  PString ControlText(int id) const;
  EngineAccess& Engine() override { return *engine; }
  Prompts& GetPrompts() override { return *prompts; }
  RefreshState& Refresh() { return *refresh; }
  WebLookupThreads& LookupThreads() { return *lookups; }
  CCallHistory& CallHistory() { return callHistory; }
  MySystemTray& Tray() { return tray; }
  bool IsClosing() const { return closing; }
  // Closing, or asked to end during the start-up: no question is asked any more.
  bool IsEnding() const { return closing || endRequested; }
  bool IsCallTimerRunning() const;
  bool IsExitTimerRunning() const;
  bool IsStatusTimerRunning() const;
  bool IsBalanceKnown() const { return balanceKnown; }
  double GetBalance() const { return balance; }
  bool IsRateKnown() const { return rateKnown; }
  bool IsCreditTimeKnown() const { return creditTimeKnown; }
  HWND MessageWindow() const;

protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

private:
  PDECLARE_NOTIFIER(PUpdater, CTalvoxDlg, OnCheckForUpdateNotifier);

  // Longest texts shown in the status lines and in message boxes, and a party's name or number
  // within a line; longer ones end in an ellipsis. The detailed status holds a sentence made of
  // such parts, and sound devices' names and reasons, which come from this computer, whole: its
  // lines show what fits, its tip the whole.
  static constexpr size_t MaxLineCharacters = 120;
  static constexpr size_t MaxBoxCharacters = 2000;
  static constexpr size_t MaxPartyCharacters = 64;
  static constexpr size_t WholeText = SIZE_MAX;

  void CreateControls();
  // The start-up's steps: the window shown with its settings, skin and icons; the login dialog
  // when no account is stored; the look-ups, external control, autostart and update check.
  void ShowFirstTime();
  // A settings file that could not be read: traced, and a warning the user acknowledges says
  // which, why and where its copy went, before the login dialog can cover it.
  void ReportUnusableSettingsFiles();
  void AskForAccountOnFirstRun();
  void StartBackgroundWork();
  // Closing: the sockets through which other programs and later starts reach the window stop;
  // then, once the settings are stored, the owner hears of it (onClosing), once.
  void StopSockets();
  void LetTheNextStartRun();
  // Exit's steps once it is decided.
  void RunExitSequence();
  // Every popup menu and question still open (the command menu, the login dialog, the closing
  // question, the update offer, the setup sheet, a notice) goes, unanswered: each runs a loop of
  // its own that would hold the program's end up behind it.
  void CloseOpenQuestions();
  // Where a notice or question goes: in front of the setup sheet while it is open (the help key
  // in the sheet, a link on its About page), else this window.
  QWidget* PromptOwner();
  void SetControlText(int id, const PString& text);
  void ShowStatusLine(const PString& text);
  void OnQueuedMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void ShowCallTimeLine();
  void CreateBitmaps();
  // The plain layout's status box: the provider's logo at its top; without one the program's
  // name stands there when it is to be shown, else the two status lines take the whole box.
  void LayOutStatusBox();
  void CreateWindowParts();
  // The window's frame moved to (left, top), or the nearest place that keeps it wholly on a
  // screen.
  void KeepOnScreen(int top, int left);
  // Once the window is shown with its frame: the whole frame on a screen (at start-up).
  void KeepFrameOnScreen();
  // The quick-dial window beside this one, as tall as its frame, on the screen.
  void DockQuickDial();
  void OnQuickDialMoved();
  // A digit, "*", "#" or Backspace typed anywhere in the window or the quick-dial column goes to
  // the number box (and a digit out in a call); true when the key was taken.
  bool RouteDialKey(const QKeyEvent& key);
  // The registrar refused the stored login: the login dialog comes (once at a time, from the
  // window's loop), and what is typed there registers.
  void AskForLoginAgain(const PString& reason);
  RegistrationFailure RegistrationFailureAbout() const;

  // DetailedStatusHost
  void ShowDetailedStatus(const PString& text) override;
  void StartStatusTimer() override;
  void StopStatusTimer() override;

  Options options;
  std::unique_ptr<Prompts> ownPrompts;
  Prompts* prompts;
  std::unique_ptr<EngineAccess> engine;
  std::unique_ptr<QtMessageWindow> messageWindow;
  std::shared_ptr<RefreshState> refresh;
  std::unique_ptr<WebLookupThreads> lookups;
  std::unique_ptr<CPhoneAPI> phoneApi;
  std::unique_ptr<CPhoneAPI> instanceApi;
  std::unique_ptr<CQuickDialDialog> quickDial;
  std::unique_ptr<CSetupSheet> setupSheet;
  std::unique_ptr<PUpdater> updater;
  DetailedStatus detailedStatus;
  CCallHistory callHistory;
  CContactsList contacts;
  MySystemTray tray;
  CCommandMenu popupMenu;
  std::vector<PString> menuCommands;  // by menu id; index 0 stays empty
  CustomSlider* speakerSlider = nullptr;
  CustomSlider* microphoneSlider = nullptr;

  std::map<int, QWidget*> controls;
  std::vector<QWidget*> bitmaps;  // over 1026, 1025, 1058 where the layout has them
  QTimer* callTimer = nullptr;
  QTimer* exitTimer = nullptr;
  QTimer* statusTimer = nullptr;

  bool shapedSkin = false;
  bool hasLogo = false;
  bool placementPending = false;  // the frame is checked against the screen once it is shown
  bool docking = false;
  QMargins quickDialMargins;
  bool closing = false;
  bool destroying = false;
  bool initialised = false;
  bool endRequested = false;  // EndSession during the start-up
  bool lookupsLeftRunning = false;
  bool engineShutDown = false;

  PString dialledNumber;
  SentKeys sentKeys;
  bool callIncoming = false;       // the call shown came in
  bool callAnswered = false;       // the call shown was connected
  bool callInProgress = false;     // between a call's first state and its end (8)
  bool dialPadRegistered = false;  // the registration state allows dialling
  bool askingLogin = false;
  bool noRegistrarNoticed = false;
  SoundDeviceFault microphoneFault;  // the last report of each device; no error: it opened
  SoundDeviceFault speakerFault;
  FailedSoundDevice callFailedDevice = FailedSoundDevice::Unknown;  // first to fail in the call
  PString callTimeFormat;
  PString creditTimeFormat;
  double balance = 0.0;
  bool balanceKnown = false;
  PString currencyPrefix;
  bool creditTimeKnown = false;
  int creditTimeSeconds = 0;
  double rate = 0.0;
  bool rateKnown = false;

  PCriticalSection mixerLock;
  CMixer speakerMixer;
  CMixer microphoneMixer;
  unsigned speakerMin = 0, speakerMax = 0, microphoneMin = 0, microphoneMax = 0;

  PCriticalSection embeddedLock;
  PString embeddedFlashUrl;
};
