// The texts the main window shows for a call's progress and for an update offer, before any
// remote text in them is made safe for display (gui/remotetext.h).
//
// Call-state texts (section "Call::Status", the English text is the key; "{REMOTE-PARTY}" is
// replaced after translation):
//   1 "Incoming call from {REMOTE-PARTY}"      5 "{REMOTE-PARTY} is ringing"
//   2 "Answering call from {REMOTE-PARTY}"     6 "Talking to {REMOTE-PARTY}"
//   3 "Trying to call {REMOTE-PARTY}"          7 "Hanging up call with {REMOTE-PARTY}"
//   4 "Calling to {REMOTE-PARTY}"              0 and unknown states: nothing
//   8 with a SIP code: "Call {ERROR}" (section "Main::Status") with the code's sentence
//     (gui/main/failuretexts.h), and "{SIP-CODE}", "{SIP-TEXT}" (the reason phrase translated
//     in "SIP::StatusText");
//   8 without: the disconnect reason's text (section "Call::DisconnectReason"); a refusal of an
//     incoming call is the user's own ("You rejected the call from {REMOTE-PARTY}"), and so is
//     the end of a call that was never answered (a Cancel while it rang: "The call to
//     {REMOTE-PARTY} was cancelled").
#pragma once

#include "ptlib/pstring.h"

// What the window saw of the call before it ended.
struct CallCourse {
  bool incoming = false;  // it came in (its first state was 1)
  bool answered = true;   // it was connected (state 6)
};
PString CallStateText(int state, const PString& remoteParty, int reason, int sipCode,
                      const PString& sipText, CallCourse course = {});

// The phone library's reason for a call that ended because its microphone or speaker could not
// be opened.
constexpr int kEndedByNoSoundDevice = 26;
enum class FailedSoundDevice { Unknown, Microphone, Speaker };
// The end of such a call: "The call with {REMOTE-PARTY} ended: the microphone could not be
// opened" (or the speaker), or, when the window did not hear which one failed, the reason's own
// text ("... the microphone or the speaker ...").
PString NoSoundDeviceEndText(const PString& remoteParty, FailedSoundDevice device);

// ". Duration: 1:01" for a call of 61 s ("{DURATION}" and "{DURATION-MINS}", the minutes
// rounded up, in the translated text of section "Call::DisconnectReason").
PString DurationSuffix(PInt64 milliseconds);

// The body of the update question; "\n" written as backslash-n in the translation marks a line
// break.
PString NewVersionText(const PString& appName, const PString& newVersion, const PString& message);
