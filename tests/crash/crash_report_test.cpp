// Crash reports of a helper that really crashes: the report's text and files, the report
// program it starts, and the signal that ends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::ReadText;
using talvox::test::TempDir;
using talvox::test::WriteText;

const char* const EndLine = "\r\n===== [end of Errorlog.txt] =====\r\n";

mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The helper copied into a folder of its own, beside a report program that records its
// arguments, with its reports going to a folder of the test's.
class CrashReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::copy_file(TALVOX_CRASH_HELPER, helper, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
    ASSERT_TRUE(
        WriteText(dir.File("CrashReport"),
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/report-args\"\n"));
    ASSERT_EQ(::chmod(dir.File("CrashReport").c_str(), 0755), 0);
  }

  talvox::test::ProgramResult Run(const std::string& mode) {
    // Sanitizers leave these signals to the program's own handler.
    const std::string handOver =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
        "handle_sigtrap=0:allow_user_segv_handler=1:abort_on_error=1";
    return talvox::test::RunProgram({helper, mode},
                                    {{"XDG_STATE_HOME", dir.File("state")},
                                     {"ASAN_OPTIONS", handOver + ":detect_leaks=0"},
                                     {"TSAN_OPTIONS", handOver},
                                     {"UBSAN_OPTIONS", "print_stacktrace=1"}},
                                    20s);
  }

  std::string Report() { return ReadText(folder + "/Errorlog.txt"); }

  // What a sanitizer says about the handler itself (a signal-unsafe call, a bad access).
  static bool SanitizerSpoke(const std::string& output) {
    return output.find("Sanitizer") != std::string::npos ||
           output.find("runtime error") != std::string::npos;
  }

  // A report program started by a crash may still be writing into the folder when the test
  // ends: the folder goes only once nothing runs from it any more.
  void TearDown() override {
    EXPECT_TRUE(talvox::test::WaitUntil([this] { return !RunsFrom(dir.Path()); }))
        << "a program started from " << dir.Path() << " still runs";
  }
  // True while a process of this system runs a program of the folder (or a child of one that
  // has not started another program yet).
  static bool RunsFrom(const std::string& folder) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos)
        continue;
      if (ReadText("/proc/" + pid + "/cmdline").find(folder) != std::string::npos)
        return true;
    }
    return false;
  }

  TempDir dir{"crash"};
  std::string helper = dir.File("crash_helper");
  std::string folder = dir.File("state") + "/talvox";
};

