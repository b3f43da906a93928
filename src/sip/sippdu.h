// A SIP message (RFC 3261): request or response, its header fields and its body.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "opal/transportaddr.h"
#include "ptlib/pstring.h"
#include "ptlib/safecoll.h"
#include "sip/sipmime.h"
#include "sip/sipurl.h"

class OpalTransport;
class SDPSessionDescription;

// A safe object: a message read from the network or a transaction in progress is shared between
// threads through safe pointers and deletes itself with its last reference once its creator sets
// safeAutoDelete.
class SIP_PDU : public PSafeObject {
  PCLASSINFO(SIP_PDU, PSafeObject);

public:
  enum Methods {
    Method_INVITE,
    Method_ACK,
    Method_OPTIONS,
    Method_BYE,
    Method_CANCEL,
    Method_REGISTER,
    Method_SUBSCRIBE,
    Method_NOTIFY,
    Method_REFER,
    Method_MESSAGE,
    Method_INFO,
    Method_PING,
    NumMethods  // a response
  };

  enum StatusCodes {
    IllegalStatusCode,
    Information_Trying = 100,
    Information_Ringing = 180,
    Information_CallForwarded = 181,
    Information_Queued = 182,
    Information_Session_Progress = 183,
    Successful_OK = 200,
    Successful_Accepted = 202,
    Redirection_MultipleChoices = 300,
    Redirection_MovedPermanently = 301,
    Redirection_MovedTemporarily = 302,
    Redirection_UseProxy = 305,
    Redirection_AlternativeService = 380,
    Failure_BadRequest = 400,
    Failure_UnAuthorised = 401,
    Failure_PaymentRequired = 402,
    Failure_Forbidden = 403,
    Failure_NotFound = 404,
    Failure_MethodNotAllowed = 405,
    Failure_NotAcceptable = 406,
    Failure_ProxyAuthenticationRequired = 407,
    Failure_RequestTimeout = 408,
    Failure_Conflict = 409,
    Failure_Gone = 410,
    Failure_RequestEntityTooLarge = 413,
    Failure_RequestURITooLong = 414,
    Failure_UnsupportedMediaType = 415,
    Failure_UnsupportedURIScheme = 416,
    Failure_BadExtension = 420,
    Failure_ExtensionRequired = 421,
    Failure_IntervalTooBrief = 423,
    Failure_TemporarilyUnavailable = 480,
    Failure_TransactionDoesNotExist = 481,
    Failure_LoopDetected = 482,
    Failure_TooManyHops = 483,
    Failure_AddressIncomplete = 484,
    Failure_Ambiguous = 485,
    Failure_BusyHere = 486,
    Failure_RequestTerminated = 487,
    Failure_NotAcceptableHere = 488,
    Failure_BadEvent = 489,
    Failure_RequestPending = 491,
    Failure_Undecipherable = 493,
    Failure_InternalServerError = 500,
    Failure_NotImplemented = 501,
    Failure_BadGateway = 502,
    Failure_ServiceUnavailable = 503,
    Failure_ServerTimeout = 504,
    Failure_SIPVersionNotSupported = 505,
    Failure_MessageTooLarge = 513,
    GlobalFailure_BusyEverywhere = 600,
    GlobalFailure_Decline = 603,
    GlobalFailure_DoesNotExist = 604,
    GlobalFailure_NotAcceptable = 606,
    // No status of the protocol: a request that never left because the name of the server it
    // was for could not be resolved (the engine's own codes are 700-702).
    Local_NameNotFound = 703,
    // Nor this: a request that never left because the host has no route to the server's
    // address (the routing table has none for it).
    Local_NoRoute = 704,
  };

  // Largest message read from the network: one UDP datagram.
  static constexpr size_t MaxMessageSize = 65535;

  SIP_PDU();
  // A request with its request line; headers are added by the caller.
  SIP_PDU(Methods method, const SIPURL& uri);
  // The response to a request: Via (all), From, To, Call-ID and CSeq are copied, Record-Route
  // too for 101..299 (RFC 3261 12.1.1), the reason text is the code's description. contact,
  // when given, becomes the Contact; for a 3xx, extra becomes the Contact as a quoted SIP URL.
  SIP_PDU(const SIP_PDU& request, int code, const char* contact = nullptr,
          const char* extra = nullptr);
  SIP_PDU(const SIP_PDU& other);
  SIP_PDU& operator=(const SIP_PDU& other);
  ~SIP_PDU() override;

  PObject* Clone() const override { return new SIP_PDU(*this); }
  // The start line, for traces: "INVITE sip:bob@example.com" or "200 OK".
  void PrintOn(std::ostream& strm) const override;

  // Reads one message from bytes. FALSE for a malformed message; GetParseError says why.
  // Accepted: leading CRLFs, CRLF or bare LF line ends, folded header lines, a missing
  // Content-Length (the body runs to the end of the data) and a Content-Length shorter than the
  // data (the rest is dropped). Refused: more than MaxMessageSize bytes, a bad start line, an
  // unknown method, a version other than SIP/2.0, missing Via, From, To, Call-ID or CSeq,
  // malformed From, To, Via or CSeq, a CSeq method that differs from a request's method, a
  // Content-Length beyond the data or not a number, and the header faults SIPMIMEInfo::Parse
  // refuses.
  BOOL Parse(const void* data, size_t size);
  BOOL Parse(const PString& text) { return Parse(text.c_str(), size_t(text.GetLength())); }
  const PString& GetParseError() const { return parseError; }
  // After a failed Parse: the method of a request that was well formed in every other way but
  // names a method this stack does not know (it is answered 501, RFC 3261 8.2.1); else empty.
  const PString& GetUnknownMethod() const { return unknownMethod; }

