/*
 * Runs sipp on a scenario and reads back the traces it leaves in a temporary folder. StartCallee
 * and StartCaller fill in the scenario text and pass it to StartText, which writes it to a file
 * and hands that to Start, where the port is picked and the command line built. SetCalls therefore
 * has to come before any of them. Messages, Received, Totals and Errors read the files afresh at
 * each call, so they give what sipp has written by then.
 */
#include "interop/support/sipp_peer.h"

#include <cstdlib>
#include <sstream>

#include "support/free_ports.h"
#include "support/wait.h"

namespace interop {

namespace {

// Fills [name] place holders from keys. Variables a scenario only assigns (for check_it) are
// declared used, or sipp refuses the scenario.
std::string Filled(std::string text, const std::map<std::string, std::string>& keys) {
  // Only names found in keys are replaced; sipp's own key words, such as [local_ip] or [call_id],
  // stay in the text for sipp to fill in.
  for (const auto& [name, value] : keys) {
    const std::string mark = "[" + name + "]";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), value);
  }
  // Gathers the value of each assign_to as it stands: "junk,totag" and then "j1,via" become
  // "junk,totag,j1,via", which go into one Reference element just before the closing tag. A text
  // that assigns nothing gets no such element.
  std::string names;
  const std::string assign = "assign_to=\"";
  for (size_t at = text.find(assign); at != std::string::npos; at = text.find(assign, at + 1)) {
    size_t start = at + assign.size();
    names += (names.empty() ? "" : ",") + text.substr(start, text.find('"', start) - start);
  }
  const size_t end = text.rfind("</scenario>");
  if (!names.empty() && end != std::string::npos)
    text.insert(end, "  <Reference variables=\"" + names + "\"/>\n");
  return text;
}

}  // namespace

std::string SippPeer::Scenario(const std::string& name) {
  return std::string(TALVOX_SOURCE_DIR) + "/tests/interop/sipp/" + name;
}

bool SippPeer::StartText(const std::string& scenario, const std::vector<std::string>& extra,
                         std::string& error, bool server) {
  if (!talvox::test::WriteText(dir_.File("scenario.xml"), scenario)) {
    error = "cannot write the scenario";
    return false;
  }
  return Start(dir_.File("scenario.xml"), extra, error, server);
}

bool SippPeer::Start(const std::string& scenarioFile, const std::vector<std::string>& extra,
                     std::string& error, bool server) {
  // Picked anew at each start, so Port() and HostPort() are meaningful only after it.
  port_ = talvox::test::FreeUdpPort();
  std::vector<std::string> argv = {"sipp",
                                   "-sf",
                                   scenarioFile,
                                   "-i",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port_),
                                   "-m",
                                   std::to_string(calls_),
                                   "-r",
                                   std::to_string(rate_),
                                   "-nostdin",
                                   "-trace_msg",
                                   "-message_file",
                                   dir_.File("messages.log"),
                                   "-trace_err",
                                   "-error_file",
                                   dir_.File("errors.log"),
                                   "-trace_stat",
                                   "-stf",
                                   dir_.File("stats.csv")};
  // Appended last, so a client's remote address follows the fixed options.
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!process_.Start(argv, dir_.File("sipp.log"), error))
    return false;
  if (!server)
    return true;  // a client may be through at once: its exit status tells
  // Ready once its socket is bound (or gone, when it could not start).
  bool ended = false;
  // The port is looked at first, and ended is set only when it is still free and the process is
  // gone. The wait stops early in that case instead of running to its limit, and the flag then
  // tells this outcome from a bound port.
  if (!talvox::test::WaitUntil(
          [&] { return talvox::test::UdpPortTaken(port_) || (ended = !process_.IsRunning()); },
          std::chrono::seconds(20)) ||
      ended) {
    error = "sipp did not bind its port: " + process_.ReadLog();
    return false;
  }
  return true;
}

bool SippPeer::StartCallee(const std::string& scenario,
                           const std::map<std::string, std::string>& keys, std::string& error,
                           const std::vector<std::string>& extra) {
  return StartText(Filled(scenario, keys), extra, error, true);
}

bool SippPeer::StartCaller(const std::string& scenario,
                           const std::map<std::string, std::string>& keys,
                           const std::string& target, std::string& error,
                           const std::vector<std::string>& extra) {
  // The target goes behind the further options as sipp's remote address. The false passed below
  // makes Start return without waiting for a bound port.
  std::vector<std::string> args = extra;
  args.push_back(target);
  return StartText(Filled(scenario, keys), args, error, false);
}

std::string SippPeer::Messages() const {
  return talvox::test::ReadText(dir_.File("messages.log"));
}

std::string SippPeer::Errors() const {
  // Joins two sources: the error file that sipp writes, and the output of the process, which also
  // holds what it printed if it ended before opening that file.
  return talvox::test::ReadText(dir_.File("errors.log")) + process_.ReadLog();
}

std::map<std::string, long> SippPeer::Totals() const {
  // A header line of names, then a line of values per dump, the last one at sipp's end; fields
  // end with ';'.
  std::map<std::string, long> totals;
  std::istringstream lines(talvox::test::ReadText(dir_.File("stats.csv")));
  std::string names, values, line;
  std::getline(lines, names);
  // Each line replaces the one before, so the last dump wins. With a header alone, values stays
  // empty and so does the result.
  while (std::getline(lines, line))
    if (!line.empty())
      values = line;
  std::istringstream n(names), v(values);
  std::string name, value;
  // Names and values are read in step, column by column, until the shorter line runs out.
  while (std::getline(n, name, ';') && std::getline(v, value, ';')) {
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    // Only a field that is a whole number is kept: "3" is, while "00:00:01" stops at the colon and
    // is left out. The empty test is needed because strtol also ends at the terminator for an
    // empty string.
    if (!value.empty() && end != nullptr && *end == '\0')
      totals[name] = number;
  }
  return totals;
}

std::vector<SIP_PDU> SippPeer::Received() const {
  std::vector<SIP_PDU> out;
  const std::string text = Messages();
  const std::string marker = "message received";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    // A record is the marker line, a blank line, the message and a line of dashes. The message
    // starts behind the blank line and runs up to the dashes, or to the end of the text when no
    // dashes follow.
    size_t start = text.find("\n\n", at);
    size_t end = text.find("\n-----------------------------------------------", start);
    if (start == std::string::npos)
      break;
    std::string message =
        text.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
    SIP_PDU pdu;
    // A message that does not parse is left out, so the result can be shorter than the number of
    // markers in the trace.
    if (pdu.Parse(PString(message)))
      out.push_back(pdu);
  }
  return out;
}

}  // namespace interop