TEST_F(CrashReportTest, EachFaultIsReportedByNameAndEndsTheProcessWithItsSignal) {
  const struct {
    const char* mode;
    int signal;
    const char* exception;  // name and code as the header gives them
    const char* module;     // the faulting instruction's; "" when it may vary
    const char* access;     // the access violation line, "" for none
    // The helper's trace file, as the crash left it ("" for none): the writer hung on a line,
    // and the lines still queued then are written as the report is.
    const char* trace = "";
  } cases[] = {
      {"null-write", SIGSEGV, "an Access Violation (0xc0000005)", "crash_helper",
       "Write to location 0000000000000000 caused an access violation.\r\n"},
      {"null-read", SIGSEGV, "an Access Violation (0xc0000005)", "crash_helper",
       "Read from location 0000000000000000 caused an access violation.\r\n"},
      {"divide", SIGFPE, "an Integer Divide by Zero (0xc0000094)", "crash_helper", ""},
      {"int3", SIGTRAP, "a Breakpoint (0x80000003)", "crash_helper", ""},
      {"ud2", SIGILL, "an Illegal Instruction (0xc000001d)", "crash_helper", ""},
      {"stack-overflow", SIGSEGV, "a Stack Overflow (0xc00000fd)", "crash_helper", ""},
      {"thread-stack-overflow", SIGSEGV, "a Stack Overflow (0xc00000fd)", "crash_helper", ""},
      {"abort", SIGABRT, "an Unknown exception type (0x00000006)", "", ""},
      {"double-free", SIGABRT, "an Unknown exception type (0x00000006)", "", ""},
      {"sandboxed", SIGSEGV, "an Access Violation (0xc0000005)", "crash_helper",
       "Write to location 0000000000000000 caused an access violation.\r\n"},
      {"bad-stack", SIGSEGV, "an Access Violation (0xc0000005)", "crash_helper",
       "Read from location 0000000000000010 caused an access violation.\r\n"},
      {"trace-then-null-write", SIGSEGV, "an Access Violation (0xc0000005)", "crash_helper",
       "Write to location 0000000000000000 caused an access violation.\r\n",
       "Crash\tthe first line\nCrash\tthe writer is held here\n"
       "Crash\tthe last line before the fault\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(dir.File("state"));
    std::filesystem::remove(dir.File("report-args"));
    const auto result = Run(c.mode);
    ASSERT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.signal, c.signal) << result.output;
    if (std::string(c.mode) != "double-free") {  // ASan reports the double free itself
      EXPECT_FALSE(SanitizerSpoke(result.output)) << result.output;
    }

    const std::string report = Report();
    EXPECT_EQ(report.rfind(std::string("crash_helper caused ") + c.exception + " \r\nin module " +
                               c.module,
                           0),
              0u)
        << report.substr(0, 200);
    EXPECT_NE(report.find("\r\nException handler called in UnhandledException.\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("processor(s), type"), std::string::npos);
    if (*c.access != '\0')
      EXPECT_NE(report.find(c.access), std::string::npos);
    else
      EXPECT_EQ(report.find("caused an access violation"), std::string::npos);
    EXPECT_NE(report.find("\r\nContext:\r\nRDI:    0x"), std::string::npos);
    const bool readableStack = std::string(c.mode) != "bad-stack";
    EXPECT_EQ(report.find("\r\n\r\nStack:\r\n0x") != std::string::npos, readableStack);
    EXPECT_EQ(report.find("Exception encountered during stack dump.\r\n") != std::string::npos,
              !readableStack);
    EXPECT_NE(report.find("\r\nModule 1\r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\n" + helper + "\r\nImage Base: 0x"), std::string::npos);
    EXPECT_NE(report.find("/libc.so.6\r\nImage Base: 0x"), std::string::npos);
    EXPECT_TRUE(EndsWith(report, EndLine))
        << report.substr(report.size() > 300 ? report.size() - 300 : 0);
    if (*c.trace != '\0') {
      EXPECT_EQ(ReadText(folder + "/trace.txt"), c.trace);
    }

    // Owner-only: the stack can hold passwords in the clear.
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(folder + "/Errorlog.txt"), 0600u);
    EXPECT_EQ(Mode(folder + "/Crash.dmp"), 0600u);
    EXPECT_EQ(ReadText(folder + "/Crash.dmp"), "");
    EXPECT_NE(result.output.find("writing minidump"), std::string::npos);

    ASSERT_TRUE(
        talvox::test::WaitUntil([&] { return !ReadText(dir.File("report-args")).empty(); }));
    EXPECT_EQ(ReadText(dir.File("report-args")), "crash_helper\n");
  }
}

TEST_F(CrashReportTest, TheStackDumpShowsWordsAndTheirText) {
  const auto result = Run("stack-overflow");
  ASSERT_EQ(result.signal, SIGSEGV) << result.output;
  const std::string report = Report();
  const size_t stack = report.find("\r\n\r\nStack:\r\n");
  ASSERT_NE(stack, std::string::npos);
  // "0x<16 digits>: " then four words of "<8 digits> " and 16 characters of text.
  const std::string line = report.substr(stack + 12, report.find("\r\n", stack + 12) - stack - 12);
  ASSERT_EQ(line.size(), 2u + 16 + 2 + 4 * 9 + 16) << line;
  EXPECT_EQ(line.substr(0, 2), "0x");
  EXPECT_EQ(line.substr(18, 2), ": ");
  for (size_t w = 0; w < 4; ++w)
    EXPECT_EQ(line[20 + w * 9 + 8], ' ') << line;
  // A stack that overflowed is dumped from its pointer for the whole 12288 bytes: 768 lines.
  const size_t end = report.find("\r\n\r\n", stack + 12);
  size_t lines = 0;
  for (size_t at = stack + 12; at < end; at = report.find("\r\n", at) + 2)
    ++lines;
  EXPECT_EQ(lines, 12288u / 16);
}

TEST_F(CrashReportTest, AReportWithoutASignalIsWrittenOnceAndKept) {
  const auto result = Run("twice");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("first=1 second=0"), std::string::npos) << result.output;
  const std::string report = Report();
  EXPECT_EQ(report.rfind("crash_helper caused a Microsoft C++ Exception (0xe06d7363) \r\n", 0), 0u)
      << report.substr(0, 200);
  EXPECT_NE(report.find("Exception handler called in ExceptionAttacher - AfxWinMain.\r\n"),
            std::string::npos);
  EXPECT_EQ(report.find("second call"), std::string::npos);
  EXPECT_TRUE(EndsWith(report, EndLine));
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return !ReadText(dir.File("report-args")).empty(); }));
}

TEST_F(CrashReportTest, UnderADebuggerTheReportIsWrittenButNoReportProgramStarted) {
  const auto result = Run("traced");
  EXPECT_EQ(result.signal, SIGSEGV) << result.output;
  EXPECT_TRUE(EndsWith(Report(), EndLine));
  // Nothing may start: give a report program time it would have needed.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(dir.File("report-args")));
}

TEST_F(CrashReportTest, WithoutAReportProgramTheReportStands) {
  std::filesystem::remove(dir.File("CrashReport"));
  const auto result = Run("null-read");
  EXPECT_EQ(result.signal, SIGSEGV) << result.output;
  EXPECT_TRUE(EndsWith(Report(), EndLine));
}

TEST_F(CrashReportTest, AnUnwritableReportFolderGivesTheDebuggerLineOnly) {
  ASSERT_TRUE(WriteText(dir.File("state"), "a file where the folder should be"));
  const auto result = Run("null-write");
  EXPECT_EQ(result.signal, SIGSEGV) << result.output;
  EXPECT_NE(result.output.find("Error creating exception report"), std::string::npos)
      << result.output;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(dir.File("report-args")));
}

// A handler that allocated would hang on the lock of the allocator it interrupted.
TEST_F(CrashReportTest, AFaultInsideTheAllocatorIsReportedInTime) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove_all(dir.File("state"));
    const auto start = std::chrono::steady_clock::now();
    const auto result = Run("malloc-thread");
    ASSERT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.signal, SIGSEGV) << result.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(SanitizerSpoke(result.output)) << result.output;
    const std::string report = Report();
    EXPECT_EQ(report.rfind("crash_helper caused an Unknown exception type (0x0000000b)", 0), 0u);
    EXPECT_TRUE(EndsWith(report, EndLine));
  }
}

// Two threads faulting at once: one writes, the other waits, and the report is whole.
TEST_F(CrashReportTest, ASecondFaultWaitsForTheReport) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove_all(dir.File("state"));
    const auto result = Run("two-threads");
    EXPECT_EQ(result.signal, SIGSEGV) << result.output;
    EXPECT_FALSE(SanitizerSpoke(result.output)) << result.output;
    EXPECT_TRUE(EndsWith(Report(), EndLine));
  }
}

}  // namespace
