#include "platform/datafolder.h"

#include <sys/stat.h>

namespace talvox::platform {

namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ProgramDataFolder(const std::string& programFolder) {
  std::string folder = programFolder;
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  if (folder.empty() || IsFolder(folder + "/skins"))
    return folder;
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos)
    return folder;
  const std::string installed = folder.substr(0, slash) + "/share/talvox";
  return IsFolder(installed) ? installed : folder;
}

}  // namespace talvox::platform
