// One running talvox for the black-box tests: the program of this build (or an installed one),
// started with a settings hive, state and runtime folders of its own in a temporary folder,
// offscreen (or on a real X server the test started, see x_desktop.h), on the fake sound
// devices (silence, or WAV files as microphone and speaker), and driven the way another program
// or a user would: through its settings hive and its control socket. Several instances may run
// side by side (each takes the first free SIP port from 5060 up).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "interop/support/peer_process.h"
#include "interop/support/trace_text.h"
#include "support/temp_dir.h"

namespace systest {

class TalvoxInstance {
public:
  explicit TalvoxInstance(const std::string& tag = "talvox");
  ~TalvoxInstance();
  TalvoxInstance(const TalvoxInstance&) = delete;
  TalvoxInstance& operator=(const TalvoxInstance&) = delete;

  // A file in the instance's own folder.
  std::string File(const std::string& name) const { return dir_.File(name); }
  const std::string& Dir() const { return dir_.Path(); }

  // Settings, written before Start (or between runs). The defaults: no account, no STUN, no
  // update check, the silent fake devices, trace level 5.
  // The account at a registrar ("127.0.0.1:5080"); the password goes through the store's own
  // enciphering.
  bool SetAccount(const std::string& registrar, const std::string& login,
                  const std::string& password);
  // The microphone plays this WAV (8000 Hz mono, looped); what the speaker plays is mixed into
  // the second file. Empty names keep the silent device of that direction.
  void SetSoundFiles(const std::string& microphoneWav, const std::string& speakerWav);
  void SetString(const std::string& section, const std::string& key, const std::string& value);
  void SetInteger(const std::string& section, const std::string& key, long value);
  void SetBoolean(const std::string& section, const std::string& key, bool value);
  std::string GetString(const std::string& section, const std::string& key) const;
  // Runs fn with the environment of this instance's hive (TALVOX_REGISTRY_DIR), the settings
  // singletons dropped before and after: for a test that reads or writes the hive through the
  // program's own classes.
  void WithHive(const std::function<void()>& fn) const;

  // Starts the program with the given arguments (none: a plain start) and returns once it has
  // started its process; false with error when it could not be run.
  bool Start(std::string& error, const std::vector<std::string>& arguments = {});
  // Starts the program once more, as the user starting it again would: the same hive, runtime
  // and settings folders, but the state folder (its trace) `stateFolder` of the instance's
  // folder, into `process`.
  bool StartAgain(interop::PeerProcess& process, const std::string& stateFolder,
                  std::string& error);
  // The trace of a start with a state folder of its own.
  std::string TraceOf(const std::string& stateFolder) const;
  // From the next Start on, the runtime folder (control socket, single-instance lock) is this
  // one, another instance's for instance.
  void SetRuntimeFolder(const std::string& path) { runtime_ = path; }
  const std::string& RuntimeFolder() const { return runtime_; }
  // From the next Start on, the program shows its windows on this X display (":N") instead of
  // offscreen.
  void SetDisplay(const std::string& display) { display_ = display; }
  // From the next Start on, the program's environment has this variable (QT_SCALE_FACTOR ...).
  void SetEnvironment(const std::string& name, const std::string& value) {
    extra_.emplace_back(name, value);
  }
  // The environment a start with the state folder `stateFolder` gets (beside the test's own).
  std::vector<std::pair<std::string, std::string>>
  Environment(const std::string& stateFolder = "state") const;
  const std::string& Program() const { return program_; }
  // Waits for the status line to say "On-line" (the registration accepted).
  bool WaitOnline(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  bool IsRunning() { return process_.IsRunning(); }
  int Pid() const { return process_.GetPid(); }
  // The program's threads whose name begins with prefix (names are cut at 15 characters).
  size_t Threads(const std::string& prefix) const;
  // True while a thread of the program whose name begins with prefix sleeps inside one of the
  // system calls (SYS_write ...), as a thread blocked on a device does.
  bool ThreadBlockedIn(const std::string& prefix, const std::vector<long>& calls) const;
  // Waits for the process to end by itself; its exit status, -1 on time-out.
  int Wait(std::chrono::milliseconds limit) { return process_.Wait(limit); }
  // SIGTERM, then SIGKILL after the grace time.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) {
    process_.Stop(grace);
  }
  void Kill();  // SIGKILL at once, as a crash or a power cut

  // The control socket: sends one packet and gives the answer ("0"); empty with error filled
  // when the socket did not answer.
  std::string Send(const std::string& packet, std::string* error = nullptr) const;
  std::string ControlSocketPath() const { return runtime_ + "/talvox/TalvoxApi"; }
  // Ends the program as the window's own close does (the "Corrib_Close" notification); its exit
  // status, -1 when it did not end within the limit.
  int Close(std::chrono::milliseconds limit = std::chrono::seconds(15));

  // The program's trace file and what it wrote on its standard output and error.
  std::string Trace() const;
  bool Traced(const std::string& text) const { return Trace().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const;
  bool WaitTraced(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  std::string Log() const { return process_.ReadLog(); }
  // The token of the n-th incoming call (from 1) as the engine traced it; empty before.
  std::string IncomingToken(size_t n) const;

  // Occurrences of text in a string.
  static size_t Occurrences(const std::string& in, const std::string& text) {
    return interop::Occurrences(in, text);
  }

  // The largest number the trace holds right after label (such as the RTP statistics'
  // "Transmit statistics:  packets="); 0 when it holds none.
  long LargestTracedNumber(const std::string& label) const;

  // When the n-th trace line (from 1) holding text was written, in milliseconds of its day as
  // the line's time stamp gives it; -1 when there is no such line. Differences of two such times
  // tell how far apart two events were in the program itself, whatever the test's own timing.
  long long TracedAt(const std::string& text, size_t n = 1) const;

  // From the next Start on, runs a copy of the program in the instance's folder "program/"
  // (linked when it can be), so that what lies beside it (skins/) is the test's own. False with
  // error when it cannot be made.
  bool RunFromCopy(std::string& error);
  std::string ProgramFolder() const { return File("program"); }
  // From the next Start on, runs the program at this path (an installed one) instead of this
  // build's.
  void SetProgram(const std::string& path) { program_ = path; }

  // What a sanitizer of this build wrote into a log of the program, from its first report on;
  // empty when it wrote none.
  static std::string SanitizerReport(const std::string& log);

private:
  // Fails the running test with the report, when the program's log holds one. Before each new
  // start (which begins the log again) and when the instance goes.
  void CheckSanitizerReport() const;

  talvox::test::TempDir dir_;
  interop::PeerProcess process_;
  bool StartWith(interop::PeerProcess& process, const std::string& stateFolder,
                 const std::vector<std::string>& arguments, const std::string& log,
                 std::string& error);

  std::string program_ = TALVOX_PROGRAM;
  std::string runtime_ = File("runtime");
  std::string display_;  // "" offscreen
  std::vector<std::pair<std::string, std::string>> extra_;
  std::vector<std::string> otherLogs;  // of the starts beside this one (StartAgain)
};

}  // namespace systest
