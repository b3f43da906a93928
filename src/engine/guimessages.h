// The events the engine reports to the window, posted through the engine-to-window bridge and
// run on the window thread with the main window as target. Each carries copies of its figures and
// texts (never pointers into the engine), and prints itself for the queue traces.
//
// The window applies their effects through GuiMessageTarget; without one (a NULL target, or an
// object that is not such a window) each writes one level-0 trace line and does nothing else.
#pragma once

#include <iosfwd>

#include "ptlibex/msgqueue.h"

class GuiCallStateMessage;

// What the main window does for each event; every call comes on the window thread.
class GuiMessageTarget {
public:
  virtual ~GuiMessageTarget() = default;

  virtual void OnCallState(const GuiCallStateMessage& message) = 0;
  // server: where the failed request went ("host:port"), empty when not known.
  virtual void OnRegistrationState(int state, bool useRegistrar, int code,
                                   const PString& server) = 0;
  virtual void OnBalance(double balance, const PString& prefix) = 0;
  virtual void SetCreditTime(int seconds, bool valid) = 0;
  virtual void SetRate(double rate, bool valid) = 0;
  virtual void OnError(int code) = 0;
  virtual void OnEngineInitialized() = 0;
  virtual void OnEngineUnInitialized() = 0;
  virtual void MakeCall(const PString& number) = 0;
  virtual void OnNewVersion(const PString& newVersion, const PString& url,
                            const PString& message) = 0;
  virtual void SetRemotePartyNumber(const PString& number) = 0;
  virtual void ShowNotice(const PString& text) = 0;
  // A sound device was checked (at start, on a change of devices) or a call could not open it:
  // error is empty when it opened.
  virtual void OnSoundDevice(bool recording, const PString& device, const PString& error) = 0;
};

// A call-state change: the call's token, the state (0-8), the remote party as shown, the call
// end reason, for a failed call the SIP status code and text (0 and empty otherwise), and whether
// the call came in (else it was placed here, or there is none).
class GuiCallStateMessage : public PMessage {
  PCLASSINFO(GuiCallStateMessage, PMessage);

public:
  GuiCallStateMessage(const PString& token, int state, const PString& remoteParty, int reason,
                      int sipCode, const PString& sipText, bool incoming = false);
  // "GuiCallState(<state name> remoteParty=<party>):<address>"
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const PString token;
  const int state;
  const PString remoteParty;
  const int reason;
  const int sipCode;
  const PString sipText;
  const bool incoming;
};

// A registration-state change: the state (0-3), whether a registrar is used (always true), the
// code (a SIP status, 200 for success, or the engine's own 701) and, for a failure, the server
// ("host:port") the request went to.
class GuiRegistrationStateMessage : public PMessage {
  PCLASSINFO(GuiRegistrationStateMessage, PMessage);

public:
  GuiRegistrationStateMessage(int state, BOOL useRegistrar, int code,
                              const PString& server = PString());
  // "GuiRegistrationState(<translated state text>):<address>"
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const int state;
  const BOOL useRegistrar;
  const int code;
  const PString server;
};

// The account balance with its currency text (shown in front of the figure).
class GuiBalanceMessage : public PMessage {
  PCLASSINFO(GuiBalanceMessage, PMessage);

public:
  GuiBalanceMessage(double balance, const PString& prefix);
  // "GuiBalanceMessage(<prefix><balance>):<address>"
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const PString prefix;
  const double balance;
};

// The remaining credit time in seconds; valid is false when a look-up found none.
class GuiCreditTimeMessage : public PMessage {
  PCLASSINFO(GuiCreditTimeMessage, PMessage);

public:
  GuiCreditTimeMessage(int seconds, bool valid);
  // "GuiCreditTimeMessage(<seconds>):<address>"
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const int seconds;
  const bool valid;
};

// The call rate (price per minute); valid is false when a look-up found none.
class GuiRateMessage : public PMessage {
  PCLASSINFO(GuiRateMessage, PMessage);

public:
  GuiRateMessage(double rate, bool valid);
  // "GuiRateMessage(<rate>) VALID :<address>" (or INVALID)
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const double rate;
  const bool valid;
};

// An error to show as "Call <text of the code>": 700, 484, or 200 (no error) at shut-down.
class GuiErrorMessage : public PMessage {
  PCLASSINFO(GuiErrorMessage, PMessage);

public:
  explicit GuiErrorMessage(int code);
  // "GuiError(<translated status text>):<address>"
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const int code;
};

// The engine is up (its endpoints exist and the first registration has started).
class InitializeCompletedMessage : public PMessage {
  PCLASSINFO(InitializeCompletedMessage, PMessage);

public:
  InitializeCompletedMessage();
  void Process(PObject* target) override;
};

// The engine has shut down; the window may close.
class UnInitializeCompletedMessage : public PMessage {
  PCLASSINFO(UnInitializeCompletedMessage, PMessage);

public:
  UnInitializeCompletedMessage();
  void Process(PObject* target) override;
};

// The number being dialled, which the window's rate look-up asks about.
class GuiSaveRemotePartyNumberMessage : public PMessage {
  PCLASSINFO(GuiSaveRemotePartyNumberMessage, PMessage);

public:
  explicit GuiSaveRemotePartyNumberMessage(const PString& number);
  // "GuiSaveRemotePartyNumberMessage(<number>):<address>"
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const PString number;
};

// Another program asked the window to dial this number (the window cleans it as it cleans what
// the user dials).
class MakeCallMessage : public PMessage {
  PCLASSINFO(MakeCallMessage, PMessage);

public:
  explicit MakeCallMessage(const PString& number);
  void Process(PObject* target) override;

  const PString number;
};

// The update check found a newer version: its number, the https:// address to fetch it from
// and the provider's message (may be empty).
class NewVersionAvailableMessage : public PMessage {
  PCLASSINFO(NewVersionAvailableMessage, PMessage);

public:
  NewVersionAvailableMessage(const PString& newVersion, const PString& url, const PString& message);
  void Process(PObject* target) override;

  const PString newVersion;
  const PString url;
  const PString message;
};

// A nonce of the provider's web service, for the digest placeholder of later web addresses.
class GuiNonceMessage : public PMessage {
  PCLASSINFO(GuiNonceMessage, PMessage);

public:
  explicit GuiNonceMessage(const PString& nonce);
  // "GuiNonceMessage(<nonce>):<address>"
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const PString nonce;
};

// A notice for the user that the engine cannot ask for on its own thread (a modal box there
// would hold up every command): the window shows the text and nothing waits for it.
class GuiNoticeMessage : public PMessage {
  PCLASSINFO(GuiNoticeMessage, PMessage);

public:
  explicit GuiNoticeMessage(const PString& text);
  // "GuiNoticeMessage(<text>):<address>"
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const PString text;
};

// A sound device of the calls was opened or could not be: the microphone (recording) or the
// speaker, its name and the reason it did not open (empty: it opened).
class GuiSoundDeviceMessage : public PMessage {
  PCLASSINFO(GuiSoundDeviceMessage, PMessage);

public:
  GuiSoundDeviceMessage(bool recording, const PString& device, const PString& error);
  // "GuiSoundDevice(recording '<device>': <error>):<address>" (or playing; "opened")
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const bool recording;
  const PString device;
  const PString error;
};
