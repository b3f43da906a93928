// The names the engine gives its call states, registration states and SIP status codes. The
// English text is also the key under which the translator keeps the shown text.
#pragma once

#include "ptlib/pstring.h"

// "Idle", "Incoming call", ... ; 7 (disconnecting) and every unknown value give "Unknown state".
// Not translated: the trace print-outs use it.
PString GetCallStateName(unsigned state);

// "Not registered", "Registering", "Unregistering", "Registered", else "Unknown state";
// translated in section "SIP::RegistrarState".
PString GetRegistrationStateText(unsigned state);

// The text of a SIP status code or of the engine's own codes 700-702, translated in section
// "SIP::Errors". 0 and 200 give the empty text (success shows as no error); a code without a text
// gives "Fail: Unknown error".
PString GetSipStatusText(int code);
