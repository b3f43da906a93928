// The engine's call: the phone library's call with what the window shows of its far end.
//
// The remote party as the user sees it, from two texts:
//   party   the caller's name as first learned (an incoming call's, else empty); when empty on
//           an incoming call, the sound-card connection's remote party name
//   number  the SIP connection's callback URL (the far end's SIP URL), else the host of the
//           signalling transport's remote address ("udp$10.0.0.5:5060" gives 10.0.0.5)
// Each loses a leading "sip:" (that spelling only) and everything from its first "@". The result
// is the number alone when the party is empty or the same text, else "party (number)".
// For an outgoing call the sound-card connection is the first of the call and the SIP one the
// second; for an incoming call the other way round.
#pragma once

#include "opal/call.h"
#include "ptlib/mutex.h"
#include "ptlib/pstring.h"

class MyOpalCall : public OpalCall {
  PCLASSINFO(MyOpalCall, OpalCall);

public:
  explicit MyOpalCall(OpalManager& manager);
  ~MyOpalCall() override;

  // The other parties' formats and every format transcoders reach from them: what the network
  // leg can offer and accept for a sound card that only plays and records linear audio.
  OpalMediaFormatList GetMediaFormats(const OpalConnection& connection,
                                      BOOL includeSpecifiedConnection) const override;

  // The connection at `index` once its maker has finished it (a connection enters its call's
  // list while it is still being constructed); null before and when there is none.
  static PSafePtr<OpalConnection> GetMadeConnection(const OpalCall& call, PINDEX index);

  // Marks the call as incoming with the caller's name (once, before its first state report).
  void SetIncomingCall(bool incoming, const PString& remoteParty);
  bool IsIncomingCall() const;
  PString GetRemotePartyNumber() const;

  // Where a SIP connection's far end signals from, as transport-address text
  // ("udp$10.0.0.5:5060"); empty for other connections or one without a transport.
  static PString GetSignallingAddress(const OpalConnection& connection);

  // The rule above over the texts themselves; transportAddress is "<proto>$<host>:<port>".
  static PString FormatRemoteParty(const PString& party, const PString& callbackURL,
                                   const PString& transportAddress);

private:
  mutable PCriticalSection incomingMutex;
  bool incoming = false;
  PString remoteParty;
};
