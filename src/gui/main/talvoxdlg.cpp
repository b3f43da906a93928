// The main window's construction, start-up, settings, keys and closing.
#include "gui/main/talvoxdlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSlider>
#include <QTimer>
#include <optional>
#include <utility>
#include <vector>

#include "engine/autorun.h"
#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "engine/translator.h"
#include "gui/dialogs/minimizedlg.h"
#include "gui/dialogs/prompts.h"
#include "gui/dialogs/quickdial.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/main/dialpad.h"
#include "gui/main/elidedlabel.h"
#include "gui/main/mainstore.h"
#include "gui/main/maintexts.h"
#include "gui/qtmessagewindow.h"
#include "gui/remotetext.h"
#include "gui/setup/setupsheet.h"
#include "gui/skin/customcontrols.h"
#include "gui/skin/skinkit.h"
#include "gui/web/lookupthreads.h"
#include "gui/web/refreshstate.h"
#include "platform/registry.h"
#include "ptlib/config.h"
#include "ptlib/ptrace.h"

using dialogtext::FromQt;
using dialogtext::ToQt;
using dialogtext::Translate;

namespace {

// The digit keys "1" to "9" (each digit's key is IDC_KEY0 + the digit).
constexpr int kKey1 = IDC_KEY0 + 1;
constexpr int kKey2 = IDC_KEY0 + 2;
constexpr int kKey3 = IDC_KEY0 + 3;
constexpr int kKey4 = IDC_KEY0 + 4;
constexpr int kKey5 = IDC_KEY0 + 5;
constexpr int kKey6 = IDC_KEY0 + 6;
constexpr int kKey7 = IDC_KEY0 + 7;
constexpr int kKey8 = IDC_KEY0 + 8;
constexpr int kKey9 = IDC_KEY0 + 9;

PConfig RecentCallsStore() {
  return PConfig("Recent Calls", PConfig::Application, "Corrib", "Talvox");
}

}  // namespace

const std::vector<ControlSpec>& ControlLayout::Controls() {
  using K = ControlSpec;
  static const std::vector<ControlSpec> controls = [] {
    std::vector<ControlSpec> c = {
        {IDC_FRAME, K::Frame, 6, 4, 248, 104, ""},
        {IDC_LOGO, K::Bitmap, 12, 10, 236, 36, ""},
        {IDC_APP_NAME, K::Title, 12, 10, 236, 36, ""},
        {IDC_STATUS, K::StatusLine, 12, 50, 236, 18, ""},
        {IDC_DETAILED_STATUS, K::DetailLine, 12, 68, 236, 36, ""},
        {IDC_NUMBER, K::NumberBox, 10, 114, 184, 28, ""},
        {IDC_CLEAR, K::Button, 200, 114, 50, 28, "C"},
    };
    static const char* const keys = "123456789*0#";
    for (int i = 0; i < 12; ++i) {
      const char key = keys[i];
      const int id = key == '*' ? IDC_KEYSTAR : key == '#' ? IDC_KEYHASH : IDC_KEY0 + (key - '0');
      static const char* const texts[] = {"1", "2", "3", "4", "5", "6",
                                          "7", "8", "9", "*", "0", "#"};
      c.push_back({id, K::Button, 10 + (i % 3) * 60, 150 + (i / 3) * 42, 56, 36, texts[i]});
    }
    c.push_back({IDC_SPEAKER_BAR, K::Bar, 196, 150, 22, 130, ""});
    c.push_back({IDC_MICROPHONE_BAR, K::Bar, 228, 150, 22, 130, ""});
    c.push_back({IDC_BITMAP_SPEAKER, K::Bitmap, 195, 284, 24, 24, ""});
    c.push_back({IDC_BITMAP_MICROPHONE, K::Bitmap, 227, 284, 24, 24, ""});
    c.push_back({IDC_CALL, K::Button, 10, 318, 116, 36, "Call"});
    c.push_back({IDC_CANCEL, K::Button, 134, 318, 116, 36, "Cancel"});
    c.push_back({IDC_SETUP, K::Button, 10, 362, 76, 28, "Setup"});
    c.push_back({IDC_INFO, K::Button, 92, 362, 76, 28, "Info"});
    c.push_back({IDC_QUICKDIAL, K::Button, 174, 362, 76, 28, "Quickdial"});
    return c;
  }();
  return controls;
}

