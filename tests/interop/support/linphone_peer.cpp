#include "interop/support/linphone_peer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/free_ports.h"

namespace interop {

LinphonePeer::LinphonePeer() : port_(talvox::test::FreeUdpPort()) {}

LinphonePeer::~LinphonePeer() {
  Stop();
}

bool LinphonePeer::Start(const std::string& play, const std::string& record, std::string& error) {
  const std::string home = dir_.File("home");
  const unsigned rtp = talvox::test::FreeUdpRange(2, true);  // RTP and RTCP
  std::error_code ec;
  std::filesystem::create_directories(home + "/.local/share/linphone", ec);
  const std::string config =
      "[sip]\nsip_port=" + std::to_string(port_) +
      "\nsip_tcp_port=-1\nsip_tls_port=-1\nuse_ipv6=0\nipv6_migration_done=1\n"
      "contact=sip:linphone@127.0.0.1\nguess_hostname=0\n"
      "default_proxy=-1\n[rtp]\naudio_rtp_port=" +
      std::to_string(rtp) + "\n[video]\nenabled=0\ncapture=0\ndisplay=0\n";
  const std::string fifo = dir_.File("commands");
  if (ec || !talvox::test::WriteText(home + "/.linphonerc", config) ||
      mkfifo(fifo.c_str(), 0600) != 0) {
    error = "cannot prepare linphonec's home";
    return false;
  }
  // The shell opens the FIFO for linphonec's input; it waits there until we open our end.
  const std::string command = "HOME='" + home + "' exec linphonec -c '" + home +
                              "/.linphonerc' -d 5 -l '" + dir_.File("linphone.log") + "' < '" +
                              fifo + "'";
  if (!process_.Start({"sh", "-c", command}, dir_.File("output.log"), error))
    return false;
  commands_ = ::open(fifo.c_str(), O_WRONLY);
  if (commands_ < 0) {
    error = "cannot open linphonec's input";
    return false;
  }
  if (!WaitForUdpPeer(port_, SipOptionsProbe(port_), std::chrono::seconds(20))) {
    error = "linphonec does not answer on its SIP port: " + Log();
    return false;
  }
  // Its own address in its descriptions is that of its default route, here an IPv6 one even
  // with IPv6 off: the NAT address makes it loopback.
  return Command("nat 127.0.0.1") && Command("firewall nat") && Command("soundcard use files") &&
         Command("autoanswer enable") && Command("play " + play) && Command("record " + record);
}

void LinphonePeer::Stop() {
  if (commands_ >= 0) {
    Command("quit");
    ::close(commands_);
    commands_ = -1;
    process_.Wait(std::chrono::seconds(5));
  }
  process_.Stop();
}

bool LinphonePeer::Command(const std::string& line) {
  const std::string text = line + "\n";
  return commands_ >= 0 && ::write(commands_, text.data(), text.size()) == ssize_t(text.size());
}

std::string LinphonePeer::Log() const {
  return talvox::test::ReadText(dir_.File("output.log")) + "\n" +
         talvox::test::ReadText(dir_.File("linphone.log"));
}

}  // namespace interop
