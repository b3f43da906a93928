#include "gui/main/failuretexts.h"

#include <string>

#include "gui/dialogtext.h"

using dialogtext::Translate;

namespace {

// A code, or a range of codes (from..to), and its sentence; the first row that holds the code
// wins, and a row with from 0 ends the table as the sentence for every other code.
struct Row {
  int from;
  int to;
  const char* text;
};

// The detailed status has two short lines: each sentence keeps to about 70 characters.
constexpr Row kRegistration[] = {
    {0, 0, ""},
    {200, 200, ""},
    {401, 401, "The provider refused login '{LOGIN}' or its password."},
    {403, 403, "The provider refused login '{LOGIN}' or its password."},
    {407, 407, "The provider refused login '{LOGIN}' or its password."},
    {404, 404, "The provider does not know login '{LOGIN}'. Check it."},
    {408, 408, "Server {SERVER} does not answer. Trying again soon."},
    {503, 503, "Server {SERVER} is not available now. Trying again soon."},
    {500, 599, "Server {SERVER} failed (error {SIP-CODE}). Trying again soon."},
    {606, 606, "Server {SERVER} cannot be reached. Check the network."},
    {703, 703, "The server name {SERVER-NAME} could not be found. Trying again soon."},
    {704, 704, "This computer has no route to server {SERVER}. Trying again soon."},
    {701, 701, "Not registered: log in first."},
    {702, 702, "No registrar address is set: the phone cannot register."},
    {-1, -1, "Server {SERVER} refused the registration (error {SIP-CODE})."},
};

constexpr Row kCall[] = {
    {0, 0, ""},
    {200, 200, ""},
    {404, 404, "{REMOTE-PARTY} was not found. Check the number."},
    {604, 604, "{REMOTE-PARTY} was not found. Check the number."},
    {484, 484, "{REMOTE-PARTY} is incomplete or no number. Check it."},
    {486, 486, "{REMOTE-PARTY} is busy. Try again later."},
    {600, 600, "{REMOTE-PARTY} is busy. Try again later."},
    {480, 480, "{REMOTE-PARTY} cannot take calls now. Try again later."},
    {603, 603, "{REMOTE-PARTY} declined the call."},
    {408, 408, "{REMOTE-PARTY} did not answer in time. Try again later."},
    {487, 487, "The call to {REMOTE-PARTY} was cancelled."},
    {401, 401, "The provider refused the call: check login and password."},
    {407, 407, "The provider refused the call: check login and password."},
    {403, 403, "The provider does not allow calls to {REMOTE-PARTY}."},
    {415, 415, "{REMOTE-PARTY} has no sound format in common with this phone."},
    {488, 488, "{REMOTE-PARTY} has no sound format in common with this phone."},
    {606, 606, "{REMOTE-PARTY} has no sound format in common with this phone."},
    {503, 503, "The provider's service is not available now. Try again later."},
    {500, 599, "The provider could not connect {REMOTE-PARTY} (error {SIP-CODE})."},
    {700, 700, "A call is in progress already: hang it up first."},
    {701, 701, "Not registered: log in first."},
    {703, 703, "The server name {SERVER-NAME} could not be found."},
    {704, 704, "This computer has no route to {SERVER-NAME}. Check the network."},
    {-1, -1, "The call to {REMOTE-PARTY} failed: {SIP-CODE} {SIP-TEXT}."},
};

template <size_t N>
const char* Find(const Row (&rows)[N], int code) {
  for (const Row& row : rows)
    if (row.from < 0 || (code >= row.from && code <= row.to))
      return row.text;
  return "";
}

// "host" of "host:port".
PString ServerName(const PString& server) {
  const PINDEX colon = server.Find(':');
  return colon == P_MAX_INDEX ? server : server.Left(colon);
}

PString Code(int code) {
  return PString(PString::Signed, code);
}

}  // namespace

PString RegistrationFailureText(int code, const RegistrationFailure& about) {
  const char* english = Find(kRegistration, code);
  if (*english == '\0')
    return PString();
  PString text = Translate("Registration::Failure", english);
  text.Replace("{SERVER-NAME}", ServerName(about.server), TRUE);
  text.Replace("{SERVER}", about.server, TRUE);
  text.Replace("{LOGIN}", about.login, TRUE);
  text.Replace("{MACHINE-HIVE}", about.machineHive, TRUE);
  text.Replace("{USER-HIVE}", about.userHive, TRUE);
  text.Replace("{SIP-CODE}", Code(code), TRUE);
  return text;
}

