#include "engine/translator.h"

#include <string>
#include <unordered_map>

// ---------------------------------------------------------------------------------------------
// Translator::TextTable

struct Translator::TextTable::Maps {
  // Section and key compare exactly (case-sensitive). An empty text is a present entry.
  std::unordered_map<std::string, std::unordered_map<std::string, PString>> sections;
};

Translator::TextTable::TextTable() : maps(new Maps) {}

Translator::TextTable::~TextTable() {
  ClearTexts();
}

bool Translator::TextTable::AddText(const PString& section, const PString& key,
                                    const PString& text) {
  PWaitAndSignal lock(mutex);
  maps->sections[section.str()][key.str()] = text;
  return true;
}

PString Translator::TextTable::LookupText(const PString& section, const PString& key) const {
  PWaitAndSignal lock(mutex);
  auto s = maps->sections.find(section.str());
  if (s != maps->sections.end()) {
    auto t = s->second.find(key.str());
    if (t != s->second.end())
      return t->second;
  }
  return key;
}

void Translator::TextTable::ClearTexts() {
  PWaitAndSignal lock(mutex);
  maps->sections.clear();
}

// ---------------------------------------------------------------------------------------------
// Translator

Translator::Translator()
    : Singleton<Translator>("Translator"), languageChangedMessage(LanguageChangedMessage) {
  AddText("Main::Status", "Ready to call", "");
  AddText("Main::Status", "Registration {ERROR}", "{ERROR}");
  AddText("Main::Status", "Call {ERROR}", "{ERROR}");
  AddText("Main::Status", "Call time: {CALL-TIME}",
          "Call time with {REMOTE-PARTY}:     {CALL-TIME}");
}

Translator::~Translator() {
  PWaitAndSignal lock(mutex);
  table.ClearTexts();
}

PString Translator::Translate(const PString& section, const PString& key) const {
  return table.LookupText(section, key);
}

bool Translator::AddText(const PString& section, const PString& key, const PString& text) {
  return table.AddText(section, key, text);
}

PStringArray Translator::GetLanguages() const {
  return PStringArray();
}

bool Translator::SetLanguage(const PString&) {
  return true;
}

bool Translator::RegisterWindow(HWND, int) {
  return true;
}
