// Session descriptions (RFC 4566) as an offer/answer in SIP bodies.
//
// The formats here are described by payload type, encoding name, clock rate and fmtp text.
// GetMediaFormat, GetMediaFormats, AddMediaFormat(s) and CreateRTPMap map them to and from the
// media-format catalogue (opal/mediafmts.h); the rules are in sdpformats.cpp.
#pragma once

#include <bitset>
#include <memory>
#include <string>
#include <vector>

#include "opal/mediafmt.h"
#include "opal/transportaddr.h"
#include "ptlib/pstring.h"

class SDPMediaFormat : public PObject {
  PCLASSINFO(SDPMediaFormat, PObject);

public:
  SDPMediaFormat(unsigned payloadType = 0, const char* encodingName = "-",
                 unsigned clockRate = 8000, const char* parameters = "");
  // A "telephone-event" format (RFC 4733) carrying the named events of nteString ("0-15").
  SDPMediaFormat(const PString& nteString, unsigned payloadType);

  PObject* Clone() const override { return new SDPMediaFormat(*this); }
  // "<pt> <name>/<clock>[/<params>]", the text of an rtpmap attribute.
  void PrintOn(std::ostream& strm) const override;

  unsigned GetPayloadType() const { return payloadType_; }
  void SetPayloadType(unsigned pt) { payloadType_ = pt; }
  PString GetEncodingName() const { return PString(encodingName_); }
  // Naming a format "telephone-event" reads its fmtp text as named events.
  void SetEncodingName(const PString& name);
  unsigned GetClockRate() const { return clockRate_; }
  void SetClockRate(unsigned rate) { clockRate_ = rate; }
  PString GetParameters() const { return PString(parameters_); }  // e.g. channels
  void SetParameters(const PString& p) { parameters_ = p.str(); }
  PString GetFMTP() const;
  void SetFMTP(const PString& fmtp);

  // Named telephone events: "0-15,66" form, for a format named "telephone-event".
  BOOL IsTelephoneEvent() const;
  PString GetNTEString() const;
  void SetNTEString(const PString& str);
  void AddNTEString(const PString& str);
  BOOL HasNamedEvent(unsigned event) const { return event < 256 && events_.test(event); }

  // The catalogue format this describes, as a copy that carries this payload type; the empty
  // format when it describes none of ours.
  OpalMediaFormat GetMediaFormat() const;

private:
  unsigned payloadType_;
  std::string encodingName_;
  unsigned clockRate_;
  std::string parameters_;
  std::string fmtp_;
  std::bitset<256> events_;
};

class SDPMediaDescription : public PObject {
  PCLASSINFO(SDPMediaDescription, PObject);

public:
  enum MediaType { Audio, Video, Application, Image, Unknown, NumMediaTypes };
  enum Direction { RecvOnly, SendOnly, SendRecv, Inactive, Undefined };

  SDPMediaDescription(const OpalTransportAddress& address = OpalTransportAddress(),
                      MediaType type = Audio);

  PObject* Clone() const override { return new SDPMediaDescription(*this); }
  void PrintOn(std::ostream& strm) const override;

  MediaType GetMediaType() const { return mediaType_; }
  PString GetMediaTypeName() const;
  static const char* GetMediaTypeName(MediaType type);
  // "udp$<ip>:<port>" of the media (its own c= line or else the session's).
  const OpalTransportAddress& GetTransportAddress() const { return transportAddress_; }
  void SetTransportAddress(const OpalTransportAddress& address) { transportAddress_ = address; }
  WORD GetPort() const { return transportAddress_.GetPort(); }
  PString GetTransport() const { return PString(transport_); }  // "RTP/AVP"
  void SetTransport(const PString& t) { transport_ = t.str(); }
  Direction GetDirection() const { return direction_; }
  void SetDirection(Direction d) { direction_ = d; }
  static const char* GetDirectionName(Direction d);  // "" for Undefined

  const std::vector<SDPMediaFormat>& GetSDPMediaFormats() const { return formats_; }
  // Formats of the m= line that are no RTP payload types ("t38" of udptl), as written.
  const std::vector<std::string>& GetOtherFormats() const { return otherFormats_; }
  // The line of an answer that refuses this offered line (RFC 3264 6): the same media, transport
  // and formats on port 0, nothing more.
  SDPMediaDescription Declined() const;
  // The format of a payload type, NULL when absent.
  const SDPMediaFormat* FindFormat(unsigned payloadType) const;
  void AddSDPMediaFormat(const SDPMediaFormat& format);
  unsigned GetPacketTime() const { return packetTime_; }  // ms, 0 when not given

