// The signals that ask the program to end, in place of the end-of-session and close messages a
// window gets: SIGTERM (the system's or the session's stop, `kill`), SIGINT (Ctrl-C in a
// terminal) and SIGHUP (the terminal or the session went away).
//
// Their handler only writes the signal's number, one byte, into a pipe whose other end the
// window's loop watches, so that the program ends the way its own close does, on the window's
// thread; nothing else runs in the handler.
//
// A second SIGTERM or SIGINT, once one of them has come, ends the process at once by that
// signal's default action: whoever sends it again does not want to wait for the close. SIGHUP
// never does: it comes more than once by itself (a closed terminal's shell passes its own on,
// and the kernel sends one to the foreground once that shell has gone; a session's stop sends
// it right after SIGTERM).
//
// A signal that whoever started the program ignores (nohup ignores SIGHUP, a script's
// background job SIGINT) stays ignored.
#pragma once

#include <vector>

namespace talvox::platform {

// Installs the handlers, the first time; the descriptor to watch for reading (the same one at
// every call), -1 when the pipe could not be made, in which case the signals keep their default
// action.
int WatchEndSignals();

// The signals that came since the last call, in their order, read without waiting.
std::vector<int> TakeEndSignals();

// "SIGTERM", "SIGINT", "SIGHUP"; "another signal" for any other.
const char* EndSignalName(int number);

}  // namespace talvox::platform