const std::vector<int>& ControlLayout::PlainLayout() {
  static const std::vector<int> ids = {IDC_FRAME,
                                       IDC_BITMAP_SPEAKER,
                                       IDC_BITMAP_MICROPHONE,
                                       IDC_LOGO,
                                       kKey1,
                                       kKey2,
                                       kKey3,
                                       kKey4,
                                       kKey5,
                                       kKey6,
                                       kKey7,
                                       kKey8,
                                       kKey9,
                                       IDC_KEYSTAR,
                                       IDC_KEY0,
                                       IDC_KEYHASH,
                                       IDC_CALL,
                                       IDC_CANCEL,
                                       IDC_SETUP,
                                       IDC_INFO,
                                       IDC_QUICKDIAL,
                                       IDC_SPEAKER_BAR,
                                       IDC_MICROPHONE_BAR};
  return ids;
}

CTalvoxDlg::CTalvoxDlg() : CTalvoxDlg(Options()) {}

CTalvoxDlg::CTalvoxDlg(Options options)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      options(std::move(options)), detailedStatus(*this) {
  if (this->options.prompts == nullptr) {
    ownPrompts = std::make_unique<QtPrompts>([this](const PString& notice) { ShowNotice(notice); });
    prompts = ownPrompts.get();
  } else {
    prompts = this->options.prompts;
  }
  setObjectName("talvoxMain");
  // The status lines' tips (a text cut to fit) show under the pointer whichever window is
  // active: a user looks at the phone while working in another program.
  setAttribute(Qt::WA_AlwaysShowToolTips);
  setFixedSize(ControlLayout::Width, ControlLayout::Height);
  CreateControls();
  CreateWindowParts();
  popupMenu.SetOwner(this);

  callTimer = new QTimer(this);
  connect(callTimer, &QTimer::timeout, this, [this] { OnTimer(CallTimerId); });
  exitTimer = new QTimer(this);
  connect(exitTimer, &QTimer::timeout, this, [this] { OnTimer(ExitTimerId); });
  statusTimer = new QTimer(this);
  statusTimer->setSingleShot(true);
  connect(statusTimer, &QTimer::timeout, this,
          [this] { detailedStatus.OnTimeout(Settings::Instance()->GetCallStateTimeout()); });

  refresh = std::make_shared<RefreshState>();
  lookups = std::make_unique<WebLookupThreads>(refresh, this->options.webLimits);
  updater = std::make_unique<PUpdater>();
  messageWindow = std::make_unique<QtMessageWindow>(
      [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        OnQueuedMessage(window, message, wParam, lParam);
      });
  engine =
      this->options.makeEngine ? this->options.makeEngine() : CreateEngineAccess(BridgeMessage);
  setupSheet = std::make_unique<CSetupSheet>(this, *prompts);
  engine->ApplyTraceSettings();
}

CTalvoxDlg::~CTalvoxDlg() {
  qApp->removeEventFilter(this);
  {
    PWaitAndSignal lock(mixerLock);
    speakerMixer.Close();
    microphoneMixer.Close();
  }
  updater.reset();
  phoneApi.reset();
  instanceApi.reset();
  lookups.reset();
  engine->Bridge().SetWindow(nullptr);
  refresh->SetWindow(nullptr);
  messageWindow.reset();
  engine.reset();
}

