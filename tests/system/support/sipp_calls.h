// sipp calls for the black-box tests.
// - Through the proxy: the call goes to alice at the proxy (sipp's remote address), offers PCMU
//   on sipp's media port ([media_port], where sipp echoes RTP with -rtp_echo) and follows the
//   proxy's Record-Route for the ACK, the requests inside the call and the BYE.
// - A callee that answers and hangs up at once.
// And where the proxy reached the phone.
#pragma once

#include <string>

#include "interop/support/kamailio_registrar.h"

namespace systest {

// Talks for talkMs, then hangs up. With infos, that many INFO requests (a DTMF key in
// application/dtmf-relay) are sent inside the call, spread over the talk time, each answered 200.
// restMs: a pause after the BYE is answered, before the call counts as done for sipp.
std::string ProxiedCallScenario(unsigned talkMs, unsigned infos = 0, unsigned restMs = 0);

// Answers a call (PCMU on [media_port]) and hangs it up as soon as it is acknowledged.
extern const char* const kAnswerAndHangUp;

// Answers a call (PCMU on [media_port]), talks for talkMs once it is acknowledged and hangs it
// up, its BYE along the route set a proxy recorded (or straight to the caller without one).
std::string AnswerTalkAndHangUpScenario(unsigned talkMs);

// Registers [user] (password [password]) at the registrar sipp is sent to, answering its digest
// challenge, with the contact sip:[user]@[contact] for 60 s at most.
extern const char* const kRegisterUser;

// The SIP port at which the user is registered on 127.0.0.1; 0 when not bound.
unsigned RegisteredPort(const interop::KamailioRegistrar& registrar, const std::string& user);

}  // namespace systest
