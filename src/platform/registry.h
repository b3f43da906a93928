// Settings hives: our stand-in for the Windows registry.
//
// Two hives, each one text file in the Windows ".reg" syntax:
//   current user  : $TALVOX_REGISTRY_DIR/user.reg, else $XDG_CONFIG_HOME/talvox/user.reg
//                   (~/.config/talvox/user.reg), created with mode 0600;
//   local machine : $TALVOX_REGISTRY_DIR/machine.reg, else /etc/talvox/machine.reg.
// Key paths keep the Windows form ("SOFTWARE\Talvox\Corrib\CurrentVersion\SIP"). Key and value
// names compare without regard to ASCII letter case; each keeps the spelling it was created with
// and keys and values are listed in the order in which they were created.
//
// The same class also keeps a plain INI file (one [section] per key, name=value lines, every value
// text), which a program uses instead of the hives when "<exe>.INI" lies beside its executable.
//
// Every change is written to "<file>.tmp", synced and renamed over the file, while an advisory
// lock on "<file>.lock" (flock) is held, so another process never sees half a file and two
// writers never lose each other's changes. Readers see changes by other processes: the file is
// re-read when it has been replaced. A file that cannot be parsed is renamed aside to
// "<file>.corrupt-<time>" (never over an existing file), reported through the error handler and
// treated as empty; one that cannot be read or set aside is left as it is and never written.
// Either way it is also kept in a list that the program shows its user once it can
// (TakeUnusableSettingsFiles): the reports may come before the program's trace is open.
//
// Standard library and POSIX only; thread-safe. The text formats are read and written in
// registry_format.cpp, the hive over them lives in registry.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvox::platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

struct RegistryValue {
  enum class Type { String, DWord };

  std::string name;
  Type type = Type::String;
  std::string text;    // Type::String
  uint32_t dword = 0;  // Type::DWord

  static RegistryValue String(std::string name, std::string text);
  static RegistryValue DWord(std::string name, uint32_t value);
  bool operator==(const RegistryValue&) const = default;
};

// Receives the hives' error reports (level 1 = most important). Until one is set, reports go to
// standard error. The handler may be called on any thread, never under a hive's own lock.
using RegistryErrorHandler = std::function<void(int level, const std::string& text)>;
void SetRegistryErrorHandler(RegistryErrorHandler handler);

// A settings file whose settings are not used because it could not be read: set aside as
// `aside`, or left in its place when `aside` is empty (then nothing is stored in it either).
// `reason` says what is wrong, with the line where it is in the file's text
// ("line 9: the value's name has no closing quote") or the system's error.
struct UnusableSettingsFile {
  std::string path;
  std::string aside;
  std::string reason;
  bool operator==(const UnusableSettingsFile&) const = default;
};
// The files found unusable since the last call, in the order found (at most the last 16).
std::vector<UnusableSettingsFile> TakeUnusableSettingsFiles();

// ASCII case-insensitive equality, as the registry compares names.
bool RegistryNamesEqual(const std::string& a, const std::string& b);

class RegistryHive {
public:
  enum class Format { Reg, Ini };
  // UserHive: ".reg" text with root HKEY_CURRENT_USER, always left with mode 0600 (it holds
  // enciphered passwords). MachineHive: root HKEY_LOCAL_MACHINE, keeps the file's mode (0644
  // when new). Ini: plain INI, keeps the file's mode (0600 when new).
  enum class Kind { UserHive, MachineHive, Ini };

  // The one hive object of this process for the file (shared by every caller; the path is taken
  // as given; the first caller's kind holds).
  static std::shared_ptr<RegistryHive> Open(const std::string& path, Kind kind);
  // The hive of a root at the place the environment names (see above).
  static std::shared_ptr<RegistryHive> OpenRoot(RegistryRoot root);
  static std::string RootPath(RegistryRoot root);

  RegistryHive(const RegistryHive&) = delete;
  RegistryHive& operator=(const RegistryHive&) = delete;
  ~RegistryHive();

  const std::string& Path() const { return path; }
  Format GetFormat() const { return format; }

  // Reads. A key exists when it was created or when one of its subkeys exists.
  bool KeyExists(const std::string& key);
  std::optional<RegistryValue> GetValue(const std::string& key, const std::string& name);
  std::vector<RegistryValue> GetValues(const std::string& key);
  // The names of the immediate subkeys of `key` ("" for the top level), first spelling, in order.
  std::vector<std::string> GetSubKeys(const std::string& key);

  // Writes: each returns false, after an error report, when the change could not be stored; the
  // hive then keeps what it held before. Setting a value creates its key.
  bool CreateKey(const std::string& key);
  bool SetValue(const std::string& key, const RegistryValue& value);
  bool DeleteValue(const std::string& key, const std::string& name);  // true when it is gone
  bool DeleteKey(const std::string& key);  // with its subkeys; true when it is gone

  // Parsing and writing of the file formats, exposed for tests and tools. Parse returns false and
  // sets `error` (with the line number) for text that is not a valid hive.
  struct Key {
    std::string path;
    std::vector<RegistryValue> values;
    bool operator==(const Key&) const = default;
  };
  static bool Parse(const std::string& text, Format format, std::vector<Key>& keys,
                    std::string& error);
  static bool Serialize(const std::vector<Key>& keys, Format format, const std::string& rootName,
                        std::string& text, std::string& error);

  // Several changes stored in one write: every key of `remove` goes with its subkeys, then every
  // key of `put` gets its values (created when missing). Another process, or the next start after
  // a crash, finds the hive as it was before or after, never a part of the change.
  bool ReplaceKeys(const std::vector<std::string>& remove, const std::vector<Key>& put);

private:
  RegistryHive(std::string path, Kind kind);

  struct FileId {
    bool exists = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileId&) const = default;
  };
  using Change = std::function<bool(std::vector<Key>& keys)>;  // false: nothing to write

  FileId StatPath() const;
  void RefreshLocked(std::vector<std::string>& reports);
  bool LoadLocked(std::vector<std::string>& reports, bool haveFileLock);
  // Neither parsed nor set aside: reported, kept in the list, never written.
  bool LeaveAsItIs(std::vector<std::string>& reports, const FileId& id, const std::string& error,
                   const std::string& why);
  bool Modify(const Change& change);
  bool WriteFileLocked(const std::vector<Key>& keys, std::string& error);
  static void Report(int level, const std::vector<std::string>& reports);

  const std::string path;
  const Kind kind;
  const Format format;

  std::mutex mutex;
  std::vector<Key> keys;
  FileId loaded;  // the file that keys came from
  bool loadedOnce = false;
  bool corruptKept = false;  // the file at the path could not be parsed nor moved aside
};

// The path of "<executable's folder>/<executable's title>.INI" when that file exists (".ini" is
// accepted too), else "".
std::string ExecutableIniFile();

}  // namespace talvox::platform