void CTalvoxDlg::CreateControls() {
  for (const ControlSpec& spec : ControlLayout::Controls()) {
    QWidget* control = nullptr;
    switch (spec.kind) {
      case ControlSpec::Frame: {
        auto* frame = new QFrame(this);
        frame->setFrameShape(QFrame::StyledPanel);
        control = frame;
        break;
      }
      case ControlSpec::Bitmap: {
        auto* label = new QLabel(this);
        label->setAlignment(Qt::AlignCenter);
        control = label;
        break;
      }
      case ControlSpec::Title:
      case ControlSpec::StatusLine:
      case ControlSpec::DetailLine: {
        auto* label =
            spec.kind == ControlSpec::DetailLine ? new ElidedLabel(this) : new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(spec.kind == ControlSpec::Title ? Qt::AlignCenter
                                                            : Qt::AlignLeft | Qt::AlignVCenter);
        if (spec.kind == ControlSpec::DetailLine)
          label->setWordWrap(true);  // two lines: progress and, in a call, the credit
        if (spec.kind == ControlSpec::Title) {
          QFont font = label->font();
          font.setBold(true);
          if (font.pixelSize() > 0)
            font.setPixelSize(font.pixelSize() * 7 / 5);
          else
            font.setPointSizeF(font.pointSizeF() * 1.4);
          label->setFont(font);
          label->hide();
        }
        control = label;
        break;
      }
      case ControlSpec::NumberBox: {
        auto* box = new QComboBox(this);
        box->setEditable(true);
        box->setInsertPolicy(QComboBox::NoInsert);
        control = box;
        break;
      }
      case ControlSpec::Button: {
        auto* button = new QPushButton(QString::fromUtf8(spec.text), this);
        button->setAutoDefault(false);
        button->setDefault(false);
        const int id = spec.id;
        connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
        control = button;
        break;
      }
      case ControlSpec::Bar: {
        // Its position is the volume: the loudest at the top, the bar filled up to its knob.
        auto* bar = new QSlider(Qt::Vertical, this);
        bar->setRange(0, 0);
        control = bar;
        break;
      }
    }
    control->setObjectName(QString("c%1").arg(spec.id));
    control->setProperty("controlId", spec.id);
    control->setGeometry(spec.x, spec.y, spec.width, spec.height);
    controls[spec.id] = control;
  }
}

void CTalvoxDlg::CreateWindowParts() {
  if (auto* box = qobject_cast<QComboBox*>(Control(IDC_NUMBER)))
    if (QLineEdit* edit = box->lineEdit()) {
      edit->setMaxLength(int(kMaxDialNumber));
      connect(edit, &QLineEdit::textChanged, this,
              [this](const QString& text) { sentKeys.BoxChanged(FromQt(text)); });
    }
  // Only the user's own moves of a bar set a volume; showing a volume never writes it back.
  for (int id : {int(IDC_MICROPHONE_BAR), int(IDC_SPEAKER_BAR)}) {
    auto* bar = qobject_cast<QSlider*>(Control(id));
    if (bar == nullptr)
      continue;
    // At actionTriggered the bar's slider position already holds the new place.
    connect(bar, &QSlider::actionTriggered, this, [this, id](int) { OnVScroll(id); });
    connect(bar, &QSlider::sliderMoved, this, [this, id](int) { OnVScroll(id); });
  }
  auto notify = [this](bool speaker, int percent) { OnSliderPositionChanged(speaker, percent); };
  microphoneSlider = new CustomSlider(false, notify, this);
  speakerSlider = new CustomSlider(true, notify, this);
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  help->setContext(Qt::WindowShortcut);
  connect(help, &QShortcut::activated, this, [this] { WinHelp(); });
}

QWidget* CTalvoxDlg::Control(int id) const {
  auto it = controls.find(id);
  return it == controls.end() ? nullptr : it->second;
}

PString CTalvoxDlg::ControlText(int id) const {
  QWidget* control = Control(id);
  if (auto* label = qobject_cast<QLabel*>(control))
    return FromQt(label->text());
  if (auto* button = qobject_cast<QAbstractButton*>(control))
    return FromQt(button->text());
  if (auto* box = qobject_cast<QComboBox*>(control))
    return FromQt(box->currentText());
  return PString();
}

HWND CTalvoxDlg::MessageWindow() const {
  return messageWindow->Handle();
}

void CTalvoxDlg::SetControlText(int id, const PString& text) {
  QWidget* control = Control(id);
  const QString shown = ToQt(text);
  // The idle window sets the same status again and again: an unchanged text repaints nothing.
  if (auto* label = qobject_cast<QLabel*>(control)) {
    if (label->text() == shown)
      return;
    label->setText(shown);
  } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    if (button->text() == shown)
      return;
    button->setText(shown);
  }
  update();  // kit buttons of a shaped skin show these texts
}

