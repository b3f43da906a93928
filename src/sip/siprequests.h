// The requests the SIP endpoint and its call legs send. Each is a transaction that only builds
// its request; SIPAck is a plain message (an ACK is never a transaction of its own).
#pragma once

#include "rtp/sessionmgr.h"
#include "sip/siptransaction.h"

class SIPConnection;

// REGISTER (RFC 3261 10.2) for the address of record `address` under the Call-ID `id`, to the
// registrar of the address's domain.
class SIPRegister : public SIPTransaction {
  PCLASSINFO(SIPRegister, SIPTransaction);

public:
  SIPRegister(SIPTransactionOwner& endpoint, OpalTransport& transport, const SIPURL& address,
              const PString& id, unsigned expires);
};

// SUBSCRIBE to the "message-summary" event package (RFC 3842) of `address`.
class SIPMWISubscribe : public SIPTransaction {
  PCLASSINFO(SIPMWISubscribe, SIPTransaction);

public:
  SIPMWISubscribe(SIPTransactionOwner& endpoint, OpalTransport& transport, const SIPURL& address,
                  const PString& id, unsigned expires);
};

// MESSAGE (RFC 3428) with a text body to `address`, under a new Call-ID.
class SIPMessage : public SIPTransaction {
  PCLASSINFO(SIPMessage, SIPTransaction);

public:
  SIPMessage(SIPTransactionOwner& endpoint, OpalTransport& transport, const SIPURL& address,
             const PString& body);
};

// PING: a MESSAGE-like request with method PING, under a new Call-ID.
class SIPPing : public SIPTransaction {
  PCLASSINFO(SIPPing, SIPTransaction);

public:
  SIPPing(SIPTransactionOwner& endpoint, OpalTransport& transport, const SIPURL& address,
          const PString& body);
};

// OPTIONS to `address`, under a new Call-ID.
class SIPOptions : public SIPTransaction {
  PCLASSINFO(SIPOptions, SIPTransaction);

public:
  SIPOptions(SIPTransactionOwner& endpoint, OpalTransport& transport, const SIPURL& address);
};

// INVITE (or re-INVITE) of a call leg in its dialogue. The leg's OnCreatingINVITE adds the
// session description.
class SIPInvite : public SIPTransaction {
  PCLASSINFO(SIPInvite, SIPTransaction);

public:
  SIPInvite(SIPTransactionOwner& connection, OpalTransport& transport);
  // With an offer of the call leg's (BuildSDP, audio) on RTP sessions of this INVITE's own,
  // starting from the ones given; the answered INVITE's sessions become the leg's.
  SIPInvite(SIPConnection& connection, OpalTransport& transport,
            const RTP_SessionManager& sessions);

  RTP_SessionManager& GetSessionManager() { return rtpSessions; }

private:
  RTP_SessionManager rtpSessions;
};

// REFER (RFC 3515) of a call leg: "Refer-To" and, when not empty, "Referred-By".
class SIPRefer : public SIPTransaction {
  PCLASSINFO(SIPRefer, SIPTransaction);

public:
  SIPRefer(SIPTransactionOwner& connection, OpalTransport& transport, const PString& referTo,
           const PString& referredBy = PString());
};

// The NOTIFY that reports a received REFER's progress (RFC 3515 2.4.5): a "message/sipfrag" body
// with the status line of `code`; a final code ends the implicit subscription.
class SIPReferNotify : public SIPTransaction {
  PCLASSINFO(SIPReferNotify, SIPTransaction);

public:
  SIPReferNotify(SIPTransactionOwner& connection, OpalTransport& transport, int code);
};

// ACK of an INVITE (RFC 3261 13.2.2.4, 17.1.1.3).
class SIPAck : public SIP_PDU {
  PCLASSINFO(SIPAck, SIP_PDU);

public:
  // For a 2xx: a new request in the dialogue (new branch), with the INVITE's request URI, Call-ID,
  // From, Route and CSeq number; To is the leg's remote party (with the tag of the 2xx) when the
  // owner has a dialogue, else the INVITE's.
  explicit SIPAck(SIPTransaction& invite);
  // For a final response other than 2xx: part of the INVITE transaction (same top Via), To taken
  // from the response.
  SIPAck(SIPTransactionOwner& endpoint, SIPTransaction& invite, const SIP_PDU& response);
};

// A new Call-ID: a unique identifier "@" the local IP of the transport.
PString SIPNewCallID(const OpalTransport& transport);
