/*
 * Runs the program as a separate process in a folder of its own and looks at it from outside.
 * Settings are written to a hive in that folder, the process gets its folders and devices through
 * environment variables, and commands go over the control socket. What it did is read back from
 * its trace file, its log and /proc. Settings that the program must have at its start have to be
 * written before Start. Sanitizer reports in the logs become test failures at the next Start or at
 * destruction.
 */
#include "system/support/talvox_instance.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>

#include "engine/settings.h"
#include "interop/support/trace_text.h"
#include "platform/controlsocket.h"
#include "ptlib/config.h"
#include "ptlibex/singleton.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace systest {

using talvox::test::ScopedEnv;

TalvoxInstance::TalvoxInstance(const std::string& tag) : dir_(tag) {
  ::mkdir(File("runtime").c_str(), 0700);
  ::mkdir(File("state").c_str(), 0700);
  ::mkdir(File("config").c_str(), 0700);
  // Defaults for every test: silent fake devices instead of the machine's own, no update check,
  // and a detailed trace, since the waiting methods depend on its lines.
  WithHive([] {
    PConfig hive(PConfig::Application, "Corrib", "Talvox");
    hive.SetString("Main", "STUNServer", "");
    hive.SetBoolean("Main", "CheckForUpdate", FALSE);
    hive.SetString("Audio", "SoundPlayDevice", "Fake:null");
    hive.SetString("Audio", "SoundRecordDevice", "Fake:null");
    hive.SetInteger("Trace", "TraceLevel", 5);
  });
}

TalvoxInstance::~TalvoxInstance() {
  // The process ends before its log is read, because LeakSanitizer reports only at exit.
  process_.Stop();
  CheckSanitizerReport();
}

std::string TalvoxInstance::SanitizerReport(const std::string& log) {
  static const char* const kMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                         "WARNING: ThreadSanitizer", ": runtime error: "};
  // npos is the largest size_t, so a marker that is not found never wins the min, and first stays
  // npos only when none is found.
  size_t first = std::string::npos;
  for (const char* marker : kMarkers)
    first = std::min(first, log.find(marker));
  if (first == std::string::npos)
    return std::string();
  // From the start of the report's line ("==pid==ERROR: ..." or "file:line: runtime error: ...").
  const size_t line = log.rfind('\n', first);
  // The report runs to the end of the log, so anything logged after it is included.
  return log.substr(line == std::string::npos ? 0 : line + 1);
}

void TalvoxInstance::CheckSanitizerReport() const {
  std::string report = SanitizerReport(process_.ReadLog());
  // The program's own log goes first, then the others in the order they were started; only the
  // first report found is shown.
  for (const std::string& log : otherLogs)
    if (report.empty())
      report = SanitizerReport(talvox::test::ReadText(log));
  if (report.empty())
    return;
  std::string options;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    options += std::string(name) + "=" + (value ? value : "") + "\n";
  }
  // ADD_FAILURE records the failure without leaving the function, so this also works from the
  // destructor.
  ADD_FAILURE() << "The program " << program_ << " reported, with\n" << options << report;
}

// Points this process at the test's hive while fn runs. Singletons are dropped before fn so that
// none set up for another folder is reused, and again after it, while the variable is still set,
// so that none built here lives on. Both the variable and the singletons are process-wide, so
// pointers to singletons must not be kept across this call.
void TalvoxInstance::WithHive(const std::function<void()>& fn) const {
  ScopedEnv registry("TALVOX_REGISTRY_DIR", dir_.Path().c_str());
  SingletonBase::DeleteAll();
  fn();
  SingletonBase::DeleteAll();
}

bool TalvoxInstance::SetAccount(const std::string& registrar, const std::string& login,
                                const std::string& password) {
  bool stored = false;
  WithHive([&] {
    PConfig hive(PConfig::Application, "Corrib", "Talvox");
    hive.SetString("SIP", "SIPRegistrarAddress", registrar);
    hive.SetString("SIP", "SipRegistrarLogin", login);
    // The password goes through Settings rather than straight into a key, and its result alone
    // decides what SetAccount returns.
    stored = Settings::Instance()->SetSipRegistrarPassword(password);
  });
  return stored;
}

void TalvoxInstance::SetSoundFiles(const std::string& microphoneWav,
                                   const std::string& speakerWav) {
  // The microphone file loops, so a short tone lasts through a longer call; the speaker's file is
  // written once through. An empty path selects the silent device.
  SetString("Audio", "SoundRecordDevice",
            microphoneWav.empty() ? "Fake:null" : "Fake:wav,loop,path=" + microphoneWav);
  SetString("Audio", "SoundPlayDevice",
            speakerWav.empty() ? "Fake:null" : "Fake:wav,path=" + speakerWav);
}

