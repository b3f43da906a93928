#include "program_pair.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/peer_process.h"
#include "ptlib/wavfile.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kRate = 8000;
// The clicks in the caller's microphone file, in seconds from its first sample: late enough for
// the call-start tone to be over, a second apart so that each is told from the next.
constexpr double kClicks[] = {3.0, 4.0, 5.0, 6.0, 7.0};
constexpr unsigned kMicSeconds = 20;  // longer than a run: a source at its end may end the call
// A sample above this (either sign) is a click: silence comes out as 0, and a speech codec
// (G.729A, our default) takes a 5 ms click down by some 30 dB.
constexpr int kLoud = 100;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool WriteSamples(const std::string& path, const std::vector<int16_t>& samples) {
  PWAVFile file(PString(path), PFile::WriteOnly);
  std::vector<BYTE> bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    bytes.push_back(BYTE(uint16_t(s) & 0xFF));
    bytes.push_back(BYTE(uint16_t(s) >> 8));
  }
  return file.IsOpen() && file.Write(bytes.data(), PINDEX(bytes.size()));
}

// Silence with a 5 ms burst of 1 kHz at each click.
bool WriteClicks(const std::string& path) {
  std::vector<int16_t> samples(kRate * kMicSeconds, 0);
  for (double at : kClicks) {
    const size_t first = size_t(at * kRate);
    for (size_t i = 0; i < kRate / 200; ++i)
      samples[first + i] = int16_t(24000 * std::sin(2 * M_PI * 1000 * double(i) / kRate));
  }
  return WriteSamples(path, samples);
}

bool WriteSilence(const std::string& path) {
  return WriteSamples(path, std::vector<int16_t>(kRate * kMicSeconds, 0));
}

// Watches folders through inotify and stamps, on the monotonic clock, the openings of the
// microphone file and the moments clicks appear in the speaker files as they grow.
class FileWatch {
public:
  FileWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~FileWatch() {
    Stop();
    for (auto& f : speakers_)
      if (f.second.fd >= 0)
        ::close(f.second.fd);
    if (fd_ >= 0)
      ::close(fd_);
  }

  bool Watch(const std::string& folder, const std::string& microphone,
             const std::string& speakerPart) {
    const int wd = inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_MODIFY | IN_ACCESS);
    if (wd < 0)
      return false;
    folders_[wd] = {folder, microphone, speakerPart};
    return true;
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }

  std::vector<Clock::time_point> Openings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return openings_;
  }
  std::vector<Clock::time_point> Reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  std::vector<Clock::time_point> Clicks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clicks_;
  }
  // For each click, how much sound (ms) its speaker file held after the click's start when the
  // click was seen: the device writes each of its steps once it has played it, so this is how
  // long ago the click began to play.
  std::vector<double> ClickAges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clickAges_;
  }

private:
  struct Folder {
    std::string path, microphone, speakerPart;
  };
  struct Speaker {
    int fd = -1;
    off_t data = 0;  // where the samples start, 0 before the header is whole
    off_t done = 0;  // bytes scanned
  };

  void Run() {
    alignas(inotify_event) char buffer[16384];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      const Clock::time_point now = Clock::now();
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += ssize_t(sizeof(inotify_event) + event->len);
        const auto folder = folders_.find(event->wd);
        if (folder == folders_.end() || event->len == 0)
          continue;
        const std::string name = event->name;
        if (name == folder->second.microphone) {
          std::lock_guard<std::mutex> lock(mutex_);
          ((event->mask & IN_OPEN) ? openings_ : reads_).push_back(now);
        } else if ((event->mask & IN_MODIFY) && !folder->second.speakerPart.empty() &&
                   IsSpeaker(folder->second, name)) {
          Scan(folder->second.path + "/" + name, now);
        }
      }
    }
  }

  static bool IsSpeaker(const Folder& folder, const std::string& name) {
    return !folder.speakerPart.empty() && name.find(folder.speakerPart) != std::string::npos &&
           name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0;
  }

  // Reads what was added to a speaker file since the last look.
  void Scan(const std::string& path, Clock::time_point now) {
    Speaker& s = speakers_[path];
    if (s.fd < 0)
      s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0)
      return;
    if (s.data == 0) {
      // RIFF header, then chunks up to "data".
      char header[4096];
      const ssize_t got = ::pread(s.fd, header, sizeof header, 0);
      for (ssize_t pos = 12; pos + 8 <= got;) {
        uint32_t size;
        std::memcpy(&size, header + pos + 4, 4);
        if (std::memcmp(header + pos, "data", 4) == 0) {
          s.data = pos + 8;
          s.done = s.data;
          break;
        }
        pos += 8 + ssize_t(size) + ssize_t(size & 1);
      }
      if (s.data == 0)
        return;
    }
    char block[65536];
    for (;;) {
      const ssize_t got = ::pread(s.fd, block, sizeof block - 1, s.done);
      const ssize_t whole = got - got % 2;
      if (whole <= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (double& age : clickAges_)
          if (age <= 0)
            age = (double(s.done) + age) / (2.0 * kRate) * 1000;
        return;
      }
      for (ssize_t i = 0; i < whole; i += 2) {
        const int v = int16_t(uint16_t(uint8_t(block[i]) | (uint8_t(block[i + 1]) << 8)));
        if (std::abs(v) > kLoud) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (clicks_.empty() || now - clicks_.back() > 400ms) {
            clicks_.push_back(now);
            clickAges_.push_back(-double(s.done + i));  // made an age below
          }
        }
      }
      s.done += whole;
    }
  }

  const int fd_;
  std::map<int, Folder> folders_;
  std::map<std::string, Speaker> speakers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> openings_, reads_, clicks_;
  std::vector<double> clickAges_;
};

