// Trace output: one line per event, "module<TAB>text" behind the optional prefix fields.
// When no output stream is set nothing is written anywhere.
#pragma once

#include <ostream>

#include "ptlib/object.h"

class PTrace {
public:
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

  // Replaces the output stream. The trace owns a stream handed to it unless
  // takeOwnership is false, and deletes the one it owned before (never the standard streams).
  // NULL means no output at all.
  static void SetStream(std::ostream* stream, bool takeOwnership = true);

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
