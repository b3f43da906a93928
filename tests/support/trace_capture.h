// Captures the trace output of the process while it lives, for tests that check what was traced
// (and, as often, what was not: a password, a dialled number at the wrong level).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace talvox::test {

class TraceCapture {
public:
  // Traces up to `level` go into the capture; no prefix fields, so lines are "module\ttext".
  explicit TraceCapture(unsigned level = 5);
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // What was traced: every line traced before the call (which waits for the trace's writer to
  // write them, unless it is made by the writer, from an OnWritten action).
  std::string Text() const;
  size_t Count(const std::string& what) const;
  bool Contains(const std::string& what) const { return Count(what) > 0; }

  // Stops capturing (the trace lets go of the stream); Text() still answers afterwards.
  void Stop();

  // Runs `action` once, on the thread that traces it, as soon as a line holding `what` is
  // traced and before that thread goes on: a test can make something happen at exactly that
  // point of the code under test. Other threads trace meanwhile; Stop waits for the action.
  void OnLine(const std::string& what, std::function<void()> action);

  // Runs `action` once, on the trace's writer thread, as the line holding `what` reaches the
  // capture and before anything after it does: a test can stall the trace's output there, as a
  // busy disk does.
  void OnWritten(const std::string& what, std::function<void()> action);

private:
  // The OnLine trigger, which the trace's line hook shares.
  struct LineTrigger {
    std::mutex mutex;
    std::string what;
    std::function<void()> action;
  };

  // Collects what the trace writes; readable from the test's thread while other threads trace.
  class Sink : public std::streambuf {
  public:
    std::string Text() const;
    void SetTrigger(const std::string& what, std::function<void()> action);

  protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

  private:
    // The trigger's action when the text now holds its line (taken: it runs once), else empty.
    std::function<void()> TakeTriggered();

    mutable std::mutex mutex;
    std::string text;
    std::string triggerText;
    std::function<void()> trigger;
    size_t triggerFrom = 0;
  };

  // On the heap: a mutex on the stack is never seen to end by TSan, which would take the next
  // mutex at the same address (a channel's, in a later test) for it and report lock orders that
  // never were.
  std::unique_ptr<Sink> sink = std::make_unique<Sink>();
  std::ostream stream{sink.get()};
  std::shared_ptr<LineTrigger> lineTrigger;
  unsigned previousLevel;
  unsigned previousOptions;
  bool capturing = true;
};

}  // namespace talvox::test