bool AllClicksArrived(FileWatch& watch) {
  return watch.Clicks().size() >= std::size(kClicks);
}

// The median delay of a run's clicks from the microphone file's last opening before the first
// click came out: each click is matched with the first arrival within 900 ms of its place.
double RunDelay(FileWatch& watch, std::string& error) {
  const auto clicks = watch.Clicks();
  const auto openings = watch.Openings();
  if (clicks.empty() || openings.empty()) {
    error = "no click arrived (" + std::to_string(openings.size()) + " openings)";
    return -1;
  }
  Clock::time_point opened{};
  for (auto o : openings)
    if (o < clicks.front())
      opened = o;
  std::vector<double> delays;
  for (double at : kClicks) {
    const auto leaves = opened + std::chrono::microseconds(int64_t(at * 1e6));
    const auto arrival = std::find_if(clicks.begin(), clicks.end(), [&](Clock::time_point c) {
      return c >= leaves && c < leaves + 900ms;
    });
    if (arrival == clicks.end()) {
      error = "the click at " + std::to_string(at) + " s did not arrive";
      return -1;
    }
    delays.push_back(Ms(*arrival - leaves));
  }
  // Where the caller read its file (a reader at the device's pace, or the whole file at once).
  const auto reads = watch.Reads();
  size_t after = 0;
  for (auto r : reads)
    after += r >= opened ? 1 : 0;
  std::printf("  run: clicks");
  for (double d : delays)
    std::printf(" %.1f", d);
  // The first click's departure on the wall clock, to line up with a packet capture.
  const auto wall =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          Clock::now() - (opened + std::chrono::microseconds(int64_t(kClicks[0] * 1e6))));
  const auto wallUs =
      std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
  std::printf(" ms; microphone file read %zu times after its opening, the last %.0f ms after;"
              " first click at %lld.%06lld\n",
              after, reads.empty() ? 0.0 : Ms(reads.back() - opened),
              static_cast<long long>(wallUs / 1000000), static_cast<long long>(wallUs % 1000000));
  std::sort(delays.begin(), delays.end());
  return delays[delays.size() / 2];
}

// Our runs' breakdowns of mouth to ear, in ms (medians of a run's clicks): mouth to wire, wire
// to the speaker ring ("jitter": the jitter buffer, the reader's wait for its turn, decoding),
// the ring's lead, and the device (from the moment the sample plays to its coming out).
struct Breakdown {
  double wire = 0, jitter = 0, ring = 0, device = 0;
};
std::vector<Breakdown> breakdowns;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The first number after `key` on the last line that holds it ("" when none).
std::string After(const std::string& text, const std::string& key) {
  const size_t at = text.rfind(key);
  if (at == std::string::npos)
    return "";
  const size_t from = at + key.size();
  return text.substr(from, text.find_first_not_of("0123456789", from) - from);
}

