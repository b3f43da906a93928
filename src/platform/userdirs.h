// The user's own folders (the XDG base directory rules) and making folders.
#pragma once

#include <sys/types.h>

#include <string>

namespace talvox::platform {

// $HOME, else the home folder of the password database, else "/tmp".
std::string HomeDirectory();

// The folder that the environment variable names when it holds an absolute path (a relative
// one is ignored, as the XDG rules say), else the fallback below the home folder:
// XdgDirectory("XDG_CONFIG_HOME", ".config").
std::string XdgDirectory(const char* variable, const char* fallbackBelowHome);

// The folder part of a path ("/a/b" -> "/a", "/a" -> "/", "a" -> ".").
std::string ParentDirectory(const std::string& path);

// Creates the folder and any missing parents with the mode. True when it is a folder now;
// otherwise false with the reason in error.
bool MakeDirectories(const std::string& dir, mode_t mode, std::string& error);

}  // namespace talvox::platform
