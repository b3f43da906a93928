/*
 * Builds the sentences shown for a call's progress, its end and an update offer. A state or reason
 * number picks an English text, which serves as the translation key. Marks are filled in only
 * after translation, so the key does not vary with the caller's name and a translation may move
 * the marks. An ended call takes one of two paths: a SIP code leads to a failure sentence, no code
 * to the disconnect reason.
 */
#include "gui/main/callstatustext.h"

#include "gui/dialogtext.h"
#include "gui/main/failuretexts.h"
#include "gui/main/maintexts.h"

using dialogtext::Translate;

namespace {

// Returns an empty string, never null, for numbers without a text, since CallStateText reads its
// first character.
const char* StateKey(int state) {
  switch (state) {
    case 1: return "Incoming call from {REMOTE-PARTY}";
    case 2: return "Answering call from {REMOTE-PARTY}";
    case 3: return "Trying to call {REMOTE-PARTY}";
    case 4: return "Calling to {REMOTE-PARTY}";
    case 5: return "{REMOTE-PARTY} is ringing";
    case 6: return "Talking to {REMOTE-PARTY}";
    case 7: return "Hanging up call with {REMOTE-PARTY}";
    default: return "";
  }
}

// Reasons by the phone library's numbering (EndedByLocalUser is 0).
const char* ReasonKey(int reason, CallCourse course) {
  const bool incoming = course.incoming;
  switch (reason) {
    // The user's own end of a call that was never answered: no call took place.
    case 0:
      if (course.answered)
        return "Call with {REMOTE-PARTY} completed";
      return incoming ? "You rejected the call from {REMOTE-PARTY}"
                      : "The call to {REMOTE-PARTY} was cancelled";
    case 1: return "Did not accept incoming call from {REMOTE-PARTY}";
    case 2: return "Refused incoming call from {REMOTE-PARTY}";
    case 3: return "{REMOTE-PARTY} has cleared the call";
    // The user's own Reject ends an incoming call so; an outgoing one the far end refused.
    case 4:
      return incoming ? "You rejected the call from {REMOTE-PARTY}"
                      : "{REMOTE-PARTY} has rejected your call";
    case 5: return "{REMOTE-PARTY} did not answer your call";
    case 6: return "{REMOTE-PARTY} has aborted the call";
    case 7: return "Call with {REMOTE-PARTY} ended abnormally";
    case 8: return "Network error calling {REMOTE-PARTY}";
    case 9: return "Server has cleared a call";
    case 10: return "The server could not find {REMOTE-PARTY}";
    case 11: return "Call to {REMOTE-PARTY} aborted, insufficient bandwidth";
    case 12: return "Could not find common codec with {REMOTE-PARTY}";
    case 13: return "Disconnected because call was forwarded";
    case 14: return "Call to {REMOTE-PARTY} forbidden";
    case 17: return "{REMOTE-PARTY} is busy. Try later";
    case 18: return "{REMOTE-PARTY} is not available. Try later";
    case 19: return "{REMOTE-PARTY} could not be reached";
    case 20: return "No phone running for {REMOTE-PARTY}";
    case 21: return "{REMOTE-PARTY} is not online";
    case 22: return "Call disconnected because of temporary error. Try later";
    case 23: return "Call disconnected because of unknown error";
    case 24: return "Call disconnected due to duration limit";
    case kEndedByNoSoundDevice:
      return "The call with {REMOTE-PARTY} ended: the microphone or the speaker could not be "
             "opened";
    // Numbers without a case, such as 15, 16 and 25, read as a completed call.
    default: return "Call with {REMOTE-PARTY} completed";
  }
}

// Takes the text by value, as Replace changes it in place; TRUE replaces every mark, so a
// translation may name the party twice.
PString WithParty(PString text, const PString& remoteParty) {
  return text.Replace("{REMOTE-PARTY}", remoteParty, TRUE);
}

}  // namespace

PString CallStateText(int state, const PString& remoteParty, int reason, int sipCode,
                      const PString& sipText, CallCourse course) {
  if (state == 8) {
    // With a SIP code the reason and the course are ignored; they count only when the code is 0.
    if (sipCode != 0) {
      const PString phrase = Translate("SIP::StatusText", sipText);
      PString text = Translate("Main::Status", "Call {ERROR}");
      // The sentence goes in first, so a {SIP-CODE} or {SIP-TEXT} it brings along is filled by the
      // next two steps. The English template has neither mark, but a translation may use them.
      text.Replace("{ERROR}", CallFailureText(sipCode, remoteParty, phrase), TRUE);
      text.Replace("{SIP-CODE}", PString(PString::Signed, sipCode), TRUE);
      text.Replace("{SIP-TEXT}", phrase, TRUE);
      return text;
    }
    return WithParty(Translate("Call::DisconnectReason", ReasonKey(reason, course)), remoteParty);
  }
  const char* key = StateKey(state);
  if (*key == '\0')
    return PString();
  return WithParty(Translate("Call::Status", key), remoteParty);
}

PString NoSoundDeviceEndText(const PString& remoteParty, FailedSoundDevice device) {
  // This reason does not look at the course, so the default one will do; its text stays for
  // FailedSoundDevice::Unknown.
  const char* key = ReasonKey(kEndedByNoSoundDevice, {});
  if (device == FailedSoundDevice::Microphone)
    key = "The call with {REMOTE-PARTY} ended: the microphone could not be opened";
  else if (device == FailedSoundDevice::Speaker)
    key = "The call with {REMOTE-PARTY} ended: the speaker could not be opened";
  return WithParty(Translate("Call::DisconnectReason", key), remoteParty);
}

PString DurationSuffix(PInt64 milliseconds) {
  PString text = Translate("Call::DisconnectReason", "Duration: {DURATION}");
  text.Replace("{DURATION}", FormatCallDuration(PTimeInterval(milliseconds)), TRUE);
  // Adding 59000 rounds up by whole seconds: 61000 ms gives 120000 / 60000 = 2 minutes, 60000 ms
  // gives 1 and 0 gives 0. A fraction of a second does not start a new minute, as 60999 ms still
  // gives 1.
  text.Replace("{DURATION-MINS}",
               PString(PString::Signed, (long long)((milliseconds + 59000) / 60000)), TRUE);
  return ". " + text;
}

PString NewVersionText(const PString& appName, const PString& newVersion, const PString& message) {
  PString text = Translate("Main::Messages",
                           "Update for {APP-NAME} is available.\\n\\nLatest version:  "
                           "{NEW-VERSION}\\nLocal version:    {LOCAL-VERSION}\\n\\n{MESSAGE}\\n\\n"
                           "Do you want to update now?");
  // Line breaks are made before the values go in, so a backslash-n inside the message stays as it
  // is. The message goes in last, so marks in it are not replaced.
  text.Replace("\\n", "\n", TRUE);
  text.Replace("{APP-NAME}", appName, TRUE);
  text.Replace("{NEW-VERSION}", newVersion, TRUE);
  text.Replace("{LOCAL-VERSION}", "2.4.476", TRUE);
  text.Replace("{MESSAGE}", message, TRUE);
  return text;
}