void TalvoxInstance::SetString(const std::string& section, const std::string& key,
                               const std::string& value) {
  WithHive(
      [&] { PConfig(PConfig::Application, "Corrib", "Talvox").SetString(section, key, value); });
}

void TalvoxInstance::SetInteger(const std::string& section, const std::string& key, long value) {
  WithHive(
      [&] { PConfig(PConfig::Application, "Corrib", "Talvox").SetInteger(section, key, value); });
}

void TalvoxInstance::SetBoolean(const std::string& section, const std::string& key, bool value) {
  WithHive(
      [&] { PConfig(PConfig::Application, "Corrib", "Talvox").SetBoolean(section, key, value); });
}

std::string TalvoxInstance::GetString(const std::string& section, const std::string& key) const {
  std::string value;
  WithHive([&] {
    // A key that is missing and a key that is empty both come back as an empty string.
    value = PConfig(PConfig::Application, "Corrib", "Talvox").GetString(section, key, "").str();
  });
  return value;
}

std::vector<std::pair<std::string, std::string>>
TalvoxInstance::Environment(const std::string& stateFolder) const {
  std::vector<std::pair<std::string, std::string>> environment = {
      {"TALVOX_REGISTRY_DIR", dir_.Path()},
      {"XDG_STATE_HOME", File(stateFolder)},
      {"XDG_RUNTIME_DIR", runtime_},
      {"XDG_CONFIG_HOME", File("config")},
  };
  // The fake devices in use are listed for choosing, as a machine lists the devices it has: the
  // setup sheet shows them by name, not as devices it cannot find.
  std::string devices;
  // One device per line, and a device used for both directions is listed once: with the defaults
  // the value is just "Fake:null" and a newline. The newline is part of the comparison, so a name
  // that merely starts like a listed one is still added. Devices that are not fake are left out.
  for (const char* key : {"SoundRecordDevice", "SoundPlayDevice"})
    if (const std::string device = GetString("Audio", key) + "\n";
        device.rfind("Fake:", 0) == 0 && devices.find(device) == std::string::npos)
      devices += device;
  if (!devices.empty())
    environment.emplace_back("TALVOX_FAKE_SOUND_DEVICES", devices);
  if (display_.empty()) {
    environment.emplace_back("QT_QPA_PLATFORM", "offscreen");
  } else {
    environment.emplace_back("QT_QPA_PLATFORM", "xcb");
    environment.emplace_back("DISPLAY", display_);
  }
  // Added last, so that an entry here replaces one of the same name above when StartWith sets them
  // in turn.
  environment.insert(environment.end(), extra_.begin(), extra_.end());
  return environment;
}

bool TalvoxInstance::StartWith(interop::PeerProcess& process, const std::string& stateFolder,
                               const std::vector<std::string>& arguments, const std::string& log,
                               std::string& error) {
  ::mkdir(File(stateFolder).c_str(), 0700);
  // The child takes this environment at its start; the test's own is put back at once.
  std::vector<std::unique_ptr<ScopedEnv>> environment;
  // Environment is evaluated in full before the first variable is set, so its own reads of the
  // hive do not meet a half-changed environment. The objects must stay alive until process.Start
  // has returned.
  for (const auto& [name, value] : Environment(stateFolder))
    environment.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return process.Start(argv, log, error);
}

bool TalvoxInstance::Start(std::string& error, const std::vector<std::string>& arguments) {
  // The new run logs to the same file, so a report of the run before is looked for first.
  CheckSanitizerReport();
  return StartWith(process_, "state", arguments, File("talvox.log"), error);
}

bool TalvoxInstance::StartAgain(interop::PeerProcess& process, const std::string& stateFolder,
                                std::string& error) {
  // Noted before the start, so the log is checked even if starting fails. The second process
  // shares the hive and the runtime folder with the first; only its state folder and log are
  // separate. With stateFolder "second" these are second/ and second.log.
  otherLogs.push_back(File(stateFolder + ".log"));
  return StartWith(process, stateFolder, {}, File(stateFolder + ".log"), error);
}

std::string TalvoxInstance::TraceOf(const std::string& stateFolder) const {
  return talvox::test::ReadText(File(stateFolder + "/talvox/trace.txt"));
}

bool TalvoxInstance::WaitOnline(std::chrono::milliseconds limit) const {
  // Searches the whole trace, so a status reached earlier still counts after the program has gone
  // off-line.
  return WaitTraced("Set status: On-line", limit);
}

void TalvoxInstance::Kill() {
  // Without the check, a pid of 0 would signal the test's own process group and -1 every process
  // it may signal. SIGKILL gives the program no chance to unregister or clean up.
  if (process_.GetPid() > 0)
    ::kill(process_.GetPid(), SIGKILL);
  process_.Wait(std::chrono::seconds(5));
}

