// Inside the settings hives (registry.h): the lookups on a hive's list of keys that both the
// text formats (registry_format.cpp) and the hive (registry.cpp) use. The formats themselves are
// RegistryHive::Parse and RegistryHive::Serialize.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

namespace talvox::platform::registry_format {

using Keys = std::vector<RegistryHive::Key>;

// ASCII case-insensitive.
bool StartsWithNoCase(const std::string& s, const std::string& prefix);
// Drops leading, trailing and doubled backslashes: "\A\\B\" is "A\B".
std::string NormalizeKey(const std::string& key);
// Names compare as RegistryNamesEqual does; NULL when there is none.
RegistryHive::Key* FindKey(Keys& keys, const std::string& path);
RegistryHive::Key& FindOrAddKey(Keys& keys, const std::string& path);
RegistryValue* FindValue(RegistryHive::Key& key, const std::string& name);
// Stores a value; an existing one of the same name keeps its place and spelling.
void PutValue(RegistryHive::Key& key, const RegistryValue& value);

}  // namespace talvox::platform::registry_format
