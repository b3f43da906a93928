// The sound drivers built into the program. The framework (sound.cpp) names none of them: it
// calls RegisterSoundDrivers, which links this file, and with it the drivers, into every
// program that uses sound channels.
#include "ptlib/dsound.h"
#include "ptlib/fakesound.h"
#include "ptlib/sound.h"

void ptlib_detail::RegisterSoundDrivers() {
  RegisterPortAudioSoundDriver();
  RegisterFakeSoundDriver();
}

namespace {
// Registered while the program starts, before any call of the framework.
const bool driversRegistered = (ptlib_detail::RegisterSoundDrivers(), true);
}  // namespace
