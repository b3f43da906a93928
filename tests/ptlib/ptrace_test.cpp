#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ptlib/object.h"
#include "ptlib/pstring.h"
#include "ptlib/ptrace.h"
#include "support/blocked_thread.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

class TraceFixture : public ::testing::Test {
protected:
  void SetUp() override {
    PTrace::SetLevel(0);
    PTrace::ClearOptions(~0u);
  }
  void TearDown() override {
    PTrace::SetStream(nullptr);
    PTrace::SetLevel(0);
  }
};

int g_evaluations = 0;
const char* Counted() {
  ++g_evaluations;
  return "x";
}

TEST_F(TraceFixture, TextIsBuiltOnlyWhenTheLevelIsEnabled) {
  std::ostringstream out;
  PTrace::SetStream(&out, false);
  PTrace::SetLevel(3);
  g_evaluations = 0;
  PTRACE(4, "Mod\t" << Counted());
  EXPECT_EQ(g_evaluations, 0);
  PTrace::Flush();
  EXPECT_EQ(out.str(), "");
  PTRACE(3, "Mod\t" << Counted());
  EXPECT_EQ(g_evaluations, 1);
  PTrace::Flush();
  EXPECT_EQ(out.str(), "Mod\tx\n");
}

TEST_F(TraceFixture, NothingIsWrittenWithoutAStream) {
  PTrace::SetLevel(10);
  g_evaluations = 0;
  PTRACE(1, "SIP\tdialled " << Counted());
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_FALSE(PTrace::CanTrace(1));
}

TEST_F(TraceFixture, PrefixOptions) {
  std::ostringstream out;
  PTrace::SetStream(&out, false);
  PTrace::SetLevel(5);
  PTrace::SetOptions(PTrace::TraceLevel | PTrace::FileAndLine);
  PTRACE(2, "A\tb");
  PTrace::Flush();
  std::string line = out.str();
  EXPECT_EQ(line.rfind("2\tptrace_test.cpp(", 0), 0u) << line;
  EXPECT_NE(line.find(")\tA\tb\n"), std::string::npos) << line;
}

TEST_F(TraceFixture, NestedTraceWhileBuildingText) {
  std::ostringstream out;
  PTrace::SetStream(&out, false);
  PTrace::SetLevel(5);
  auto inner = []() {
    PTRACE(1, "In\tner");
    return "outer";
  };
  PTRACE(1, "Out\t" << inner());
  PTrace::Flush();
  EXPECT_EQ(out.str(), "In\tner\nOut\touter\n");
}

// An output stream that traces while it writes (as a channel reporting an error might).
class TracingBuf : public std::stringbuf {
protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    PTRACE(1, "Out\tinner");
    return std::stringbuf::xsputn(s, n);
  }
};

TEST_F(TraceFixture, TraceFromTheOutputStreamIsDropped) {
  TracingBuf buf;
  std::ostream out(&buf);
  PTrace::SetStream(&out, false);
  PTrace::SetLevel(5);
  PTRACE(1, "A\tb");
  PTrace::SetStream(nullptr);
  EXPECT_EQ(buf.str(), "A\tb\n");
}

TEST_F(TraceFixture, LinesStayWholeWhileTheStreamIsSwapped) {
  PTrace::SetLevel(5);
  auto* first = new std::ostringstream;
  PTrace::SetStream(first, false);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&stop, t] {
      while (!stop)
        PTRACE(1, "T\t" << t << " some text to make the line longer");
    });
  std::ostringstream second;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PTrace::SetStream(&second, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& th : threads)
    th.join();
  PTrace::SetStream(nullptr);
  // Four threads tracing flat out outrun the writer: what did not fit is said in lines of
  // their own, whole too.
  const std::regex whole("T\t[0-3] some text to make the line longer|"
                         "PTrace\t[0-9]+ lines dropped: the trace writer fell behind");
  for (const std::string& text : {first->str(), second.str()}) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
      ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  delete first;
}

