#include "ptlib/tracewriter.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <mutex>
#include <new>
#include <thread>

#include "platform/crashreport.h"
#include "ptlib/ptrace.h"

// The queue is a ring of cells, each with a sequence number that says whose turn it is (D.
// Vyukov's bounded queue): a cell at position p is free for the thread that claims p when its
// number is p, holds that thread's line once the number is p + 1, and is free again for p + size
// once the writer has written and flushed the line. A thread claims a position by moving the
// tail on, so its lines keep their order; a full ring is seen at once and the line counted as
// dropped. Nothing there waits: the tracing thread wakes the writer (a futex) only when the
// writer said it sleeps.
//
// The writer takes the lines from the head on, writes them and the count of dropped lines, and
// flushes, all under the stream's mutex, which only it takes while it runs (and, where no writer
// runs, the thread writing its own line and the one setting a stream). Only then does it let the
// cells go: until then the crash report can still write them.
//
// A stream set while the writer runs is not put in place by the thread that sets it: that thread
// notes the stream and the position the tail has reached (a switch, in a small ring of its own)
// and goes on, and the writer puts the stream in place once every line before that position is
// written to the one before, which it then deletes when the trace owns it. So neither the setter
// nor a thread that traces meanwhile waits for the old stream's disk; only a setter whose old
// stream the trace does not own waits until the writer has let go of it. Once it has put "no
// stream" in place and no other stream is on its way, the writer ends itself; the next stream
// set starts another.
//
// The end of the process (the exit handler, or PTrace::FinishForExit before an end without one)
// gives the writer PTrace::ExitWriteWaitMs to write what was queued when the end began; it goes
// on with the lines queued meanwhile, and the end then writes those left, after it. A writer
// still in its stream's write by then (a disk that hangs) is left there, with the stream and its
// mutex: nothing of the end may wait for either. The lines traced from then on are queued as
// before, or dropped once the queue is full, and a flush or a setter waits no more for the
// writer; none of them is written unless the writer comes back before the process is gone.
//
// A fork takes nothing the writer holds across a write: the child leaves alone the stream, which
// the writer may have been writing, and its mutex, which the writer may have held, and writes its
// own lines straight to the descriptor of the stream set last.

namespace ptlib_detail {
namespace {

constexpr uint64_t kCells = PTrace::QueuedLines;
static_assert((kCells & (kCells - 1)) == 0, "a power of two");

struct Cell {
  std::atomic<uint64_t> sequence;
  std::string text;
};

// Streams set and not yet put in place: a few, unless a stalled stream holds the writer while the
// settings change again and again.
constexpr uint64_t kSwitches = 16;

struct Switch {
  std::atomic<uint64_t> at{0};  // the position of the first line for this stream
  std::atomic<int> handle{-1};  // its descriptor, for the crash report
  std::ostream* stream = nullptr;
  bool own = false;
};

// All of the trace's output. Made once and never destroyed: static destructors and the exit
// handler still trace.
struct Output {
  Output() {
    for (uint64_t i = 0; i < kCells; ++i)
      cells[i].sequence.store(i, std::memory_order_relaxed);
  }

  Cell cells[kCells];
  alignas(64) std::atomic<uint64_t> tail{0};  // the next position to claim
  alignas(64) std::atomic<uint64_t> head{0};  // the first one not written and let go yet
  std::atomic<uint64_t> dropped{0};
  // Threads between finding the writer running and having queued their line.
  alignas(64) std::atomic<int> inFlight{0};
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> stopAt{0};     // at the end: the writer ends once the head is there
  std::atomic<bool> abandoned{false};  // the end gave up on a writer that stalls
  std::atomic<bool> sleeping{false};   // the writer waits on wakeWord
  alignas(4) uint32_t wakeWord = 0;    // a futex: counts wakes
  std::atomic<bool> releasing{false};
  std::atomic<bool> crashed{false};  // the crash report wrote the queue
  std::atomic<int> crashHandle{-1};

