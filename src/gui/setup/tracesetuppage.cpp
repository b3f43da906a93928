/*
 * Connects the trace controls to the running trace facility and to the stored settings. LoadValues
 * reads the engine and PTrace, Validate tests the level and the resolved file path, and SaveValues
 * stores every value before asking the engine to apply them. SaveValues checks neither level nor
 * path, so Validate has to run first. The order of kOptions links the check boxes, the option bits
 * and the numbers used in SaveValues.
 */
#include "gui/setup/tracesetuppage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <string>

#include "engine/settings.h"
#include "engine/tracefile.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/setup/setuphost.h"
#include "gui/setup/setupvalues.h"
#include "platform/registry.h"
#include "ptlib/ptrace.h"

using dialogtext::FromQt;
using dialogtext::ToQt;
using talvox::platform::RegistryHive;
using talvox::platform::RegistryRoot;

namespace {

struct Option {
  const char* text;
  unsigned bit;
};
// Entry i belongs to options[i], and SaveValues picks boxes by these positions, so reordering the
// table means changing the numbers there. In a caption "&&" shows one "&"; a single one would mark
// a shortcut key.
const Option kOptions[7] = {
    {"Blocks", PTrace::Blocks},
    {"Date && Time", PTrace::DateAndTime},
    {"Timestamp", PTrace::Timestamp},
    {"Thread Names", PTrace::Thread},
    {"Level Number", PTrace::TraceLevel},
    {"File && Line", PTrace::FileAndLine},
    {"Thread Address", PTrace::ThreadAddress},
};

// Equal device and inode numbers mean the same file, so links and other spellings of the path are
// recognised too. A path that cannot be examined counts as different.
bool SameFile(const std::string& path, const struct stat& info) {
  struct stat other {};
  return ::stat(path.c_str(), &other) == 0 && other.st_dev == info.st_dev &&
         other.st_ino == info.st_ino;
}

// Why the engine could not write its trace to `path` (a full path), "" when it can.
PString TraceFileProblem(const std::string& path) {
  if (path.empty() || path.back() == '/')
    return "Please enter the name of the trace file.";
  const std::string hives[] = {RegistryHive::RootPath(RegistryRoot::CurrentUser),
                               RegistryHive::RootPath(RegistryRoot::LocalMachine)};
  // Comparing the paths as text also works while the settings file does not exist yet, when
  // SameFile has nothing to compare.
  for (const std::string& hive : hives)
    if (path == hive)
      return "The trace file may not be the settings file.";
  struct stat info {};
  // stat follows links, so a link is judged by its target. For an existing file the folder's
  // permissions are not examined, as no new entry has to be created.
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode))
      return "The trace file must be a plain file, not a folder or device.";
    for (const std::string& hive : hives)
      if (SameFile(hive, info))
        return "The trace file may not be the settings file.";
    if (::access(path.c_str(), W_OK) != 0)
      return "The trace file cannot be written.";
    return PString();
  }
  // Takes the part before the last slash, but keeps the slash itself for a file in the root:
  // "/var/log/t.txt" gives "/var/log", and "/t.txt" gives "/".
  const std::string folder = path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/'));
  struct stat folderInfo {};
  if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode))
    return "The trace file's folder does not exist.";
  // Creating a file takes both write and search permission on its folder.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "The trace file's folder cannot be written.";
  return PString();
}

}  // namespace

CTraceSetupPage::CTraceSetupPage(SetupHost* main) : CSetupPage(main, "Trace", "") {
  auto* layout = new QVBoxLayout(this);
  enable = new QCheckBox("Enable Tracing", this);
  enable->setObjectName("enable");
  layout->addWidget(enable);

  // Level, file and append box share this parent, so EnableTraceControls switches them with one
  // call; the option boxes lie outside it and are switched one by one.
  details = new QWidget(this);
  auto* form = new QFormLayout(details);
  form->setContentsMargins(0, 0, 0, 0);
  level = new QLineEdit(details);
  level->setObjectName("level");
  file = new QLineEdit(details);
  file->setObjectName("file");
  append = new QCheckBox("Append to file, if exists", details);
  append->setObjectName("append");
  form->addRow(new QLabel("Trace Level:", details), level);
  form->addRow(new QLabel("File:", details), file);
  form->addRow(append);
  layout->addWidget(details);

  auto* group = new QGroupBox("Write data into file", this);
  auto* grid = new QGridLayout(group);
  for (int i = 0; i < 7; ++i) {
    options[i] = new QCheckBox(kOptions[i].text, group);
    // Fills two columns row by row: box 5 goes to row 2, column 1, and box 6 stands alone in row
    // 3.
    grid->addWidget(options[i], i / 2, i % 2);
  }
  layout->addWidget(group);
  layout->addStretch();

  connect(enable, &QCheckBox::toggled, this, [this](bool on) { EnableTraceControls(on); });
  MarkChangedOnEdits();
}