bool CTalvoxDlg::OnInitDialog() {
  // Hidden while it is built; the status timer is connected in the constructor.
  hide();
  phoneApi = std::make_unique<CPhoneAPI>(engine->CommandProcessor(), messageWindow->Handle(),
                                         options.phoneApiSocket);
  if (!options.instanceSocket.path.empty())
    instanceApi = std::make_unique<CPhoneAPI>(engine->CommandProcessor(), messageWindow->Handle(),
                                              options.instanceSocket);
  if (quickDial == nullptr)
    quickDial = std::make_unique<CQuickDialDialog>(this, *prompts);
  ShowFirstTime();
  // Before the login is asked for: a settings file set aside is why it is missing.
  ReportUnusableSettingsFiles();
  AskForAccountOnFirstRun();
  engine->PostCommand(new InitializeMsg);
  if (QWidget* number = Control(IDC_NUMBER))
    number->setFocus();
  StartBackgroundWork();
  initialised = true;
  // Asked to end while starting: the engine's shut-down follows its start, in that order.
  if (endRequested)
    RunExitSequence();
  return true;
}

void CTalvoxDlg::ShowFirstTime() {
  Settings& settings = *Settings::Instance();
  LoadSettings();
  LoadContacts();
  SetControlText(IDC_INFO, Translate("Main::Buttons", settings.GetInfoButtonTitle()));
  // The skin; registering lays the window out at once.
  LoadSkin(settings.GetSkin());
  RegisterSkinWindow(this, SkinChangedMessage);
  ApplyDialogSkin(quickDial.get(), "Dialog");
  show();
  KeepFrameOnScreen();
  const PString title = Translate("Windows::Main", settings.GetAppName());
  setWindowTitle(ToQt(title));
  qApp->installEventFilter(this);
  // From here on the engine's events reach this window.
  engine->Bridge().SetWindow(messageWindow->Handle());
  refresh->SetWindow(messageWindow->Handle());
  // The icons of the window, the tray and the Call and Cancel buttons.
  setWindowIcon(QIcon(QPixmap::fromImage(BuiltInImage("icons/128.png"))));
  // Every other window of the program (quick dial, setup sheet, dialogs) shows it too.
  QApplication::setWindowIcon(windowIcon());
  tray.CreateIcon(ToQt(title), windowIcon(), 270, false,
                  [this](int command) { OnTrayCommand(command); });
  UpdateTrayTip(engine->GetRegistrationState());
  if (auto* call = qobject_cast<QPushButton*>(Control(IDC_CALL)))
    call->setIcon(QIcon(QPixmap::fromImage(BuiltInImage("icons/264.png"))));
  if (auto* cancel = qobject_cast<QPushButton*>(Control(IDC_CANCEL)))
    cancel->setIcon(QIcon(QPixmap::fromImage(BuiltInImage("icons/263.png"))));
  CreateBitmaps();
  RefreshEmbeddedFlashUrl();
}

void CTalvoxDlg::ReportUnusableSettingsFiles() {
  // Found while the settings were first read, before the trace was open: traced now.
  for (const auto& file : talvox::platform::TakeUnusableSettingsFiles()) {
    if (endRequested)
      break;
    PTRACE(1, "Main\tThe settings file "
                  << file.path << " is not used (" << file.reason
                  << "): " << (file.aside.empty() ? "left as it is" : "moved to " + file.aside));
    // Acknowledged before anything else is asked: it says why the login may be asked for.
    const PString text = UnusableSettingsFileNotice(file.path, file.aside, file.reason);
    PTRACE(3, "Main\tNotice: " << text);
    prompts->ShowWarning(this, Translate("Windows::Main", Settings::Instance()->GetAppName()),
                         SanitizeRemoteText(text, MaxBoxCharacters, LineFeeds::Keep));
  }
}

void CTalvoxDlg::AskForAccountOnFirstRun() {
  Settings& settings = *Settings::Instance();
  if (!settings.GetLogin().IsEmpty() || endRequested)
    return;
  PTRACE(3, "Main\tNo account stored: the login dialog asks for one");
  Prompts::Login login;
  login.remember = settings.GetRememberAccount();
  if (prompts->AskLogin(login)) {
    settings.SetLogin(login.login);
    settings.SetPassword(login.password);
    settings.SetRememberAccount(login.remember);
  }
}