  // Posted under control; put in place by the writer, in turn.
  Switch switches[kSwitches];
  std::atomic<uint64_t> switchesPosted{0};
  std::atomic<uint64_t> switchesDone{0};

  std::mutex control;  // setting a stream, starting and ending the writer, a fork: one at a time
  pthread_t writer{};
  bool exiting = false;
  bool handlersSet = false;
  // The stream set last and whether the trace owns it, as the setters see it (under control), and
  // the descriptor a forked child writes its lines to.
  std::ostream* latest = nullptr;
  bool latestOwned = false;
  int latestHandle = -1;

  // The stream and writing to it; a forked child takes a fresh mutex.
  std::mutex* streamMutex = new std::mutex;
  std::ostream* stream = nullptr;
  bool ownsStream = false;
  int childHandle = -1;  // in a forked child without a stream of its own: where its lines go
  // In a forked child, the parent's stream and its mutex: never used there, only kept reachable
  // for the leak checker of a child that ends by exit().
  std::ostream* parentStream = nullptr;
  std::mutex* parentStreamMutex = nullptr;

  std::mutex flushMutex;
  std::condition_variable flushed;
  std::atomic<int> flushWaiters{0};
  bool writerEnded = false;  // under flushMutex: the writer stopped by the end has returned
};

Output& TraceOutput() {
  static Output* output = new Output;
  return *output;
}

// Set while this thread writes to the stream: a line the stream itself traces is dropped.
thread_local bool t_writing = false;
thread_local bool t_isWriter = false;

bool IsStandardStream(const std::ostream* s) {
  return s == &std::cerr || s == &std::cout || s == &std::clog;
}

// The descriptor under a stream over a file, for the crash report; -1 for any other stream.
int HandleOf(std::ostream* stream) {
  if (stream == nullptr)
    return -1;
  auto* file = dynamic_cast<__gnu_cxx::stdio_filebuf<char>*>(stream->rdbuf());
  return file != nullptr ? file->fd() : -1;
}

// Where a forked child writes its lines: the file's descriptor, or the standard stream's.
int ChildHandleOf(std::ostream* stream) {
  if (stream == &std::cout)
    return STDOUT_FILENO;
  if (stream == &std::cerr || stream == &std::clog)
    return STDERR_FILENO;
  return HandleOf(stream);
}

// All of it, with system calls only; false once the descriptor takes no more.
bool WriteAll(int fd, const char* data, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    left -= size_t(n);
  }
  return true;
}

std::atomic_ref<uint32_t> WakeWord(Output& o) {
  return std::atomic_ref<uint32_t>(o.wakeWord);
}

void Wake(Output& o) {
  WakeWord(o).fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, &o.wakeWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool Enqueue(Output& o, std::string& line) {
  uint64_t pos = o.tail.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = o.cells[pos & (kCells - 1)];
    const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto turn = int64_t(sequence - pos);
    if (turn == 0) {
      if (o.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.text = std::move(line);
        cell.sequence.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (turn < 0)
      return false;  // the writer has not let this cell go: the ring is full
    else
      pos = o.tail.load(std::memory_order_relaxed);
  }
}

// The position of the first line for the next stream set, if one waits to be put in place. Read
// by whoever writes (under streamMutex), the only one to move switchesDone on.
bool NextSwitch(Output& o, uint64_t* at) {
  const uint64_t done = o.switchesDone.load(std::memory_order_relaxed);
  if (o.switchesPosted.load(std::memory_order_acquire) == done)
    return false;
  *at = o.switches[done % kSwitches].at.load(std::memory_order_relaxed);
  return true;
}

bool HasWork(Output& o) {
  if (o.crashed.load(std::memory_order_acquire))
    return false;
  const uint64_t head = o.head.load(std::memory_order_acquire);
  uint64_t at = 0;
  return o.cells[head & (kCells - 1)].sequence.load(std::memory_order_acquire) == head + 1 ||
         o.dropped.load(std::memory_order_relaxed) != 0 || (NextSwitch(o, &at) && at <= head);
}

std::string DroppedLine(uint64_t dropped) {
  return TraceFormatLine(
      1, __FILE__, __LINE__, "Trace writer", reinterpret_cast<const void*>(pthread_self()), 0,
      "PTrace\t" + std::to_string(dropped) + " lines dropped: the trace writer fell behind");
}

void WriteToStream(Output& o, const std::string& text) {
  o.stream->write(text.data(), std::streamsize(text.size()));
}

// Lets the written cells go, unless the crash report has written them meanwhile.
void Release(Output& o, uint64_t from, uint64_t to) {
  o.releasing.store(true, std::memory_order_seq_cst);
  if (o.crashed.load(std::memory_order_seq_cst)) {
    o.releasing.store(false, std::memory_order_release);
    return;
  }
  for (uint64_t pos = from; pos != to; ++pos) {
    Cell& cell = o.cells[pos & (kCells - 1)];
    std::string().swap(cell.text);
    cell.sequence.store(pos + kCells, std::memory_order_release);
  }
  o.head.store(to, std::memory_order_seq_cst);
  o.releasing.store(false, std::memory_order_release);
}

void NotifyFlushed(Output& o) {
  if (o.flushWaiters.load(std::memory_order_seq_cst) == 0)
    return;
  { std::lock_guard<std::mutex> lock(o.flushMutex); }
  o.flushed.notify_all();
}

// Puts the next stream set in place, every line before it being written; under streamMutex. The
// stream before goes when the trace owns it: flushed already, only closing its file may still
// wait for the disk, and only here.
void PutNextStreamInPlace(Output& o) {
  const uint64_t done = o.switchesDone.load(std::memory_order_relaxed);
  const Switch& next = o.switches[done % kSwitches];
  std::ostream* old = o.ownsStream && o.stream != next.stream ? o.stream : nullptr;
  o.stream = next.stream;
  o.ownsStream = next.own;
  o.crashHandle.store(next.handle.load(std::memory_order_relaxed), std::memory_order_release);
  o.switchesDone.store(done + 1, std::memory_order_seq_cst);  // a setter may reuse `next` now
  t_writing = true;
  delete old;
  t_writing = false;
}

// One step of the writing, under streamMutex: puts the next stream set in place once every line
// before it is written, or else writes what is queued from the head on (up to that stream's first
// line) and the count of lines dropped, flushes, and lets the cells go. A thread still putting its
// line into a claimed cell is waited for when `claimed` is set (the end of the writer, a thread
// writing its own line): the lines of each thread keep their order. False when there was nothing
// to do.
bool DrainStep(Output& o, bool claimed) {
  if (o.crashed.load(std::memory_order_acquire))
    return false;
  const uint64_t from = o.head.load(std::memory_order_relaxed);
  const uint64_t until = claimed ? o.tail.load(std::memory_order_acquire) : from;
  uint64_t to = from;
  while (to - from < kCells) {
    const Cell& cell = o.cells[to & (kCells - 1)];
    if (cell.sequence.load(std::memory_order_acquire) == to + 1)
      ++to;
    else if (to < until)
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // the line is on its way
    else
      break;
  }
  // Looked at after the lines: a stream set before one of them was traced is seen, and takes it.
  // One set as a line was traced may come after it (`at` before `from`): the old stream has it.
  uint64_t at = 0;
  if (NextSwitch(o, &at)) {
    if (at <= from) {
      PutNextStreamInPlace(o);
      return true;
    }
    to = std::min(to, at);
  }
  if (to == from && o.dropped.load(std::memory_order_relaxed) == 0)
    return false;
  t_writing = true;
  if (o.stream != nullptr)
    for (uint64_t pos = from; pos != to; ++pos)
      WriteToStream(o, o.cells[pos & (kCells - 1)].text);
  // Counted once the lines are written: those dropped while the stream stalled on them too.
  const uint64_t dropped = o.dropped.exchange(0, std::memory_order_acq_rel);
  if (o.stream != nullptr) {
    if (dropped > 0)
      WriteToStream(o, DroppedLine(dropped));
    o.stream->flush();
  }
  t_writing = false;
  Release(o, from, to);
  return true;
}

// Every line queued written, each to the stream set when it was traced, and every stream set put
// in place; under streamMutex.
void DrainAll(Output& o) {
  while (DrainStep(o, true)) {
  }
}

// The lines a thread that found the writer running is a few instructions from having queued.
void WaitForThreadsInFlight(Output& o) {
  while (o.inFlight.load(std::memory_order_seq_cst) != 0)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Ends the writer while no stream is set and none is on its way; under control, so that none is
// set meanwhile. False when another holds control: a setter, a fork or the exit, which wake the
// writer again (or stop it) once done.
bool Retire(Output& o) {
  std::unique_lock<std::mutex> control(o.control, std::try_to_lock);
  if (!control.owns_lock() || o.stopping.load(std::memory_order_acquire) ||
      o.switchesPosted.load(std::memory_order_acquire) !=
          o.switchesDone.load(std::memory_order_relaxed))
    return false;
  o.running.store(false, std::memory_order_seq_cst);
  WaitForThreadsInFlight(o);
  {
    std::lock_guard<std::mutex> lock(*o.streamMutex);
    DrainAll(o);
  }
  NotifyFlushed(o);
  // Nobody waits for it: all that is left to it is to return.
  pthread_detach(pthread_self());
  return true;
}

// Once the end of the process has begun: what was queued before is written, and every stream set
// before is in place (the old file closed: that too may wait for the disk). Lines queued since are
// the end's to write, so that a thread that traces on keeps no writer that keeps up from ending
// in time. Under streamMutex.
bool ReachedTheEnd(Output& o) {
  const uint64_t head = o.head.load(std::memory_order_relaxed);
  uint64_t at = 0;
  return head >= o.stopAt.load(std::memory_order_relaxed) && !(NextSwitch(o, &at) && at <= head);
}

void* WriterMain(void*) {
  talvox::platform::CrashHandlerThreadStart();
  t_isWriter = true;
  Output& o = TraceOutput();
  for (;;) {
    // Taken before looking for work: a wake from then on ends the wait below at once.
    const uint32_t seen = WakeWord(o).load(std::memory_order_acquire);
    bool wrote, ended;
    {
      std::lock_guard<std::mutex> lock(*o.streamMutex);
      wrote = DrainStep(o, false);
      ended = o.stopping.load(std::memory_order_acquire) && ReachedTheEnd(o);
    }
    if (wrote)
      NotifyFlushed(o);
    if (ended) {
      {
        std::lock_guard<std::mutex> lock(o.flushMutex);
        o.writerEnded = true;
      }
      o.flushed.notify_all();
      break;
    }
    if (wrote)
      continue;
    if (o.stream == nullptr && Retire(o))
      break;
    // Said before looking once more, so that a line queued meanwhile is seen here or wakes us (as
    // the end's wake does, which comes after it sets stopping).
    o.sleeping.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!HasWork(o))
      syscall(SYS_futex, &o.wakeWord, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    o.sleeping.store(false, std::memory_order_relaxed);
  }
  talvox::platform::CrashHandlerThreadEnd();
  return nullptr;
}

void WriteHere(Output& o, const std::string& line);

// True once the writer told to stop has returned; false when it has not within the end's wait.
// Real time: the process ends when a test drives the process clock by hand too.
bool WaitForWriterEnd(Output& o) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(PTrace::ExitWriteWaitMs);
  std::unique_lock<std::mutex> lock(o.flushMutex);
  return o.flushed.wait_until(lock, deadline, [&] { return o.writerEnded; });
}

// The end of the process, under control. Every line queued so far is written, and every stream
// set put in place, before this returns, unless the writer does not finish within the end's
// wait: then it is left in its write, holding the stream and its mutex, and the lines traced
// from then on are queued for it (or dropped) with no one waiting for them. Once the writer has
// finished, each thread writes its own.
void StopWriter(Output& o) {
  if (!o.running.load(std::memory_order_relaxed) || o.abandoned.load(std::memory_order_relaxed))
    return;
  {
    std::lock_guard<std::mutex> lock(o.flushMutex);
    o.writerEnded = false;
  }
  o.stopAt.store(o.tail.load(std::memory_order_seq_cst), std::memory_order_relaxed);
  o.stopping.store(true, std::memory_order_seq_cst);
  Wake(o);
  if (!WaitForWriterEnd(o)) {
    o.abandoned.store(true, std::memory_order_seq_cst);
    pthread_detach(o.writer);
    // A flush, or a setter waiting to have its stream back, would wait for it for ever.
    { std::lock_guard<std::mutex> lock(o.flushMutex); }
    o.flushed.notify_all();
    return;
  }
  o.running.store(false, std::memory_order_seq_cst);
  WaitForThreadsInFlight(o);
  pthread_join(o.writer, nullptr);
  o.stopping.store(false, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(*o.streamMutex);
    DrainAll(o);
  }
  NotifyFlushed(o);
}

void Finish() {
  Output& o = TraceOutput();
  std::lock_guard<std::mutex> lock(o.control);
  o.exiting = true;
  StopWriter(o);
}

void AtExit() {
  Finish();
}

// Control is held only for moments while the writer runs: a fork waits for no write.
void BeforeFork() {
  TraceOutput().control.lock();
}

// The writer may have found control held as it was about to end.
void AfterForkInParent() {
  Output& o = TraceOutput();
  o.control.unlock();
  Wake(o);
}

// The writer and the lines queued for it stay with the parent; the child writes its own lines,
// straight to the descriptor of the stream set last, until it sets a stream again. The stream
// object and its mutex stay as the fork found them: the writer may have been writing, and so
// holding the mutex, at that moment.
void AfterForkInChild() {
  Output& o = TraceOutput();
  o.running.store(false, std::memory_order_relaxed);
  o.stopping.store(false, std::memory_order_relaxed);
  o.abandoned.store(false, std::memory_order_relaxed);
  o.sleeping.store(false, std::memory_order_relaxed);
  o.inFlight.store(0, std::memory_order_relaxed);
  const uint64_t tail = o.tail.load(std::memory_order_relaxed);
  for (uint64_t pos = o.head.load(std::memory_order_relaxed); pos != tail; ++pos) {
    Cell& cell = o.cells[pos & (kCells - 1)];
    if (cell.sequence.load(std::memory_order_relaxed) == pos + 1)
      std::string().swap(cell.text);
    else
      new (&cell.text) std::string();  // a thread of the parent was putting its line there
  }
  for (uint64_t i = 0; i < kCells; ++i)
    o.cells[i].sequence.store(i, std::memory_order_relaxed);
  o.tail.store(0, std::memory_order_relaxed);
  o.head.store(0, std::memory_order_relaxed);
  o.dropped.store(0, std::memory_order_relaxed);
  o.switchesPosted.store(0, std::memory_order_relaxed);
  o.switchesDone.store(0, std::memory_order_relaxed);
  o.parentStreamMutex = o.streamMutex;
  o.streamMutex = new std::mutex;
  o.parentStream = o.stream;
  o.stream = nullptr;
  o.ownsStream = false;
  o.childHandle = o.latestHandle;
  o.crashHandle.store(-1, std::memory_order_relaxed);
  o.latest = nullptr;
  o.latestOwned = false;
  o.control.unlock();
}

// The crash report's writer: what is still queued, straight to the descriptor of the stream each
// line was queued for, with nothing but system calls and reads of memory. The writer lets no cell
// go meanwhile, and after it writes nothing more (the lines would come twice).
void WriteQueuedForCrash() {
  Output& o = TraceOutput();
  uint64_t next = o.switchesDone.load(std::memory_order_acquire);
  const uint64_t posted = o.switchesPosted.load(std::memory_order_acquire);
  int fd = o.crashHandle.load(std::memory_order_acquire);
  bool anywhere = fd >= 0;
  for (uint64_t s = next; s != posted; ++s)
    anywhere = anywhere || o.switches[s % kSwitches].handle.load(std::memory_order_acquire) >= 0;
  if (!anywhere)
    return;
  o.crashed.store(true, std::memory_order_seq_cst);
  // A release under way ends within a few frees (never on the writer's own thread, which may be
  // the one that crashed in it).
  const timespec pause{0, 1000 * 1000};
  for (int i = 0; !t_isWriter && i < 1000 && o.releasing.load(std::memory_order_seq_cst); ++i)
    nanosleep(&pause, nullptr);
  const uint64_t end = o.tail.load(std::memory_order_acquire);
  for (uint64_t pos = o.head.load(std::memory_order_acquire); pos != end; ++pos) {
    for (; next != posted && o.switches[next % kSwitches].at.load(std::memory_order_acquire) <= pos;
         ++next)
      fd = o.switches[next % kSwitches].handle.load(std::memory_order_acquire);
    const Cell& cell = o.cells[pos & (kCells - 1)];
    if (fd < 0 || cell.sequence.load(std::memory_order_acquire) != pos + 1)
      continue;  // no file for it, or claimed by a thread that has not put its line there
    WriteAll(fd, cell.text.data(), cell.text.size());
  }
}

void StartWriter(Output& o) {
  if (!o.handlersSet) {
    o.handlersSet = true;
    std::atexit(&AtExit);
    pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    talvox::platform::SetCrashTraceWriter(&WriteQueuedForCrash);
  }
  const int error = pthread_create(&o.writer, nullptr, &WriterMain, nullptr);
  if (error != 0) {
    WriteHere(o, TraceFormatLine(1, __FILE__, __LINE__, "Trace writer", nullptr, 0,
                                 std::string("PTrace\tNo trace writer thread (") +
                                     std::strerror(error) +
                                     "): each thread writes its own lines, waiting for the "
                                     "stream"));
    return;
  }
  pthread_setname_np(o.writer, "Trace writer");
  o.running.store(true, std::memory_order_seq_cst);
}

// The line written by the calling thread, after what is queued.
void WriteHere(Output& o, const std::string& line) {
  std::lock_guard<std::mutex> lock(*o.streamMutex);
  DrainAll(o);
  if (o.stream == nullptr) {
    if (o.childHandle >= 0)
      WriteAll(o.childHandle, line.data(), line.size());
    return;
  }
  t_writing = true;
  WriteToStream(o, line);
  o.stream->flush();
  t_writing = false;
}

void NoteLatest(Output& o, std::ostream* stream, bool own) {
  o.latest = stream;
  o.latestOwned = own;
  o.latestHandle = ChildHandleOf(stream);
}

// Where no writer runs: the calling thread puts the stream in place, after what was queued for
// the old one, and starts the writer. Under control.
void ReplaceHere(Output& o, std::ostream* stream, bool own) {
  std::ostream* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(*o.streamMutex);
    DrainAll(o);
    if (o.ownsStream && o.stream != stream)
      old = o.stream;
    o.stream = stream;
    o.ownsStream = own;
    o.childHandle = -1;
    o.crashHandle.store(HandleOf(stream), std::memory_order_release);
  }
  delete old;
  NoteLatest(o, stream, own);
  if (stream != nullptr && !o.exiting)
    StartWriter(o);
}

// For the writer to put in place once the lines traced so far are written. Under control, with a
// switch free.
void Post(Output& o, std::ostream* stream, bool own) {
  const uint64_t posted = o.switchesPosted.load(std::memory_order_relaxed);
  Switch& next = o.switches[posted % kSwitches];
  next.stream = stream;
  next.own = own;
  next.handle.store(HandleOf(stream), std::memory_order_relaxed);
  next.at.store(o.tail.load(std::memory_order_seq_cst), std::memory_order_relaxed);
  o.switchesPosted.store(posted + 1, std::memory_order_release);
  NoteLatest(o, stream, own);
}

// Until `done` holds after a step of the writer's, the crash report has written the queue, or
// the end of the process has given up on the writer.
template <typename Done>
void WaitForWriter(Output& o, Done done) {
  o.flushWaiters.fetch_add(1, std::memory_order_seq_cst);
  {
    std::unique_lock<std::mutex> lock(o.flushMutex);
    o.flushed.wait(lock, [&] {
      return done() || o.crashed.load(std::memory_order_acquire) ||
             o.abandoned.load(std::memory_order_acquire);
    });
  }
  o.flushWaiters.fetch_sub(1, std::memory_order_relaxed);
}

// Until the writer has put in place `count` streams set since it started.
void WaitForSwitches(Output& o, uint64_t count) {
  WaitForWriter(o, [&] { return o.switchesDone.load(std::memory_order_seq_cst) >= count; });
}

}  // namespace

void TraceWriteLine(std::string&& line) {
  if (t_writing)
    return;
  Output& o = TraceOutput();
  o.inFlight.fetch_add(1, std::memory_order_seq_cst);
  if (o.running.load(std::memory_order_seq_cst)) {
    if (!Enqueue(o, line))
      o.dropped.fetch_add(1, std::memory_order_relaxed);
    o.inFlight.fetch_sub(1, std::memory_order_release);
    // Against the writer's saying it sleeps: one of the two sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (o.sleeping.load(std::memory_order_relaxed) &&
        o.sleeping.exchange(false, std::memory_order_relaxed))
      Wake(o);
    return;
  }
  o.inFlight.fetch_sub(1, std::memory_order_release);
  WriteHere(o, line);
}

