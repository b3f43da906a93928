// The commands that the window and the external-control window send to the engine. Each is built
// on the sender's thread, posted to the engine's command processor and run there, one at a time
// in posting order, with the engine (MyOpalManager) as target; the processor deletes it after.
//
// Their print-outs go into the queue's traces (level 5): a password never appears there, and
// neither does a DTMF digit (call digits are often PINs).
#pragma once

#include <iosfwd>

#include "ptlibex/msgqueue.h"

// A call command: 0 answer (text: call token), 1 reject (token), 2 make a call (text: number),
// 3 hang up (token), 4 clear every call (text unused). An empty token means the current call.
class CallMsg : public PMessage {
  PCLASSINFO(CallMsg, PMessage);

public:
  enum Command { AnswerCall = 0, RejectCall = 1, MakeCall = 2, HangupCall = 3, ClearAllCalls = 4 };

  CallMsg(int type, const PString& tokenOrNumber);
  // "AnswerCall(<token>):", "RejectCall(<token>):", "MakeCall(<number>):", "HangupCall(<token>):",
  // "ClearAllCalls:" or "Unknown(0x<type in hex>):", then the address.
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  int GetType() const { return type; }
  const PString& GetTokenOrNumber() const { return tokenOrNumber; }

protected:
  int type;
  PString tokenOrNumber;
};

class SendDTMFMsg : public PMessage {
  PCLASSINFO(SendDTMFMsg, PMessage);

public:
  explicit SendDTMFMsg(char digit);
  // "SendDTMF(*):<address>": the digit is never shown.
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  char GetDigit() const { return digit; }

protected:
  char digit;
};

class InitializeMsg : public PMessage {
  PCLASSINFO(InitializeMsg, PMessage);

public:
  InitializeMsg();
  void Process(PObject* target) override;
};

class UnInitializeMsg : public PMessage {
  PCLASSINFO(UnInitializeMsg, PMessage);

public:
  UnInitializeMsg();
  void Process(PObject* target) override;
};

// Register with the first host of a ";"-separated list, falling over to the next on failure.
class SIPRegisterMsg : public PMessage {
  PCLASSINFO(SIPRegisterMsg, PMessage);

public:
  SIPRegisterMsg(const PString& host, const PString& user, const PString& authUser,
                 const PString& password, const PString& realm, int port);
  // "SipRegister('<host>', '<user>', '<auth user>', '****', '<realm>'):<address>"; the port is
  // not shown and the password never.
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const PString& GetHost() const { return host; }
  const PString& GetUser() const { return user; }
  const PString& GetAuthUser() const { return authUser; }
  const PString& GetRealm() const { return realm; }
  int GetPort() const { return port; }

protected:
  PString host;
  PString user;
  PString authUser;
  PString password;
  PString realm;
  int port;
};

class SIPUnRegisterMsg : public PMessage {
  PCLASSINFO(SIPUnRegisterMsg, PMessage);

public:
  SIPUnRegisterMsg(const PString& host, const PString& user, int port);
  // "SipUnregister(<host>, <user>):<address>"
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const PString& GetHost() const { return host; }
  const PString& GetUser() const { return user; }
  int GetPort() const { return port; }

protected:
  PString host;
  PString user;
  int port;
};

// The STUN servers (";"-separated, empty for none) for NAT traversal. Each server is asked for
// the NAT type on the engine thread.
class SIPSetStunMsg : public PMessage {
  PCLASSINFO(SIPSetStunMsg, PMessage);

public:
  explicit SIPSetStunMsg(const PString& server);
  // "SIPSetStunMsg(<servers>):<address>"
  void PrintOn(std::ostream& strm) const override;
  void Process(PObject* target) override;

  const PString& GetServer() const { return server; }

protected:
  PString server;
};
