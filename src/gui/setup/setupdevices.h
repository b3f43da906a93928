// The sound-device lists of the Settings and Audio pages: "Default Audio Device" (the system's
// default, stored as an empty name) followed by every device of the direction, names as the
// sound drivers give them ("<driver>:<device>"). A stored device that is not there (unplugged,
// renamed) is an entry of its own, its name marked as not found, so the page shows what is set.
#pragma once

#include <optional>

#include "ptlib/pstring.h"
#include "ptlib/sound.h"

class EngineAccess;
class QComboBox;

namespace setupdevices {

// Sets a list up once: its width does not follow the names it holds (the sheet keeps one size
// however long they are), its drop-down is as wide as the longest, and the entry chosen shows
// whole as the list's tooltip.
void Prepare(QComboBox* list);

// The page's own translations of the list's entries.
struct ListTexts {
  PString defaultDevice;  // "Default Audio Device"
  // "Not found: {DEVICE}": the mark comes first, where a narrow list still shows it.
  PString notFound;
};

// Fills the list and selects the stored device when the engine uses it now (the equal entry,
// else the first beginning with it; when none matches, the stored name marked as not found),
// otherwise the default entry.
void Fill(QComboBox* list, const ListTexts& texts, PSoundChannel::Directions dir,
          const PString& stored, const PString& current);

struct Choice {
  PString stored;  // "" for the default entry
  PString device;  // the device the engine is to use
};
// The selected entry (the entry of a device not found stands for its stored name); none when
// nothing is selected.
std::optional<Choice> Chosen(const QComboBox* list, PSoundChannel::Directions dir);

// Stores the chosen playback, then recording device (Audio/SoundPlayDevice,
// Audio/SoundRecordDevice) and hands each to the engine once stored; a list without a selection
// changes nothing. Without a sound-card endpoint nothing is stored. False, with the reason, when
// the store refuses a device: what follows it is then left as it was.
bool Save(const QComboBox* playList, const QComboBox* recordList, EngineAccess& engine,
          PString& reason);

}  // namespace setupdevices
