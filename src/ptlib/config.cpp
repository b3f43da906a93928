#include "ptlib/config.h"

#include <mutex>
#include <optional>

#include "platform/registry.h"
#include "ptlib/process.h"
#include "ptlib/ptrace.h"

using talvox::platform::RegistryHive;
using talvox::platform::RegistryRoot;
using talvox::platform::RegistryValue;

namespace {

std::mutex& VersionMutex() {
  static std::mutex m;
  return m;
}

std::optional<PString>& Version() {
  static std::optional<PString> version;
  return version;
}

// The hives report their errors (an unreadable or corrupt file, a write that failed) as traces.
void WireHiveReports() {
  static std::once_flag once;
  std::call_once(once, [] {
    talvox::platform::SetRegistryErrorHandler(
        [](int level, const std::string& text) { PTRACE(unsigned(level), "PConfig\t" << text); });
  });
}

std::string SectionPath(const std::string& base, const PString& section) {
  return base.empty() ? section.str() : base + "\\" + section.str();
}

// Appends the name unless the list already holds it in any letter case (the hives' comparison).
void AddNameOnce(PStringArray& names, const std::string& name) {
  for (const auto& n : names)
    if (talvox::platform::RegistryNamesEqual(n.str(), name))
      return;
  names.AppendString(name);
}

PString AsText(const RegistryValue& v) {
  if (v.type == RegistryValue::Type::DWord)
    return PString(long(int32_t(v.dword)));
  return PString(v.text);
}

}  // namespace

PConfig::PConfig(Source, const PString& appname, const PString& manufacturer) {
  Construct(appname, manufacturer);
}

PConfig::PConfig(const PString& defaultSection, Source, const PString& appname,
                 const PString& manufacturer)
    : defaultSection_(defaultSection) {
  Construct(appname, manufacturer);
}

PConfig::PConfig(const PString& filename, const PString& defaultSection)
    : defaultSection_(defaultSection) {
  WireHiveReports();
  ini_ = RegistryHive::Open(filename.str(), RegistryHive::Kind::Ini);
}

PConfig::~PConfig() = default;

void PConfig::Construct(const PString& appname, const PString& manufacturer) {
  WireHiveReports();
  std::string ini = talvox::platform::ExecutableIniFile();
  if (!ini.empty()) {
    PTRACE(4, "PConfig\tUsing " << ini << " for every section");
    ini_ = RegistryHive::Open(ini, RegistryHive::Kind::Ini);
    return;
  }
  auto user = RegistryHive::OpenRoot(RegistryRoot::CurrentUser);
  auto machine = RegistryHive::OpenRoot(RegistryRoot::LocalMachine);
  std::string root = "SOFTWARE\\" + manufacturer.str() + "\\" + appname.str() + "\\";
  PString version = GetProgramVersion();
  if (!version.IsEmpty()) {
    places_.push_back({user, root + version.str(), true});
    places_.push_back({machine, root + version.str(), false});
  }
  places_.push_back({user, root + "CurrentVersion", true});
  places_.push_back({machine, root + "CurrentVersion", false});
}

void PConfig::SetProgramVersion(const PString& version) {
  std::lock_guard<std::mutex> lock(VersionMutex());
  Version() = version;
}

void PConfig::ClearProgramVersion() {
  std::lock_guard<std::mutex> lock(VersionMutex());
  Version().reset();
}

PString PConfig::GetProgramVersion() {
  {
    std::lock_guard<std::mutex> lock(VersionMutex());
    if (Version())
      return *Version();
  }
  return PProcess::IsInitialised() ? PProcess::Current().GetVersion(FALSE) : PString();
}

bool PConfig::IsIniFile() const {
  return ini_ != nullptr;
}

PString PConfig::GetIniFile() const {
  return ini_ ? PString(ini_->Path()) : PString();
}

bool PConfig::Find(const PString& section, const PString& key, RegistryValue& value) const {
  if (ini_) {
    auto v = ini_->GetValue(section.str(), key.str());
    if (v)
      value = *v;
    return v.has_value();
  }
  for (const auto& place : places_) {
    if (auto v = place.hive->GetValue(SectionPath(place.base, section), key.str())) {
      value = *v;
      return true;
    }
  }
  return false;
}

bool PConfig::Write(const PString& section, const PString& key, const RegistryValue& value) {
  if (ini_)
    return ini_->SetValue(section.str(), value);

  // The user's places, version first (when there is one), and the machine's version place.
  const Place* userVersion = places_.size() == 4 ? &places_[0] : nullptr;
  const Place* machineVersion = places_.size() == 4 ? &places_[1] : nullptr;
  const Place& userCurrent = places_[places_.size() - 2];

  const Place* target = &userCurrent;
  if (userVersion && userVersion->hive->KeyExists(SectionPath(userVersion->base, section)))
    target = userVersion;
  // A value that the machine keeps under the version path would hide the user's
  // "CurrentVersion" copy: write under the version path then.
  if (target == &userCurrent && machineVersion &&
      machineVersion->hive->GetValue(SectionPath(machineVersion->base, section), key.str()))
    target = userVersion;

  return target->hive->SetValue(SectionPath(target->base, section), value);
}

