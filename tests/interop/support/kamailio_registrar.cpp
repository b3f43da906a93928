#include "interop/support/kamailio_registrar.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "support/free_ports.h"
#include "support/wait.h"

namespace interop {

namespace {
const std::string kFixtures = std::string(TALVOX_SOURCE_DIR) + "/tests/interop/kamailio";
}

bool KamailioRegistrar::Start(const Options& wanted, std::string& error) {
  options = wanted;
  if (dir.Path().empty()) {
    error = "cannot create a temporary directory";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir.File("db"), ec);
  for (const char* table : {"subscriber", "version"}) {
    std::filesystem::copy_file(kFixtures + "/db/" + table, dir.File("db/") + table,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      error = "cannot copy kamailio table " + std::string(table) + ": " + ec.message();
      return false;
    }
  }

  // A port of the test's own is held for it (support/free_ports.h); one a program outside the
  // tests has bound meanwhile gives way to another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOn(options.port != 0 ? options.port : talvox::test::FreeUdpPort(), error))
      return true;
    if (options.port != 0)
      break;
  }
  return false;
}

bool KamailioRegistrar::Restart(std::string& error) {
  Stop();
  // The port stays held for the test, so no other test takes it; the old kamailio's workers
  // may hold its socket a moment after the main process has ended.
  if (!talvox::test::WaitUntil([&] { return !talvox::test::UdpPortTaken(port); },
                               std::chrono::seconds(10))) {
    error = "port " + std::to_string(port) + " is still taken after kamailio ended";
    return false;
  }
  return StartOn(port, error);
}

bool KamailioRegistrar::StartOn(unsigned wantedPort, std::string& error) {
  port = wantedPort;
  std::vector<std::string> argv = options.prefix;
  argv.insert(argv.end(), {
                              "kamailio",
                              "-f",
                              kFixtures + "/registrar.cfg",
                              "-DD",
                              "-E",
                              "-l",
                              "udp:" + options.address + ":" + std::to_string(port),
                              "-A",
                              "DBURL=\"text://" + dir.File("db") + "\"",
                              "-A",
                              "CTLSOCK=\"unix:" + dir.File("ctl") + "\"",
                              "-A",
                              "MIN_EXPIRES=" + std::to_string(options.minExpires),
                              "-A",
                              "MAX_EXPIRES=" + std::to_string(options.maxExpires),
                              "-w",
                              dir.Path(),
                          });
  if (options.minGranted != 0) {
    argv.push_back("-A");
    argv.push_back("MIN_GRANTED=" + std::to_string(options.minGranted));
  }
  if (!options.replyHeaders.empty()) {
    argv.push_back("-A");
    argv.push_back("REPLY_HEADERS=\"" + options.replyHeaders + "\"");
  }
  if (!options.inviteReplyHeaders.empty()) {
    argv.push_back("-A");
    argv.push_back("INVITE_REPLY_HEADERS=\"" + options.inviteReplyHeaders + "\"");
  }
  if (options.challengeInvites) {
    argv.push_back("-A");
    argv.push_back("CHALLENGE_INVITE");
  }
  if (options.mediaPorts.size() > 2) {
    error = "kamailio's configuration rewrites at most two media ports";
    return false;
  }
  for (size_t i = 0; i < options.mediaPorts.size(); ++i) {
    const Options::MediaPort& media = options.mediaPorts[i];
    std::string ports = std::to_string(media.from);
    for (unsigned p = media.from + 2 - (media.from & 1); p < media.from + media.count; p += 2)
      ports += "|" + std::to_string(p);
    argv.push_back("-A");
    argv.push_back("MEDIA_SUBST_" + std::to_string(i + 1) + "=\"/m=audio (" + ports +
                   ") /m=audio " + std::to_string(media.to) + " /\"");
  }
  if (!process.Start(argv, dir.File("kamailio.log"), error))
    return false;
  if (WaitForUdpPeer(port, SipOptionsProbe(port, options.address), std::chrono::seconds(10),
                     options.address))
    return true;
  error = "kamailio does not answer on port " + std::to_string(port) + ": " + process.ReadLog();
  process.Stop();
  return false;
}

bool KamailioRegistrar::Pause() {
  return process.GetPid() > 0 && kill(-process.GetPid(), SIGSTOP) == 0;
}

bool KamailioRegistrar::Resume() {
  return process.GetPid() > 0 && kill(-process.GetPid(), SIGCONT) == 0;
}

std::vector<std::string> KamailioRegistrar::Bindings(const std::string& user) const {
  // ul.dump lists each address of record ("AoR: <user>") with its contacts ("Address: <uri>").
  std::vector<std::string> found;
  std::istringstream dump(DumpLocations());
  bool ours = false;
  for (std::string line; std::getline(dump, line);) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
      continue;
    line.erase(0, start);
    if (line.rfind("AoR: ", 0) == 0)
      ours = line.substr(5) == user;
    else if (ours && line.rfind("Address: ", 0) == 0)
      found.push_back(line.substr(9));
  }
  return found;
}

std::string KamailioRegistrar::DumpLocations() const {
  const std::string cmd = "kamcmd -s unix:" + dir.File("ctl") + " ul.dump 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  if (!pipe)
    return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0)
    out.append(buf.data(), n);
  return out;
}

}  // namespace interop