TEST_F(TraceFixture, FileOutputTruncatesOrAppends) {
  talvox::test::TempDir dir("ptrace");
  const std::string path = dir.File("trace.txt");
  for (unsigned options : {0u, unsigned(PTrace::AppendToFile)}) {
    ASSERT_TRUE(PTrace::Initialise(3, path.c_str(), options));
    PTRACE(3, "F\tline");
    PTRACE(4, "F\thidden");
    PTrace::SetStream(nullptr);  // the writer closes and deletes the file stream
  }
  PTrace::Flush();
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "F\tline\nF\tline\n");
  std::remove(path.c_str());
  EXPECT_FALSE(PTrace::Initialise(3, "/nonexistent-dir/trace.txt", 0));
}

// Objects with static storage (the singletons) are destroyed after the main thread's
// thread-local objects; a trace from their destructors must still find its line buffer.
struct TracesOnExit {
  ~TracesOnExit() { PTRACE(1, "Exit\tstatic destructor " << 42); }
};

// The child of a death test starts a trace writer of its own, which TSan allows only in the
// child of a process of one thread: the writer of the test before ends itself once its stream is
// gone.
bool OnlyThreadLeft() {
  return WaitUntil([] { return talvox::test::ThreadsNamed("Trace writer").empty(); });
}

TEST_F(TraceFixture, TraceFromStaticDestructorAtExit) {
  talvox::test::TempDir dir("ptrace");
  const std::string path = dir.File("trace_exit.txt");
  ASSERT_TRUE(OnlyThreadLeft());
  EXPECT_EXIT(
      {
        PTrace::Initialise(3, path.c_str(), 0);
        static TracesOnExit object;
        PTRACE(1, "Exit\tmain ends");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exit\tmain ends"), std::string::npos);
  EXPECT_NE(text.find("Exit\tstatic destructor 42"), std::string::npos);
  std::remove(path.c_str());
}

// ---- the writer: a stream that stalls holds up no thread that traces

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST_F(TraceFixture, ThreadsTracingWhileTheStreamStallsGoOnAtOnce) {
  talvox::test::TraceCapture trace(5);
  std::atomic<bool> stalled{false}, released{false};
  trace.OnWritten("W\tfirst\n", [&] {
    stalled = true;
    WaitUntil([&] { return released.load(); });
  });
  std::atomic<int> returned{0};
  std::thread first([&] {
    PTRACE(1, "W\tfirst");
    ++returned;
  });
  EXPECT_TRUE(WaitUntil([&] { return stalled.load(); }));
  std::thread second([&] {
    PTRACE(1, "W\tsecond");
    ++returned;
  });
  // Both while the stream still stalls: neither waited for it.
  EXPECT_TRUE(WaitUntil([&] { return returned == 2; }, 2000ms)) << returned.load();
  EXPECT_FALSE(released.load());
  released = true;
  first.join();
  second.join();
  EXPECT_EQ(trace.Text(), "W\tfirst\nW\tsecond\n");
}

// The stream stalls on the first line while one thread traces twice the queue's room: what did
// not fit is counted and said once the stream goes on, and every line is there once at most, in
// the order traced.
TEST_F(TraceFixture, AFullQueueDropsLinesAndSaysHowMany) {
  talvox::test::TraceCapture trace(5);
  const int kLines = 2 * PTrace::QueuedLines + 100;
  std::atomic<bool> released{false}, traced{false};
  trace.OnWritten("Q\t0\n", [&] { WaitUntil([&] { return released.load(); }); });
  std::thread tracer([&] {
    for (int i = 0; i < kLines; ++i)
      PTRACE(1, "Q\t" << i);
    traced = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return traced.load(); })) << "the thread waited for the stream";
  released = true;
  tracer.join();
  trace.Stop();

  std::vector<long> written;
  std::vector<long> dropped;
  for (const std::string& line : LinesOf(trace.Text())) {
    if (line.rfind("Q\t", 0) == 0)
      written.push_back(std::stol(line.substr(2)));
    else if (line.find(" lines dropped") != std::string::npos)
      dropped.push_back(std::stol(line.substr(line.find('\t') + 1)));
    else
      ADD_FAILURE() << "unexpected line: " << line;
  }
  ASSERT_EQ(dropped.size(), 1u) << "one line for the lines dropped while the stream stalled";
  EXPECT_GT(dropped[0], 0);
  EXPECT_EQ(long(written.size()) + dropped[0], kLines);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front(), 0);
  for (size_t i = 1; i < written.size(); ++i)
    ASSERT_LT(written[i - 1], written[i]) << "a line twice or out of order at " << i;
}

