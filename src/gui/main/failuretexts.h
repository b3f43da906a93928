// What the window says when a registration or a call fails: one sentence per cause, saying what
// happened and, where the user can do something, what to do. The cause is a SIP status code or
// one of the engine's own codes (700 a call in progress, 701 not logged in, 702 no registrar
// address, 703 the registrar's name not found, 704 no route from this computer to the server); a
// sound device that does not open has a sentence of its own. The English sentence is
// the key under which the translator keeps the shown text: section "Registration::Failure" for
// registrations, "Call::Failure" for calls.
//
// Placeholders, replaced after translation:
//   {SERVER}        the server the request went to     {LOGIN}     the account's login
//   {SERVER-NAME}   that server without its port
//   {MACHINE-HIVE}  the machine's settings file        {USER-HIVE} the user's settings file
//   {REMOTE-PARTY}  the party called                   {SIP-CODE}  the code in decimal
//   {SIP-TEXT}      the far end's reason phrase
// A call's 703 (the name of where its INVITE goes not found) names that server with
// {SERVER-NAME}: the engine gives the name as the call's status text; a call's 704 (no route
// from this computer to where its INVITE goes) names the address there the same way.
// Codes 0 and 200 (no failure) give the empty text.
#pragma once

#include "ptlib/pstring.h"

struct RegistrationFailure {
  PString server;
  PString login;
  PString machineHive;
  PString userHive;
};
PString RegistrationFailureText(int code, const RegistrationFailure& about);
// The notice that says where the missing registrar address goes (the hive files); "\n" written
// as backslash-n in the translation marks a line break.
PString NoRegistrarNotice(const RegistrationFailure& about);

PString CallFailureText(int code, const PString& remoteParty, const PString& sipText);

// A sound device that does not open (section "Sound::Failure"): "The microphone '{DEVICE}' could
// not be opened: {REASON}", likewise the speaker, the reason without the device's name where it
// quotes it (the sentence has named it); a device without a name (the system has no default one)
// is "No microphone was found on this computer." (or speaker). Empty when error is empty (the
// device opened).
PString SoundDeviceFailureText(bool recording, const PString& device, const PString& error);

// What the window says of both sound devices: the one that does not open as above, and when
// neither opens both in one text, named first: "No microphone and no speaker were found on this
// computer.", "The microphone and the speaker '{DEVICE}' could not be opened: {REASON}", "The
// microphone '{DEVICE}' and the speaker '{SPEAKER}' could not be opened: {REASON}" (the two
// reasons joined by "; " when they differ), or both sentences on lines of their own when only
// one device has a name. Empty when both open.
struct SoundDeviceFault {
  PString device;
  PString error;  // empty: it opened
};
PString SoundDevicesFailureText(const SoundDeviceFault& microphone,
                                const SoundDeviceFault& speaker);
