// Where the trace file lives and how it is opened.
//
// A relative "Trace"/"TraceFile" name is placed in the per-user state folder:
// $XDG_STATE_HOME/talvox, else ~/.local/state/talvox (created with mode 0700). The file is
// opened for writing with mode 0600, since traces show account names and numbers dialled.
#pragma once

#include <ostream>

#include "ptlib/pstring.h"

// The full path for a trace file name; an absolute name stays. Empty when the state folder cannot
// be made.
PString ResolveTraceFilePath(const PString& name);

// A stream writing to the file, created when missing, appended to or emptied; NULL when it cannot
// be opened. The caller owns the stream (deleting it closes the file).
std::ostream* OpenTraceFile(const PString& path, bool append);