// The caller's packets on the wire, from the capture: (wall-clock seconds, RTP timestamp).
std::vector<std::pair<double, uint32_t>> WirePackets(const std::string& capture, int port) {
  std::vector<std::pair<double, uint32_t>> packets;
  const std::string command =
      "tshark -r " + capture +
      " -o rtp.heuristic_rtp:TRUE -Y 'rtp && udp.srcport==" + std::to_string(port) +
      "' -T fields -e frame.time_epoch -e rtp.timestamp 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return packets;
  double at;
  unsigned long ts;
  while (std::fscanf(pipe, "%lf %lu", &at, &ts) == 2)
    packets.emplace_back(at, uint32_t(ts));
  ::pclose(pipe);
  return packets;
}

// Splits a run's clicks at the wire (the capture), at the moment each plays (its place in the
// speaker file) and by the ring's average lead (the callee's trace of its speaker channel).
void AddBreakdown(FileWatch& watch, const std::string& capture, const std::string& callerTrace,
                  const std::string& calleeTrace) {
  const std::string port = After(callerTrace, "Session 1, local 127.0.0.1:");
  // The speaker channel of the call: the one that played the most units.
  double ring = -1;
  unsigned most = 0;
  for (size_t at = calleeTrace.find(" Played "); at != std::string::npos;
       at = calleeTrace.find(" Played ", at + 1)) {
    const std::string line = calleeTrace.substr(at, calleeTrace.find('\n', at) - at);
    const unsigned units = unsigned(std::atoi(line.c_str() + 8));
    const size_t units_end = line.find(" units ");
    if (units_end != std::string::npos && units > most) {
      most = units;
      ring = std::atof(line.c_str() + units_end + 7);
    }
  }
  const auto packets =
      port.empty() ? decltype(WirePackets("", 0)){} : WirePackets(capture, std::stoi(port));
  const auto clicks = watch.Clicks();
  const auto ages = watch.ClickAges();
  const auto openings = watch.Openings();
  if (packets.empty() || ring < 0 || clicks.empty() || openings.empty()) {
    std::printf("  run: no breakdown (%zu packets, ring lead %s)\n", packets.size(),
                ring < 0 ? "not traced" : "traced");
    return;
  }
  Clock::time_point opened{};
  for (auto o : openings)
    if (o < clicks.front())
      opened = o;
  // Wall-clock seconds to the monotonic clock.
  const double wallMinusSteady =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  std::vector<double> wire, jitter, device;
  for (double at : kClicks) {
    const auto leaves = opened + std::chrono::microseconds(int64_t(at * 1e6));
    const auto arrival = std::find_if(clicks.begin(), clicks.end(), [&](Clock::time_point c) {
      return c >= leaves && c < leaves + 900ms;
    });
    // The packet that carries the click's first sample: the stream's timestamps count the
    // microphone's samples from its first packet.
    const uint32_t ts = packets.front().second + uint32_t(at * kRate);
    const auto packet =
        std::find_if(packets.begin(), packets.end(), [&](const auto& p) { return p.second == ts; });
    if (arrival == clicks.end() || packet == packets.end())
      continue;
    const double leavesS = std::chrono::duration<double>(leaves.time_since_epoch()).count();
    const double wireS = packet->first - wallMinusSteady;
    const double arrivesS = std::chrono::duration<double>(arrival->time_since_epoch()).count();
    const double playsS = arrivesS - ages[size_t(arrival - clicks.begin())] / 1000;
    wire.push_back((wireS - leavesS) * 1000);
    jitter.push_back((playsS - wireS) * 1000 - ring);
    device.push_back((arrivesS - playsS) * 1000);
  }
  if (wire.empty()) {
    std::printf("  run: no breakdown (no click found on the wire)\n");
    return;
  }
  breakdowns.push_back({Median(wire), Median(jitter), ring, Median(device)});
  std::printf("  run: mouth->wire %.1f jitter %.1f ring lead %.1f device %.1f ms\n",
              breakdowns.back().wire, breakdowns.back().jitter, ring, breakdowns.back().device);
}

std::string Registrar(const interop::KamailioRegistrar& registrar) {
  return registrar.HostPort();
}

bool Bound(const interop::KamailioRegistrar& registrar, const std::string& user) {
  return registrar.IsBound(user);
}