PString CallFailureText(int code, const PString& remoteParty, const PString& sipText) {
  const char* english = Find(kCall, code);
  if (*english == '\0')
    return PString();
  PString text = Translate("Call::Failure", english);
  text.Replace("{REMOTE-PARTY}", remoteParty, TRUE);
  text.Replace("{SIP-CODE}", Code(code), TRUE);
  // The engine's own 703 and 704 carry the name not found or the address without a route where
  // a far end puts its reason phrase.
  if (code == 703 || code == 704)
    text.Replace("{SERVER-NAME}", sipText, TRUE);
  // Without a reason phrase its blank goes too.
  if (sipText.IsEmpty())
    text.Replace(" {SIP-TEXT}", "", TRUE);
  text.Replace("{SIP-TEXT}", sipText, TRUE);
  return text;
}

namespace {

// The sound layer's reason names the device as well, by its whole name or by the part after the
// driver's ("No sound device \"USB Headset\" for recording"), as it must where it stands alone
// (the trace); after the sentence that named it the name goes, and a long one is read once.
PString ReasonAfterTheName(const PString& reason, const PString& device) {
  const std::string& whole = device.str();
  const size_t colon = whole.find(':');
  PString text = reason;
  for (const std::string& name :
       {whole, colon == std::string::npos ? std::string() : whole.substr(colon + 1)}) {
    if (name.empty())
      continue;
    const PString quoted("\"" + name + "\"");
    text.Replace(" for " + quoted, "", TRUE);  // "No sound driver \"X\" for \"X:USB\""
    text.Replace(" " + quoted, "", TRUE);
  }
  return text;
}

}  // namespace

PString SoundDeviceFailureText(bool recording, const PString& device, const PString& error) {
  if (error.IsEmpty())
    return PString();
  if (device.IsEmpty())
    return Translate("Sound::Failure", recording ? "No microphone was found on this computer."
                                                 : "No speaker was found on this computer.");
  PString text = Translate("Sound::Failure",
                           recording ? "The microphone '{DEVICE}' could not be opened: {REASON}"
                                     : "The speaker '{DEVICE}' could not be opened: {REASON}");
  text.Replace("{DEVICE}", device, TRUE);
  text.Replace("{REASON}", ReasonAfterTheName(error, device), TRUE);
  return text;
}

PString SoundDevicesFailureText(const SoundDeviceFault& microphone,
                                const SoundDeviceFault& speaker) {
  if (microphone.error.IsEmpty() || speaker.error.IsEmpty())
    return microphone.error.IsEmpty()
               ? SoundDeviceFailureText(false, speaker.device, speaker.error)
               : SoundDeviceFailureText(true, microphone.device, microphone.error);
  if (microphone.device.IsEmpty() && speaker.device.IsEmpty())
    return Translate("Sound::Failure", "No microphone and no speaker were found on this computer.");
  if (microphone.device.IsEmpty() || speaker.device.IsEmpty())
    return SoundDeviceFailureText(true, microphone.device, microphone.error) + "\n" +
           SoundDeviceFailureText(false, speaker.device, speaker.error);
  // Both named first, the reasons after them: the line has room for little more.
  const bool oneDevice = microphone.device == speaker.device;
  PString text = Translate(
      "Sound::Failure",
      oneDevice ? "The microphone and the speaker '{DEVICE}' could not be opened: {REASON}"
                : "The microphone '{DEVICE}' and the speaker '{SPEAKER}' could not be opened: "
                  "{REASON}");
  text.Replace("{DEVICE}", microphone.device, TRUE);
  text.Replace("{SPEAKER}", speaker.device, TRUE);
  const PString microphoneReason = ReasonAfterTheName(microphone.error, microphone.device);
  const PString speakerReason = ReasonAfterTheName(speaker.error, speaker.device);
  text.Replace("{REASON}",
               microphoneReason == speakerReason ? microphoneReason
                                                 : microphoneReason + "; " + speakerReason,
               TRUE);
  return text;
}

PString NoRegistrarNotice(const RegistrationFailure& about) {
  PString text = Translate(
      "Registration::Failure",
      "No registrar address is set, so the phone cannot register.\\n\\nThe provider's "
      "registrar (host or host:port) goes in the setting SIPRegistrarAddress of section SIP: in "
      "{MACHINE-HIVE} for every user of this computer, or in {USER-HIVE} for you alone. Close the "
      "phone, add it there and start the phone again.");
  text.Replace("\\n", "\n", TRUE);
  text.Replace("{MACHINE-HIVE}", about.machineHive, TRUE);
  text.Replace("{USER-HIVE}", about.userHive, TRUE);
  return text;
}
