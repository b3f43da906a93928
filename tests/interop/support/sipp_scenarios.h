// Pieces of sipp scenarios for the call tests, as text with sipp's own [keywords] and the
// [rtp] key of SippPeer::StartCaller / StartCallee.
// - Caller: sipp sends an INVITE offering PCMU, PCMA and telephone events on [rtp], takes the
//   100/180/200 (the 200 checked by `okChecks`, its To tag kept as [$totag]), ACKs, then runs
//   `middle`: requests in the dialogue (SippRequest, Info) and what it expects back.
// - Callee: sipp takes the INVITE (checked by `offerChecks`, its Via, From, To and CSeq kept as
//   [$via], [$from], [$to], [$cseq]), then runs `body`: Reply sends a response to the last
//   request, tagged "sippcallee", with an SDP answer (PCMU and telephone events on [rtp]) or none.
#pragma once

#include <string>

namespace interop {

// A To line with the tag of our 200 (caller scenarios).
extern const char* const kSippTaggedTo;
// A plain 200 OK to the last request received (callee scenarios).
extern const char* const kSippOk;

// A request of the caller's dialogue: method, CSeq number, To line and the rest of the head and
// body; `attributes` go on its <send> (a transaction of sipp's: start_txn, ack_txn).
std::string SippRequest(const std::string& method, int cseq, const std::string& to,
                        const std::string& rest, const std::string& attributes = "");
// An INFO of the caller's dialogue with its body, and the status sipp expects for it.
std::string SippInfo(int cseq, const std::string& type, const std::string& body, int status);
std::string SippCallerScenario(const std::string& okChecks, const std::string& middle,
                               bool ack = true);

std::string SippReply(const std::string& status, const std::string& extra, bool sdp);
std::string SippCalleeScenario(const std::string& offerChecks, const std::string& body);

}  // namespace interop
