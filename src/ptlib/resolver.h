// Host names to IPv4 addresses without holding anyone up. A name server can go silent for
// minutes (a laptop's network gone, a VPN dropped), and the C library then gives one look-up
// 10 s or more (5 s and two tries per server by default) before it fails; nothing can cut a
// look-up short. So:
//
// - An address literal ("192.0.2.7", also in brackets) is never looked up, nor is "localhost" or
//   a name below it, which is the loopback address (RFC 6761 6.3).
// - A look-up runs on a look-up thread ("NameLookUp:%x"), one per name being looked up, at most
//   kMaxLookUps at once (further names wait their turn). A name already being looked up is not
//   asked again: its answer goes to everyone who asked for it meanwhile.
// - The addresses found are kept, at most kMaxNames names (the oldest answer goes first), each
//   for kMaxAgeSeconds of the process clock; then the next use asks again. A failed look-up is
//   not kept: it answers the asks that waited for it, and the next ask looks up anew. A user
//   whose requests to an address found get no answer there forgets the name (Forget), so that
//   its next attempt asks anew; or, where others still rely on the kept answer (a call's hop is
//   often the registrar), asks afresh (FindAfresh): the kept answer serves everyone meanwhile, a
//   new answer replaces it, a failure leaves it.
// - The asker chooses what waits: Find calls back on the look-up thread, so only the work that
//   needs the answer waits for it; Resolve waits, for callers that need the answer at once and
//   hold nothing that others wait for.
// - The look-up threads are never waited for: a program that ends leaves them to the end of the
//   process. A call-back runs on its look-up thread with nothing of the resolver held; an asker
//   that may be gone by the time the answer comes drops it there (its call-back holds what it
//   needs to tell).
#pragma once

#include <functional>

#include "ptlib/pstring.h"
#include "ptlib/socket.h"

class PNameResolver {
public:
  static constexpr size_t kMaxNames = 32;
  static constexpr int kMaxAgeSeconds = 300;
  static constexpr size_t kMaxLookUps = 8;

  struct Answer {
    bool found = false;
    PIPSocket::Address address;
  };
  using Callback = std::function<void(const Answer& answer)>;

  // The process's resolver. It is never destroyed: its look-up threads may outlive main.
  static PNameResolver& Instance();

  enum Outcome {
    Found,     // an address literal, localhost, or a name whose answer is kept: address is set
    Unusable,  // nothing to look up (empty, or brackets around something other than IPv4)
    Asked      // done will be called on a look-up thread with the answer
  };
  // Answers at once where nothing needs asking; otherwise asks on a look-up thread and calls
  // done there (never on the caller's thread).
  Outcome Find(const PString& name, PIPSocket::Address& address, Callback done);

  // Find, but asking the name server even where an answer is kept (joining a look-up of the name
  // under way): Found only for an address literal or localhost. The answer found replaces the
  // kept one; a failure leaves it.
  Outcome FindAfresh(const PString& name, PIPSocket::Address& address, Callback done);

  // An address literal, localhost or a kept answer, without asking anyone.
  bool Known(const PString& name, PIPSocket::Address& address);

  // Find, waiting for the answer when it has to be asked for. TRUE with the address when found.
  bool Resolve(const PString& name, PIPSocket::Address& address);

  // The next use of the name asks again.
  void Forget(const PString& name);
  // Every kept answer goes.
  void ForgetAll();

  PNameResolver(const PNameResolver&) = delete;
  PNameResolver& operator=(const PNameResolver&) = delete;

private:
  PNameResolver();
  ~PNameResolver();
  struct State;
  class LookUpThread;
  State* state;
};
