// The fake sound devices of the driver "Fake": paced by the process clock (real time, or a
// test's manual clock), for tests and for runs without a sound card.
//
// Names (the device part of "Fake:<device>"):
//   <kind>[,<option>]...
//   kinds    null          plays into nothing, records silence
//            wav           plays into a WAV file, records from one (needs path=)
//   options  loop          a wav recorder starts its file again at its end (else silence)
//            fault=lost@<ms>[+<ms>]   a player's device is lost from <ms> (for <ms>, else for
//                                     good): Restore refuses until then; a recorder's cursor
//                                     query fails (Disconnected) for that time
//            fault=stall@<ms>+<ms>    the device stops moving for that time
//            fault=short              the device moves in uneven 3-7 ms steps
//            fault=lock@<n>           the n-th region lock fails (DeviceFault)
//            fault=notify             notification positions are refused (DeviceFault)
//            fault=cursor@<ms>        cursor queries fail from <ms> on (DeviceFault)
//            path=<file>   last: the rest of the name, taken as it stands (":" and "," too)
// Times count from the opening of the channel. Example: "Fake:wav,loop,path=/tmp/mic.wav".
//
// A wav recorder's file must be 8000 Hz, 16-bit mono PCM. Players opened on one name share one
// device, which mixes them (saturating sum) in 10 ms steps and, for wav, writes the mix from the
// first opening to the last closing: the file holds what a listener would have heard, silence
// where nothing played. A player file this process wrote and closed is not started afresh when
// a player opens on it again: it goes on at its end, after the silence of the time no player
// ran, so a program that lets its speaker go between sounds keeps what was heard before.
//
// The driver lists the names in the environment variable TALVOX_FAKE_SOUND_DEVICES (one per
// line, "Fake:" before them optional), none otherwise; it opens any well-formed name.
#pragma once

#include <string>

#include "platform/soundring.h"
#include "ptlib/dsound.h"

// A fake device name taken apart.
struct PFakeSoundName {
  enum Kind { Null, Wav };
  Kind kind = Null;
  bool loop = false;
  bool shortSteps = false;
  bool notifyFault = false;
  unsigned lockFault = 0;  // 0: none
  PInt64 lostAt = -1;      // -1: none
  PInt64 lostFor = -1;     // -1: for good
  PInt64 stallAt = -1;
  PInt64 stallFor = 0;
  PInt64 cursorAt = -1;
  std::string path;

  // False, with what is wrong in `why`, for a malformed name.
  static bool Parse(const std::string& device, PFakeSoundName* name, std::string* why);
};

// The back end of the fake devices.
soundring::Backend& PFakeSoundBackend();

// Brings every fake device up to the present clock at once, on the calling thread, so that a
// test that moves a manual clock knows what the devices did before it looks.
void PFakeSoundCatchUp();

class PSoundChannelFake : public PSoundChannelDirectSound {
  PCLASSINFO(PSoundChannelFake, PSoundChannelDirectSound);

public:
  PSoundChannelFake();
  // The names of TALVOX_FAKE_SOUND_DEVICES (without "Fake:").
  static PStringArray GetDeviceNames(Directions dir);
  // None: a fake device is only ever used when named.
  static PString GetDefaultDeviceName(Directions dir);
};

namespace ptlib_detail {
// Registers the "Fake" driver (once); true when it is registered.
bool RegisterFakeSoundDriver();
}  // namespace ptlib_detail
