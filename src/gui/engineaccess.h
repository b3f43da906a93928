// What the window side (the main window, the setup sheet and its pages) asks of the engine and
// tells it, and nothing more: commands go into the engine's queue, a few figures are read
// directly (on the window thread). The program's own
// access runs a MyOpalManager; tests give the window a recording stand-in instead.
//
// The access owns the engine-to-window bridge the engine posts its events through. The window
// binds its handle to the bridge once it can take events and unbinds it when it goes, so events
// that come later are freed unprocessed.
#pragma once

#include <memory>

#include "ptlib/pstring.h"
#include "ptlib/ptime.h"
#include "ptlibex/msgqueue.h"

class EngineAccess {
public:
  virtual ~EngineAccess() = default;

  virtual PMsgQueueToMFC& Bridge() = 0;
  // Hands a command to the engine's queue (the queue deletes it when it is full).
  virtual void PostCommand(PMessage* command) = 0;
  // The queue other objects of the window post commands to; null when there is none.
  virtual PMsgQueueProcessor* CommandProcessor() = 0;

  virtual bool IsIdle() const = 0;
  virtual int GetCallState() const = 0;
  virtual int GetRegistrationState() const = 0;
  // The length of the connected call, or of the last one once it ended (0 when the last call
  // never connected).
  virtual PTimeInterval GetCallDuration() const = 0;

  // The sound-card side exists once the engine is initialised.
  virtual bool HasSoundEndPoint() const = 0;
  virtual PString GetPlayDevice() const = 0;
  virtual PString GetRecordDevice() const = 0;
  virtual void SetPlayDevice(const PString& device) = 0;
  virtual void SetRecordDevice(const PString& device) = 0;

  virtual bool ApplyTraceSettings() = 0;
  // The trace file the engine writes now; "" when none is open.
  virtual PString GetTraceFilePath() const { return PString(); }

  // The dial pad's questions and the local key tone.
  virtual bool CanHangupCall() const { return false; }
  virtual void PlayLocalDTMF(char /*key*/) {}
  // Active registrations of the SIP endpoint; -1 while there is no endpoint.
  virtual int GetRegistrationsCount() const { return -1; }

  // What the setup pages read and set directly. Without a SIP endpoint the SIP calls do nothing.
  virtual bool HasSipEndPoint() const { return false; }
  // The outbound proxy; an empty host clears it.
  virtual void SetProxy(const PString& /*host*/, const PString& /*user*/,
                        const PString& /*password*/) {}
  // The DTMF sending mode of calls started from now on.
  virtual void SetSendUserInputMode(int /*mode*/) {}
  virtual void SetRegistrationState(int /*state*/, int /*code*/) {}
  // Echo cancellation of later calls: mode 0 off, 1 on; the far-end window in ms.
  virtual void SetEchoCancelParams(int /*mode*/, int /*minBuffer*/, int /*maxBuffer*/) {}
  virtual void ApplyCodecSettings() {}

  // Called after the window is gone: true when the engine has shut down (UnInitialize answered),
  // so it may be deleted; otherwise it is left to end with the process.
  virtual void SetShutDown() = 0;
};

// The engine of the program (MyOpalManager), started at once; its bridge posts `bridgeMessage`.
std::unique_ptr<EngineAccess> CreateEngineAccess(unsigned bridgeMessage);