// A stream over a file that holds back the first line it is given until the process has begun
// to end, as a disk that stalls to the last moment (no longer than 5 s, which the child reports),
// and then keeps up: the end must wait for the lines.
std::atomic<bool> g_ending{false};
std::atomic<bool> g_heldTooLong{false};

class HoldingFileBuffer : public __gnu_cxx::stdio_filebuf<char> {
public:
  explicit HoldingFileBuffer(int fd) : __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out) {}

protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!held) {
      held = true;
      if (!WaitUntil([] { return g_ending.load(); }, 5000ms))
        g_heldTooLong = true;
    }
    return __gnu_cxx::stdio_filebuf<char>::xsputn(s, n);
  }

private:
  bool held = false;
};

struct MarksTheEnd {
  ~MarksTheEnd() { g_ending = true; }
};

constexpr int kEndLines = 500;

// The child: queues its lines while the stream holds back, then ends normally, by exit() or by
// _Exit() after the trace's end (as a quick exit does).
void TraceThenEnd(const std::string& path, bool quick) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    std::_Exit(2);
  // Never destroyed: the trace writes to it to the last.
  auto* stream = new std::ostream(new HoldingFileBuffer(fd));
  PTrace::SetStream(stream, false);
  PTrace::SetLevel(3);
  static MarksTheEnd mark;  // destroyed as the process ends, before the trace's exit handler
  for (int i = 0; i < kEndLines; ++i)
    PTRACE(1, "E\t" << i);
  const int code = g_heldTooLong ? 3 : 0;  // 3: tracing waited for the stream
  if (!quick)
    std::exit(code);
  g_ending = true;
  PTrace::FinishForExit();
  std::_Exit(code);
}

TEST_F(TraceFixture, EveryLineQueuedBeforeANormalEndIsInTheFile) {
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "_Exit() after the trace's end" : "exit()");
    talvox::test::TempDir dir("ptrace");
    const std::string path = dir.File("ending.txt");
    ASSERT_TRUE(OnlyThreadLeft());
    EXPECT_EXIT(TraceThenEnd(path, quick), ::testing::ExitedWithCode(0), "");
    const std::string text = talvox::test::ReadText(path);
    const std::vector<std::string> lines = LinesOf(text);
    ASSERT_EQ(lines.size(), size_t(kEndLines)) << text.substr(0, 200);
    for (int i = 0; i < kEndLines; ++i)
      ASSERT_EQ(lines[size_t(i)], "E\t" + std::to_string(i));
  }
}

// ---- the end of the process while the stream stalls for good

// The trace's stream is a file stream over a pipe that nobody reads, its read end held open so
// that a write waits rather than fails (a disk that hangs, an NFS mount gone): lines are traced
// until the writer waits in write(2).
bool StallTheTrace() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // full after a few lines
  PTrace::SetLevel(3);
  PTrace::SetStream(PTrace::FileStream(fds[1]), true);
  const std::vector<pid_t> writer = talvox::test::ThreadsNamed("Trace writer");
  if (writer.size() != 1)
    return false;
  const std::string filler(200, 'x');
  return WaitUntil([&] {
    PTRACE(1, "P\t" << filler);
    return talvox::test::IsBlockedIn(writer[0], {SYS_write, SYS_writev});
  });
}

