#include "platform/soundsources.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace soundring {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Identity, size and modification time of what the path names (a link's target), "-" when
// there is nothing.
std::string FileStamp(const std::string& path, struct stat* info) {
  if (::stat(path.c_str(), info) != 0)
    return "-";
  std::ostringstream out;
  out << info->st_dev << ':' << info->st_ino << ' ' << info->st_size << ' ' << info->st_mtim.tv_sec
      << '.' << info->st_mtim.tv_nsec;
  return out.str();
}

// The folder's entries by name, "." and ".." left out.
std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr)
    return names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  ::closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

DeviceSources SystemDeviceSources(const std::string& alsaDataFolder) {
  DeviceSources sources;
  // The top files: ALSA_CONFIG_PATH's list replaces the data folder's alsa.conf.
  std::string top = Env("ALSA_CONFIG_PATH");
  if (top.empty())
    top = alsaDataFolder + "/alsa.conf";
  std::istringstream list(top);
  for (std::string file; std::getline(list, file, ':');)
    if (!file.empty())
      sources.files.push_back(file);
  // What alsa.conf loads: the plug-ins' snippets and the machine's settings, the user's, and the
  // cards' and PCMs' definitions it reads on request.
  for (const char* folder : {"/alsa.conf.d", "/cards", "/pcm"})
    sources.files.push_back(alsaDataFolder + folder);
  for (const char* path : {"/var/lib/alsa/conf.d", "/usr/etc/alsa/conf.d", "/etc/alsa/conf.d",
                           "/etc/asound.conf", "/usr/etc/asound.conf"})
    sources.files.emplace_back(path);
  const std::string home = Env("HOME");
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty())
    config = home + "/.config";
  sources.files.push_back(home + "/.asoundrc");
  sources.files.push_back(config + "/alsa/asoundrc");
  sources.contents = {"/proc/asound/cards", "/proc/asound/pcm"};
  // Where PulseAudio's clients (and ALSA's pulse plug-in) look for the server first.
  std::string socket = Env("PULSE_SERVER");
  if (socket.empty() && !Env("XDG_RUNTIME_DIR").empty())
    socket = Env("XDG_RUNTIME_DIR") + "/pulse/native";
  if (socket.rfind("unix:", 0) == 0)
    socket = socket.substr(5);
  sources.serverSocket = socket;
  return sources;
}

std::string DeviceSourcesStamp(const DeviceSources& sources) {
  std::string stamp;
  struct stat info {};
  for (const std::string& path : sources.files) {
    const std::string own = FileStamp(path, &info);
    stamp.append(path).append(" ").append(own).append("\n");
    if (own != "-" && S_ISDIR(info.st_mode))
      for (const std::string& name : FolderEntries(path)) {
        std::string entry = path;
        entry.append("/").append(name);
        stamp.append("  ").append(name).append(" ").append(FileStamp(entry, &info)).append("\n");
      }
  }
  for (const std::string& path : sources.contents) {
    std::ifstream file(path, std::ios::binary);
    stamp += path + (file ? " [\n" : " -\n");
    if (file)
      stamp.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()) += "]\n";
  }
  stamp += "server ";
  stamp += !sources.serverSocket.empty() && ::stat(sources.serverSocket.c_str(), &info) == 0
               ? "there\n"
               : "none\n";
  return stamp;
}

}  // namespace soundring
