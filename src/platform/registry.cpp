/*
 * Keeps trees of named settings in text files that several processes may use at once. A reader
 * goes through RefreshLocked, which reloads the file only when its identity on disk has changed,
 * and then searches the keys in memory. Every store goes through Modify: it takes the hive's
 * mutex, then the file lock, brings the keys up to date, lets a callback edit a copy and replaces
 * the file by rename. A file that cannot be parsed is moved aside or else left as it is. Messages
 * are gathered under the mutex and reported after its release.
 */
#include "platform/registry.h"

#include "platform/registry_format.h"

#include "platform/userdirs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace talvox::platform {

using namespace registry_format;

namespace {

// ---------------------------------------------------------------------------------------------
// Error reports

std::mutex& HandlerMutex() {
  static std::mutex m;
  return m;
}

RegistryErrorHandler& Handler() {
  static RegistryErrorHandler h;
  return h;
}

// The unusable files not taken yet.
std::mutex& UnusableMutex() {
  static std::mutex m;
  return m;
}

std::vector<UnusableSettingsFile>& Unusable() {
  static std::vector<UnusableSettingsFile> files;
  return files;
}

// Keeps the 16 newest: if nobody takes them, the seventeenth pushes out the first.
void NoteUnusable(UnusableSettingsFile file) {
  constexpr size_t kKept = 16;
  std::lock_guard<std::mutex> lock(UnusableMutex());
  auto& files = Unusable();
  if (files.size() == kKept)
    files.erase(files.begin());
  files.push_back(std::move(file));
}

std::string Errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return strerror_r(err, buf, sizeof buf);
}

// ---------------------------------------------------------------------------------------------
// Key paths

// True when `path` is `key` or lies below it.
bool IsAtOrBelow(const std::string& path, const std::string& key) {
  // The empty key is the root and holds every path. Otherwise the match must end at a separator:
  // "A\B\C" is below "A\B", but "A\BC" is not, although it starts with the same characters.
  if (key.empty())
    return true;
  if (!StartsWithNoCase(path, key))
    return false;
  return path.size() == key.size() || path[key.size()] == '\\';
}

// ---------------------------------------------------------------------------------------------
// Files

enum class ReadResult { Ok, Missing, Error };

// st comes from the open descriptor and so describes the file that was read, even if another one
// takes over the path meanwhile. Only ENOENT counts as missing; whatever else stops the read is an
// error.
ReadResult ReadWholeFile(const std::string& path, std::string& text, struct stat& st, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? ReadResult::Missing : ReadResult::Error;
  }
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return ReadResult::Error;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    err = EISDIR;
    return ReadResult::Error;
  }
  text.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      err = errno;
      ::close(fd);
      return ReadResult::Error;
    }
    if (n == 0)
      break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return ReadResult::Ok;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // write may take only a part: after 6 of 10 bytes the next call starts at offset 6.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// Makes a rename in the directory last through a power cut. A failure is ignored, as the renamed
// file is already in place.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Exclusive advisory lock on "<path>.lock", held while the object lives.
class FileLock {
public:
  FileLock(const std::string& path, std::string& error) {
    // The lock has a file of its own because a store replaces the settings file by rename: a lock
    // on that one would stay with the old inode while the next process locked the new one. The
    // lock file is left in place afterwards.
    std::string lockPath = path + ".lock";
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = "cannot open lock file \"" + lockPath + "\": " + Errno(errno);
      return;
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR)
        continue;
      error = "cannot lock \"" + lockPath + "\": " + Errno(errno);
      ::close(fd);
      fd = -1;
      return;
    }
  }
  ~FileLock() {
    if (fd >= 0)
      ::close(fd);  // closing the only descriptor releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return fd >= 0; }

private:
  int fd = -1;
};

std::string TimeStamp() {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Moves `path` to a new "<path>.corrupt-<time>[-n]" without ever replacing an existing file.
bool MoveAside(const std::string& path, std::string& aside, std::string& error) {
  // The time is in UTC and counts whole seconds, so a second file within the same second gets "-1"
  // and the next "-2".
  std::string base = path + ".corrupt-" + TimeStamp();
  for (int n = 0; n < 1000; ++n) {
    aside = n == 0 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno == EEXIST)
      continue;
    if (errno != EINVAL && errno != ENOSYS) {
      error = Errno(errno);
      return false;
    }
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name, too.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      ::unlink(path.c_str());
      return true;
    }
    if (errno == EEXIST)
      continue;
    error = Errno(errno);
    return false;
  }
  error = "no free name";
  return false;
}