void CTalvoxDlg::StartBackgroundWork() {
  Settings& settings = *Settings::Instance();
  // The web look-ups that are configured.
  if (!settings.GetBalanceServer().IsEmpty() && !settings.GetBalancePage().IsEmpty())
    lookups->Start(WebLookupThreads::Balance);
  if (!settings.GetRateUrl().IsEmpty())
    lookups->Start(WebLookupThreads::Rate);
  if (!settings.GetNonceUrl().IsEmpty())
    lookups->Start(WebLookupThreads::Nonce);
  // Other programs' commands.
  if (instanceApi != nullptr && !instanceApi->Start())
    PTRACE(2, "Main\tA later start of the program cannot reach this instance");
  phoneApi->SetPhoneApiWindow(settings.GetPhoneApiWindow());
  phoneApi->Start();
  // Start at log-in, when asked and not written yet; start-up never removes the entry.
  ApplyAutoStartSetting(false);
  if (settings.GetMinimizeDuringStart())
    MinimiseToTray();
  const PString updateUrl = settings.GetCheckForUpdateUrl();
  if (settings.GetCheckForUpdate() && !updateUrl.IsEmpty())
    updater->CheckForUpdate(updateUrl, "Corrib", "2.4.476",
                            PCREATE_NOTIFIER(OnCheckForUpdateNotifier), 0);
}

void CTalvoxDlg::CreateBitmaps() {
  struct Place {
    int id;
    QImage image;
  };
  QImage logo("logo.bmp");
  const Place places[] = {{IDC_BITMAP_SPEAKER, BuiltInImage("bitmaps/134.png")},
                          {IDC_BITMAP_MICROPHONE, BuiltInImage("bitmaps/135.png")},
                          {IDC_LOGO, logo}};
  for (const Place& place : places) {
    auto* label = qobject_cast<QLabel*>(Control(place.id));
    if (label == nullptr || place.image.isNull())
      continue;
    // White is transparent in these pictures.
    QPixmap pixmap = QPixmap::fromImage(place.image);
    pixmap.setMask(pixmap.createMaskFromColor(Qt::white, Qt::MaskInColor));
    label->setPixmap(pixmap);
    label->setVisible(!shapedSkin);
  }
  hasLogo = !logo.isNull();
  LayOutStatusBox();
}

void CTalvoxDlg::LoadSettings() {
  Settings& settings = *Settings::Instance();
  // The language, then the texts.
  if (Translator* translator = Translator::Instance()) {
    PStringArray languages = translator->GetLanguages();
    if (languages.GetSize() == 1)
      translator->SetLanguage(languages[0]);
    else if (languages.GetSize() > 1)
      translator->SetLanguage(settings.GetLanguage());
    translator->RegisterWindow(messageWindow->Handle(), 0);
  }
  OnLanguageChanged();
  // Recent calls, newest first, into the number box and the call history.
  auto* number = qobject_cast<QComboBox*>(Control(IDC_NUMBER));
  for (const RecentCall& call :
       LoadRecentCalls(RecentCallsStore(), settings.GetMaxRecentCalls(), PTime())) {
    if (number != nullptr)
      number->addItem(ToQt(call.number));
    callHistory.AddRecord(CCallHistory::DialedGroup,
                          new CCallRecord(call.number, call.number, call.start, 0));
  }
  if (number != nullptr)
    number->setEditText(QString());
  // The stored position, or centred; the whole window on a screen. The window manager's frame is
  // only known once the window is shown: the first move after that checks again.
  KeepOnScreen(settings.GetWindowTop(), settings.GetWindowLeft());
  placementPending = true;
  // The call-time and credit-time lines.
  creditTimeFormat = Translate("Main::Status", settings.GetCreditTimeFormat());
  callTimeFormat = Translate("Main::Status", settings.GetCallTimeFormat());
}

void CTalvoxDlg::SaveSettings() {
  Settings& settings = *Settings::Instance();
  const QRect frame = frameGeometry();
  settings.SetWindowTop(frame.top());
  settings.SetWindowLeft(frame.left());
  // The list is stored in one write: a crash while it is stored leaves the old list or the new
  // one, never a part of it.
  std::vector<std::pair<PString, PString>> recent;
  if (auto* number = qobject_cast<QComboBox*>(Control(IDC_NUMBER)))
    for (int k = number->count(); k >= 1; --k)
      recent.emplace_back(PString(PString::Signed, k), FromQt(number->itemText(k - 1)));
  RecentCallsStore().ReplaceSection("Recent Calls", recent);
}

void CTalvoxDlg::LoadContacts() {
  LoadContactsFrom(contacts, PConfig(PConfig::Application, "Corrib", "Talvox"));
}

