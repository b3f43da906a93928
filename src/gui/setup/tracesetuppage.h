// The Trace page: tracing on or off, the trace file, the level and the fields of each line. It
// shows the trace as it runs now (the engine's open file, the trace facility's level and
// options), not the stored section; Apply stores the section "Trace" and has the engine apply it
// at once.
//
// With tracing on, the file must be one the engine can write as a trace: a name whose folder
// exists and is writable, not a folder, device, FIFO or the settings hive itself. A relative name
// lives in the per-user state folder (ResolveTraceFilePath), and the page shows the full path.
#pragma once

#include "gui/setup/setuppage.h"

class QCheckBox;
class QLineEdit;

class CTraceSetupPage : public CSetupPage {
public:
  explicit CTraceSetupPage(SetupHost* main);

  void LoadValues() override;
  std::optional<Problem> Validate() const override;
  bool SaveValues(PString& reason) override;

  // Every control but "Enable Tracing".
  void EnableTraceControls(bool enable);

  QCheckBox* enable;
  QLineEdit* level;
  QLineEdit* file;
  QCheckBox* append;
  // In the order of the option bits they stand for: Blocks, DateAndTime, Timestamp, Thread,
  // TraceLevel, FileAndLine, ThreadAddress.
  QCheckBox* options[7];

private:
  QWidget* details;
};
