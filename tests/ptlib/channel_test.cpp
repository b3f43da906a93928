// The channel base: error groups and texts, and the descriptor waits (time-out, close while a
// read is blocked) over a pipe.
#include "ptlib/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "support/blocked_thread.h"
#include "support/wait.h"

namespace {

using talvox::test::CurrentThreadId;
using talvox::test::PollCalls;
using talvox::test::WaitUntil;
using talvox::test::WaitUntilBlockedIn;

// The read end of a pipe as a channel; the test keeps the write end.
class PipeChannel : public PChannel {
public:
  PipeChannel() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      os_handle = fds[0];
      writeEnd = fds[1];
    }
  }
  ~PipeChannel() override {
    if (writeEnd >= 0)
      ::close(writeEnd);
  }
  void Feed(const std::string& s) {
    ASSERT_EQ(::write(writeEnd, s.data(), s.size()), ssize_t(s.size()));
  }
  // Bytes written and not yet read.
  int Unread() const {
    int n = -1;
    return ::ioctl(os_handle, FIONREAD, &n) == 0 ? n : -1;
  }
  void EndFeed() {
    ::close(writeEnd);
    writeEnd = -1;
  }
  int writeEnd = -1;
};

TEST(Channel, ErrorsAreKeptPerGroupAndAsTheLastOfAny) {
  PipeChannel ch;
  EXPECT_EQ(ch.GetErrorCode(), PChannel::NoError);
  EXPECT_FALSE(ch.SetErrorValues(PChannel::Timeout, ETIMEDOUT, PChannel::LastReadError));
  EXPECT_FALSE(ch.SetErrorValues(PChannel::AccessDenied, EACCES, PChannel::LastWriteError));
  EXPECT_EQ(ch.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
  EXPECT_EQ(ch.GetErrorNumber(PChannel::LastReadError), ETIMEDOUT);
  EXPECT_EQ(ch.GetErrorCode(PChannel::LastWriteError), PChannel::AccessDenied);
  EXPECT_EQ(ch.GetErrorCode(PChannel::LastGeneralError), PChannel::NoError);
  EXPECT_EQ(ch.GetErrorCode(), PChannel::AccessDenied) << "the last error of any group";
  EXPECT_EQ(ch.GetErrorText(PChannel::LastWriteError), PString(strerror(EACCES)));
  EXPECT_EQ(PChannel::GetErrorText(PChannel::NotOpen), "Channel not open");
  EXPECT_TRUE(ch.SetErrorValues(PChannel::NoError, 0, PChannel::LastReadError));

  struct {
    int err;
    PChannel::Errors code;
  } map[] = {{ENOENT, PChannel::NotFound},        {EEXIST, PChannel::FileExists},
             {ENOSPC, PChannel::DiskFull},        {EACCES, PChannel::AccessDenied},
             {EADDRINUSE, PChannel::DeviceInUse}, {EBADF, PChannel::NotOpen},
             {EINTR, PChannel::Interrupted},      {EMSGSIZE, PChannel::BufferTooSmall},
             {EIO, PChannel::Miscellaneous}};
  for (const auto& m : map) {
    errno = m.err;
    EXPECT_FALSE(ch.ConvertOSError(-1));
    EXPECT_EQ(ch.GetErrorCode(PChannel::LastGeneralError), m.code) << m.err;
    EXPECT_EQ(ch.GetErrorNumber(PChannel::LastGeneralError), m.err);
  }
}

TEST(Channel, ReadsWhatIsThereAndBlocksUntilData) {
  PipeChannel ch;
  ch.Feed("hello");
  char buf[16];
  ASSERT_TRUE(ch.Read(buf, sizeof buf));
  EXPECT_EQ(std::string(buf, size_t(ch.GetLastReadCount())), "hello");

  // The feeder hands over each half only once the reader waits for it; when the reader never
  // gets there it ends the data, so the read returns and the test fails instead of hanging.
  std::atomic<pid_t> readerId{0};
  std::thread feeder([&] {
    const bool ok = WaitUntil([&] { return readerId != 0; }) &&
                    WaitUntilBlockedIn(readerId, PollCalls()) && (ch.Feed("ab"), true) &&
                    WaitUntil([&] { return ch.Unread() == 0; }) &&
                    WaitUntilBlockedIn(readerId, PollCalls());
    if (!ok) {
      ADD_FAILURE() << "the reader did not wait for the rest";
      ch.EndFeed();
      return;
    }
    ch.Feed("cd");
  });
  readerId = CurrentThreadId();
  EXPECT_EQ(ch.ReadString(4), "abcd") << "ReadBlock gathers short reads";
  feeder.join();

  ch.EndFeed();
  EXPECT_FALSE(ch.Read(buf, sizeof buf)) << "end of data";
  EXPECT_EQ(ch.GetLastReadCount(), 0);
  EXPECT_EQ(ch.GetErrorCode(PChannel::LastReadError), PChannel::NoError);
}

TEST(Channel, ReadTimeOut) {
  PipeChannel ch;
  ch.SetReadTimeout(PTimeInterval(30));
  char buf[4];
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.Read(buf, sizeof buf));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  EXPECT_EQ(ch.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
  EXPECT_EQ(ch.GetLastReadCount(), 0);

  ch.SetReadTimeout(PTimeInterval(0));
  EXPECT_FALSE(ch.Read(buf, sizeof buf)) << "0 does not wait";
  EXPECT_EQ(ch.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
}

TEST(Channel, CloseReleasesABlockedReader) {
  PipeChannel ch;  // infinite read time-out
  std::atomic<bool> returned{false};
  BOOL result = TRUE;
  std::atomic<pid_t> readerId{0};
  std::thread reader([&] {
    readerId = CurrentThreadId();
    char buf[4];
    result = ch.Read(buf, sizeof buf);
    returned = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return readerId != 0; }));
  EXPECT_TRUE(WaitUntilBlockedIn(readerId, PollCalls())) << "the reader waits for data";
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(ch.Close());
  reader.join();  // would hang here if Close did not wake the reader
  EXPECT_FALSE(result);
  EXPECT_EQ(ch.GetErrorCode(PChannel::LastReadError), PChannel::Interrupted);
  EXPECT_FALSE(ch.IsOpen());

  char buf[4];
  EXPECT_FALSE(ch.Read(buf, sizeof buf));
  EXPECT_EQ(ch.GetErrorCode(PChannel::LastReadError), PChannel::NotOpen);
  EXPECT_EQ(ch.GetErrorNumber(PChannel::LastReadError), EBADF);
  EXPECT_FALSE(ch.Close()) << "closing twice";
}

}  // namespace
