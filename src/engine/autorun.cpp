#include "engine/autorun.h"

#include "engine/settings.h"
#include "platform/autostart.h"
#include "ptlib/process.h"
#include "ptlib/ptrace.h"

BOOL CAutoRun::Enable(const char* valueName, const char* program) {
  return valueName != nullptr && program != nullptr &&
         talvox::platform::WriteAutostartEntry(valueName, program);
}

BOOL CAutoRun::Disable(const char* valueName) {
  return valueName != nullptr && talvox::platform::RemoveAutostartEntry(valueName);
}

BOOL CAutoRun::IsEnabled(const char* valueName) {
  return valueName != nullptr && talvox::platform::HasAutostartEntry(valueName);
}

void ApplyAutoStart(bool autoStart, const PFilePath& program, bool mayRemove) {
  const PString name = program.GetTitle();
  CAutoRun autoRun;
  if (autoStart) {
    if (!autoRun.IsEnabled(name) && !autoRun.Enable(name, program))
      PTRACE(2, "AutoRun\tCould not write the start-at-log-in entry " << name);
  } else if (mayRemove && autoRun.IsEnabled(name)) {
    autoRun.Disable(name);
  }
}

void ApplyAutoStartSetting(bool mayRemove) {
  Settings* settings = Settings::Instance();
  if (settings == nullptr)
    return;
  ApplyAutoStart(settings->GetAutoStart(), PProcess::Current().GetFile(), mayRemove);
}