// How the end of a child went, seen from the test.
struct ChildEnd {
  bool began = false;    // the child said it was ending
  long long endMs = -1;  // from then until it was gone; -1: killed
  int status = 0;
};

// A child forked from this process (of one thread, for TSan) stalls its trace and runs `body`,
// which writes a byte to `ending` as it begins to end; the test waits for its end no longer than
// 10 s, and kills it then.
ChildEnd RunStalledChild(void (*body)(int ending)) {
  ChildEnd end;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return end;
  std::fflush(nullptr);  // the child's exit() flushes what it inherits: the test's output twice
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (!StallTheTrace())
      ::_exit(3);
    body(fds[1]);
    ::_exit(4);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    return end;
  }
  pollfd said{fds[0], POLLIN, 0};
  char byte = 0;
  end.began = ::poll(&said, 1, 10000) == 1 && ::read(fds[0], &byte, 1) == 1;
  ::close(fds[0]);
  const auto start = std::chrono::steady_clock::now();
  if (WaitUntil([&] { return ::waitpid(child, &end.status, WNOHANG) == child; })) {
    end.endMs = talvox::test::MsSince(start);
  } else {
    ::kill(child, SIGKILL);
    ::waitpid(child, &end.status, 0);
  }
  return end;
}

void SayEnding(int ending) {
  const char byte = 'e';
  if (::write(ending, &byte, 1) != 1)
    std::_Exit(5);
}

// How a child whose trace stalls for good ends: each must be gone soon after, neither waiting for
// the stalled write nor for the writer's mutex, and end normally (no sanitizer report).
TEST_F(TraceFixture, TheEndWaitsBrieflyForAWriterThatStallsForGood) {
  struct Row {
    const char* name;
    void (*end)(int ending);
  };
  const Row rows[] = {
      {"exit() with lines queued",
       [](int ending) {
         PTRACE(1, "P\tlast");
         SayEnding(ending);
         std::exit(0);
       }},
      {"exit() once the stream was let go of",
       [](int ending) {
         PTRACE(1, "P\tlast");
         PTrace::SetStream(nullptr);  // the file is closed once its lines are written
         SayEnding(ending);
         std::exit(0);
       }},
      {"_Exit() after the end is begun by hand (a quick exit)",
       [](int ending) {
         PTRACE(1, "P\tlast");
         SayEnding(ending);
         PTrace::FinishForExit();
         std::_Exit(0);
       }},
      // What runs after the end has given up on the writer: more exit handlers and static
      // destructors, which trace, flush, and let go of the stream or set another.
      {"tracing, flushing and setting streams once the end has given up",
       [](int ending) {
         SayEnding(ending);
         PTrace::FinishForExit();
         for (int i = 0; i < 2 * PTrace::QueuedLines; ++i)
           PTRACE(1, "P\tafter the end " << i);
         PTrace::Flush();
         PTrace::SetStream(new std::ostringstream);
         PTRACE(1, "P\tto another stream");
         PTrace::Flush();
         PTrace::SetStream(nullptr);
         std::exit(0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(OnlyThreadLeft());
    const ChildEnd end = RunStalledChild(row.end);
    EXPECT_TRUE(end.began) << "the child did not stall its trace";
    // Well above the writer's wait (and the second TSan sleeps at exit), below the exit's 5 s.
    EXPECT_GE(end.endMs, 0) << "still running 10 s after it began to end";
    EXPECT_LT(end.endMs, 4000);
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
  }
}

// ---- setting a stream, and starting a child, while the writer's write stalls

// A file whose writing holds at the line holding `holdAt` until the test releases it, as a disk
// that stalls (no longer than 10 s, which it reports); says when the trace has deleted it.
struct Stall {
  std::atomic<bool> holding{false};
  std::atomic<bool> released{false};
  std::atomic<bool> heldTooLong{false};
  std::atomic<bool> deleted{false};
};

class StallingFileBuffer : public __gnu_cxx::stdio_filebuf<char> {
public:
  StallingFileBuffer(int fd, std::string holdAt, Stall& stall)
      : __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out), holdAt(std::move(holdAt)), stall(stall) {
  }

protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (std::string(s, size_t(n)).find(holdAt) != std::string::npos) {
      stall.holding = true;
      if (!WaitUntil([this] { return stall.released.load(); }, 10000ms))
        stall.heldTooLong = true;
    }
    return __gnu_cxx::stdio_filebuf<char>::xsputn(s, n);
  }

private:
  std::string holdAt;
  Stall& stall;
};

class StallingFile : public std::ostream {
public:
  StallingFile(const std::string& path, const std::string& holdAt, Stall& stall)
      : std::ostream(nullptr),
        buffer(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), holdAt, stall),
        stall(stall) {
    rdbuf(&buffer);
  }
  ~StallingFile() override { stall.deleted = true; }
  StallingFile(const StallingFile&) = delete;
  StallingFile& operator=(const StallingFile&) = delete;

private:
  StallingFileBuffer buffer;
  Stall& stall;
};

