// The text table through which every shown text passes: a section (the window or subject the
// text belongs to) and the English text itself give the text to show. Without an entry the
// English text is shown as it is. Texts are UTF-8 (the window converts its UTF-16 texts with
// CStringToPString).
#pragma once

#include <memory>

#include "platform/window.h"
#include "ptlib/contain.h"
#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlibex/singleton.h"

class Translator : public Singleton<Translator> {
public:
  // The message every translated window handles by reading its texts again (WM_USER+1381).
  static constexpr int LanguageChangedMessage = 2405;

  Translator();
  ~Translator() override;

  // The text stored for the section and key, or a copy of the key. Any thread.
  PString Translate(const PString& section, const PString& key) const;

  // Stores a text, replacing an earlier one of the same key. Always true.
  bool AddText(const PString& section, const PString& key, const PString& text);

  // No languages are offered: the list is empty, and choosing one changes nothing.
  PStringArray GetLanguages() const;
  bool SetLanguage(const PString& language);
  bool RegisterWindow(HWND window, int flags);

  int GetLanguageChangedMessage() const { return languageChangedMessage; }

  // Sections and texts, each section's texts made when its first text is added.
  class TextTable {
  public:
    TextTable();
    ~TextTable();
    TextTable(const TextTable&) = delete;
    TextTable& operator=(const TextTable&) = delete;

    bool AddText(const PString& section, const PString& key, const PString& text);
    PString LookupText(const PString& section, const PString& key) const;
    void ClearTexts();

  private:
    struct Maps;
    mutable PCriticalSection mutex;
    std::unique_ptr<Maps> maps;  // guarded by mutex
  };

private:
  PCriticalSection mutex;  // taken around the clearing of the table at destruction
  const int languageChangedMessage;
  TextTable table;
};

// The lock under which the translator is created and deleted.
inline PCriticalSection& TranslatorLock() {
  return Singleton<Translator>::Mutex();
}
