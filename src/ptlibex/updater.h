// The update check: one HTTP(S) GET on a thread of its own, asking a configured page whether a
// newer version of the program exists, and a notifier call with the answer.
//
// The request is the configured address with its query replaced by "product=<product>&
// version=<version in use>" (percent-encoded), sent with the product as User-Agent.
//
// The reply is text, or an HTML page around it: mark-up tags ("<" up to the next ">", across
// lines) are removed first; a "<" with no ">" after it ends the removal. The first line
// (lines end at CR, LF or CR LF) that splits at "|" into at least two fields and whose first
// field, blanks trimmed, consists only of the characters "0123456789.,_" is the reply line:
//
//     <version>|<download address>[|<message>[|ignored...]]
//
// e.g. "2.5.480|https://www.example.com/download/setup.exe|Better echo cancelling". Versions
// are numbers separated by ".", "," or "_", compared number by number; a longer version is
// newer only when one of its extra numbers is not 0 (1.2.0.1 is newer than 1.2, 1.2.0 is not).
// The download address is kept only when it is an https URL with a host and holds no blank or
// control character: the window offers to open it, and the user runs what comes from there.
#pragma once

#include <memory>

#include "ptlib/contain.h"
#include "ptlib/notifier.h"
#include "ptlib/pstring.h"
#include "ptlib/thread.h"

class PUpdater : public PObject {
  PCLASSINFO(PUpdater, PObject);

public:
  PUpdater();
  // Ends a running check: its request is aborted (within about a second) and its notifier no
  // longer called; waits up to 5000 ms for the thread, then lets go of it with an assertion.
  ~PUpdater() override;
  PUpdater(const PUpdater&) = delete;
  PUpdater& operator=(const PUpdater&) = delete;

  // Starts a check on the thread "CheckForUpdate:%x": FALSE, with nothing changed, while the
  // previous check still runs. When it ends the notifier is called on that thread with this
  // updater as source and the parameter; it may read the results there, and must not destroy
  // the updater.
  BOOL CheckForUpdate(const PString& address, const PString& product, const PString& currentVersion,
                      const PNotifier& notifier, INT parameter);

  // The results of the last check that found a reply line. GetResult is true when that check
  // found a newer version; a check that found no reply line leaves the texts as they were.
  bool GetResult() const;
  PString GetNewVersion() const;
  PString GetDownloadAddress() const;
  PString GetMessage() const;

  // The steps of a check, on the calling thread.
  BOOL Query(const PString& address, const PString& product, const PString& currentVersion);
  BOOL ParseReply(const PString& reply);
  static BOOL IsNewerVersion(const PString& currentVersion, const PString& candidateVersion);

protected:
  PDECLARE_NOTIFIER(PThread, PUpdater, OnCheckForUpdateThread);

private:
  // The fields a check works on. The updater and its thread share them, so a thread that
  // outlives the updater's wait still has what it touches; the updater itself it reaches only
  // to hand it to the notifier, and only while it has not been told to stop.
  struct State;
  class ThreadBody;
  std::shared_ptr<State> state;
  PThread* worker = nullptr;
};

// Removes mark-up tags in place (see above); TRUE when it removed any.
BOOL StripMarkupTags(PString& text);

// The numbers of a version text: separators ".", "," and "_"; each part read as a decimal
// number (leading blanks skipped, up to the first other character, empty gives 0, beyond the
// range of int the nearest end of it); a trailing separator adds nothing.
PScalarArray<int> SplitVersion(const PString& version);

// True for an absolute "https://" URL with a host and no blank or control character.
bool IsSafeDownloadAddress(const PString& address);