const char* RootName(RegistryHive::Kind kind) {
  return kind == RegistryHive::Kind::MachineHive ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

}  // namespace

// -------------------------------------------------------------------------------------------------

std::vector<UnusableSettingsFile> TakeUnusableSettingsFiles() {
  std::lock_guard<std::mutex> lock(UnusableMutex());
  return std::exchange(Unusable(), {});
}

void SetRegistryErrorHandler(RegistryErrorHandler handler) {
  std::lock_guard<std::mutex> lock(HandlerMutex());
  Handler() = std::move(handler);
}

void RegistryHive::Report(int level, const std::vector<std::string>& reports) {
  if (reports.empty())
    return;
  // The handler is called on a copy without the mutex, so it may itself call
  // SetRegistryErrorHandler without a deadlock.
  RegistryErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    handler = Handler();
  }
  for (const auto& r : reports) {
    if (handler)
      handler(level, r);
    else
      std::fprintf(stderr, "Registry\t%s\n", r.c_str());
  }
}

// One hive per path within the process, so that its users share one mutex and one set of keys. The
// map holds weak pointers: once the last user lets go, the hive ends and the next call makes a new
// one. A living hive is returned whatever kind is asked for. Nothing is read from the file yet.
std::shared_ptr<RegistryHive> RegistryHive::Open(const std::string& path, Kind kind) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<RegistryHive>> hives;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = hives[path];
  if (auto hive = slot.lock())
    return hive;
  std::shared_ptr<RegistryHive> hive(new RegistryHive(path, kind));
  slot = hive;
  return hive;
}

std::string RegistryHive::RootPath(RegistryRoot root) {
  const char* file = root == RegistryRoot::CurrentUser ? "user.reg" : "machine.reg";
  // The variable moves both files: with /tmp/t they are /tmp/t/user.reg and /tmp/t/machine.reg.
  // Set but empty, it counts as unset.
  if (const char* dir = std::getenv("TALVOX_REGISTRY_DIR"); dir && *dir)
    return std::string(dir) + "/" + file;
  if (root == RegistryRoot::LocalMachine)
    return std::string("/etc/talvox/") + file;
  return XdgDirectory("XDG_CONFIG_HOME", ".config") + "/talvox/" + file;
}

std::shared_ptr<RegistryHive> RegistryHive::OpenRoot(RegistryRoot root) {
  return Open(RootPath(root),
              root == RegistryRoot::CurrentUser ? Kind::UserHive : Kind::MachineHive);
}

RegistryHive::RegistryHive(std::string path, Kind kind)
    : path(std::move(path)), kind(kind), format(kind == Kind::Ini ? Format::Ini : Format::Reg) {}

RegistryHive::~RegistryHive() = default;

namespace {
template <class Id>
Id IdOf(const struct stat& st) {
  Id id;
  id.exists = true;
  id.dev = uint64_t(st.st_dev);
  id.ino = uint64_t(st.st_ino);
  id.size = uint64_t(st.st_size);
  id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// A settings file that cannot be parsed, set aside as `aside`.
std::string KeptAsideReport(const std::string& path, const std::string& error,
                            const std::string& aside) {
  return "Settings file \"" + path + "\" cannot be parsed (" + error + "); kept as \"" + aside +
         "\", going on with defaults";
}

// A settings file that cannot be parsed nor set aside (for the reason `why`).
std::string LeftAsItIsReport(const std::string& path, const std::string& error,
                             const std::string& why) {
  return "Settings file \"" + path + "\" cannot be parsed (" + error +
         ") and cannot be set aside (" + why +
         "); going on with defaults, the file is left as it is";
}
}  // namespace

RegistryHive::FileId RegistryHive::StatPath() const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return FileId{};
  return IdOf<FileId>(st);
}

// Needs the hive's mutex. Costs one stat when nothing has changed; a missing or rejected file has
// its identity recorded too, so it is not read again at every access.
void RegistryHive::RefreshLocked(std::vector<std::string>& reports) {
  if (loadedOnce && StatPath() == loaded)
    return;
  LoadLocked(reports, false);
}