void TraceSetStream(std::ostream* stream, bool own) {
  Output& o = TraceOutput();
  own = own && stream != nullptr && !IsStandardStream(stream);
  for (;;) {
    std::unique_lock<std::mutex> control(o.control);
    if (o.abandoned.load(std::memory_order_relaxed)) {
      // The stalled writer holds the stream: nothing is put in place any more.
      if (own && stream != o.latest)
        delete stream;
      return;
    }
    if (!o.running.load(std::memory_order_relaxed)) {
      ReplaceHere(o, stream, own);
      return;
    }
    const uint64_t posted = o.switchesPosted.load(std::memory_order_relaxed);
    if (posted - o.switchesDone.load(std::memory_order_acquire) < kSwitches) {
      // The caller may destroy a stream the trace does not own once this returns.
      const bool letGo = o.latest != nullptr && !o.latestOwned && o.latest != stream;
      Post(o, stream, own);
      control.unlock();
      Wake(o);
      if (letGo)
        WaitForSwitches(o, posted + 1);
      return;
    }
    control.unlock();
    WaitForSwitches(o, posted - kSwitches + 1);  // streams set faster than a stalled one takes
  }
}

void TraceFinish() {
  Finish();
}

void TraceFlush() {
  if (t_isWriter)
    return;
  Output& o = TraceOutput();
  const uint64_t target = o.tail.load(std::memory_order_seq_cst);
  if (o.head.load(std::memory_order_seq_cst) >= target)
    return;
  WaitForWriter(o, [&] { return o.head.load(std::memory_order_seq_cst) >= target; });
}

}  // namespace ptlib_detail
