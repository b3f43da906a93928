// Configuration: named sections of typed values kept in the settings hives.
//
// An Application configuration keeps section S under the key
// SOFTWARE\<manufacturer>\<application>\CurrentVersion\S and looks in four places:
//   1. the current user's hive, with "CurrentVersion" replaced by the program's version ("2.4");
//   2. the local machine's hive, the same version path;
//   3. the current user's hive, the "CurrentVersion" path;
//   4. the local machine's hive, the "CurrentVersion" path.
// A read takes the value from the first place that holds it, so a value the user never set still
// comes from the machine's hive. A write goes to the first of the user's two places whose section
// exists, else it creates the user's "CurrentVersion" section; when the machine's version path
// holds the value (and would hide a write to the user's "CurrentVersion" path) the write goes to
// the user's version path instead, so that what was written is what is read next.
//
// When a file named after the executable with the extension ".INI" lies beside it, that file
// holds every section instead (one [section] per section, name=value lines).
//
// Texts are stored as text values, integers as 32-bit numbers, booleans as the numbers 1 and 0.
// Section and key names compare without regard to letter case. Every call reads or writes the
// files at once (a change made by another process is seen); the object is thread-safe except
// for SetDefaultSection. A write that cannot be stored returns false and is traced.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ptlib/pstring.h"

namespace talvox::platform {
class RegistryHive;
struct RegistryValue;
}  // namespace talvox::platform

class PConfig : public PObject {
  PCLASSINFO(PConfig, PObject);

public:
  enum Source { Application };

  PConfig(Source src, const PString& appname, const PString& manufacturer);
  PConfig(const PString& defaultSection, Source src, const PString& appname,
          const PString& manufacturer);
  // Every section in the one INI file `filename`.
  PConfig(const PString& filename, const PString& defaultSection);
  ~PConfig() override;

  // The version that replaces "CurrentVersion" in the first two places, as major.minor: the
  // process object's ("2.4") unless one is set here. Empty: only the "CurrentVersion" places are
  // used. Taken when a configuration object is made.
  static void SetProgramVersion(const PString& version);
  static void ClearProgramVersion();  // back to the process object's
  static PString GetProgramVersion();

  void SetDefaultSection(const PString& section) { defaultSection_ = section; }
  const PString& GetDefaultSection() const { return defaultSection_; }
  // True when the sections are kept in an INI file rather than the hives.
  bool IsIniFile() const;
  PString GetIniFile() const;

  // Sections and keys of every place, each name once (first spelling), in the order found.
  PStringArray GetSections() const;
  PStringArray GetKeys() const { return GetKeys(defaultSection_); }
  PStringArray GetKeys(const PString& section) const;

  // The user's copy of the section replaced by these texts, in one write: what DeleteSection and
  // a SetString for each would leave, except that a crash or another process never finds the
  // section half written.
  bool ReplaceSection(const PString& section,
                      const std::vector<std::pair<PString, PString>>& texts);

  // Remove the user's copy of a section or value (a machine-wide value is seen again).
  bool DeleteSection() { return DeleteSection(defaultSection_); }
  bool DeleteSection(const PString& section);
  bool DeleteKey(const PString& key) { return DeleteKey(defaultSection_, key); }
  bool DeleteKey(const PString& section, const PString& key);

  BOOL HasKey(const PString& key) const { return HasKey(defaultSection_, key); }
  BOOL HasKey(const PString& section, const PString& key) const;

  // A stored empty text is returned as the empty text, not as the default.
  PString GetString(const PString& key) const { return GetString(defaultSection_, key, PString()); }
  PString GetString(const PString& key, const PString& dflt) const {
    return GetString(defaultSection_, key, dflt);
  }
  PString GetString(const PString& section, const PString& key, const PString& dflt) const;
  bool SetString(const PString& key, const PString& value) {
    return SetString(defaultSection_, key, value);
  }
  bool SetString(const PString& section, const PString& key, const PString& value);

  // A number is true when not 0; a text when it begins with T or Y (either case) or is a
  // number other than 0; an empty text gives the default.
  BOOL GetBoolean(const PString& key, BOOL dflt = FALSE) const {
    return GetBoolean(defaultSection_, key, dflt);
  }
  BOOL GetBoolean(const PString& section, const PString& key, BOOL dflt) const;
  bool SetBoolean(const PString& key, BOOL value) {
    return SetBoolean(defaultSection_, key, value);
  }
  bool SetBoolean(const PString& section, const PString& key, BOOL value);

  // Numbers are 32-bit and signed; a text is read as a decimal number (an empty text gives the
  // default, other text reads up to its first non-digit).
  long GetInteger(const PString& key, long dflt = 0) const {
    return GetInteger(defaultSection_, key, dflt);
  }
  long GetInteger(const PString& section, const PString& key, long dflt) const;
  bool SetInteger(const PString& key, long value) {
    return SetInteger(defaultSection_, key, value);
  }
  bool SetInteger(const PString& section, const PString& key, long value);

  // The stored value itself with its type, for readers that must tell a text from a number.
  bool GetValue(const PString& section, const PString& key,
                talvox::platform::RegistryValue& value) const {
    return Find(section, key, value);
  }

private:
  struct Place {
    std::shared_ptr<talvox::platform::RegistryHive> hive;
    std::string base;  // key path of the sections, without a trailing backslash
    bool user;
  };
  void Construct(const PString& appname, const PString& manufacturer);
  bool Find(const PString& section, const PString& key,
            talvox::platform::RegistryValue& value) const;
  bool Write(const PString& section, const PString& key,
             const talvox::platform::RegistryValue& value);

  PString defaultSection_ = "Options";
  std::shared_ptr<talvox::platform::RegistryHive> ini_;  // set: every section in this INI file
  std::vector<Place> places_;                            // else: the four places in read order
};
