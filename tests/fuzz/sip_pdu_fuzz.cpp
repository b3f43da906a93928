// SIP message parsing from raw datagram bytes. A message that parses must print as one that
// parses again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sip/sdp.h"
#include "sip/sipauth.h"
#include "sip/sippdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SIP_PDU pdu;
  if (!pdu.Parse(data, size))
    return 0;

  std::string first = pdu.Build().str();
  SIP_PDU again;
  if (!again.Parse(first.data(), first.size()) || again.Build().str() != first)
    std::abort();

  const SIPMIMEInfo& mime = pdu.GetMIME();
  (void)pdu.GetViaAddress();
  (void)pdu.GetTransactionID();
  (void)pdu.GetSendAddress(mime.GetRecordRoute());
  (void)mime.GetExpires();
  (void)SIPMIMEInfo::GetFieldParameter("expires", mime.GetContact());
  (void)SIPURL(mime.GetContact()).GetHostAddress();
  if (SDPSessionDescription* sdp = pdu.GetSDP()) {
    (void)sdp->GetDirection(1);
    SDPSessionDescription copy;
    if (!copy.Decode(sdp->Encode()))
      std::abort();
  }
  SIPAuthentication auth("user", "password");
  if (auth.Parse(mime.GetWWWAuthenticate(), FALSE)) {
    SIP_PDU request(SIP_PDU::Method_REGISTER,
                    pdu.GetMethod() != SIP_PDU::NumMethods ? pdu.GetURI() : SIPURL("sip:h"));
    auth.Authorise(request);
  }
  if (pdu.GetMethod() != SIP_PDU::NumMethods) {
    pdu.AdjustVia(OpalTransportAddress("udp$192.0.2.1:5060"));
    SIP_PDU response(pdu, 302, "<sip:c@h>", "sip:x@h");
    std::string text = response.Build().str();
    SIP_PDU back;
    if (!back.Parse(text.data(), text.size()))
      std::abort();
  }
  return 0;
}
