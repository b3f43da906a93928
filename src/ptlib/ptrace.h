// Trace output: one line per event, "module<TAB>text" behind the optional prefix fields.
// When no output stream is set nothing is written anywhere.
//
// Writing never holds up the thread that traces: a line is formatted on its own thread and put in
// a queue of QueuedLines lines, which one thread of the trace's own ("Trace writer") writes to the
// stream and flushes, a batch at a time. Each thread's lines reach the stream in the order it wrote
// them. When the queue is full (the stream stalls: a busy disk) the line is counted and dropped,
// never waited for, and the writer then writes "PTrace\t<n> lines dropped ..." in its place. The
// writer runs while a stream is set. Setting another stream, or none, takes effect for the lines
// traced from then on: the writer writes those queued before to the old stream first, then puts
// the new one in place (or, for none, ends), without anyone waiting for it (see SetStream). A
// normal end of the process (at exit, or FinishForExit) writes every line queued, waiting for the
// writer no longer than ExitWriteWaitMs: a writer still held by its stream then (a disk that
// hangs) is left where it is, and the lines it has not written are lost. Lines traced once the
// process is ending are written by the thread that traces, as they are when the writer cannot be
// started, or, once the end has given up on the writer, queued for it with no one waiting (and
// dropped when the queue is full); a forked child writes its own straight to the descriptor of the
// stream set last (a file's, or the standard stream's), and a fork waits for no write of the
// writer.
//
// When the process crashes, the crash report writes the lines still queued (the writer's batch
// under way included, which may so appear twice) straight to the file descriptor of the stream
// each was queued for, where the stream has one: its buffer is a __gnu_cxx::stdio_filebuf, as
// FileStream's is (the file Initialise opens, the program's trace file). After that the writer
// writes nothing more.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "ptlib/object.h"

class PTrace {
public:
  // Lines the queue to the writer holds.
  enum { QueuedLines = 4096 };
  // How long the end of the process waits for the writer to write what is queued. A full queue
  // is a few hundred kilobytes, which a disk that keeps up takes in milliseconds, a loaded
  // machine's in tens; and the exit has 5 s in all, of which the unregistration may take 4.
  enum { ExitWriteWaitMs = 500 };

  enum Options {
    Blocks = 1,
    DateAndTime = 2,
    Timestamp = 4,
    Thread = 8,
    TraceLevel = 16,
    FileAndLine = 32,
    ThreadAddress = 64,
    AppendToFile = 128,
    GMTTime = 256,
  };

  // Sets level and options and, with a file name, opens that file as the output
  // (appending when AppendToFile is set). Returns false when the file cannot be opened.
  static bool Initialise(unsigned level, const char* filename = nullptr,
                         unsigned options = DateAndTime | Thread | FileAndLine);

  static void SetOptions(unsigned options);
  static void ClearOptions(unsigned options);
  static unsigned GetOptions();

  static void SetLevel(unsigned level);
  static unsigned GetLevel();

  // True when a line of this level would be written (level enabled and an output set).
  static BOOL CanTrace(unsigned level);

  // Replaces the output stream for the lines traced from now on, the calling thread's among them;
  // those queued before go to the old stream first. Neither the caller nor a thread that traces
  // waits for that: the writer puts the new stream in place once it has written them. The trace
  // owns a stream handed to it unless takeOwnership is false, and deletes the one it owned, never
  // the standard streams, once it has written the old stream's lines (a file is closed then). A
  // stream it does not own is the caller's again once this returns, which for the old stream
  // waits until the writer has written its lines (a wait for a stream that stalls). NULL means no
  // output at all. Once the end of the process has given up on a stalled writer this changes
  // nothing and returns at once (deleting a stream handed to the trace): the writer keeps the
  // stream it is held in.
  static void SetStream(std::ostream* stream, bool takeOwnership = true);

  // A stream that writes to the file descriptor and closes it when deleted; the crash report
  // writes the lines still queued to its descriptor.
  static std::ostream* FileStream(int fd);

  // Waits until every line traced before the call is written to the stream and flushed; returns
  // at once on the writer's own thread (a stream that reads what it was given), and once the end
  // of the process has given up on a stalled writer.
  static void Flush();

  // The end of the process, which exit() runs by itself: the lines queued are written, waiting
  // for the writer at most ExitWriteWaitMs. A process that ends without its exit handlers
  // (_Exit) calls this first, or loses the lines the writer had not reached.
  static void FinishForExit();

  // For tests that act at a traced point: runs `hook` with each line, as formatted, on the thread
  // that traces it, before that thread goes on. An empty hook removes it, once no call of the one
  // before is running. Calls hold no lock that keeps other threads from tracing.
  static void SetLineHook(std::function<void(const std::string& line)> hook);

  // Begins a line: returns a per-thread buffer stream; End writes the line out atomically.
  static std::ostream& Begin(unsigned level, const char* fileName, int lineNum);
  static std::ostream& End(std::ostream& strm);

  // Writes "B-Entering" / "E-Exiting" lines around a scope when the Blocks option is set.
  class Block {
  public:
    Block(const char* fileName, int lineNum, const char* traceName);
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

  private:
    const char* file_;
    int line_;
    const char* name_;
  };
};

#define PTRACE(level, args)                                                                        \
  do {                                                                                             \
    if (PTrace::CanTrace(level))                                                                   \
      PTrace::Begin((level), __FILE__, __LINE__) << args << PTrace::End;                           \
  } while (0)

#define PTRACE_IF(level, cond, args)                                                               \
  do {                                                                                             \
    if (PTrace::CanTrace(level) && (cond))                                                         \
      PTrace::Begin((level), __FILE__, __LINE__) << args << PTrace::End;                           \
  } while (0)

#define PTRACE_BLOCK(name) PTrace::Block __trace_block_instance(__FILE__, __LINE__, name)