std::string TalvoxInstance::Send(const std::string& packet, std::string* error) const {
  std::string answer, why;
  if (!talvox::platform::SendControlPacket(ControlSocketPath(), packet, 5000, answer, why)) {
    // error is written only on failure, which lets a caller tell a failed send from an empty
    // answer.
    if (error)
      *error = why;
    return std::string();
  }
  return answer;
}

int TalvoxInstance::Close(std::chrono::milliseconds limit) {
  std::string error;
  // -1 here means the request was not answered; otherwise the result is that of waiting for the
  // process to end.
  if (Send(talvox::platform::ControlNotification("Corrib_Close"), &error).empty())
    return -1;
  return process_.Wait(limit);
}

size_t TalvoxInstance::Threads(const std::string& prefix) const {
  size_t n = 0;
  std::error_code ec;
  // With an error code, a process that is gone gives an empty listing and a count of 0. The kernel
  // cuts thread names to 15 characters, so a longer prefix matches nothing.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(Pid()) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.compare(0, prefix.size(), prefix) == 0)
      ++n;
  }
  return n;
}

// Looks at one instant: true if a thread with this name prefix is inside one of the given system
// calls. Their numbers differ between architectures, so callers should pass the SYS_ constants.
bool TalvoxInstance::ThreadBlockedIn(const std::string& prefix,
                                     const std::vector<long>& calls) const {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(Pid()) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;  // running ("running" is no number) or gone
    // The stream is tested before the number is used: a failed conversion sets it to 0, which is
    // itself a system call on some architectures.
    if (syscall >> number && std::find(calls.begin(), calls.end(), number) != calls.end())
      return true;
  }
  return false;
}

std::string TalvoxInstance::Trace() const {
  return talvox::test::ReadText(File("state/talvox/trace.txt"));
}

size_t TalvoxInstance::Count(const std::string& text) const {
  return Occurrences(Trace(), text);
}

bool TalvoxInstance::WaitTraced(const std::string& text, std::chrono::milliseconds limit) const {
  // Reads the trace file anew every 20 ms, as the program goes on writing to it.
  return talvox::test::WaitUntil([&] { return Traced(text); }, limit,
                                 std::chrono::milliseconds(20));
}

std::string TalvoxInstance::IncomingToken(size_t n) const {
  return interop::IncomingToken(Trace(), n);
}

// For "depth=" and a trace with depth=7 and depth=12 the result is 12. It is 0 when the label is
// missing, is followed by no number, or has only negative ones. The label must not be empty, or
// the search would not move on.
long TalvoxInstance::LargestTracedNumber(const std::string& label) const {
  const std::string trace = Trace();
  long largest = 0;
  for (size_t at = trace.find(label); at != std::string::npos;
       at = trace.find(label, at + label.size()))
    largest = std::max(largest, std::strtol(trace.c_str() + at + label.size(), nullptr, 10));
  return largest;
}

// The time of day in milliseconds of the n-th occurrence, counted from 1; two occurrences in one
// line count twice. The date is skipped, so a later line can have a smaller value after midnight.
long long TalvoxInstance::TracedAt(const std::string& text, size_t n) const {
  const std::string trace = Trace();
  size_t at = std::string::npos;
  for (size_t i = 0; i < n; ++i) {
    at = trace.find(text, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos)
      return -1;
  }
  // The line starts "yyyy/mm/dd hh:mm:ss.mmm\t".
  const size_t start = trace.rfind('\n', at) == std::string::npos ? 0 : trace.rfind('\n', at) + 1;
  unsigned h, m, s, ms;
  // The fields marked with * are read but not counted, so a complete time gives 4. A line without
  // a time stamp gives -1.
  if (std::sscanf(trace.c_str() + start, "%*4d/%*2d/%*2d %2u:%2u:%2u.%3u", &h, &m, &s, &ms) != 4)
    return -1;
  // 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

bool TalvoxInstance::RunFromCopy(std::string& error) {
  namespace fs = std::filesystem;
  std::error_code code;
  // The code is not checked here: if the folder cannot be made, the link and the copy fail as well
  // and report it.
  fs::create_directories(ProgramFolder(), code);
  const fs::path copy = fs::path(ProgramFolder()) / "talvox";
  if (!fs::exists(copy)) {
    // A link is quick but works only within one file system, so copying is the fallback. A linked
    // file shares its contents with the built program: changing it in place would change both.
    fs::create_hard_link(TALVOX_PROGRAM, copy, code);
    if (code && !fs::copy_file(TALVOX_PROGRAM, copy, code)) {
      error = "cannot copy the program to " + copy.string() + ": " + code.message();
      return false;
    }
  }
  // Only starts after this call use the copy, so it has to come before Start.
  program_ = copy.string();
  return true;
}

}  // namespace systest
