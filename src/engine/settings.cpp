#include "engine/settings.h"

#include "ptlib/config.h"

Settings::Settings()
    : Singleton<Settings>("Settings"),
      config(new PConfig(PConfig::Application, "Corrib", "Talvox")) {}

Settings::~Settings() {
  delete config;
}

PString Settings::ReadText(const char* section, const char* key,
                           const PString& defaultValue) const {
  return config->GetString(section, key, defaultValue);
}

bool Settings::ReadBool(const char* section, const char* key, bool defaultValue) const {
  return config->GetBoolean(section, key, defaultValue ? TRUE : FALSE) != FALSE;
}

int Settings::ReadInt(const char* section, const char* key, int defaultValue) const {
  return static_cast<int>(config->GetInteger(section, key, defaultValue));
}

bool Settings::WriteText(const char* section, const char* key, const PString& value) {
  return config->SetString(section, key, value);
}

bool Settings::WriteBool(const char* section, const char* key, bool value) {
  return config->SetBoolean(section, key, value ? TRUE : FALSE);
}

bool Settings::WriteInt(const char* section, const char* key, int value) {
  return config->SetInteger(section, key, value);
}
