#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "ptlib/object.h"
#include "ptlib/pstring.h"
#include "ptlib/ptrace.h"
#include "support/temp_dir.h"

namespace {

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
  EXPECT_EQ(out.str(), "");
  PTRACE(3, "Mod\t" << Counted());
  EXPECT_EQ(g_evaluations, 1);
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
  for (const std::string& text : {first->str(), second.str()}) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
      ASSERT_EQ(line.size(), std::string("T\t0 some text to make the line longer").size()) << line;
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
    PTrace::SetStream(nullptr);  // closes and deletes the file stream
  }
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

TEST_F(TraceFixture, TraceFromStaticDestructorAtExit) {
  talvox::test::TempDir dir("ptrace");
  const std::string path = dir.File("trace_exit.txt");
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
