// The engine's trace file: where a relative name goes, its rights, when an open file is kept,
// reopened or closed, and what happens when it cannot be opened or tracing is off.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "engine/engine_fixture.h"
#include "ptlib/ptrace.h"
#include "support/temp_dir.h"

namespace {

using enginetest::EngineFixture;
using talvox::test::ReadText;
using talvox::test::WriteText;

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

// The test's own lines in a trace file. The engine's threads trace too (a thread that starts
// late writes its start into whatever file is open by then), so those are left out.
std::string TestLines(const std::string& path) {
  std::string kept;
  std::string text = ReadText(path);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(start, 5, "Test\t") == 0)
      kept.append(text, start, end - start);
    start = end;
  }
  return kept;
}

class TraceSettingsTest : public EngineFixture {
protected:
  void TearDown() override {
    PTrace::SetStream(nullptr);
    PTrace::SetLevel(0);
    EngineFixture::TearDown();
  }
  std::string StateFile(const std::string& name) { return dir_.File("state/talvox/" + name); }
};

TEST_F(TraceSettingsTest, FileIsKeptReopenedAndClosed) {
  Store().SetTraceLevel(3);
  Store().SetTraceDateAndTime(false);
  Store().SetTraceFileAndLine(false);
  Store().SetTraceThreads(false);
  Store().SetTraceLevelDisplay(false);
  Store().SetTraceThreadAddresss(false);

  // A relative name lives in the per-user state folder, readable by the user alone.
  ASSERT_TRUE(Engine().ApplyTraceSettings());
  const std::string first = StateFile("trace.txt");
  EXPECT_EQ(Engine().GetTraceFilePath(), first);
  EXPECT_EQ(Mode(dir_.File("state/talvox")), 0700u);
  EXPECT_EQ(Mode(first), 0600u);
  EXPECT_EQ(PTrace::GetLevel(), 3u);
  PTRACE(1, "Test\tline one");

  // Unchanged settings: the same file goes on.
  ASSERT_TRUE(Engine().ApplyTraceSettings());
  PTRACE(1, "Test\tline two");
  PTrace::Flush();  // the trace's writer has written them
  EXPECT_EQ(TestLines(first), "Test\tline one\nTest\tline two\n");

  // Another name: the old file is closed, the new one opened.
  Store().SetTraceFile("other.txt");
  ASSERT_TRUE(Engine().ApplyTraceSettings());
  PTRACE(1, "Test\tline three");
  PTrace::Flush();
  EXPECT_EQ(Engine().GetTraceFilePath(), StateFile("other.txt"));
  EXPECT_EQ(TestLines(StateFile("other.txt")), "Test\tline three\n");
  EXPECT_EQ(TestLines(first), "Test\tline one\nTest\tline two\n");

  // Tracing off: the file is closed and nothing is written anywhere.
  Store().SetTraceEnable(false);
  ASSERT_TRUE(Engine().ApplyTraceSettings());
  EXPECT_TRUE(Engine().GetTraceFilePath().IsEmpty());
  PTRACE(1, "Test\tline four");
  EXPECT_EQ(TestLines(StateFile("other.txt")), "Test\tline three\n");
  EXPECT_FALSE(PTrace::CanTrace(1));
}

TEST_F(TraceSettingsTest, OpeningTruncatesOrAppendsAndNarrowsTheRights) {
  const std::string path = dir_.File("given.txt");
  ASSERT_TRUE(WriteText(path, "earlier run\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Store().SetTraceFile(path.c_str());
  Store().SetTraceAppendToFile(true);
  ASSERT_TRUE(Engine().ApplyTraceSettings());
  EXPECT_EQ(Engine().GetTraceFilePath(), path);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(ReadText(path).rfind("earlier run\n", 0), 0u) << "with append the earlier run is kept";
  EXPECT_NE(PTrace::GetOptions() & PTrace::AppendToFile, 0u);

  Store().SetTraceEnable(false);
  ASSERT_TRUE(Engine().ApplyTraceSettings());
  Store().SetTraceEnable(true);
  Store().SetTraceAppendToFile(false);
  ASSERT_TRUE(Engine().ApplyTraceSettings());
  EXPECT_EQ(ReadText(path).find("earlier run"), std::string::npos)
      << "without append the file starts empty";
}

TEST_F(TraceSettingsTest, UnopenableFileAndTracingOff) {
  Store().SetTraceFile(dir_.File("missing-folder/trace.txt").c_str());
  EXPECT_FALSE(Engine().ApplyTraceSettings());
  EXPECT_TRUE(Engine().GetTraceFilePath().IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing-folder")));

  Store().SetTraceFile("trace.txt");
  Store().SetTraceEnable(false);
  EXPECT_TRUE(Engine().ApplyTraceSettings());
  EXPECT_TRUE(Engine().GetTraceFilePath().IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(StateFile("trace.txt")));
}

}  // namespace
