// The settings a test starts the window or the whole program from: the given registrar, no STUN,
// the fake silent sound devices and no update check: what a machine without a sound card or a
// network beyond loopback needs.
#pragma once

#include <string>

#include "ptlib/config.h"

namespace interop {

inline void WriteHeadlessSettings(const std::string& registrarHostPort) {
  PConfig hive(PConfig::Application, "Corrib", "Talvox");
  hive.SetString("SIP", "SIPRegistrarAddress", registrarHostPort);
  hive.SetString("Main", "STUNServer", "");
  hive.SetString("Audio", "SoundPlayDevice", "Fake:null");
  hive.SetString("Audio", "SoundRecordDevice", "Fake:null");
  hive.SetBoolean("Main", "CheckForUpdate", FALSE);
}

}  // namespace interop