// An instance of ours with an account; settings at their defaults otherwise (the fixture's own
// trace level goes back to the program's).
void Prepare(systest::TalvoxInstance& talvox, const interop::KamailioRegistrar& registrar,
             const std::string& login, const std::string& password) {
  talvox.SetAccount(Registrar(registrar), login, password);
  talvox.SetInteger("Trace", "TraceLevel", 6);
}

// Where the traces of a run go when a click run keeps them: copied there as caller.txt and
// callee.txt.
std::string keepTraces;

void KeepTraces(const systest::TalvoxInstance& caller, const systest::TalvoxInstance& callee) {
  if (keepTraces.empty())
    return;
  std::ofstream(keepTraces + "/caller.txt") << caller.TraceOf("state");
  std::ofstream(keepTraces + "/callee.txt") << callee.TraceOf("state");
}

double OurMouthToEar(std::string& error) {
  interop::KamailioRegistrar registrar;
  if (!registrar.Start({}, error)) {
    error = "kamailio: " + error;
    return -1;
  }
  talvox::test::TempDir dir("m2e-ours");
  const std::string mic = dir.File("mic.wav");
  if (!WriteClicks(mic)) {
    error = "cannot write " + mic;
    return -1;
  }
  systest::TalvoxInstance caller("m2e-caller"), callee("m2e-callee");
  Prepare(caller, registrar, "alice", "secret");
  Prepare(callee, registrar, "bob", "bobsecret");
  callee.SetBoolean("Main", "AutoAnswer", true);
  caller.SetString("Audio", "SoundRecordDevice", "Fake:wav,path=" + mic);
  callee.SetString("Audio", "SoundPlayDevice", "Fake:wav,path=" + dir.File("speaker.wav"));
  if (!caller.Start(error) || !callee.Start(error) || !caller.WaitOnline() ||
      !callee.WaitOnline()) {
    error = "talvox did not start or register: " + error + caller.Log() + callee.Log();
    return -1;
  }
  FileWatch watch;
  if (!watch.Watch(dir.Path(), "mic.wav", "speaker")) {
    error = "cannot watch " + dir.Path();
    return -1;
  }
  // The packets on loopback, to split the delay at the wire.
  interop::PeerProcess capture;
  const std::string packets = dir.File("rtp.pcapng");
  if (!capture.Start({"dumpcap", "-q", "-i", "lo", "-f", "udp", "-w", packets},
                     dir.File("dumpcap.log"), error) ||
      !talvox::test::WaitUntil([&] { return std::filesystem::exists(packets); }, 10s, 20ms)) {
    error = "dumpcap: " + error;
    return -1;
  }
  watch.Start();
  caller.Send("CALL bob");
  talvox::test::WaitUntil([&] { return AllClicksArrived(watch); }, 30s, 20ms);
  watch.Stop();
  caller.Send("HANGUP 0");
  const double delay = RunDelay(watch, error);
  caller.Close();
  callee.Close();
  capture.Stop();
  KeepTraces(caller, callee);
  if (delay >= 0)
    AddBreakdown(watch, packets, caller.TraceOf("state"), callee.TraceOf("state"));
  return delay;
}

double TheirMouthToEar(std::string& error) {
  interop::KamailioRegistrar registrar;
  if (!registrar.Start({}, error)) {
    error = "kamailio: " + error;
    return -1;
  }
  talvox::test::TempDir dir("m2e-baresip");
  const std::string mic = dir.File("mic.wav");
  const std::string silence = dir.File("silence.wav");
  if (!WriteClicks(mic) || !WriteSilence(silence)) {
    error = "cannot write the microphone files";
    return -1;
  }
  interop::BaresipPeer caller, callee;
  interop::BaresipPeer::Options callerOptions, calleeOptions;
  callerOptions.user = "alice";
  callerOptions.password = "secret";
  callerOptions.registrarPort = registrar.GetPort();
  callerOptions.source = mic;
  callerOptions.autoAnswer = false;
  calleeOptions.registrarPort = registrar.GetPort();
  calleeOptions.source = silence;
  if (!caller.Start(callerOptions, error) || !callee.Start(calleeOptions, error) ||
      !talvox::test::WaitUntil([&] { return Bound(registrar, "alice") && Bound(registrar, "bob"); },
                               15s, 20ms)) {
    error = "baresip did not start or register: " + error;
    return -1;
  }
  FileWatch watch;
  if (!watch.Watch(dir.Path(), "mic.wav", "") || !watch.Watch(callee.Folder(), "", "-dec")) {
    error = "cannot watch the baresip folders";
    return -1;
  }
  watch.Start();
  caller.Command("dial", "sip:bob@" + Registrar(registrar));
  talvox::test::WaitUntil([&] { return AllClicksArrived(watch); }, 30s, 20ms);
  watch.Stop();
  caller.Command("hangup");
  return RunDelay(watch, error);
}

