// The indirect channel over real loopback sockets: ownership through the auto-delete flags,
// passing reads and writes with time-outs, errors and counts, and close during a blocked read.
#include "ptlib/indchan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ptlib/socket.h"
#include "support/blocked_thread.h"
#include "support/wait.h"

namespace {

using Address = PIPSocket::Address;

// A loopback UDP socket that tells when it is deleted.
class TrackedSocket : public PUDPSocket {
public:
  explicit TrackedSocket(std::atomic<int>* deleted) : deleted_(deleted) {
    EXPECT_TRUE(Listen(Address(127, 0, 0, 1)));
  }
  ~TrackedSocket() override { ++*deleted_; }

private:
  std::atomic<int>* deleted_;
};

struct Ownership {
  const char* title;
  BOOL autoDelete;
  bool otherHolder;
  bool markedAfterClose;
  bool deletedByClose;
};

TEST(IndirectChannel, OwnershipFollowsTheAutoDeleteFlag) {
  const Ownership cases[] = {
      {"owned, no other holder", TRUE, false, true, true},
      {"owned, also held elsewhere", TRUE, true, true, false},
      {"not owned", FALSE, false, false, false},
      {"not owned, also held elsewhere", FALSE, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::atomic<int> deleted{0};
    auto* socket = new TrackedSocket(&deleted);
    {
      PSafePtr<PChannel> other;
      if (c.otherHolder)
        other = socket;
      PIndirectChannel channel;
      ASSERT_TRUE(channel.Open(socket, c.autoDelete));
      EXPECT_TRUE(channel.IsOpen());
      EXPECT_EQ(channel.GetReadChannel(), socket);
      EXPECT_EQ(channel.GetBaseReadChannel(), socket);
      EXPECT_EQ(channel.GetBaseWriteChannel(), socket);

      EXPECT_TRUE(channel.Close());
      EXPECT_EQ(channel.GetReadChannel(), nullptr);
      EXPECT_FALSE(channel.IsOpen());
      EXPECT_EQ(deleted.load(), c.deletedByClose ? 1 : 0);
      if (!c.deletedByClose) {
        EXPECT_FALSE(socket->IsOpen()) << "closed, though alive";
        EXPECT_EQ(bool(socket->safeAutoDelete), c.markedAfterClose);
      }
    }  // the other holder lets go
    EXPECT_EQ(deleted.load(), c.autoDelete ? 1 : 0);
    if (!c.autoDelete)
      delete socket;  // never handed to the count: the owner deletes it
  }
}

TEST(IndirectChannel, OpenReplacesAndClosesTheOldSubChannel) {
  std::atomic<int> deleted{0};
  auto* first = new TrackedSocket(&deleted);
  auto* second = new TrackedSocket(&deleted);
  PIndirectChannel channel;
  ASSERT_TRUE(channel.Open(first, TRUE));
  ASSERT_TRUE(channel.Open(second, TRUE));
  EXPECT_EQ(deleted.load(), 1) << "the owned first socket went";
  EXPECT_EQ(channel.GetReadChannel(), second);

  TrackedSocket kept(&deleted);  // owned by this test, by value
  ASSERT_TRUE(channel.Open(kept));
  EXPECT_EQ(deleted.load(), 2);
  ASSERT_TRUE(channel.Open(nullptr, FALSE) == FALSE) << "nothing open";
  EXPECT_FALSE(kept.IsOpen());
  EXPECT_FALSE(kept.safeAutoDelete);
}

TEST(IndirectChannel, NamesOfTheSubChannels) {
  std::atomic<int> deleted{0};
  TrackedSocket reader(&deleted), writer(&deleted), both(&deleted);
  const PString readName = reader.GetName(), writeName = writer.GetName();
  EXPECT_NE(readName, "");
  PIndirectChannel channel;
  EXPECT_EQ(channel.GetName(), "R<> T<>");
  ASSERT_TRUE(channel.Open(&reader, &writer, FALSE, FALSE));
  EXPECT_EQ(channel.GetName(), "R<" + readName + "> T<" + writeName + ">");
  ASSERT_TRUE(channel.Open(both));  // closes the two before
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_EQ(channel.GetName(), both.GetName());
  channel.Close();
  EXPECT_EQ(channel.GetName(), "R<> T<>");
}

TEST(IndirectChannel, PassesReadsWritesTimeOutsErrorsAndCounts) {
  std::atomic<int> deleted{0};
  TrackedSocket local(&deleted), peer(&deleted);
  local.SetSendAddress(Address(127, 0, 0, 1), peer.GetPort());
  PIndirectChannel channel;
  ASSERT_TRUE(channel.Open(local));

  ASSERT_TRUE(channel.Write("INVITE", 6));
  EXPECT_EQ(channel.GetLastWriteCount(), 6);
  char buf[32];
  peer.SetReadTimeout(PTimeInterval(2000));
  ASSERT_TRUE(peer.Read(buf, sizeof buf));
  Address from;
  WORD port;
  peer.GetLastReceiveAddress(from, port);
  ASSERT_TRUE(peer.WriteTo("SIP/2.0 100 Trying", 18, from, port));

  channel.SetReadTimeout(PTimeInterval(2000));
  ASSERT_TRUE(channel.Read(buf, sizeof buf));
  EXPECT_EQ(std::string(buf, size_t(channel.GetLastReadCount())), "SIP/2.0 100 Trying");
  EXPECT_EQ(local.GetReadTimeout(), PTimeInterval(2000)) << "the time-out went down";

  channel.SetReadTimeout(PTimeInterval(20));
  EXPECT_FALSE(channel.Read(buf, sizeof buf));
  EXPECT_EQ(channel.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
  EXPECT_EQ(channel.GetErrorNumber(PChannel::LastReadError), ETIMEDOUT);
  EXPECT_EQ(channel.GetLastReadCount(), 0);
  EXPECT_EQ(channel.GetErrorText(PChannel::LastReadError),
            local.GetErrorText(PChannel::LastReadError));

  channel.Close();
  EXPECT_FALSE(channel.Read(buf, sizeof buf));
  EXPECT_EQ(channel.GetErrorCode(PChannel::LastReadError), PChannel::NotOpen);
  EXPECT_EQ(channel.GetErrorNumber(PChannel::LastReadError), 9);
  EXPECT_FALSE(channel.Write("x", 1));
  EXPECT_EQ(channel.GetErrorCode(PChannel::LastWriteError), PChannel::NotOpen);
}

TEST(IndirectChannel, CloseFromAnotherThreadEndsABlockedRead) {
  std::atomic<int> deleted{0};
  auto* socket = new TrackedSocket(&deleted);
  PIndirectChannel channel;
  ASSERT_TRUE(channel.Open(socket, TRUE));  // infinite read time-out
  std::atomic<bool> returned{false};
  std::atomic<pid_t> readerId{0};
  std::thread reader([&] {
    readerId = talvox::test::CurrentThreadId();
    char buf[16];
    EXPECT_FALSE(channel.Read(buf, sizeof buf));
    returned = true;
  });
  EXPECT_TRUE(talvox::test::WaitUntil([&] { return readerId != 0; }));
  EXPECT_TRUE(talvox::test::WaitUntilBlockedIn(readerId, talvox::test::PollCalls()));
  EXPECT_FALSE(returned.load());
  channel.Close();
  reader.join();
  EXPECT_EQ(deleted.load(), 1);
}

TEST(IndirectChannel, CompareBySubChannels) {
  std::atomic<int> deleted{0};
  TrackedSocket a(&deleted), b(&deleted);
  PIndirectChannel one, two;
  ASSERT_TRUE(one.Open(a));
  ASSERT_TRUE(two.Open(a));
  EXPECT_EQ(one.Compare(two), PObject::EqualTo);
  ASSERT_TRUE(two.Open(&a, &b, FALSE, FALSE));
  EXPECT_EQ(one.Compare(two), PObject::GreaterThan);

  PAssertCapture asserts;
  EXPECT_EQ(one.Compare(a), PObject::GreaterThan);
  EXPECT_EQ(asserts.Count(), 1u);
  one.Close();
  two.Close();
}

}  // namespace