PStringArray PConfig::GetSections() const {
  PStringArray result;
  auto add = [&](const std::vector<std::string>& names) {
    for (const auto& n : names)
      AddNameOnce(result, n);
  };
  if (ini_) {
    add(ini_->GetSubKeys(""));
  } else {
    for (const auto& place : places_)
      add(place.hive->GetSubKeys(place.base));
  }
  return result;
}

PStringArray PConfig::GetKeys(const PString& section) const {
  PStringArray result;
  auto add = [&](const std::vector<RegistryValue>& values) {
    for (const auto& v : values)
      AddNameOnce(result, v.name);
  };
  if (ini_) {
    add(ini_->GetValues(section.str()));
  } else {
    for (const auto& place : places_)
      add(place.hive->GetValues(SectionPath(place.base, section)));
  }
  return result;
}

bool PConfig::DeleteSection(const PString& section) {
  if (ini_)
    return ini_->DeleteKey(section.str());
  bool ok = true;
  for (const auto& place : places_)
    if (place.user)
      ok = place.hive->DeleteKey(SectionPath(place.base, section)) && ok;
  return ok;
}

bool PConfig::ReplaceSection(const PString& section,
                             const std::vector<std::pair<PString, PString>>& texts) {
  std::vector<RegistryValue> values;
  values.reserve(texts.size());
  for (const auto& [key, text] : texts)
    values.push_back(RegistryValue::String(key.str(), text.str()));
  if (ini_) {
    std::vector<RegistryHive::Key> put;
    if (!values.empty())
      put.push_back({section.str(), values});
    return ini_->ReplaceKeys({section.str()}, put);
  }

  // Once the user's copies are gone, Write would put each value under "CurrentVersion", or under
  // the version path where the machine's version path holds the value.
  const Place* userVersion = places_.size() == 4 ? &places_[0] : nullptr;
  const Place* machineVersion = places_.size() == 4 ? &places_[1] : nullptr;
  const Place& userCurrent = places_[places_.size() - 2];
  RegistryHive::Key current{SectionPath(userCurrent.base, section), {}};
  RegistryHive::Key version{userVersion ? SectionPath(userVersion->base, section) : "", {}};
  for (const auto& value : values) {
    if (machineVersion &&
        machineVersion->hive->GetValue(SectionPath(machineVersion->base, section), value.name))
      version.values.push_back(value);
    else
      current.values.push_back(value);
  }
  std::vector<std::string> remove;
  for (const auto& place : places_)
    if (place.user)
      remove.push_back(SectionPath(place.base, section));
  std::vector<RegistryHive::Key> put;
  for (auto* key : {&current, &version})
    if (!key->values.empty())
      put.push_back(std::move(*key));
  // Both user places lie in the one user hive.
  return userCurrent.hive->ReplaceKeys(remove, put);
}

bool PConfig::DeleteKey(const PString& section, const PString& key) {
  if (ini_)
    return ini_->DeleteValue(section.str(), key.str());
  bool ok = true;
  for (const auto& place : places_)
    if (place.user)
      ok = place.hive->DeleteValue(SectionPath(place.base, section), key.str()) && ok;
  return ok;
}

BOOL PConfig::HasKey(const PString& section, const PString& key) const {
  RegistryValue v;
  return Find(section, key, v);
}

PString PConfig::GetString(const PString& section, const PString& key, const PString& dflt) const {
  RegistryValue v;
  return Find(section, key, v) ? AsText(v) : dflt;
}

bool PConfig::SetString(const PString& section, const PString& key, const PString& value) {
  return Write(section, key, RegistryValue::String(key.str(), value.str()));
}

BOOL PConfig::GetBoolean(const PString& section, const PString& key, BOOL dflt) const {
  RegistryValue v;
  if (!Find(section, key, v))
    return dflt;
  if (v.type == RegistryValue::Type::DWord)
    return v.dword != 0;
  PString text = PString(v.text).Trim();
  if (text.IsEmpty())
    return dflt;
  char c = text[0];
  if (c == 'T' || c == 't' || c == 'Y' || c == 'y')
    return TRUE;
  return text.AsInteger() != 0;
}

bool PConfig::SetBoolean(const PString& section, const PString& key, BOOL value) {
  return Write(section, key, RegistryValue::DWord(key.str(), value ? 1 : 0));
}

long PConfig::GetInteger(const PString& section, const PString& key, long dflt) const {
  RegistryValue v;
  if (!Find(section, key, v))
    return dflt;
  if (v.type == RegistryValue::Type::DWord)
    return long(int32_t(v.dword));
  PString text = PString(v.text).Trim();
  if (text.IsEmpty())
    return dflt;
  return text.AsInteger();
}

bool PConfig::SetInteger(const PString& section, const PString& key, long value) {
  return Write(section, key, RegistryValue::DWord(key.str(), uint32_t(value)));
}