// Needs the hive's mutex, and haveFileLock must be true when the caller holds the file lock. True
// means the keys can be built upon, a missing file giving none; false means the keys are empty and
// the file must not be replaced, which corruptKept remembers for later stores.
bool RegistryHive::LoadLocked(std::vector<std::string>& reports, bool haveFileLock) {
  for (;;) {
    std::string text;
    struct stat st;
    int err = 0;
    switch (ReadWholeFile(path, text, st, err)) {
      case ReadResult::Missing:
        keys.clear();
        loaded = FileId{};
        loadedOnce = true;
        corruptKept = false;
        return true;
      case ReadResult::Error: {
        FileId id = StatPath();
        if (!loadedOnce || !(id == loaded)) {
          reports.push_back("Cannot read settings file \"" + path + "\": " + Errno(err) +
                            "; its settings are not used");
          NoteUnusable({path, "", Errno(err)});
        }
        keys.clear();
        loaded = id;
        loadedOnce = true;
        corruptKept = true;  // never overwrite what we could not read
        return false;
      }
      case ReadResult::Ok: break;
    }

    const FileId id = IdOf<FileId>(st);
    std::vector<Key> parsed;
    std::string error;
    if (Parse(text, format, parsed, error)) {
      keys = std::move(parsed);
      loaded = id;
      loadedOnce = true;
      corruptKept = false;
      return true;
    }

    // flock treats two descriptors of one process as rivals, so locking again while Modify holds
    // the lock would wait forever. Once locked, the file is read anew, since another process may
    // have replaced it before the lock was won.
    if (!haveFileLock) {
      // Setting the file aside must not race with a writer replacing it.
      std::string lockError;
      FileLock lock(path, lockError);
      if (lock.Held())
        return LoadLocked(reports, true);
      return LeaveAsItIs(reports, id, error, lockError);
    }

    // The lock binds only those who take it. An editor may still have put a new file in place,
    // which must not be moved aside because the one read before was bad.
    if (!(StatPath() == id))
      continue;  // replaced meanwhile: read the new one

    std::string aside, moveError;
    keys.clear();
    loadedOnce = true;
    if (MoveAside(path, aside, moveError)) {
      SyncDir(ParentDirectory(path));
      reports.push_back(KeptAsideReport(path, error, aside));
      NoteUnusable({path, aside, error});
      // Nothing is at the path now, which is the identity of a missing file: the next refresh
      // finds it unchanged, and a store may create the file.
      loaded = FileId{};
      corruptKept = false;
      return true;
    }
    return LeaveAsItIs(reports, id, error, moveError);
  }
}

bool RegistryHive::LeaveAsItIs(std::vector<std::string>& reports, const FileId& id,
                               const std::string& error, const std::string& why) {
  reports.push_back(LeftAsItIsReport(path, error, why));
  NoteUnusable({path, "", error});
  keys.clear();
  // Recording the identity keeps the same bad file from being parsed and reported at every read;
  // once the file changes, it is tried again.
  loaded = id;
  loadedOnce = true;
  corruptKept = true;
  return false;
}

