// The engine's construction, start-up and shut-down, its trace and device settings and the
// billing events.
#include "engine/myopalmanager.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>
#include <utility>

#include "engine/guimessages.h"
#include "engine/settings.h"
#include "engine/tracefile.h"
#include "opal/mediafmt.h"
#include "opal/transcoders.h"
#include "platform/datafolder.h"
#include "ptlib/process.h"
#include "ptlib/ptrace.h"
#include "ptlib/sound.h"
#include "ptlib/thread.h"

namespace {

// At most this many commands wait for the engine; one more is dropped by the queue.
constexpr PINDEX kCommandQueueSize = 100;
// How long the engine's end waits for a command in progress before it says so in the trace (it
// goes on waiting: the command uses the engine).
constexpr PInt64 kCommandStopWaitMs = 5000;
// The listener takes the first free port from the SIP default port up to this many above it.
constexpr unsigned kListenerPortRange = 2000;

const char kNoListenerText[] = "Could not open SIP listener interface!\n"
                               "Maybe, other SIP client is running up on this machine.\n"
                               "If so, close it first.";

// A port setting outside the range of ports is read as 0 (no port given).
int PortSetting(const char* key, int value) {
  if (value >= 0 && value <= 65535)
    return value;
  PTRACE(2, "Initialize() Setting " << key << " = " << value << " is no port, 0 is used");
  return 0;
}

// "SIP"/"RegistrarTimeToLive" in seconds, limited to 30-360.
int ReregisterPeriodFor(int timeToLiveMs) {
  return std::clamp(timeToLiveMs / 1000, 30, 360);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and destruction

MyOpalManager::MyOpalManager(PMsgQueueToMFC* queue)
    : windowQueue(queue), sipEndPointLife(std::make_shared<std::atomic<int>>(0)) {
  auto* processor = new PMsgQueueProcessor(this);
  processor->GetQueue().SetMaxSize(kCommandQueueSize);
  commandProcessor = processor;
  processor->Start();
  disconnectTimer.SetNotifier(PCREATE_NOTIFIER(DisconnectingTimerHandler));
  reregisterTimer.SetNotifier(PCREATE_NOTIFIER(ReregisterTimerHandler));
}

MyOpalManager::~MyOpalManager() {
  // Calls report their end through this class's operations: they end while it is still whole.
  ClearAllCalls(OpalConnection::EndedByLocalUser, TRUE);
  if (PMsgQueueProcessor* processor = commandProcessor.exchange(nullptr); processor != nullptr) {
    // The stop ends the loop's wait for a message at once; a command in progress (a name look-up
    // of the start-up may take long) runs against this object, so it is waited for however long
    // it takes, never left to run on in a deleted engine.
    processor->Stop(0);
    PThreadStop stop;
    stop.policy = PThreadStop::WaitOn;
    stop.wait = PTimeInterval(kCommandStopWaitMs);
    stop.what = "PMsgQueueProcessor";
    PThread* thread = processor;
    stop.Release(thread);
  }
  // The handlers use this object: none may run from here on.
  reregisterTimer.Stop(TRUE);
  disconnectTimer.Stop(TRUE);
  DropPCSSEndPoint();
  DropSipEndPoint();
  // Requests still pending in an endpoint that was let go of end with their transports; the
  // endpoint's base still uses this object until then.
  // Real time: this must also end while a test drives the process clock by hand.
  for (int i = 0; i < 1000 && sipEndPointLife->load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (sipEndPointLife->load() > 0)
    PTRACE(1, "MyOpalManager\tA SIP endpoint outlives its engine");
}

void MyOpalManager::PostToWindow(PMessage* message) {
  if (windowQueue != nullptr)
    windowQueue->PostMsg(message);
  else
    delete message;
}

PSafePtr<MySipEndPoint> MyOpalManager::GetSipEndPoint() const {
  PWaitAndSignal lock(registrationMutex);
  return sipEndPoint;
}

void MyOpalManager::DropSipEndPoint() {
  PSafePtr<MySipEndPoint> endpoint;
  {
    PWaitAndSignal lock(registrationMutex);
    endpoint = sipEndPoint;
    sipEndPoint = nullptr;
  }
  if (endpoint.IsNULL())
    return;
  // Outside the registration mutex: the endpoint's shut-down waits for its threads, and those
  // may be waiting for that mutex in a registration report.
  endpoint->DetachManager();
  DetachEndPoint(endpoint);
}

// ---------------------------------------------------------------------------------------------
// Start-up

BOOL MyOpalManager::Initialize() {
  Settings* settings = Settings::Instance();
  if (settings == nullptr)
    return TRUE;

  ApplyMediaSettings(*settings);
  ApplyNetworkSettings(*settings);
  ApplyCodecSettings();
  StartSoundEndPoint(*settings);
  PSafePtr<MySipEndPoint> endpoint = StartSipEndPoint(*settings);
  OpenSipListener(*endpoint);
  StartRegistration(*settings, *endpoint);

  PStringArray routes;
  SetRouteTable(routes);
  AddRouteEntry("pc:.*   = sip:<da>");
  AddRouteEntry("sip:.*  = pc:<da>");

  PostToWindow(new InitializeCompletedMessage);
  return TRUE;
}

void MyOpalManager::ApplyMediaSettings(Settings& settings) {
  // The audio filters and the jitter buffer of the calls set up from now on.
  const bool silenceDetect = settings.GetSilenceDetect();
  OpalSilenceDetector::Params silence;
  silence.mode = silenceDetect ? OpalSilenceDetector::AdaptiveSilenceDetection
                               : OpalSilenceDetector::NoSilenceDetection;
  silence.threshold = 0;
  silence.signalDeadband = 80;
  silence.silenceDeadband = 3200;
  silence.adaptivePeriod = 4800;
  SetSilenceDetectParams(silence);
  PTRACE(2, "Initialize() SilenceDetectionMode = "
                << (silenceDetect ? "OpalSilenceDetector::AdaptiveSilenceDetection"
                                  : "OpalSilenceDetector::NoSilenceDetection"));
  const bool echoCancel = settings.GetEchoCancelation();
  OpalEchoCanceler::Params echo;
  echo.mode = echoCancel ? OpalEchoCanceler::Cancelation : OpalEchoCanceler::NoCancelation;
  echo.minBufferTime = settings.GetMinEchoBuffer();
  echo.maxBufferTime = settings.GetMaxEchoBuffer();
  SetEchoCancelParams(echo);
  PTRACE(2, "Initialize() EchoCancelation = " << (echoCancel ? "OpalEchoCanceler::Cancelation"
                                                             : "OpalEchoCanceler::NoCancelation")
                                              << " minBuffer = " << settings.GetMinEchoBuffer()
                                              << ", maxBuffer = " << settings.GetMaxEchoBuffer());
  const int minJitter = settings.GetMinJitter(), maxJitter = settings.GetMaxJitter();
  SetAudioJitterDelay(unsigned(std::max(minJitter, 0)), unsigned(std::max(maxJitter, 0)));
  PTRACE(2, "Initialize() AudioJitterDelay: Min = " << minJitter << ", Max = " << maxJitter);
}

void MyOpalManager::ApplyNetworkSettings(Settings& settings) {
  SetTCPPorts(settings.GetTCPPortBase(GetTCPPortBase()), settings.GetTCPPortMax(GetTCPPortMax()));
  SetUDPPorts(settings.GetUDPPortBase(GetUDPPortBase()), settings.GetUDPPortMax(GetUDPPortMax()));
  SetRtpIpPorts(settings.GetRtpIpPortBase(GetRtpIpPortBase()),
                settings.GetRtpIpPortMax(GetRtpIpPortMax()));
  PTRACE(2, "Initialize() TCPPortsRange: Base = " << settings.GetTCPPortBase(GetTCPPortBase())
                                                  << ", Max = "
                                                  << settings.GetTCPPortMax(GetTCPPortMax()));
  PTRACE(2, "Initialize() UDPPortsRange: Base = " << settings.GetUDPPortBase(GetUDPPortBase())
                                                  << ", Max = "
                                                  << settings.GetUDPPortMax(GetUDPPortMax()));
  PTRACE(2, "Initialize() RtpIpPortsRange: Base = " << settings.GetRtpIpPortBase(GetRtpIpPortBase())
                                                    << ", Max = "
                                                    << settings.GetRtpIpPortMax(GetRtpIpPortMax()));
  SetRtpIpTypeofService(unsigned(settings.GetIpTos(GetRtpIpTypeofService())));
  PTRACE(2, "Initialize() RtpIpTypeofService = " << unsigned(GetRtpIpTypeofService()));

  switch (settings.GetNatSupport()) {
    case 0:
      PTRACE(2, "Initialize() NATSupport = None ");
      SetSTUNServer(PString());
      break;
    case 1:
      PTRACE(2, "Initialize() NATSupport = Stun ");
      SetSTUNServer(settings.GetSTUNServer());
      break;
    default:
      PTRACE(2, "Initialize() UseNATSupport = Default ");
      SetSTUNServer(PString());
      break;
  }
}

void MyOpalManager::StartSoundEndPoint(Settings& settings) {
  // A new sound-card endpoint; one from an earlier start goes first.
  DropPCSSEndPoint();
  {
    PSafePtr<MyPCSSEndPoint> pcss(new MyPCSSEndPoint(*this));
    PWaitAndSignal lock(deviceMutex);
    pcssEndPoint = pcss;
  }
  SetSoundChannelPlayDevice(settings.GetSoundPlayDevice());
  SetSoundChannelRecordDevice(settings.GetSoundRecordDevice());
  int depth = settings.GetSoundBuffersDepth();
  if (depth < 1) {
    PTRACE(2, "Initialize() SoundBuffersDepth = " << depth << " is too small, "
                                                  << MyPCSSEndPoint::DefaultBufferDepth
                                                  << " is used");
    depth = int(MyPCSSEndPoint::DefaultBufferDepth);
  }
  GetPCSSEndPoint()->SetSoundChannelBufferDepth(unsigned(depth));
}

PSafePtr<MySipEndPoint> MyOpalManager::StartSipEndPoint(Settings& settings) {
  // A new SIP endpoint with the settings; one from an earlier start goes first.
  DropSipEndPoint();
  PSafePtr<MySipEndPoint> endpoint(new MySipEndPoint(*this));
  endpoint->SetRetryTimeoutMin(PTimeInterval(settings.GetRetryTimeoutMin()));
  endpoint->SetRetryTimeoutMax(PTimeInterval(settings.GetRetryTimeoutMax()));
  endpoint->SetNonInviteTimeout(PTimeInterval(settings.GetNonInviteTimeout()));
  endpoint->SetInviteTimeout(PTimeInterval(settings.GetInviteTimeout()));
  endpoint->SetAckTimeout(PTimeInterval(settings.GetAckTimeout()));
  endpoint->SetPduCleanUpTimeout(PTimeInterval(settings.GetPduCleanUpTimeout()));
  endpoint->SetMaxRetries(unsigned(std::max(settings.GetMaxRetries(), 0)));
  endpoint->SetRegistrarTimeToLive(PTimeInterval(settings.GetRegistrarTimeToLive()));
  endpoint->SetNotifierTimeToLive(PTimeInterval(settings.GetNotifierTimeToLive()));
  endpoint->SetNATBindingPeriod(PTimeInterval(settings.GetNATBindingTimeout()));
  endpoint->SetNATBindingMethod(settings.GetNATBindingMethod());
  endpoint->SetUserAgent(settings.GetUserAgent());
  int dtmfMode = settings.GetDTMFInputType();
  if (dtmfMode < OpalConnection::SendUserInputAsQ931 ||
      dtmfMode > OpalConnection::SendUserInputAsProtocolDefault) {
    PTRACE(2, "Initialize() DTMFInputType = " << dtmfMode << " is unknown, RFC 2833 is used");
    dtmfMode = OpalConnection::SendUserInputAsRFC2833;
  }
  endpoint->SetSendUserInputMode(OpalConnection::SendUserInputModes(dtmfMode));
  {
    PWaitAndSignal lock(registrationMutex);
    sipEndPoint = endpoint;
  }
  return endpoint;
}

void MyOpalManager::OpenSipListener(MySipEndPoint& endpoint) {
  // The first free port from the default one up; another SIP program may hold 5060.
  const unsigned firstPort = endpoint.GetDefaultSignalPort();
  for (unsigned port = firstPort; port <= firstPort + kListenerPortRange; ++port) {
    PStringArray interfaces;
    interfaces.AppendString(psprintf("udp$*:%u", port));
    if (endpoint.StartListeners(interfaces))
      break;
  }
  if (endpoint.GetListenerCount() == 0) {
    // A modal box here would hold up every command: the window shows the notice instead.
    PTRACE(1, "Initialize() No SIP listener could be opened on ports "
                  << firstPort << "-" << firstPort + kListenerPortRange);
    PostToWindow(new GuiNoticeMessage(kNoListenerText));
  }
}

void MyOpalManager::StartRegistration(Settings& settings, MySipEndPoint& endpoint) {
  PString registrars = settings.GetSIPRegistrarAddress();
  PStringArray hosts = registrars.Tokenise(";", FALSE);
  int registrarHosts = 0;
  for (PINDEX i = 0; i < hosts.GetSize(); ++i)
    registrarHosts += hosts[i].Trim().IsEmpty() ? 0 : 1;
  if (registrarHosts == 1) {
    // One registrar: its requests go through the provider's outbound proxy, when it has one.
    PString proxy = settings.GetDefaultProxy();
    int proxyPort = PortSetting("SipProxyPort", settings.GetSipProxyPort());
    if (!proxy.IsEmpty() && proxyPort != 5060 && proxy.Find(':') == P_MAX_INDEX)
      proxy += ":" + PString(proxyPort);
    endpoint.SetProxy(proxy, settings.GetSipProxyLogin(), settings.GetSipProxyPassword());
  }

  reregisterPeriod = ReregisterPeriodFor(settings.GetRegistrarTimeToLive());
  PString login = settings.GetSipRegistrarLogin();
  Register(registrars, login, login, settings.GetSipRegistrarPassword(), PString(),
           PortSetting("SipRegistrarPort", settings.GetSipRegistrarPort()));
  // A first registration that failed at once has set the sooner retry already.
  if (!reregisterTimer.IsRunning())
    StartReregisterTimer(reregisterPeriod);
}

void MyOpalManager::ApplyCodecSettings() {
  Settings* settings = Settings::Instance();
  if (settings == nullptr)
    return;
  PString order = settings->GetUseLowBandwidthCodec() ? settings->GetCodecsOrderLowBandwidth()
                                                      : settings->GetCodecsOrderHighBandwidth();
  PStringArray orderList = order.Tokenise("|", TRUE);
  PStringArray mask = settings->GetCodecsDisabled().Tokenise("|", TRUE);
  SetMediaFormatOrder(orderList);
  SetMediaFormatMask(mask);
  PTRACE(3, "Codecs disabled: " << mask.ToString(","));
  PTRACE(3, "Codec order: " << orderList.ToString(","));
  // Asking runs the codecs' once-per-process check now, which traces each codec that cannot be
  // set up with its reason (G.723.1 without libavcodec): at start, beside the order, instead of at
  // the first call.
  PStringArray unavailable;
  const PStringArray names = OpalMediaFormat::GetRegisteredNames();
  for (PINDEX i = 0; i < names.GetSize(); ++i)
    if (!OpalTranscoder::IsAvailable(OpalMediaFormat(names[i])))
      unavailable.AppendString(names[i]);
  PTRACE(3, "Codecs unavailable: " << (unavailable.IsEmpty() ? PString("none")
                                                             : unavailable.ToString(",")));
}

// ---------------------------------------------------------------------------------------------
// Shut-down

void MyOpalManager::Uninitialize() {
  StopReregisterTimer();
  // Clearing the calls waits for their BYEs: none of them may wait for a name server (a far end
  // named by a name whose look-up is under way gets none), or the unregistration would leave only
  // after that look-up, past the exit's time.
  if (PSafePtr<MySipEndPoint> sip = GetSipEndPoint(); !sip.IsNULL())
    sip->GiveUpLookUps();
  ClearAllCalls(OpalConnection::EndedByLocalUser, TRUE);
  Unregister(PString(), PString(), 5060);
  // The registrar's answer (or a retransmission) needs the transports, which close with the
  // endpoint: it is waited for, but a registrar that does not answer must not hold the exit up.
  if (!WaitForUnregistration(kShutDownUnregisterWaitMs))
    PTRACE(2, "Uninitialize() No answer to the unregistration within " << kShutDownUnregisterWaitMs
                                                                       << " ms, going on");
  DropPCSSEndPoint();
  DropSipEndPoint();
  SetCallState(CallIdle, PString());
  PostToWindow(new GuiErrorMessage(200));
  PostToWindow(new UnInitializeCompletedMessage);
  // On the command thread itself this only ends the loop after this command.
  if (PMsgQueueProcessor* processor = commandProcessor.load(); processor != nullptr)
    processor->Stop(500);
  PTRACE(1, "Uninitialize() Ended.");
}

// ---------------------------------------------------------------------------------------------
// Trace

BOOL MyOpalManager::ApplyTraceSettings() {
  Settings* settings = Settings::Instance();
  if (settings == nullptr)
    return FALSE;
  const bool enable = settings->GetTraceEnable();
  PTrace::SetLevel(unsigned(std::max(settings->GetTraceLevel(), 0)));
  const struct {
    bool on;
    unsigned option;
  } options[] = {
      {settings->GetTraceBlocks(), PTrace::Blocks},
      {settings->GetTraceDateAndTime(), PTrace::DateAndTime},
      {settings->GetTraceTimestamp(), PTrace::Timestamp},
      {settings->GetTraceThreads(), PTrace::Thread},
      {settings->GetTraceThreadAddresss(), PTrace::ThreadAddress},
      {settings->GetTraceLevelDisplay(), PTrace::TraceLevel},
      {settings->GetTraceFileAndLine(), PTrace::FileAndLine},
      {settings->GetTraceAppendToFile(), PTrace::AppendToFile},
  };
  for (const auto& o : options) {
    if (o.on)
      PTrace::SetOptions(o.option);
    else
      PTrace::ClearOptions(o.option);
  }
  const bool append = settings->GetTraceAppendToFile();
  const PString path = ResolveTraceFilePath(settings->GetTraceFile());

  PWaitAndSignal lock(traceMutex);
  if (traceFile != nullptr) {
    if (enable && path == traceFilePath)
      return TRUE;
    PTrace::SetStream(nullptr);  // deletes the file's stream
    traceFile = nullptr;
    traceFilePath = PString();
  }
  if (!enable || settings->GetTraceFile().IsEmpty())
    return TRUE;

  std::ostream* file = OpenTraceFile(path, append);
  if (file == nullptr)
    return FALSE;
  traceFile = file;
  traceFilePath = path;
  PTrace::SetStream(file);
  if (PProcess::IsInitialised()) {
    const PProcess& process = PProcess::Current();
    PTRACE(0, process.GetName() << " Version " << process.GetVersion(TRUE) << " by "
                                << process.GetManufacturer() << " on " << PProcess::GetOSClass()
                                << " " << PProcess::GetOSName() << " (" << PProcess::GetOSVersion()
                                << "-" << PProcess::GetOSHardware() << ")");
    PTRACE(3, "Data files in " << talvox::platform::ProgramDataFolder(
                  process.GetFile().GetDirectory().str()));
  }
  return TRUE;
}

PString MyOpalManager::GetTraceFilePath() const {
  PWaitAndSignal lock(traceMutex);
  return traceFilePath;
}

// ---------------------------------------------------------------------------------------------
// Sound devices

BOOL MyOpalManager::SetSoundChannelPlayDevice(const PString& name) {
  const PString device =
      name.IsEmpty() ? PSoundChannel::GetDefaultDevice(PSoundChannel::Player) : name;
  CheckSoundDevice(false, device);
  PSafePtr<MyPCSSEndPoint> pcss;
  {
    PWaitAndSignal lock(deviceMutex);
    playDevice = device;
    pcss = pcssEndPoint;
  }
  if (!pcss.IsNULL())
    pcss->SetSoundChannelPlayDevice(device);
  ringBackPlayer.Open(device);
  tonePlayer.Open(device);
  PTRACE(2, "SoundChannelPlayDevice = '" << device << "'");
  return TRUE;
}

BOOL MyOpalManager::SetSoundChannelRecordDevice(const PString& name) {
  const PString device =
      name.IsEmpty() ? PSoundChannel::GetDefaultDevice(PSoundChannel::Recorder) : name;
  CheckSoundDevice(true, device);
  PSafePtr<MyPCSSEndPoint> pcss;
  {
    PWaitAndSignal lock(deviceMutex);
    recordDevice = device;
    pcss = pcssEndPoint;
  }
  if (!pcss.IsNULL())
    pcss->SetSoundChannelRecordDevice(device);
  PTRACE(2, "SoundChannelRecordDevice = '" << device << "'");
  return TRUE;
}

PSafePtr<MyPCSSEndPoint> MyOpalManager::GetPCSSEndPoint() const {
  PWaitAndSignal lock(deviceMutex);
  return pcssEndPoint;
}

void MyOpalManager::DropPCSSEndPoint() {
  PSafePtr<MyPCSSEndPoint> pcss;
  {
    PWaitAndSignal lock(deviceMutex);
    pcss = pcssEndPoint;
    pcssEndPoint = nullptr;
  }
  if (!pcss.IsNULL())
    DetachEndPoint(pcss);
}

PString MyOpalManager::GetSoundChannelPlayDevice() const {
  PWaitAndSignal lock(deviceMutex);
  return playDevice;
}

PString MyOpalManager::GetSoundChannelRecordDevice() const {
  PWaitAndSignal lock(deviceMutex);
  return recordDevice;
}

// ---------------------------------------------------------------------------------------------
// Billing events

void MyOpalManager::OnBalance(double balance, const PString& currency) {
  PostToWindow(new GuiBalanceMessage(balance, currency));
}

void MyOpalManager::OnRate(double rate) {
  PostToWindow(new GuiRateMessage(rate, true));
}

void MyOpalManager::OnCreditTime(int seconds) {
  PostToWindow(new GuiCreditTimeMessage(seconds, true));
}