void CTraceSetupPage::EnableTraceControls(bool on) {
  details->setEnabled(on);
  for (QCheckBox* option : options)
    option->setEnabled(on);
}

void CTraceSetupPage::LoadValues() {
  // An empty path is taken as tracing being off; the file field then offers the resolved path of
  // "trace.txt".
  const PString open = main->Engine().GetTraceFilePath();
  enable->setChecked(!open.IsEmpty());
  file->setText(ToQt(open.IsEmpty() ? ResolveTraceFilePath("trace.txt") : open));
  level->setText(QString::number(PTrace::GetLevel()));
  const unsigned bits = PTrace::GetOptions();
  for (int i = 0; i < 7; ++i)
    options[i]->setChecked((bits & kOptions[i].bit) != 0);
  // The append flag is a bit in the same option word, but it has its own box and no entry in
  // kOptions.
  append->setChecked((bits & PTrace::AppendToFile) != 0);
  // Needed because toggled is not emitted when setChecked changes nothing.
  EnableTraceControls(enable->isChecked());
}

std::optional<CSetupPage::Problem> CTraceSetupPage::Validate() const {
  bool ok = false;
  // Only `ok` matters here; SaveValues converts the text again. The level is tested even with
  // tracing off, because it is stored either way. " 4 " passes, while "3x" and an empty field
  // fail.
  level->text().trimmed().toInt(&ok);
  if (!ok)
    return Problem{"Please enter an integer.", level};
  if (!enable->isChecked())
    return std::nullopt;
  const PString name = FromQt(file->text()).Trim();
  // An empty name is passed on as an empty path, so that TraceFileProblem asks for a name and does
  // not judge a resolved one.
  const PString path = name.IsEmpty() ? PString() : ResolveTraceFilePath(name);
  const PString problem = TraceFileProblem(path.str());
  if (!problem.IsEmpty())
    return Problem{problem, file};
  return std::nullopt;
}

bool CTraceSetupPage::SaveValues(PString& reason) {
  Settings& settings = *Settings::Instance();
  auto on = [this](int i) { return options[i]->isChecked(); };
  // The setters run while the array is being built, in the order written, so one refused write
  // does not keep the later ones from being tried. The loop below then reports the first refusal,
  // and the engine is not asked to apply anything.
  const struct {
    const char* key;
    bool stored;
  } writes[] = {
      {"TraceEnable", settings.SetTraceEnable(enable->isChecked())},
      {"TraceFile", settings.SetTraceFile(FromQt(file->text()).Trim())},
      {"TraceLevel", settings.SetTraceLevel(level->text().trimmed().toInt())},
      {"TraceAppendToFile", settings.SetTraceAppendToFile(append->isChecked())},
      {"TraceBlocks", settings.SetTraceBlocks(on(0))},
      {"TraceDateAndTime", settings.SetTraceDateAndTime(on(1))},
      {"TraceTimestamp", settings.SetTraceTimestamp(on(2))},
      {"TraceThreads", settings.SetTraceThreads(on(3))},
      {"TraceThreadAddresss", settings.SetTraceThreadAddresss(on(6))},
      {"TraceLevelDisplay", settings.SetTraceLevelDisplay(on(4))},
      {"TraceFileAndLine", settings.SetTraceFileAndLine(on(5))},
  };
  for (const auto& write : writes)
    if (!write.stored)
      return setupvalues::Refused(reason, (std::string("Trace/") + write.key).c_str());
  // A failure here is only traced: the settings are already stored, so the save still counts as
  // done.
  if (!main->Engine().ApplyTraceSettings())
    PTRACE(2, "Setup\tThe engine could not apply the trace settings");
  return true;
}
