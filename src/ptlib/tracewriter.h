// Internal: the trace's queue of formatted lines and the thread that writes them (ptrace.h says
// what they promise).
#pragma once

#include <ostream>
#include <string>

namespace ptlib_detail {

// A whole line, newline included, for the stream: queued for the writer thread, or written at
// once where no writer runs. Dropped when the calling thread is itself writing to the stream (a
// stream that traces).
void TraceWriteLine(std::string&& line);

// Sets the stream for the lines traced from now on, which the writer puts in place once it has
// written those queued before to the old one (and deleted that when owned); waits only to give
// back an old stream the trace does not own.
void TraceSetStream(std::ostream* stream, bool own);

// Waits until the lines queued before the call are written and flushed.
void TraceFlush();

// The end of the process, as the exit handler runs it: waits a bounded time for the writer.
void TraceFinish();

// Formats a line with the options set now, as PTrace::End does; also for the lines the writer
// writes of its own (ptrace.cpp).
std::string TraceFormatLine(unsigned level, const char* file, int line,
                            const std::string& threadName, const void* threadAddress,
                            unsigned indent, const std::string& text);

}  // namespace ptlib_detail
