// PFile: open modes and options, reading and writing, positions and length, removal.
#include "ptlib/file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/registry_support.h"

using talvox::test::ReadText;
using talvox::test::TempDir;
using talvox::test::WriteText;

namespace {

TEST(File, OpenModesAndOptions) {
  TempDir dir;
  const PString existing = dir.Path() + "/existing.wav";
  const PString missing = dir.Path() + "/missing.wav";
  struct Case {
    const char* title;
    const PString* name;
    PFile::OpenMode mode;
    int opts;
    bool opens;
    PChannel::Errors error;
    const char* contentAfter;  // of the file after open and close (nullptr: must not exist)
  } cases[] = {
      {"read existing", &existing, PFile::ReadOnly, PFile::ModeDefault, true, PChannel::NoError,
       "old"},
      {"read missing", &missing, PFile::ReadOnly, PFile::ModeDefault, false, PChannel::NotFound,
       nullptr},
      {"write truncates", &existing, PFile::WriteOnly, PFile::ModeDefault, true, PChannel::NoError,
       ""},
      {"write creates", &missing, PFile::WriteOnly, PFile::ModeDefault, true, PChannel::NoError,
       ""},
      {"read-write keeps", &existing, PFile::ReadWrite, PFile::ModeDefault, true, PChannel::NoError,
       "old"},
      {"read-write must exist", &missing, PFile::ReadWrite, PFile::MustExist, false,
       PChannel::NotFound, nullptr},
      {"exclusive on existing", &existing, PFile::WriteOnly, PFile::Exclusive, false,
       PChannel::FileExists, "old"},
      {"exclusive new", &missing, PFile::WriteOnly, PFile::Exclusive, true, PChannel::NoError, ""},
      {"temporary", &missing, PFile::ReadWrite, PFile::Create | PFile::Temporary, true,
       PChannel::NoError, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(WriteText(existing.str(), "old"));
    ::unlink(missing.c_str());
    PFile file;
    EXPECT_EQ(bool(file.Open(*c.name, c.mode, c.opts)), c.opens);
    EXPECT_EQ(bool(file.IsOpen()), c.opens);
    EXPECT_EQ(file.GetErrorCode(), c.error);
    if (c.opens) {
      EXPECT_TRUE(file.Close());
    }
    if (c.contentAfter) {
      EXPECT_TRUE(PFile::Exists(*c.name));
      EXPECT_EQ(ReadText(c.name->str()), c.contentAfter);
    } else {
      EXPECT_FALSE(PFile::Exists(*c.name));
    }
  }
}

TEST(File, ReadWriteSeekAndLength) {
  TempDir dir;
  PFile file(dir.Path() + "/ring.wav", PFile::ReadWrite);
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetName(), dir.Path() + "/ring.wav");
  ASSERT_TRUE(file.Write("RIFF----WAVE", 12));
  EXPECT_EQ(file.GetLastWriteCount(), 12);
  EXPECT_EQ(file.GetLength(), 12);
  EXPECT_EQ(file.GetPosition(), 12);
  EXPECT_TRUE(file.IsEndOfFile());

  ASSERT_TRUE(file.SetPosition(4));
  ASSERT_TRUE(file.Write("\x24\0\0\0", 4));
  ASSERT_TRUE(file.Seek(-4, PFile::End));
  char buf[16];
  ASSERT_TRUE(file.Read(buf, sizeof buf));
  EXPECT_EQ(std::string(buf, size_t(file.GetLastReadCount())), "WAVE");
  EXPECT_FALSE(file.Read(buf, sizeof buf)) << "at the end";
  EXPECT_EQ(file.GetLastReadCount(), 0);
  EXPECT_EQ(file.GetErrorCode(PChannel::LastReadError), PChannel::NoError);
  ASSERT_TRUE(file.SetPosition(0));
  EXPECT_EQ(file.ReadString(8), PString(std::string("RIFF\x24\0\0\0", 8)));

  ASSERT_TRUE(file.SetLength(4));
  EXPECT_EQ(file.GetLength(), 4);
  ASSERT_TRUE(file.SetLength(20));
  EXPECT_EQ(file.GetLength(), 20);
  EXPECT_FALSE(file.SetPosition(-1)) << "before the start";
  EXPECT_EQ(file.GetErrorCode(), PChannel::BadParameter);
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(ReadText(dir.Path() + "/ring.wav"), std::string("RIFF") + std::string(16, '\0'));

  // Everything on a closed file fails with NotOpen.
  EXPECT_FALSE(file.Read(buf, 1));
  EXPECT_EQ(file.GetErrorCode(PChannel::LastReadError), PChannel::NotOpen);
  EXPECT_FALSE(file.Write("x", 1));
  EXPECT_EQ(file.GetErrorCode(PChannel::LastWriteError), PChannel::NotOpen);
  EXPECT_EQ(file.GetLength(), -1);
  EXPECT_FALSE(file.SetLength(0));
}

TEST(File, RemoveAndExists) {
  TempDir dir;
  const PString name = dir.Path() + "/calldrop.wav";
  ASSERT_TRUE(WriteText(name.str(), "x"));
  PFile file(name, PFile::ReadOnly);
  EXPECT_TRUE(file.Exists());
  EXPECT_TRUE(file.Remove()) << "an open file is closed first";
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(PFile::Exists(name));
  EXPECT_FALSE(PFile::Remove(name));
  EXPECT_FALSE(file.Remove());
  EXPECT_EQ(file.GetErrorCode(), PChannel::NotFound);

  PFile folder;
  EXPECT_FALSE(folder.Open(dir.Path(), PFile::ReadOnly));
  EXPECT_FALSE(folder.IsOpen());
}

}  // namespace
