// What the system's list of sound devices is made from, and a stamp of it that changes when any
// of it changes, so that a listing can tell whether the devices may differ from the last one
// without asking ALSA: ALSA's own listing of its devices (its name hints) expands every PCM of
// its configuration and loads and unloads the configuration's plug-ins to do it, which is
// cheap in an ordinary run and costs seconds under a thread sanitizer, where every unloaded
// library makes it look at all the others again.
//
// ALSA's devices come from its configuration files (the top files, or ALSA_CONFIG_PATH, and the
// files and folders these load: the machine's and the user's settings, the plug-ins' snippets,
// the cards' definitions) and from the cards the kernel has; the "pulse" and "default" devices
// also depend on whether a sound server runs. The stamp takes each file's and folder's identity,
// size and modification time (a folder's entries too, one level down), the kernel's card and
// PCM lists as text, and whether the server's socket is there. Only reading files: no device is
// opened and nothing is loaded.
#pragma once

#include <string>
#include <vector>

namespace soundring {

struct DeviceSources {
  std::vector<std::string> files;     // files and folders whose changes count
  std::vector<std::string> contents;  // files whose text counts (the kernel's, whose times do not)
  std::string serverSocket;           // the sound server's socket; "" when none is known
};

// The system's sources, from the environment (ALSA_CONFIG_PATH, HOME, XDG_CONFIG_HOME,
// PULSE_SERVER, XDG_RUNTIME_DIR) and ALSA's data folder (/usr/share/alsa in Debian).
DeviceSources SystemDeviceSources(const std::string& alsaDataFolder);

// Equal stamps: nothing the sources hold changed in between.
std::string DeviceSourcesStamp(const DeviceSources& sources);

}  // namespace soundring
