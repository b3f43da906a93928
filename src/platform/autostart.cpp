/*
 * Writes, finds and deletes one desktop entry per name in the user's autostart folder. All three
 * operations get their file from AutostartEntryPath, whose empty result makes them return false
 * before touching the disk. Text going into an entry passes through StringValue, and the program
 * path for Exec is first quoted by DesktopExecValue. No state is kept between calls; the file
 * itself is the record.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/userdirs.h"

namespace talvox::platform {

namespace {

// Decodes each sequence to its code point, because the bit patterns alone would let through
// overlong forms, surrogates and values past 0x10FFFF.
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    size_t extra;
    unsigned min;
    unsigned code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its `extra` followers must all be left: a final lone 0xC3 has 1 byte left
    // and needs 2, so it fails.
    if (text.size() - i <= extra)
      return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char cc = text[i + k];
      if ((cc & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (cc & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum 0x80; ED A0 80 decodes to 0xD800, a
    // surrogate. Both are refused.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// The escapes every string value of an entry gets; none for text that no value can hold.
std::optional<std::string> StringValue(const std::string& text) {
  if (!IsUtf8(text))
    return std::nullopt;
  std::string out;
  // Unsigned, so that bytes from 0x80 up pass unchanged instead of comparing as negative and below
  // 0x20.
  for (unsigned char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f)
      return std::nullopt;
    else
      out += char(c);
  }
  return out;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero counts as failure too, so the loop cannot spin without progress.
    if (n <= 0)
      return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

std::string AutostartFolder() {
  return XdgDirectory("XDG_CONFIG_HOME", ".config") + "/autostart";
}

std::string AutostartEntryPath(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::string();
  return AutostartFolder() + "/" + name + ".desktop";
}

// Two layers of escaping, in this order: /opt/a$b is quoted as "/opt/a\$b", then StringValue makes
// it "/opt/a\\$b". A backslash in the path therefore ends up as four.
std::optional<std::string> DesktopExecValue(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    quoted += c;
    if (c == '%')
      quoted += '%';
  }
  quoted += '"';
  return StringValue(quoted);
}

bool WriteAutostartEntry(const std::string& name, const std::string& program) {
  const std::string path = AutostartEntryPath(name);
  const std::optional<std::string> exec = DesktopExecValue(program);
  const std::optional<std::string> tryExec = StringValue(program);
  const std::optional<std::string> title = StringValue(name);
  if (path.empty() || program.empty() || !exec || !tryExec || !title)
    return false;
  std::string error;
  if (!MakeDirectories(AutostartFolder(), 0700, error))
    return false;

  const std::string text = "[Desktop Entry]\nType=Application\nName=" + *title +
                           "\nIcon=" + *title + "\nTryExec=" + *tryExec + "\nExec=" + *exec + "\n";
  // In the same folder as the entry, so that the rename stays within one file system and replaces
  // the old entry in one step.
  std::string temp = AutostartFolder() + "/." + name + ".desktop.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return false;
  // Synced before the rename, so the final name is not given to data that has yet to reach the
  // disk.
  const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even when writing
  // failed; rename runs only if everything before it succeeded.
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool RemoveAutostartEntry(const std::string& name) {
  const std::string path = AutostartEntryPath(name);
  return !path.empty() && ::unlink(path.c_str()) == 0;
}

bool HasAutostartEntry(const std::string& name) {
  const std::string path = AutostartEntryPath(name);
  struct stat st;
  // stat follows symbolic links, so a link to a non-empty regular file counts as an entry.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace talvox::platform
