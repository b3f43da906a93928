// The telephony engine: one for the whole run, made by the main window with the engine-to-window
// bridge. It runs every command (engine/opalmessages.h) on its own thread, owns the SIP endpoint,
// keeps the call state and the registration state, and reports every change to the window as an
// event (engine/guimessages.h) through the bridge.
//
// Registration (myopalmanager_registration.cpp) with fail-over: the registrar setting may name
// several registrars separated by ";", tried in order until one accepts; with more than one, each
// is also the outbound proxy for its own request. A periodic timer registers again while the SIP
// endpoint holds no registration in force (the endpoint refreshes one that is); its period is
// "SIP"/"RegistrarTimeToLive" in seconds, limited to 30-360 s; after a failure it fires sooner
// (30 s doubling up to the period), and 1800 s after the registrar refused the credentials (401,
// 403, 407) until a registration succeeds. A refresh of the registration in force that fails
// counts as a failed registration.
//
// Locks: the registration mutex guards the registration members and the SIP endpoint pointer.
// It is never held while the SIP endpoint is asked to do something: the endpoint reports results
// on its own threads while it holds its records, and those reports take this mutex.
#pragma once

#include <atomic>
#include <iosfwd>
#include <memory>

#include "engine/myopalcall.h"
#include "engine/mypcssendpoint.h"
#include "engine/mysipendpoint.h"
#include "engine/ringtoneplayer.h"
#include "opal/manager.h"
#include "ptlib/mutex.h"
#include "ptlib/notifier.h"
#include "ptlib/pstring.h"
#include "ptlib/safecoll.h"
#include "ptlib/timer.h"
#include "ptlibex/msgqueue.h"

class Settings;

// The wait before the next registration after `failures` failed ones in a row (0 for the
// first): kFirstRegistrationRetrySeconds, doubling each time, never beyond `period`.
constexpr int kFirstRegistrationRetrySeconds = 30;
int RegistrationRetrySeconds(int failures, int period);

class MyOpalManager : public OpalManager {
  PCLASSINFO(MyOpalManager, OpalManager);

public:
  enum CallStates {
    CallIdle,
    CallIncoming,
    CallAnswering,
    CallProceeding,  // shown by the window while it dials; never set by the engine
    CallOutgoing,
    CallRinging,
    CallConnected,
    CallDisconnecting,
    CallDisconnected
  };
  enum RegistrationStates { NotRegistered, Registering, Unregistering, Registered };
  // The engine's own result codes beside the SIP status codes.
  // 702: no registrar address is set, so nothing was sent. A registrar whose name does not
  // resolve is reported by the SIP endpoint as SIP_PDU::Local_NameNotFound (703), one this host
  // has no route to as SIP_PDU::Local_NoRoute (704).
  enum { CodeAllPortsInUse = 700, CodeLoginFirst = 701, CodeNoRegistrar = 702 };
  // A registrar that refused the credentials is asked again only after this long.
  static constexpr int kRefusedReregisterSeconds = 1800;
  // How long the shut-down waits for the registrar's answer to the unregistration before the
  // transports close: long enough for a retransmission, short enough for a prompt exit.
  static constexpr int kShutDownUnregisterWaitMs = 4000;

  // Starts the command thread at once; no network or sound work before Initialize.
  explicit MyOpalManager(PMsgQueueToMFC* windowQueue);
  // Clears the calls and waits for the command in progress, if any, however long it takes:
  // commands run against this object.
  ~MyOpalManager() override;

  // ---- start-up and shut-down (engine thread)
  // Creates the SIP endpoint with the settings, opens its listener on the first free UDP port
  // from 5060 up to 7060, sets the outbound proxy, registers, starts the re-register timer and
  // the routes; then posts InitializeCompletedMessage. Always TRUE.
  BOOL Initialize();
  // Clears the calls without waiting for any name look-up (a request whose next hop is not known
  // is not sent), unregisters and waits (at most kShutDownUnregisterWaitMs) for the answer,
  // lets go of the endpoint, posts GuiErrorMessage(200) and
  // UnInitializeCompletedMessage, and ends the command thread after this command: commands
  // posted later stay unprocessed.
  void Uninitialize();

  // ---- settings applied from the window thread as well
  void ApplyCodecSettings();
  // Level and options from section "Trace", and the trace file "Trace"/"TraceFile" (a relative
  // name lives in the per-user state folder, see engine/tracefile.h). Keeps an open file whose
  // name is unchanged, reopens on a new name, closes it when tracing is off. FALSE when the file
  // cannot be opened.
  BOOL ApplyTraceSettings();
  // The path of the open trace file; empty while there is none.
  PString GetTraceFilePath() const;
  // The sound devices for calls and tones; kept for the sound-card endpoint. Each is checked
  // (myopalmanager_sound.cpp) and the window told whether it opens. Always TRUE.
  BOOL SetSoundChannelPlayDevice(const PString& device);
  BOOL SetSoundChannelRecordDevice(const PString& device);
  PString GetSoundChannelPlayDevice() const;
  PString GetSoundChannelRecordDevice() const;

