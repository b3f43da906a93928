#include "interop/support/baresip_peer.h"

#include "support/free_ports.h"

#include <thread>

namespace interop {

BaresipPeer::BaresipPeer() : port(talvox::test::FreeUdpPort()) {}

bool BaresipPeer::Start(const std::vector<std::string>& commands, unsigned quitAfter,
                        std::string& error) {
  const unsigned rtpBase = talvox::test::FreeUdpPort() & ~1u;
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
  std::vector<std::string> argv = {"baresip", "-4", "-f", dir.Path()};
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

}  // namespace interop