  // ---- the catalogue's formats on this media line
  // The line's formats of the session (1 audio) that the catalogue knows, each carrying the
  // line's payload type, in the line's order; a format named twice keeps its first number.
  OpalMediaFormatList GetMediaFormats(unsigned sessionID) const;
  // Adds a format with its rtpmap (and fmtp where it needs one). Its number: the map's for that
  // format, else its own unless that is the placeholder 96, else the first one from 96 up that
  // is not 101 and that neither the line nor the map gives to a format. FALSE (nothing added) for a
  // format that cannot go on the wire, or whose number another format of the line already has.
  BOOL AddMediaFormat(const OpalMediaFormat& format, const OpalRTPPayloadMap& map);
  // AddMediaFormat for each format of the session.
  void AddMediaFormats(const OpalMediaFormatList& formats, unsigned sessionID,
                       const OpalRTPPayloadMap& map);
  // Enters the payload type (and fmtp) of each catalogue format of the line that belongs to the
  // session, or to no session (telephone events), into the map; the first number given to a
  // format wins.
  void CreateRTPMap(unsigned sessionID, OpalRTPPayloadMap& map) const;
  void SetPacketTime(unsigned ms) { packetTime_ = ms; }

  // Parsing helpers, used by SDPSessionDescription. Return false for a malformed line.
  bool ParseMediaLine(std::string_view value, const std::string& defaultAddress);
  bool ParseAttribute(std::string_view value);
  void SetConnectAddress(const std::string& ip);
  void Append(std::string& out) const;

private:
  MediaType mediaType_;
  std::string mediaName_;  // as written on the m= line
  std::string transport_ = "RTP/AVP";
  OpalTransportAddress transportAddress_;
  std::string connectIp_;  // from a media-level c= line
  Direction direction_ = Undefined;
  unsigned packetTime_ = 0;
  std::vector<SDPMediaFormat> formats_;
  std::vector<std::string> otherFormats_;
  std::vector<std::string> otherAttributes_;  // kept for printing again
};

class SDPSessionDescription : public PObject {
  PCLASSINFO(SDPSessionDescription, PObject);

public:
  // Bounds of a description read from the network.
  static constexpr size_t MaxMediaDescriptions = 16;
  static constexpr size_t MaxFormatsPerMedia = 64;

  // A description whose origin and connection are the IP of address; session id and version
  // start from the current time.
  explicit SDPSessionDescription(const OpalTransportAddress& address = OpalTransportAddress());

  PObject* Clone() const override { return new SDPSessionDescription(*this); }
  void PrintOn(std::ostream& strm) const override;  // the text form, as Encode

  // Reads the text form. False (and the description unchanged) on a malformed description.
  BOOL Decode(const PString& text);
  PString Encode() const;

  // Same o= session id and version.
  BOOL HasSameOwnerVersion(const SDPSessionDescription& other) const;
  PString GetOwnerUsername() const { return PString(ownerUsername_); }
  PString GetOwnerSessionId() const { return PString(ownerSessionId_); }
  PString GetOwnerVersion() const { return PString(ownerVersion_); }
  void SetOwnerVersion(const PString& v) { ownerVersion_ = v.str(); }
  void SetOwnerSessionId(const PString& id) { ownerSessionId_ = id.str(); }
  PString GetSessionName() const { return PString(sessionName_); }
  void SetSessionName(const PString& name) { sessionName_ = name.str(); }
  const OpalTransportAddress& GetDefaultConnectAddress() const { return defaultConnectAddress_; }
  void SetDefaultConnectAddress(const OpalTransportAddress& address);

  const std::vector<SDPMediaDescription>& GetMediaDescriptions() const { return media_; }
  void AddMediaDescription(const SDPMediaDescription& md) { media_.push_back(md); }
  // Lays this answer out line by line as the offer (RFC 3264 6): in each offered line's place
  // the answer's line of that type (the line answered is the first offered line of a type that is
  // not on port 0), and every offered line without an answer declined on port 0.
  void LayOutAsOffer(const SDPSessionDescription& offer);
  // The first media description of that type, NULL when none.
  SDPMediaDescription* GetMediaDescription(SDPMediaDescription::MediaType type);
  const SDPMediaDescription* GetMediaDescription(SDPMediaDescription::MediaType type) const;
  // The first media description of that type that is not on port 0 (a stream offered or kept,
  // RFC 3264 6, 8.2), NULL when none.
  const SDPMediaDescription* GetActiveMediaDescription(SDPMediaDescription::MediaType type) const;

  // Direction of a session (1 audio, 2 video, 3 image): the direction attribute of that type's
  // active line (else of its first line), or the session-level one when the line has none or
  // there is no line.
  SDPMediaDescription::Direction GetDirection(unsigned sessionID) const;
  SDPMediaDescription::Direction GetSessionDirection() const { return direction_; }
  void SetDirection(SDPMediaDescription::Direction d) { direction_ = d; }

private:
  std::string ownerUsername_ = "-";
  std::string ownerSessionId_;
  std::string ownerVersion_;
  std::string ownerAddress_;  // IP text
  std::string sessionName_ = "-";
  OpalTransportAddress defaultConnectAddress_;
  SDPMediaDescription::Direction direction_ = SDPMediaDescription::Undefined;
  std::vector<SDPMediaDescription> media_;
};