  // NULL before Initialize and after Uninitialize.
  PSafePtr<MySipEndPoint> GetSipEndPoint() const;
  PSafePtr<MyPCSSEndPoint> GetPCSSEndPoint() const;
  // Player A (ring-back) and player B (tone files, key tones).
  const CRingTonePlayer& GetRingBackPlayer() const { return ringBackPlayer; }
  const CRingTonePlayer& GetTonePlayer() const { return tonePlayer; }
  PMsgQueueToMFC* GetWindowQueue() const { return windowQueue; }
  // Every command for the engine is posted here.
  PMsgQueueProcessor* GetCommandProcessor() const { return commandProcessor.load(); }

  // ---- calls (engine thread, unless noted; myopalmanager_calls.cpp)
  // A call of this engine's class. While MakeCall places a call on this thread, the new call's
  // token becomes the current one here, under its lock, before any report of the call.
  OpalCall* CreateCall() override;
  // A bare number (no "@") goes to the registrar in use: sip:<number>@<host>[:<saved port>].
  BOOL MakeCall(const PString& number);
  BOOL AnswerCall(BOOL accept, const PString& token);
  BOOL HangupCall(const PString& token);
  void SendUserInput(char tone);
  // Every call-state change goes through here: it posts GuiCallStateMessage, in the order of the
  // changes. A change for a call that no longer exists falls back to idle; a second
  // "disconnected" in a row is not reported. Any thread.
  void SetCallState(int state, const PString& token);
  int GetCallState() const { return callState.load(); }
  // Answered from the call state without a lock; the token is not used. Any thread.
  BOOL IsIdle(const PString& token) const;
  BOOL CanHangupCall(const PString& token) const;
  PString GetCurrentCallToken() const;
  void SetCurrentCallToken(const PString& token);
  // From the connection (window thread too): the keys mixed into the call's own speaker audio
  // when it has one, else played on the tone player.
  void PlayLocalDTMF(const PString& digits);
  // The last call's connected time: from its establishment to its clearing, or to now while it
  // runs; 0 for a call that never connected. Any thread.
  PTimeInterval GetCallDuration() const;

  // ---- reports of the phone library (its threads)
  // The sound-card connection of a new incoming call. Answered at once only with
  // "Main"/"AutoAnswer" and a call that came from the registrar or outbound proxy in use.
  virtual void OnIncomingCall(OpalPCSSConnection& connection);
  virtual BOOL OnOutgoingCallRinging(OpalPCSSConnection& connection);
  void OnEstablishedCall(OpalCall& call) override;
  void OnClearedCall(OpalCall& call) override;
  void OnUserInputString(OpalConnection& connection, const PString& value) override;
  // The far end's own audio replaces the generated ring-back tone.
  void OnAudioSignalDetected(OpalConnection& connection) override;
  // Whether the INVITE of this incoming call came from the registrar or the outbound proxy in
  // use (address and port).
  virtual bool IsFromServerInUse(OpalConnection& network);
  // Whether the call still holds the line: not clearing and no leg released (a BYE answered or
  // sent releases the SIP leg at once; the call clears only once its media has closed).
  bool IsCallGoingOn(const PString& token) const;
  // A new call came while the current one is on its way out: the window hears that one ended
  // first, and its own clear report later says nothing more.
  void EndCallBeforeNext(const PString& token);

  // The 2-second one-shot that ends the disconnecting state when the library does not report
  // the call cleared in time.
  void StartDisconnectingTimer();
  void StopDisconnectingTimer();

  // ---- registration (myopalmanager_registration.cpp)
  // Registers with the first host of a ";"-separated list (blanks and empty entries dropped);
  // port: the registrar port when not 0 (see ApplyRegistrarPort). An empty authUser only reports
  // (0, TRUE, 701).
  void Register(const PString& hosts, const PString& user, const PString& authUser,
                const PString& password, const PString& realm, int port);
  // Ends every registration in force and stops the re-register timer until the next Register.
  // host, user and port only serve a failure report.
  void Unregister(const PString& host, const PString& user, int port);
  // From the SIP endpoint's threads (and from Register): reason is the SIP status, 606 when the
  // request could not even be sent. During a registration, a failure of the registrar in use
  // moves to the next one of the list; a failed refresh of the registration in force ends it
  // (state 0 with the reason) and starts the back-off.
  virtual void OnRegistrationFailed(const PString& host, const PString& user, int reason,
                                    BOOL wasRegistering);
  virtual void OnRegistered(const PString& host, const PString& user, BOOL wasRegistering);
  // Stores the state and posts GuiRegistrationStateMessage (a failure names the server the last
  // REGISTER went to); a refusal of the credentials moves the re-register timer to 1800 s, a
  // registration back to the normal period. Any thread (the window resets the display through it).
  void SetRegistrationState(int state, int code);
  int GetRegistrationState() const { return registrationState.load(); }
  void StartReregisterTimer(int seconds);
  void StopReregisterTimer();
  // The re-register timer's period while it runs, else 0.
  PTimeInterval GetReregisterTimerInterval() const;
  // The normal period of the re-register timer, in seconds (set by Initialize).
  int GetReregisterPeriod() const { return reregisterPeriod.load(); }
  // The host to register at for a registrar entry and a port: unchanged for port 0 or when the
  // entry names that port already (5060 when it names none); otherwise the entry's own port is
  // replaced, and port 5060 is written without a number.
  static PString ApplyRegistrarPort(const PString& host, int port);