// Needs the hive's mutex and the file lock. The new text is complete and synced before the rename,
// so a crash leaves either the old file or the new one at the path.
bool RegistryHive::WriteFileLocked(const std::vector<Key>& keys, std::string& error) {
  std::string text;
  if (!Serialize(keys, format, RootName(kind), text, error))
    return false;

  // A user hive always gets 0600. The other kinds keep the mode of the file in place; a first file
  // gets 0644 for the machine hive and 0600 for an INI file.
  mode_t mode = kind == Kind::MachineHive ? 0644 : 0600;
  if (kind != Kind::UserHive) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
      mode = st.st_mode & 07777;
  }

  const std::string tmp = path + ".tmp";
  // We hold the file lock, so a temporary file left here can only be from a writer that died.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    error = "cannot create \"" + tmp + "\": " + Errno(errno);
    return false;
  }
  auto fail = [&](const std::string& what) {
    // The message is built first, because close and unlink may change errno.
    error = what + " \"" + tmp + "\": " + Errno(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };
  // open applies the umask, so 0644 under a umask of 077 would end up as 0600.
  if (::fchmod(fd, mode) != 0)
    return fail("cannot set the mode of");
  if (!WriteAll(fd, text))
    return fail("cannot write");
  if (::fsync(fd) != 0)
    return fail("cannot sync");
  // Some file systems report a write error only at close. The descriptor is gone even then, so
  // fail, which would close it again, is not used.
  if (::close(fd) != 0) {
    error = "cannot write \"" + tmp + "\": " + Errno(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot replace \"" + path + "\": " + Errno(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  SyncDir(ParentDirectory(path));
  return true;
}

// change returns false when there is nothing to write, which counts as success. It runs under the
// hive's mutex, so it must not call back into the same hive.
bool RegistryHive::Modify(const Change& change) {
  std::vector<std::string> reports;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::string error;
    // Comes first because the lock file lies in the same directory.
    if (!MakeDirectories(ParentDirectory(path), kind == Kind::MachineHive ? 0755 : 0700, error)) {
      reports.push_back("Cannot store settings in \"" + path + "\": " + error);
    } else {
      FileLock fileLock(path, error);
      if (!fileLock.Held()) {
        reports.push_back("Cannot store settings in \"" + path + "\": " + error);
      } else {
        // Another process may have written since we last looked: start from the file.
        bool upToDate =
            (loadedOnce && StatPath() == loaded && !corruptKept) ? true : LoadLocked(reports, true);
        if (!upToDate || corruptKept) {
          reports.push_back("Cannot store settings in \"" + path +
                            "\": the file in place could not be read and is not overwritten");
        } else {
          // Edited as a copy, so that after a failed write the keys in memory still match the
          // file.
          std::vector<Key> changed = keys;
          if (!change(changed)) {
            ok = true;
          } else if (WriteFileLocked(changed, error)) {
            keys = std::move(changed);
            // Taken while the file lock is still held, so it is the identity of the file just
            // written, and the next read need not load it again.
            loaded = StatPath();
            ok = true;
          } else {
            reports.push_back("Cannot store settings in \"" + path + "\": " + error);
          }
        }
      }
    }
  }
  Report(1, reports);
  return ok;
}

bool RegistryHive::KeyExists(const std::string& key) {
  std::vector<std::string> reports;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    RefreshLocked(reports);
    std::string k = NormalizeKey(key);
    // A key also exists when only something below it is stored: with "A\B\C" alone, "A\B" is found
    // here, though it has no entry of its own.
    for (const auto& stored : keys)
      if (IsAtOrBelow(stored.path, k)) {
        found = true;
        break;
      }
  }
  Report(1, reports);
  return found;
}

std::optional<RegistryValue> RegistryHive::GetValue(const std::string& key,
                                                    const std::string& name) {
  std::vector<std::string> reports;
  std::optional<RegistryValue> result;
  {
    std::lock_guard<std::mutex> lock(mutex);
    RefreshLocked(reports);
    if (auto* k = FindKey(keys, NormalizeKey(key)))
      if (auto* v = FindValue(*k, name))
        result = *v;
  }
  Report(1, reports);
  return result;
}

std::vector<RegistryValue> RegistryHive::GetValues(const std::string& key) {
  std::vector<std::string> reports;
  std::vector<RegistryValue> result;
  {
    std::lock_guard<std::mutex> lock(mutex);
    RefreshLocked(reports);
    if (auto* k = FindKey(keys, NormalizeKey(key)))
      result = k->values;
  }
  Report(1, reports);
  return result;
}

std::vector<std::string> RegistryHive::GetSubKeys(const std::string& key) {
  std::vector<std::string> reports;
  std::vector<std::string> result;
  {
    std::lock_guard<std::mutex> lock(mutex);
    RefreshLocked(reports);
    std::string k = NormalizeKey(key);
    for (const auto& stored : keys) {
      if (!IsAtOrBelow(stored.path, k) || stored.path.size() == k.size())
        continue;
      // For the key "A", the stored path "A\B\C" leaves "B\C" and gives the child "B"; "A\B\D"
      // gives "B" again and is dropped. The root has no separator to skip.
      std::string rest = stored.path.substr(k.empty() ? 0 : k.size() + 1);
      std::string child = rest.substr(0, rest.find('\\'));
      bool seen = false;
      for (const auto& r : result)
        if (RegistryNamesEqual(r, child))
          seen = true;
      if (!seen)
        result.push_back(child);
    }
  }
  Report(1, reports);
  return result;
}

bool RegistryHive::CreateKey(const std::string& key) {
  std::string k = NormalizeKey(key);
  return Modify([&](std::vector<Key>& keys) {
    if (FindKey(keys, k))
      return false;
    keys.push_back({k, {}});
    return true;
  });
}

bool RegistryHive::SetValue(const std::string& key, const RegistryValue& value) {
  std::string k = NormalizeKey(key);
  RegistryValue stored = value;
  // An INI hive stores the number as signed decimal text: 0xFFFFFFFF becomes "-1".
  if (format == Format::Ini && value.type == RegistryValue::Type::DWord)
    stored = RegistryValue::String(value.name, std::to_string(int32_t(value.dword)));
  return Modify([&](std::vector<Key>& keys) {
    Key& target = FindOrAddKey(keys, k);
    if (auto* v = FindValue(target, stored.name)) {
      // Names that match may still be spelled differently. Taking over the stored spelling leaves
      // the name out of the comparison, so setting an equal value causes no write.
      RegistryValue same = stored;
      same.name = v->name;
      if (*v == same)
        return false;
    }
    PutValue(target, stored);
    return true;
  });
}

bool RegistryHive::DeleteValue(const std::string& key, const std::string& name) {
  std::string k = NormalizeKey(key);
  return Modify([&](std::vector<Key>& keys) {
    Key* target = FindKey(keys, k);
    if (!target)
      return false;
    for (auto it = target->values.begin(); it != target->values.end(); ++it)
      if (RegistryNamesEqual(it->name, name)) {
        target->values.erase(it);
        return true;
      }
    return false;
  });
}

bool RegistryHive::DeleteKey(const std::string& key) {
  std::string k = NormalizeKey(key);
  return Modify([&](std::vector<Key>& keys) {
    size_t before = keys.size();
    // Takes the keys below with it; a key that normalizes to the empty path empties the whole
    // hive.
    std::erase_if(keys, [&](const Key& stored) { return IsAtOrBelow(stored.path, k); });
    return keys.size() != before;
  });
}

bool RegistryHive::ReplaceKeys(const std::vector<std::string>& remove,
                               const std::vector<Key>& put) {
  std::vector<std::string> gone;
  gone.reserve(remove.size());
  for (const auto& key : remove)
    gone.push_back(NormalizeKey(key));
  std::vector<Key> added;
  for (const auto& key : put) {
    Key normal{NormalizeKey(key.path), {}};
    for (const auto& value : key.values)
      PutValue(normal, format == Format::Ini && value.type == RegistryValue::Type::DWord
                           ? RegistryValue::String(value.name, std::to_string(int32_t(value.dword)))
                           : value);
    added.push_back(std::move(normal));
  }
  // All of it is one store, so other processes see either the old keys or the new ones. Removal
  // comes first: a key in both lists ends up with only the values from put, while a key only in
  // put keeps its other values.
  return Modify([&](std::vector<Key>& keys) {
    const std::vector<Key> before = keys;
    for (const auto& k : gone)
      std::erase_if(keys, [&](const Key& stored) { return IsAtOrBelow(stored.path, k); });
    for (const auto& key : added) {
      Key& target = FindOrAddKey(keys, key.path);
      for (const auto& value : key.values)
        PutValue(target, value);
    }
    // Compared as an ordered list, so putting back the same keys in the same order writes nothing.
    return keys != before;
  });
}

std::string ExecutableIniFile() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminator, so only the n bytes it gave are used.
  if (n <= 0)
    return "";
  std::string exe(buf, size_t(n));
  size_t slash = exe.rfind('/');
  std::string dir = exe.substr(0, slash);
  std::string name = exe.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A dot at the start begins no extension: "tool.bin" gives "tool", while ".tool" stays whole.
  std::string title = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  const std::string stem = dir + "/" + title;
  for (const char* ext : {".INI", ".ini"}) {
    std::string candidate = stem + ext;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return candidate;
  }
  return "";
}

}  // namespace talvox::platform
