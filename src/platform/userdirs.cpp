#include "platform/userdirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace talvox::platform {

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home)
    return home;
  struct passwd pw, *result = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return "/tmp";
}

std::string XdgDirectory(const char* variable, const char* fallbackBelowHome) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value == '/')
    return value;
  return HomeDirectory() + "/" + fallbackBelowHome;
}

std::string ParentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

bool MakeDirectories(const std::string& dir, mode_t mode, std::string& error) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return true;
    error = "\"" + dir + "\" is not a folder";
    return false;
  }
  if (dir != "/" && dir != ".") {
    if (!MakeDirectories(ParentDirectory(dir), mode, error))
      return false;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    error = "cannot create folder \"" + dir + "\": " + strerror_r(errno, buf, sizeof buf);
    return false;
  }
  return true;
}

}  // namespace talvox::platform