// The old stream stalls on a line while another thread sets the next one and a third traces:
// the third goes on at once, and so does the setter unless it must be given back the old stream;
// each line reaches the stream that was set when it was traced, once and in order.
TEST_F(TraceFixture, SettingAStreamWhileTheOldOneStallsHoldsUpNoThreadThatTraces) {
  struct Row {
    const char* name;
    bool ownsOld;
    bool toAnother;  // else to none
  };
  const Row rows[] = {
      {"the trace owns the old stream, another follows", true, true},
      {"the trace owns the old stream, none follows", true, false},
      {"the old stream is the caller's, another follows", false, true},
  };
  constexpr int kLines = 1000;  // well within the queue: none is dropped
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    talvox::test::TempDir dir("ptrace");
    const std::string path = dir.File("old.txt");
    Stall stall;
    auto* old = new StallingFile(path, "S\tstalls", stall);
    PTrace::SetLevel(5);
    PTrace::SetStream(old, row.ownsOld);
    PTRACE(1, "S\tstalls");
    ASSERT_TRUE(WaitUntil([&] { return stall.holding.load(); }));

    std::ostringstream next;
    std::atomic<bool> setting{false}, set{false};
    std::thread setter([&] {
      setting = true;
      PTrace::SetStream(row.toAnother ? &next : nullptr, false);
      set = true;
    });
    std::atomic<int> traced{0};
    std::thread tracer([&] {
      WaitUntil([&] { return setting.load(); });
      for (int i = 0; i < kLines; ++i) {
        PTRACE(1, "S\t" << i);
        ++traced;
      }
    });
    EXPECT_TRUE(WaitUntil([&] { return traced == kLines; }, 5000ms))
        << "traced " << traced.load() << " lines while the old stream stalled";
    if (row.ownsOld)
      EXPECT_TRUE(WaitUntil([&] { return set.load(); }, 5000ms)) << "the setter waited";
    else
      EXPECT_FALSE(set.load()) << "the old stream was given back while the writer still had it";
    EXPECT_FALSE(stall.heldTooLong.load());
    stall.released = true;
    setter.join();
    tracer.join();
    if (!row.ownsOld)
      delete old;
    EXPECT_TRUE(WaitUntil([&] { return stall.deleted.load(); })) << "the trace kept the old stream";
    PTrace::SetStream(nullptr);

    std::vector<std::string> lines = LinesOf(talvox::test::ReadText(path));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "S\tstalls");
    lines.erase(lines.begin());
    const size_t toOld = lines.size();
    for (const std::string& line : LinesOf(next.str()))
      lines.push_back(line);
    if (!row.toAnother)
      ASSERT_LE(lines.size(), size_t(kLines));  // what followed the old stream went nowhere
    else
      ASSERT_EQ(lines.size(), size_t(kLines)) << toOld << " lines to the old stream";
    for (size_t i = 0; i < lines.size(); ++i)
      ASSERT_EQ(lines[i], "S\t" + std::to_string(i))
          << "line " << i << " of " << toOld << " to the old stream";
  }
}

