// Starting the program at log-in, and bringing that in line with the setting "Main"/"AutoStart".
// The entry lives in the user's autostart folder (platform/autostart.h); it is named after the
// program file's title and runs the program's full path.
#pragma once

#include "ptlib/filepath.h"
#include "ptlib/object.h"

// Used on the stack: no state of its own.
class CAutoRun {
public:
  // Writes the entry that runs the program (a full path); FALSE when it could not be written.
  BOOL Enable(const char* valueName, const char* program);
  // Removes the entry; FALSE when there was none or it could not be removed.
  BOOL Disable(const char* valueName);
  // TRUE when the entry exists and is not empty, whatever it holds.
  BOOL IsEnabled(const char* valueName);
};

// With autoStart on, writes the entry for the program when there is none; an entry already
// there is left as it is, even when it runs another copy. With autoStart off and mayRemove,
// removes it. At start-up nothing is removed (mayRemove false); the settings page removes.
// A failure leaves a trace line only: the setting is applied again at the next start or save.
void ApplyAutoStart(bool autoStart, const PFilePath& program, bool mayRemove);

// ApplyAutoStart with the stored setting and this program's file.
void ApplyAutoStartSetting(bool mayRemove);