void CTalvoxDlg::RefreshEmbeddedFlashUrl() {
  const PString url = Settings::Instance()->GetEmbeddedFlashUrl();
  PWaitAndSignal lock(embeddedLock);
  if (url != embeddedFlashUrl)
    embeddedFlashUrl = url;
}

bool CTalvoxDlg::CanClose() {
  if (engine->IsIdle())
    return true;
  return prompts->AskYesNo(this, Translate("Windows::Main", Settings::Instance()->GetAppName()),
                           Translate("Main::Messages", "Call in processing. Close anyway?"));
}

void CTalvoxDlg::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (!destroying)
    OnClose();
}

void CTalvoxDlg::OnClose() {
  if (IsEnding())
    return;
  const std::optional<bool> minimise =
      ChooseMinimizeOnClose(*Settings::Instance(), *prompts, tray.IsAvailable());
  // The program may have been asked to end while the question was open.
  if (closing || !minimise)
    return;
  if (*minimise) {
    if (quickDial != nullptr && quickDial->isVisible())
      quickDial->hide();
    MinimiseToTray();
  } else {
    Exit();
  }
}

void CTalvoxDlg::Exit() {
  if (closing || !CanClose())
    return;
  // The question about a call may have stood open while the program was asked to end.
  if (closing)
    return;
  RunExitSequence();
}

void CTalvoxDlg::EndSession(const PString& why) {
  PTRACE(2, "Main\t" << why << ": the program ends as its close does");
  if (!initialised) {
    endRequested = true;
    CloseOpenQuestions();
    return;
  }
  if (!closing)
    RunExitSequence();
}

void CTalvoxDlg::RunExitSequence() {
  closing = true;
  detailedStatus.SetClosing();
  StopStatusTimer();
  // A later start is no longer handed to this instance; it waits for the instance's lock, which
  // goes only once the recent numbers and the window's place are stored, so it reads them.
  StopSockets();
  SaveSettings();
  tray.DeleteIcon();
  if (isVisible())
    hide();
  if (quickDial != nullptr && quickDial->isVisible())
    quickDial->hide();
  CloseOpenQuestions();
  LetTheNextStartRun();
  refresh->WakeAllToClose();
  engine->PostCommand(new UnInitializeMsg);
  StartExitTimer();
}

void CTalvoxDlg::CloseOpenQuestions() {
  // Popup menus first: a menu opened over a question holds that question's loop up in its own.
  // Closed, a menu's loop returns no choice.
  for (QWidget *popup = QApplication::activePopupWidget(), *last = nullptr;
       popup != nullptr && popup != last; last = popup, popup = QApplication::activePopupWidget())
    popup->close();
  // done(), not reject(): reject() is how a dialog hears the user's Cancel, Esc or close box,
  // which the closing question takes for an answer. One already answered keeps its answer.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* question = qobject_cast<QDialog*>(top);
        question != nullptr && question->isModal() && question->isVisible())
      question->done(QDialog::Rejected);
}

QWidget* CTalvoxDlg::PromptOwner() {
  // Only the sheet, which lives as long as the window: a box owned by a dialog of the moment (the
  // login dialog, a question) would go with that dialog, unread.
  if (setupSheet != nullptr && setupSheet->isVisible())
    return setupSheet.get();
  return this;
}

void CTalvoxDlg::StopSockets() {
  if (phoneApi != nullptr)
    phoneApi->Stop();
  if (instanceApi != nullptr)
    instanceApi->Stop();
}

void CTalvoxDlg::LetTheNextStartRun() {
  // A later start runs at once instead of finding this instance in its way (its engine may go on
  // for seconds, an un-registration waiting for its answer).
  if (auto closed = std::exchange(onClosing, nullptr))
    closed();
}

void CTalvoxDlg::OnDestroy() {
  if (destroying)
    return;
  destroying = true;
  closing = true;
  detailedStatus.SetClosing();
  StopExitTimer();
  StopCallTimer();
  StopStatusTimer();
  // Balance, nonce, then rate, each waited for a while; one that stays is left to end alone.
  lookupsLeftRunning = !lookups->Stop(PTimeInterval(options.periods.threadWaitMs));
  UnregisterSkinWindow(this);
  RemoveSkinFromWindow(this);
  engine->Bridge().SetWindow(nullptr);
  refresh->SetWindow(nullptr);
  hide();
  if (quickDial != nullptr)
    quickDial->hide();
  StopSockets();
  LetTheNextStartRun();
  // The message window may be running this very call: it goes once the call has returned, and
  // frees what is still queued for it then.
  QMetaObject::invokeMethod(
      this, [this] { messageWindow->Destroy(); }, Qt::QueuedConnection);
  PTRACE(4, "Main\tWindow destroyed");
  if (onDestroyed)
    onDestroyed();
}