// A child started while the writer's write stalls: the fork waits for none of it, and the child
// writes its own line to the file itself.
TEST_F(TraceFixture, AForkWhileTheStreamStallsWaitsForNoWrite) {
  talvox::test::TempDir dir("ptrace");
  const std::string path = dir.File("forked.txt");
  Stall stall;
  PTrace::SetLevel(5);
  PTrace::SetStream(new StallingFile(path, "F\tstalls", stall), true);
  PTRACE(1, "F\tstalls");
  ASSERT_TRUE(WaitUntil([&] { return stall.holding.load(); }));
  const pid_t child = ::fork();
  if (child == 0) {
    PTRACE(1, "F\tchild");
    ::_exit(0);
  }
  EXPECT_FALSE(stall.heldTooLong.load()) << "the fork waited for the stalled write";
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  PTRACE(1, "F\tparent");
  stall.released = true;
  PTrace::SetStream(nullptr);
  EXPECT_TRUE(WaitUntil([&] { return stall.deleted.load(); }));

  const std::string text = talvox::test::ReadText(path);
  std::vector<std::string> lines = LinesOf(text);
  std::sort(lines.begin(), lines.end());  // the child's line comes while the writer's stalls
  EXPECT_EQ(lines, (std::vector<std::string>{"F\tchild", "F\tparent", "F\tstalls"})) << text;
  EXPECT_LT(text.find("F\tstalls"), text.find("F\tparent")) << text;
}

TEST(AssertTest, ReportsTextAndGoesOn) {
  PAssertCapture capture;
  bool ok = PAssert(1 + 1 == 3, "Sum wrong");
  EXPECT_FALSE(ok);
  int line = __LINE__ - 2;
  ASSERT_EQ(capture.Count(), 1u);
  std::string text = capture.Last();
  EXPECT_EQ(text.rfind("Assertion fail: Sum wrong, file ", 0), 0u) << text;
  EXPECT_NE(text.find("ptrace_test.cpp, line " + std::to_string(line)), std::string::npos) << text;

  capture.Clear();
  int* p = nullptr;
  errno = 0;
  PAssertNULL(p);
  EXPECT_EQ(capture.Last().rfind("Assertion fail: Null pointer reference, file ", 0), 0u);
  EXPECT_EQ(capture.Last().find(", Error="), std::string::npos);
  errno = 0;
  PAssertAlways2("PSafeObject", PLogicError);
  EXPECT_NE(capture.Last().find(", class PSafeObject"), std::string::npos);

  EXPECT_EQ(PAssertText("f.cpp", 7, "C", "m", 13),
            "Assertion fail: m, file f.cpp, line 7, class C, Error=13");

  capture.Clear();
  PString str("x");
  PObject* obj = &str;
  EXPECT_EQ(PDownCast(PString, obj), &str);
  EXPECT_EQ(PDownCast(PTrace, static_cast<PObject*>(nullptr)), nullptr);
  EXPECT_EQ(capture.Count(), 0u);
  EXPECT_EQ(PDownCast(PStringArray, obj), nullptr);
  EXPECT_EQ(capture.Last().rfind("Assertion fail: Invalid cast", 0), 0u);
}

TEST(AssertTest, WrittenAsLevelOneTrace) {
  std::ostringstream out;
  PTrace::SetStream(&out, false);
  PTrace::ClearOptions(~0u);
  PTrace::SetLevel(1);
  errno = 0;
  PAssertAlways("boom");
  PTrace::SetStream(nullptr);
  PTrace::SetLevel(0);
  EXPECT_EQ(out.str().rfind("Assertion fail: boom, file ", 0), 0u) << out.str();
}

}  // namespace
