// HTTP digest authentication of SIP requests (RFC 2617, RFC 3261 22): the challenge read from
// WWW-Authenticate / Proxy-Authenticate and the credentials written into Authorization /
// Proxy-Authorization. MD5 only, with or without qop=auth.
#pragma once

#include <string>

#include "ptlib/pstring.h"

class SIP_PDU;

class SIPAuthentication : public PObject {
  PCLASSINFO(SIPAuthentication, PObject);

public:
  enum Algorithm { Algorithm_MD5, NumAlgorithms };

  SIPAuthentication(const PString& user = PString(), const PString& password = PString());

  PObject* Clone() const override { return new SIPAuthentication(*this); }
  // Realm, user and nonce; the password shows as "****".
  void PrintOn(std::ostream& strm) const override;

  // Reads a "Digest ..." challenge. The user name and password stay as they are; realm, nonce,
  // opaque, algorithm and qop are replaced. FALSE (and nothing changed) for another scheme, a
  // missing nonce, an algorithm other than MD5 or a qop list without "auth".
  BOOL Parse(const PString& auth, BOOL proxy);
  // A challenge has been read and a user name is set.
  BOOL IsValid() const;
  // Adds Authorization (or Proxy-Authorization after a proxy's challenge) for the request;
  // FALSE when not valid or pdu is not a request.
  BOOL Authorise(SIP_PDU& pdu);
  // Clears realm, user name, password, nonce and opaque, so that IsValid is FALSE until the
  // next challenge and credentials.
  void Reset();

  const PString& GetRealm() const { return realm_; }
  void SetRealm(const PString& realm) { realm_ = realm; }
  const PString& GetUsername() const { return username_; }
  void SetUsername(const PString& user) { username_ = user; }
  const PString& GetPassword() const { return password_; }
  void SetPassword(const PString& password) { password_ = password; }
  const PString& GetNonce() const { return nonce_; }
  const PString& GetOpaque() const { return opaque_; }
  Algorithm GetAlgorithm() const { return algorithm_; }
  BOOL IsProxy() const { return isProxy_; }
  BOOL HasQopAuth() const { return qopAuth_; }
  BOOL IsStale() const { return stale_; }
  unsigned GetNonceCount() const { return nonceCount_; }

  // The request-digest of RFC 2617 3.2.2.1 in lower-case hex; with qop empty the RFC 2069 form.
  static PString MakeResponse(const PString& user, const PString& realm, const PString& password,
                              const PString& nonce, const PString& method, const PString& uri,
                              const PString& qop = PString(), const PString& nonceCount = PString(),
                              const PString& cnonce = PString());

private:
  PString realm_;
  PString username_;
  PString password_;
  PString nonce_;
  PString opaque_;
  Algorithm algorithm_ = Algorithm_MD5;
  BOOL isProxy_ = FALSE;
  BOOL qopAuth_ = FALSE;
  BOOL stale_ = FALSE;
  unsigned nonceCount_ = 1;
};
