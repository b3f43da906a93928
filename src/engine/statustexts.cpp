#include "engine/statustexts.h"

#include "engine/translator.h"

namespace {

struct CodeText {
  int code;
  const char* text;
};

// 406 and 606 share their text; 700, 701 and 702 are the engine's own codes.
constexpr CodeText kSipStatusTexts[] = {
    {0, ""},
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call forwarded"},
    {182, "Queued"},
    {183, "Session progress"},
    {200, ""},
    {202, "Accepted"},
    {300, "Redirection: Multiple Choices"},
    {301, "Redirection: Moved Permanently"},
    {302, "Redirection: Moved Temporarily"},
    {305, "Redirection: Use Proxy"},
    {380, "Redirection: Alternative Service"},
    {400, "Fail: Bad Request"},
    {401, "Fail: UnAuthorised"},
    {402, "Fail: Payment Required"},
    {403, "Fail: Forbidden"},
    {404, "Fail: Not Found"},
    {405, "Fail: Method Not Allowed"},
    {406, "Fail: Not Acceptable"},
    {407, "Fail: Proxy Authentication Required"},
    {408, "Fail: Request Timeout Expired"},
    {409, "Fail: Conflict"},
    {410, "Fail: Gone"},
    {411, "Fail: Length Required"},
    {413, "Fail: Request Entity Too Large"},
    {414, "Fail: Request Uri Too Long"},
    {415, "Fail: Unsupported Media Type"},
    {416, "Fail: Unsupported Uri Scheme"},
    {420, "Fail: Bad Extension"},
    {421, "Fail: Extension Required"},
    {423, "Fail: Interval Too Brief"},
    {480, "Fail: Temporarily Unavailable"},
    {481, "Fail: Transaction Does Not Exist"},
    {482, "Fail: Loop Detected"},
    {483, "Fail: Too Many Hops"},
    {484, "Fail: Address Incomplete"},
    {485, "Fail: Ambiguous"},
    {486, "Fail: Busy Here"},
    {487, "Fail: Request Terminated"},
    {488, "Fail: Not Acceptable Here"},
    {489, "Fail: Bad Event"},
    {491, "Fail: Request Pending"},
    {493, "Fail: Undecipherable"},
    {500, "Fail: Internal Server Error"},
    {501, "Fail: Not Implemented"},
    {502, "Fail: Bad Gateway"},
    {503, "Fail: Service Unavailable"},
    {504, "Fail: Server Timeout"},
    {505, "Fail: Sip Version Not Supported"},
    {513, "Fail: Message Too Large"},
    {600, "Fail: Busy Everywhere"},
    {603, "Fail: Decline"},
    {604, "Fail: Does Not Exist Anywhere"},
    {606, "Fail: Not Acceptable"},
    {699, "Fail: Max Status Code"},
    {700, "Fail: All ports is use. Hangup first."},
    {701, "Fail: Login on server first"},
    {702, "Fail: No registrar address"},
};

PString Translated(const char* section, const char* english) {
  if (*english == '\0')
    return PString();
  Translator* translator = Translator::Instance();
  return translator != nullptr ? translator->Translate(section, english) : PString(english);
}

}  // namespace

PString GetCallStateName(unsigned state) {
  static const char* const kNames[] = {"Idle",      "Incoming call", "Answering call",
                                       "Proceding", "Outgoing call", "Ringing",
                                       "Connected", "Unknown state", "Disconnected"};
  return state < PARRAYSIZE(kNames) ? PString(kNames[state]) : PString("Unknown state");
}

PString GetRegistrationStateText(unsigned state) {
  static const char* const kTexts[] = {"Not registered", "Registering", "Unregistering",
                                       "Registered"};
  return Translated("SIP::RegistrarState",
                    state < PARRAYSIZE(kTexts) ? kTexts[state] : "Unknown state");
}

PString GetSipStatusText(int code) {
  for (const CodeText& entry : kSipStatusTexts)
    if (entry.code == code)
      return Translated("SIP::Errors", entry.text);
  return Translated("SIP::Errors", "Fail: Unknown error");
}