bool CTalvoxDlg::event(QEvent* event) {
  if (event->type() == SkinChangedEvent::EventType()) {
    OnSkinDataChanged();
    return true;
  }
  // A skin's own button (history, the further info buttons) is a command like a control's.
  if (event->type() == SkinCommandEvent::EventType()) {
    OnCommand(static_cast<SkinCommandEvent*>(event)->id);
    return true;
  }
  return QWidget::event(event);
}

bool CTalvoxDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Move && quickDial != nullptr && watched == quickDial.get()) {
    OnQuickDialMoved();
    return false;
  }
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
    return false;
  if (destroying)
    return false;
  // A key goes to the focused widget (the active window itself when none is) first and then up
  // to its parents: act on the first only.
  QWidget* active = QApplication::activeWindow();
  QWidget* first = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : active;
  if (first == nullptr || watched != first)
    return false;
  auto* key = static_cast<QKeyEvent*>(event);
  // The quick-dial column beside the window: its keys dial as the window's own do.
  if (quickDial != nullptr && first->window() == quickDial.get() && quickDial->isActiveWindow())
    return event->type() == QEvent::KeyPress && RouteDialKey(*key);
  if (first->window() != this || !isActiveWindow())
    return false;
  const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
  const bool escape = key->key() == Qt::Key_Escape;
  if (enter || escape) {
    if (event->type() == QEvent::KeyPress)
      OnCommand(enter ? IDC_CALL : IDC_CANCEL);
    return true;
  }
  return event->type() == QEvent::KeyPress && RouteDialKey(*key);
}

bool CTalvoxDlg::RouteDialKey(const QKeyEvent& key) {
  if (key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
    return false;
  auto* box = qobject_cast<QComboBox*>(Control(IDC_NUMBER));
  QLineEdit* edit = box != nullptr ? box->lineEdit() : nullptr;
  if (edit == nullptr)
    return false;
  // Digits, "*" and "#" belong to the number box wherever the focus is (on a button they would
  // only beep), and go out at once in a call: the keypad's own step does both.
  if (key.text().size() == 1 && IsDialKey(key.text().at(0).toLatin1())) {
    OnKeypadButton(key.text().at(0).toLatin1());
    return true;
  }
  // The box deletes on its own when it has the focus.
  if (key.key() == Qt::Key_Backspace && QApplication::focusWidget() != edit &&
      QApplication::focusWidget() != box) {
    edit->backspace();
    return true;
  }
  return false;
}

void CTalvoxDlg::OnCommand(int id) {
  if (destroying)
    return;
  switch (id) {
    case IDC_CALL: OnBnClickedCall(); break;
    case IDC_CANCEL: OnBnClickedCancel(); break;
    case IDC_SETUP: OnBnClickedSetup(); break;
    case IDC_CLEAR: OnBnClickedClear(); break;
    case IDC_QUICKDIAL: OnBnClickedQuickdial(); break;
    case IDC_KEYSTAR: OnBnClickedKey('*'); break;
    case IDC_KEYHASH: OnBnClickedKey('#'); break;
    default:
      if (id >= IDC_KEY0 && id <= IDC_KEY0 + 9)
        OnBnClickedKey(char('0' + id - IDC_KEY0));
      else if (id == IDC_INFO || id == IDC_HISTORY || (id >= IDC_INFO2 && id <= IDC_INFO9))
        OnBnClickedInfo(id);
      break;
  }
}

void CTalvoxDlg::EnableDialPad(bool enable) {
  // A shaped skin's buttons keep the state it gives them.
  if (shapedSkin)
    return;
  for (int id : {int(IDC_KEY0), kKey1, kKey2, kKey3, kKey4, kKey5, kKey6, kKey7, kKey8, kKey9,
                 int(IDC_KEYSTAR), int(IDC_KEYHASH), int(IDC_CALL), int(IDC_CANCEL)})
    if (QWidget* control = Control(id))
      control->setEnabled(enable);
}
