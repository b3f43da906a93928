// The two-line detailed status of the main window: call progress, errors, registration errors
// and "Ready to call", which comes back by itself once the line has stood unchanged for the
// call-state time-out after a call.
//
// Kinds of text: 0 call state, 1 error, 2 registration. The rules:
// - call-state texts of states 0 and 8 (re)start the one-second status timer, others stop it;
//   a state-8 text does not replace an error on show, so the error stands for the time-out;
// - an error stops the timer;
// - an empty registration text shows "Ready to call" for state 3 and clears the line for states
//   0 and 1, but only when the state changed and no call is in progress (a change during a call
//   is remembered, not shown); it stops the timer.
// A standing fault (a sound device that does not open) takes the place of "Ready to call" for
// as long as it stands; when it is mended while it shows, the line returns to "Ready to call".
// The reason the registration failed stands the same way until the next try, before a device's
// fault (it is why no call can be made); the host also keeps it under a call's time.
// Nothing changes once the window is closing.
//
// The host shows the text and runs the timer (on the window thread); time is read from PTime, so
// PClock's manual mode drives it in tests.
#pragma once

#include "ptlib/pstring.h"
#include "ptlib/ptime.h"

class DetailedStatusHost {
public:
  virtual ~DetailedStatusHost() = default;
  virtual void ShowDetailedStatus(const PString& text) = 0;
  // (Re)starts the one-shot timer of 1000 ms whose expiry calls DetailedStatus::OnTimeout.
  virtual void StartStatusTimer() = 0;
  virtual void StopStatusTimer() = 0;
};

class DetailedStatus {
public:
  enum Kind { CallStateKind = 0, ErrorKind = 1, RegistrationKind = 2 };

  explicit DetailedStatus(DetailedStatusHost& host);

  void Set(int kind, const PString& text, int callState, int registrationState);
  // Expiry of the status timer; callStateTimeout is the setting in seconds (5 when 4 or less).
  void OnTimeout(int callStateTimeout);

  // Empty: no fault stands.
  void SetStandingFault(const PString& text);
  const PString& GetStandingFault() const { return standingFault; }
  // Empty: the registration has not failed, or is being tried again. Only stored: the text of
  // the failure is set as a registration text when it comes.
  void SetRegistrationFault(const PString& text) { registrationFault = text; }
  const PString& GetRegistrationFault() const { return registrationFault; }

  void SetClosing() { closing = true; }
  bool IsClosing() const { return closing; }
  int GetLastKind() const { return lastKind; }
  int GetLastCallState() const { return lastCallState; }
  int GetLastRegistrationState() const { return lastRegistrationState; }

private:
  // "Ready to call", or the standing fault.
  PString ReadyLine() const;

  DetailedStatusHost& host;
  PString standingFault;
  PString registrationFault;
  bool faultShown = false;  // the line shows the standing fault
  bool closing = false;
  int lastKind = 0;
  int lastCallState = 0;
  int lastRegistrationState = 0;
  PTime lastChange;
};
