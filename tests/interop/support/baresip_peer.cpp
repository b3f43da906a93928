/*
 * Runs baresip as a child process by writing its config and accounts files into a temporary folder
 * and launching it on them. One Start plays a sine and takes its commands on the command line,
 * judging readiness from the log; the other plays a WAV file and opens a control socket, judging
 * readiness by connecting to it. Command and ActiveCalls use that socket, so they need the second
 * kind of Start. The SIP port, control port and listening address are kept in the object and
 * shared by the configuration, the URIs and the control connections.
 */
#include "interop/support/baresip_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/free_ports.h"
#include "support/real_time.h"

namespace interop {

namespace {

// Returns a connected socket that the caller must close, or -1. The host has to be a numeric IPv4
// address, as inet_addr resolves no names.
int Connect(const std::string& host, unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::inet_addr(host.c_str());
  addr.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// baresip listens for SIP on UDP and TCP at its port and for SIP over TLS at the next one: both
// are held for it.
BaresipPeer::BaresipPeer() : port(talvox::test::FreeUdpRange(2)) {}

// Returns true once the log shows baresip is ready, within 10 seconds; on failure, error holds the
// reason, with the log if baresip had started.
bool BaresipPeer::Start(const std::vector<std::string>& commands, unsigned quitAfter,
                        std::string& error) {
  // baresip picks its RTP and RTCP ports in this range.
  const unsigned rtpBase = talvox::test::FreeUdpRange(42, true);
  // Of the 42 ports held, the range names the first 41: from a base of 20000 it is 20000-20040,
  // and 20041 stays held as the RTCP neighbour of the last one.
  const std::string config = "poll_method epoll\n"
                             "sip_listen 127.0.0.1:" +
                             std::to_string(port) +
                             "\n"
                             "audio_player aufile," +
                             dir.File("played.wav") +
                             "\n"
                             "audio_source ausine,440\n"
                             "ausrc_srate 48000\n"
                             "ausrc_channels 2\n"
                             "auplay_srate 48000\n"
                             "auplay_channels 1\n"
                             "audio_alert aufile,/dev/null\n"
                             "rtp_ports " +
                             std::to_string(rtpBase) + "-" + std::to_string(rtpBase + 40) +
                             "\n"
                             "rtcp_mux no\n"
                             "module_path /usr/lib/baresip/modules\n"
                             "module g711.so\n"
                             "module ausine.so\n"
                             "module aufile.so\n"
                             "module_app account.so\n"
                             "module_app menu.so\n";
  // Without a registrar the account is bob's direct URI and regint=0 turns registration off; with
  // one, the address carries the registrar's port and is registered every 60 seconds.
  if (!talvox::test::WriteText(dir.File("config"), config) ||
      !talvox::test::WriteText(
          dir.File("accounts"),
          registrar == 0 ? "<" + Uri() + ">;regint=0;answermode=auto;audio_codecs=PCMU,PCMA\n"
                         : "<" + AddressOfRecord() +
                               ">;auth_pass=bobsecret;regint=60;answermode=auto;"
                               "audio_codecs=PCMU,PCMA\n")) {
    error = "cannot write baresip's configuration";
    return false;
  }
  // The launcher's words come first, as it is the program started and baresip is its argument.
  std::vector<std::string> argv = talvox::test::RealTimeLauncher();
  argv.insert(argv.end(), {"baresip", "-4", "-f", dir.Path()});
  // Each command gets an -e of its own, keeping the caller's order.
  for (const std::string& c : commands) {
    argv.push_back("-e");
    argv.push_back(c);
  }
  if (quitAfter != 0) {
    argv.push_back("-t");
    argv.push_back(std::to_string(quitAfter));
  }
  if (!process.Start(argv, dir.File("baresip.log"), error))
    return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The process is checked on every round, so an early exit is reported at once with its log
  // instead of after the full wait.
  while (!LogContains("baresip is ready.")) {
    if (!process.IsRunning()) {
      error = "baresip ended at once: " + Log();
      return false;
    }
    if (std::chrono::steady_clock::now() > end) {
      error = "baresip did not get ready: " + Log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool BaresipPeer::Start(const Options& options, std::string& error) {
  // The ports are held for this test (support/free_ports.h), but a program outside the tests
  // may bind one explicitly (baresip also listens on TCP at its SIP port): then new ones are
  // tried.
  for (int attempt = 1;; ++attempt) {
    if (StartOnce(options, error))
      return true;
    // Another try is worthwhile only when a port was taken; other errors would come back the same.
    // Three attempts are the limit.
    if (attempt == 3 || error.find("Address already in use") == std::string::npos)
      return false;
    // Only the SIP port is renewed here, since StartOnce picks the control port, and the RTP range
    // unless the caller fixed it, anew on each attempt.
    port = talvox::test::FreeUdpRange(2);
    error.clear();
  }
}

bool BaresipPeer::StartOnce(const Options& options, std::string& error) {
  ctrlPort = talvox::test::FreeTcpPort();
  // Kept for later: Uri() and the control connections use this address.
  listenAddress = options.address;
  std::string config = "poll_method epoll\n"
                       "sip_listen " +
                       options.address + ":" + std::to_string(port) +
                       "\n"
                       "sip_trans_def udp\n"
                       "audio_player aubridge,nowhere\n"
                       "audio_alert aubridge,nowhere\n"
                       "audio_source aufile," +
                       options.source +
                       "\n"
                       "module_path /usr/lib/baresip/modules\n";
  // A fixed port gives a range of exactly two: 4000 becomes 4000-4001, RTP then RTCP. Turning
  // rtcp_mux off keeps RTCP on its own port.
  if (options.rtpPort != 0) {
    config += "rtp_ports " + std::to_string(options.rtpPort) + "-" +
              std::to_string(options.rtpPort + 1) + "\nrtcp_mux no\n";
  } else {
    // Its own choice within a range of the test's, never a port another test was given.
    const unsigned rtpBase = talvox::test::FreeUdpRange(42, true);
    config += "rtp_ports " + std::to_string(rtpBase) + "-" + std::to_string(rtpBase + 40) + "\n";
  }
  for (const std::string& codec : options.codecs)
    config += "module " + codec + ".so\n";
  config += "module aufile.so\nmodule aubridge.so\nmodule sndfile.so\n"
            "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
            "ctrl_tcp_listen " +
            options.address + ":" + std::to_string(ctrlPort) + "\nsnd_path " + dir.Path() + "\n";
  const std::string account =
      options.registrarPort == 0
          ? "<sip:" + options.user + "@" + options.address + ";transport=udp>;regint=0" +
                (options.autoAnswer ? ";answermode=auto" : "") + "\n"
          : "<sip:" + options.user + "@" + options.address + ":" +
                std::to_string(options.registrarPort) +
                ";transport=udp>;auth_pass=" + options.password +
                (options.autoAnswer ? ";answermode=auto" : "") + ";regint=60\n";
  if (!talvox::test::WriteText(dir.File("config"), config) ||
      !talvox::test::WriteText(dir.File("accounts"), account)) {
    error = "cannot write the baresip configuration";
    return false;
  }
  // The order matters because each part runs the next: prefix, launcher, baresip, as in "ip netns
  // exec <name> valgrind baresip -f <folder>".
  std::vector<std::string> argv = options.prefix;
  const std::vector<std::string>& launcher =
      options.launcher.empty() ? talvox::test::RealTimeLauncher() : options.launcher;
  argv.insert(argv.end(), launcher.begin(), launcher.end());
  argv.insert(argv.end(), {"baresip", "-f", dir.Path()});
  if (!process.Start(argv, dir.File("baresip.log"), error))
    return false;
  // Under a profiler it takes many times longer to come up.
  const int tries = options.launcher.empty() ? 500 : 3000;
  // With 20 ms between tries this waits about 10 seconds, or 60 under a launcher given by the
  // caller. An accepted connection is the sign of readiness and is closed straight away.
  for (int i = 0; i < tries; ++i) {
    int fd = Connect(listenAddress, ctrlPort);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (!process.IsRunning())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The log has to be part of the error: Start looks in it for "Address already in use" to decide
  // whether to try again. The process is then stopped so that the next attempt can start a new
  // one.
  error = "baresip does not open its control socket: " + process.ReadLog();
  process.Stop();
  return false;
}

// Opens a new connection for each command and waits up to 5 seconds for the reply. The result is
// empty when the connection fails and may be partial when time runs out. Both arguments go into
// the JSON as they stand, so they must not need escaping.
std::string BaresipPeer::Command(const std::string& command, const std::string& params) {
  int fd = Connect(listenAddress, ctrlPort);
  if (fd < 0)
    return std::string();
  std::string json =
      "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
  // A netstring is the length, a colon, the text and a comma: "hangup" without parameters makes 44
  // bytes of JSON, sent as "44:{...},".
  std::string frame = std::to_string(json.size()) + ":" + json + ",";
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    // Polling in steps of 100 ms lets the loop notice the deadline even when nothing arrives.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means baresip closed the connection, a negative value an error; what was read so far is
    // still returned.
    if (n <= 0)
      break;
    reply.append(buf, size_t(n));
    // Other messages may arrive before the reply, so reading goes on until a response has been
    // seen and the text ends with the comma that closes a netstring.
    if (reply.find("\"response\"") != std::string::npos && reply.back() == ',')
      break;
  }
  ::close(fd);
  return reply;
}

int BaresipPeer::ActiveCalls() {
  // The list begins "--- Active calls (<n>) ---".
  const std::string reply = Command("listcalls");
  const std::string mark = "Active calls (";
  const size_t at = reply.find(mark);
  // Covers an empty reply as well as one without the list, so -1 stays distinct from zero calls.
  if (at == std::string::npos)
    return -1;
  // atoi stops at the closing bracket: "Active calls (2)" gives 2.
  return std::atoi(reply.c_str() + at + mark.size());
}

std::vector<std::string> BaresipPeer::Recordings() const {
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find("-dec") != std::string::npos && entry.path().extension() == ".wav")
      found.push_back({entry.last_write_time(), entry.path().string()});
  }
  // Directory order is unspecified, so files are sorted by time of last write, and by path where
  // the times are equal.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (const auto& f : found)
    out.push_back(f.second);
  return out;
}

}  // namespace interop
