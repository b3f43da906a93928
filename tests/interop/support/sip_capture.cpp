/*
 * Records UDP traffic into a file with dumpcap and turns it into a list of SIP requests with
 * tshark. Start returns once dumpcap's log says that it captures, and leaves it running. Stop
 * sends a marker datagram into the same capture, ends dumpcap when the marker shows up in the
 * file, and only then parses it. Stop needs the address that Start stored, so Start comes first.
 */
#include "interop/support/sip_capture.h"

#include <unistd.h>

#include <set>
#include <sstream>

#include "support/run_program.h"
#include "support/wait.h"

namespace interop {

bool SipCapture::Start(const std::vector<std::string>& prefix, const std::string& farEndAddress,
                       std::string& error) {
  farEnd = farEndAddress;
  std::vector<std::string> argv = prefix;
  // The prefix comes first, so that its command runs dumpcap; with an empty one dumpcap runs
  // directly. The udp filter means that SIP over TCP is not recorded.
  argv.insert(argv.end(),
              {"dumpcap", "-q", "-i", "any", "-f", "udp", "-w", dir.File("far.pcapng")});
  if (!dumpcap.Start(argv, dir.File("dumpcap.log"), error)) {
    error = "dumpcap (package tshark) did not start: " + error;
    return false;
  }
  // It says so on its error output once it captures.
  if (talvox::test::WaitUntil(
          [&] { return dumpcap.ReadLog().find("Capturing on") != std::string::npos; },
          std::chrono::seconds(10)))
    return true;
  error = "dumpcap does not capture: " + dumpcap.ReadLog();
  dumpcap.Stop();
  return false;
}

std::vector<SipCapture::Request> SipCapture::Stop(const std::string& method, std::string& error) {
  // The process id keeps this marker apart from that of another test process running at the same
  // time.
  const std::string mark = "talvox-capture-ends-" + std::to_string(::getpid());
  const bool written = talvox::test::WaitUntil(
      [&] {
        // No answer is awaited and the result is ignored: only the file tells whether the marker
        // got through. It is sent again on each poll until then.
        UdpProbe(9, mark, std::chrono::milliseconds(0), nullptr, farEnd);
        return talvox::test::ReadText(dir.File("far.pcapng")).find(mark) != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
  // Ended on both paths, and before tshark opens the file, so that nothing is still being written
  // to it.
  dumpcap.Stop();
  if (!written) {
    error = "dumpcap did not write what it captured: " + dumpcap.ReadLog();
    return {};
  }
  // The first value of each field: the top Via, the first Contact.
  const talvox::test::ProgramResult result =
      talvox::test::RunProgram({"tshark", "-n",
                                "-r",     dir.File("far.pcapng"),
                                "-Y",     "sip.Method",
                                "-T",     "fields",
                                "-E",     "separator=/t",
                                "-E",     "occurrence=f",
                                "-e",     "sip.Method",
                                "-e",     "sip.Call-ID",
                                "-e",     "sip.Via.branch",
                                "-e",     "ip.src",
                                "-e",     "udp.dstport",
                                "-e",     "sip.Via.sent-by.address",
                                "-e",     "sip.contact.host",
                                "-e",     "sdp.connection_info.address"},
                               {}, std::chrono::seconds(60));
  std::vector<Request> requests;
  if (!result.started || result.exitCode != 0 || result.timedOut) {
    error = "tshark (package tshark) could not read the capture: " + result.output;
    return requests;
  }
  std::set<std::string> seen;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find('\t') == std::string::npos)
      continue;  // a line of tshark's own (a warning)
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');)
      fields.push_back(field);
    // getline yields no field after a trailing tab, so a request without a session description
    // gives seven fields, not eight. Padding with empty strings keeps the indexes below valid.
    fields.resize(8);
    if (fields[0].empty() || (!method.empty() && fields[0] != method))
      continue;
    // The order here follows the -e options above; a change to one needs the same change in the
    // other.
    Request r{fields[0], fields[1], fields[2], fields[3], unsigned(std::atoi(fields[4].c_str())),
              fields[5], fields[6], fields[7]};
    // The method is part of the key because a CANCEL, or the ACK to a refused INVITE, carries the
    // branch of its INVITE and would otherwise be taken for a repeat.
    if (seen.insert(r.method + " " + r.branch).second)
      requests.push_back(r);
  }
  return requests;
}

}  // namespace interop
