#include "sip/sipauth.h"

#include <cstdio>
#include <ostream>

#include "ptlib/digest.h"
#include "ptlib/ptrace.h"
#include "ptlib/random.h"
#include "sip/sippdu.h"
#include "sip/siptext.h"

using namespace siptext;

namespace {

std::string Md5Hex(const std::string& text) {
  PMessageDigest5::Code code;
  PMessageDigest5::Encode(text.data(), PINDEX(text.size()), code);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (BYTE b : code.value) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// 64 random bits in hexadecimal.
std::string NewClientNonce() {
  BYTE bytes[8];
  PRandom::Fill(bytes, sizeof(bytes));
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (BYTE b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

SIPAuthentication::SIPAuthentication(const PString& user, const PString& password)
    : username_(user), password_(password) {}

void SIPAuthentication::PrintOn(std::ostream& strm) const {
  strm << "realm=" << realm_ << " user=" << username_
       << " password=" << (password_.IsEmpty() ? "" : "****") << " nonce=" << nonce_;
}

BOOL SIPAuthentication::Parse(const PString& auth, BOOL proxy) {
  std::string_view text = Trim(auth.str());
  if (!IStartsWith(text, "Digest") || (text.size() > 6 && !IsLws(text[6]))) {
    PTRACE(1, "SIP\tUnknown authentication scheme in challenge");
    return FALSE;
  }
  std::vector<std::string_view> items;
  if (!SplitList(text.substr(6), items)) {
    PTRACE(1, "SIP\tUnterminated quote in challenge");
    return FALSE;
  }
  std::string realm, nonce, opaque;
  bool qopAuth = false, stale = false;
  for (std::string_view item : items) {
    size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      continue;
    std::string_view name = Trim(item.substr(0, eq));
    std::string value = Unquote(item.substr(eq + 1));
    if (IEquals(name, "realm"))
      realm = value;
    else if (IEquals(name, "nonce"))
      nonce = value;
    else if (IEquals(name, "opaque"))
      opaque = value;
    else if (IEquals(name, "stale"))
      stale = IEquals(value, "true");
    else if (IEquals(name, "algorithm")) {
      if (!IEquals(value, "MD5")) {
        PTRACE(1, "SIP\tUnsupported digest algorithm " << value);
        return FALSE;
      }
    } else if (IEquals(name, "qop")) {
      std::vector<std::string_view> options;
      std::string_view rest = value;
      size_t start = 0;
      for (;;) {
        size_t comma = rest.find(',', start);
        options.push_back(
            Trim(rest.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos)
          break;
        start = comma + 1;
      }
      for (std::string_view o : options)
        if (IEquals(o, "auth"))
          qopAuth = true;
      if (!qopAuth) {
        PTRACE(1, "SIP\tChallenge asks for a qop other than auth: " << value);
        return FALSE;
      }
    }
  }
  if (nonce.empty()) {
    PTRACE(1, "SIP\tChallenge without nonce");
    return FALSE;
  }
  if (nonce != nonce_.str())
    nonceCount_ = 1;
  realm_ = PString(realm);
  nonce_ = PString(nonce);
  opaque_ = PString(opaque);
  algorithm_ = Algorithm_MD5;
  qopAuth_ = qopAuth;
  stale_ = stale;
  isProxy_ = proxy;
  return TRUE;
}

BOOL SIPAuthentication::IsValid() const {
  return !username_.IsEmpty() && !nonce_.IsEmpty();
}

PString SIPAuthentication::MakeResponse(const PString& user, const PString& realm,
                                        const PString& password, const PString& nonce,
                                        const PString& method, const PString& uri,
                                        const PString& qop, const PString& nonceCount,
                                        const PString& cnonce) {
  std::string ha1 = Md5Hex(user.str() + ":" + realm.str() + ":" + password.str());
  std::string ha2 = Md5Hex(method.str() + ":" + uri.str());
  if (qop.IsEmpty())
    return PString(Md5Hex(ha1 + ":" + nonce.str() + ":" + ha2));
  return PString(Md5Hex(ha1 + ":" + nonce.str() + ":" + nonceCount.str() + ":" + cnonce.str() +
                        ":" + qop.str() + ":" + ha2));
}

BOOL SIPAuthentication::Authorise(SIP_PDU& pdu) {
  if (!IsValid() || pdu.GetMethod() == SIP_PDU::NumMethods)
    return FALSE;
  std::string uri = pdu.GetURI().AsString().str();
  PString method = SIP_PDU::GetMethodName(pdu.GetMethod());

  std::string header = "Digest username=" + Quoted(username_.str()) +
                       ", realm=" + Quoted(realm_.str()) + ", nonce=" + Quoted(nonce_.str()) +
                       ", uri=" + Quoted(uri);
  if (qopAuth_) {
    char nc[16];
    std::snprintf(nc, sizeof(nc), "%08x", nonceCount_++);
    std::string cnonce = NewClientNonce();
    PString response = MakeResponse(username_, realm_, password_, nonce_, method, PString(uri),
                                    "auth", nc, PString(cnonce));
    header += ", response=\"" + response.str() + "\", algorithm=MD5";
    if (!opaque_.IsEmpty())
      header += ", opaque=" + Quoted(opaque_.str());
    header += std::string(", qop=auth, nc=") + nc + ", cnonce=\"" + cnonce + "\"";
  } else {
    PString response = MakeResponse(username_, realm_, password_, nonce_, method, PString(uri));
    header += ", response=\"" + response.str() + "\", algorithm=MD5";
    if (!opaque_.IsEmpty())
      header += ", opaque=" + Quoted(opaque_.str());
  }
  pdu.GetMIME().Set(isProxy_ ? "Proxy-Authorization" : "Authorization", PString(std::move(header)));
  return TRUE;
}

void SIPAuthentication::Reset() {
  realm_.MakeEmpty();
  username_.MakeEmpty();
  password_.MakeEmpty();
  nonce_.MakeEmpty();
  opaque_.MakeEmpty();
  qopAuth_ = FALSE;
  stale_ = FALSE;
  nonceCount_ = 1;
}
