#include "engine/tracefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/userdirs.h"
#include "ptlib/ptrace.h"

PString ResolveTraceFilePath(const PString& name) {
  if (name.IsEmpty() || name.str()[0] == '/')
    return name;
  std::string folder = talvox::platform::XdgDirectory("XDG_STATE_HOME", ".local/state") + "/talvox";
  std::string error;
  if (!talvox::platform::MakeDirectories(folder, 0700, error))
    return PString();
  return PString(folder + "/" + name.str());
}

std::ostream* OpenTraceFile(const PString& path, bool append) {
  if (path.IsEmpty())
    return nullptr;
  // Appended to even when emptied: lines the trace still owes the stream this one replaces, on
  // the same file, follow what is there, never land at that stream's old offset past the new end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (append ? 0 : O_TRUNC),
                  0600);
  if (fd < 0)
    return nullptr;
  // A file made earlier with wider rights is narrowed too.
  ::fchmod(fd, 0600);
  return PTrace::FileStream(fd);  // its descriptor takes the last lines at a crash
}