  // ---- billing figures from SIP answers (any thread)
  void OnBalance(double balance, const PString& currency);
  void OnRate(double rate);
  void OnCreditTime(int seconds);

  // ---- sound devices in calls (myopalmanager_sound.cpp; the media threads)
  // A device of the call opened: the window hears that it works.
  void OnSoundDeviceOpened(bool recording, const PString& device);
  // A device of the call could not be opened: the window hears why, and the call is cleared
  // with EndedByNoSoundDevice.
  void OnSoundDeviceFailed(OpalCall& call, bool recording, const PString& device,
                           const PString& error);

  // Hands an event to the window (deleted when there is no window). Any thread.
  void PostToWindow(PMessage* message);

  // Keeps the endpoints made for this engine counted (see MySipEndPoint).
  const MySipEndPoint::Life& GetSipEndPointLife() const { return sipEndPointLife; }

protected:
  PDECLARE_NOTIFIER(PTimer, MyOpalManager, ReregisterTimerHandler);
  PDECLARE_NOTIFIER(PTimer, MyOpalManager, DisconnectingTimerHandler);

private:
  struct RegistrationRequest;
  // Sends one REGISTER for the request, setting the proxy first when asked; a request that
  // cannot be sent is reported as failed with 606. Called without the registration mutex.
  void SendRegistration(const PSafePtr<MySipEndPoint>& endpoint,
                        const RegistrationRequest& request);
  // Ends an unregistration in progress (caller holds the registration mutex) and wakes a
  // shut-down that waits for it.
  void EndUnregistering();
  // Returns once no unregistration is in progress, or after `ms` of the process clock.
  bool WaitForUnregistration(int ms);
  // A failure report about the registrar in use (caller holds the registration mutex).
  bool IsReportOfRegistrarInUse(const PString& host) const;
  // Opens the device as a call would and closes it again; tells the window the outcome.
  void CheckSoundDevice(bool recording, const PString& device);
  // The steps of Initialize, in its order.
  void ApplyMediaSettings(Settings& settings);
  void ApplyNetworkSettings(Settings& settings);  // ports, type of service, NAT
  void StartSoundEndPoint(Settings& settings);
  PSafePtr<MySipEndPoint> StartSipEndPoint(Settings& settings);
  void OpenSipListener(MySipEndPoint& endpoint);
  void StartRegistration(Settings& settings, MySipEndPoint& endpoint);
  // Takes the SIP endpoint out of the engine and lets go of it (no lock held by the caller).
  void DropSipEndPoint();
  void DropPCSSEndPoint();

  PMsgQueueToMFC* windowQueue;  // not owned
  // Atomic: the destructor lets go of it while the command thread may still be in its last
  // command (Uninitialize stops the loop through it).
  std::atomic<PMsgQueueProcessor*> commandProcessor{nullptr};

  mutable PCriticalSection traceMutex;
  std::ostream* traceFile = nullptr;  // owned by the trace once installed
  PString traceFilePath;

  mutable PCriticalSection callTokenMutex;
  PString currentCallToken;
  std::atomic<int> callState{CallIdle};
  mutable PCriticalSection callStateMutex;  // taken by SetCallState, which nests
  unsigned callStateChanges = 0;            // under callStateMutex
  PInt64 callStartMs = 0;                   // under callStateMutex; 0: never connected
  PInt64 callEndMs = 0;                     // under callStateMutex
  PString abandonedCallToken;               // under callStateMutex: failed in MakeCall
  PString endedCallToken;                   // under callStateMutex: ended before the next call
  PTimer disconnectTimer;

  mutable PCriticalSection registrationMutex;
  PSafePtr<MySipEndPoint> sipEndPoint;
  std::atomic<int> registrationState{NotRegistered};
  std::atomic<bool> registering{false};
  std::atomic<bool> unregistering{false};
  PSyncPoint unregisteringEnded;  // signalled whenever unregistering falls
  PStringArray registrarList;
  int registrarIndex = 0;
  PString savedHosts, savedUser, savedAuthUser, savedPassword, savedRealm;
  int savedPort = 0;
  // "host:port" the last REGISTER went to, under registrationMutex.
  PString registrationServer;
  int failedRegistrations = 0;  // in a row, under registrationMutex
  PTimer reregisterTimer;
  std::atomic<int> reregisterPeriod{0};

  mutable PCriticalSection deviceMutex;
  PString playDevice, recordDevice;
  PSafePtr<MyPCSSEndPoint> pcssEndPoint;  // under deviceMutex

  // Player A plays the ring-back tone alone; player B the tone files and the key tones.
  CRingTonePlayer ringBackPlayer;
  CRingTonePlayer tonePlayer;

  MySipEndPoint::Life sipEndPointLife;
};