  // The message as bytes for the wire; Content-Length always matches the body.
  PString Build() const;
  void Build(std::string& out) const;

  Methods GetMethod() const { return method; }
  static const char* GetMethodName(Methods method);
  const SIPURL& GetURI() const { return uri; }
  void SetURI(const SIPURL& newURI) { uri = newURI; }
  int GetStatusCode() const { return statusCode; }
  void SetStatusCode(int code) { statusCode = code; }
  const PString& GetInfo() const { return info; }  // reason text of a response
  void SetInfo(const PString& text) { info = text; }
  // The standard reason phrase of a status code, "" when unknown.
  static const char* GetStatusCodeDescription(int code);

  const SIPMIMEInfo& GetMIME() const { return mime; }
  SIPMIMEInfo& GetMIME() { return mime; }
  const PString& GetEntityBody() const { return entityBody; }
  void SetEntityBody(const PString& body);

  // The session description of the body (Content-Type application/sdp), read on first use;
  // NULL when there is none or it does not parse. The PDU owns it.
  SDPSessionDescription* GetSDP() const;
  BOOL HasSDP() const { return GetSDP() != nullptr; }
  // Takes a copy (NULL removes it) and makes it the body, with Content-Type application/sdp.
  void SetSDP(const SDPSessionDescription* description);

  // Adds "received" (and "rport" when the top Via asks for it, RFC 3581) to the top Via,
  // given the address the request came from.
  void AdjustVia(const OpalTransportAddress& remote);
  // Where responses go (RFC 3261 18.2.2, RFC 3581): maddr, else received/rport, else sent-by.
  OpalTransportAddress GetViaAddress() const;
  // Where a request goes: the first route entry when routeSet is not empty, else the
  // Request-URI.
  OpalTransportAddress GetSendAddress(const PStringList& routeSet) const {
    return GetSendAddress(uri, routeSet);
  }
  static OpalTransportAddress GetSendAddress(const SIPURL& requestURI, const PStringList& routeSet);
  // Matches requests and responses to transactions (RFC 3261 17.1.3/17.2.3): the top Via
  // branch with the CSeq method (INVITE for an ACK), or for an RFC 2543 branch the Call-ID,
  // CSeq number, From tag and top Via.
  PString GetTransactionID() const;

  // ---- on a transport (sippdu_io.cpp)
  // Reads one message: a UDP transport's next datagram (datagrams of only CR and LF, keep-alives,
  // are skipped), or from a TCP stream the header up to the empty line and Content-Length bytes of
  // body. Records the local address it arrived at and its sender. FALSE when the read failed (the
  // transport's read error says why) or the message is malformed (the read error is NoError and
  // GetParseError says why).
  BOOL Read(OpalTransport& transport);
  // Sends the message to the transport's remote address. A usable `localAddress` is made the
  // transport's local address first, so the message leaves from that interface; FALSE when the
  // transport has no socket for it.
  BOOL Write(OpalTransport& transport,
             const OpalTransportAddress& localAddress = OpalTransportAddress());
  // Sends the message to `remoteAddress` from `localAddress` (empty: the current one) without
  // changing the transport's addresses: answers to wherever a request came from, keep-alives.
  BOOL WriteTo(OpalTransport& transport, const OpalTransportAddress& remoteAddress,
               const OpalTransportAddress& localAddress = OpalTransportAddress());
  // Where Read found the message: the local address it arrived at and the sender.
  const OpalTransportAddress& GetReceivedLocalAddress() const { return receivedLocalAddress; }
  void SetReceivedLocalAddress(const OpalTransportAddress& address) {
    receivedLocalAddress = address;
  }
  const OpalTransportAddress& GetReceivedFromAddress() const { return receivedFromAddress; }

private:
  OpalTransportAddress receivedLocalAddress;
  OpalTransportAddress receivedFromAddress;

  bool Fail(const char* why);
  // Back to a message made with the default constructor.
  void Clear();
  // The steps of Parse; each false after Fail. The start line ends at pos; a request's method
  // that is a token but not one of ours is left in unknownName.
  bool ParseStartLine(std::string_view msg, size_t& pos, std::string_view& unknownName);
  bool ParseStatusLine(std::string_view line);
  bool ParseRequestLine(std::string_view line, std::string_view& unknownName);
  bool CheckMandatoryHeaders(std::string_view unknownName);
  bool ParseBody(std::string_view body, std::string_view unknownName);

  Methods method;
  int statusCode;
  SIPURL uri;
  PString info;
  SIPMIMEInfo mime;
  PString entityBody;
  PString parseError;
  PString unknownMethod;
  mutable std::unique_ptr<SDPSessionDescription> sdp;
  mutable bool sdpChecked = false;
};