double OurResident(std::string& error) {
  interop::KamailioRegistrar registrar;
  if (!registrar.Start({}, error)) {
    error = "kamailio: " + error;
    return -1;
  }
  systest::TalvoxInstance talvox("rss");
  Prepare(talvox, registrar, "alice", "secret");
  const Clock::time_point started = Clock::now();
  if (!talvox.Start(error) || !talvox.WaitOnline(5s)) {
    error = "talvox did not start or register within 5 s: " + error + talvox.Log();
    return -1;
  }
  std::this_thread::sleep_until(started + 5s);
  const long kb = ResidentKb(talvox.Pid());
  if (!Bound(registrar, "alice")) {
    error = "talvox is not registered";
    return -1;
  }
  talvox.Close();
  return double(kb);
}

double TheirResident(std::string& error) {
  interop::KamailioRegistrar registrar;
  if (!registrar.Start({}, error)) {
    error = "kamailio: " + error;
    return -1;
  }
  talvox::test::TempDir dir("rss-baresip");
  const std::string silence = dir.File("silence.wav");
  WriteSilence(silence);
  interop::BaresipPeer baresip;
  interop::BaresipPeer::Options options;
  options.registrarPort = registrar.GetPort();
  options.source = silence;
  const Clock::time_point started = Clock::now();
  if (!baresip.Start(options, error) ||
      !talvox::test::WaitUntil([&] { return Bound(registrar, "bob"); }, 5s, 20ms)) {
    error = "baresip did not start or register within 5 s: " + error;
    return -1;
  }
  std::this_thread::sleep_until(started + 5s);
  return double(ResidentKb(baresip.GetPid()));
}

}  // namespace

long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

double OurIdleResidentKb(std::string& error) {
  return OurResident(error);
}

PairFigures TurnAbout(int runs, double (*ours)(std::string&), double (*theirs)(std::string&),
                      const char* reference) {
  PairFigures figures;
  for (int i = 0; i < runs; ++i) {
    std::string error;
    const double a = ours(error);
    if (a < 0) {
      figures.error = "ours: " + error;
      return figures;
    }
    const double b = theirs(error);
    if (b < 0) {
      figures.error = std::string(reference) + ": " + error;
      return figures;
    }
    figures.ours.push_back(a);
    figures.theirs.push_back(b);
  }
  return figures;
}

PairFigures MouthToEar(int runs) {
  return TurnAbout(runs, OurMouthToEar, TheirMouthToEar);
}

std::string OurMouthToEarBreakdown() {
  if (breakdowns.empty())
    return "";
  std::vector<double> wire, jitter, ring, device;
  for (const Breakdown& b : breakdowns) {
    wire.push_back(b.wire);
    jitter.push_back(b.jitter);
    ring.push_back(b.ring);
    device.push_back(b.device);
  }
  char line[200];
  std::snprintf(line, sizeof line,
                "m2e_ms_ours mouth_to_wire %.1f jitter %.1f ring_lead %.1f device %.1f",
                Median(wire), Median(jitter), Median(ring), Median(device));
  return line;
}

int OurClickRuns(int runs, const std::string& keep) {
  int whole = 0;
  for (int i = 0; i < runs; ++i) {
    keepTraces = keep.empty() ? keep : keep + "/run" + std::to_string(i + 1);
    if (!keepTraces.empty())
      std::filesystem::create_directories(keepTraces);
    std::string error;
    if (OurMouthToEar(error) >= 0)
      ++whole;
    else
      std::printf("  run %d: %s%s%s\n", i + 1, error.c_str(), keep.empty() ? "" : "; traces in ",
                  keepTraces.c_str());
  }
  keepTraces.clear();
  return whole;
}

PairFigures IdleResidentKb(int runs) {
  return TurnAbout(runs, OurResident, TheirResident);
}

}  // namespace bench
