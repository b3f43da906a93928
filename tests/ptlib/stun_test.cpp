/*
 * Tests how STUN messages are built, validated and printed, how PSTUNMessage::Poll exchanges them,
 * and how PSTUNClient classifies a NAT and opens sockets through it. The message tests need no
 * network: small helpers append attributes to a byte vector, which is then parsed as a
 * PSTUNMessage. The exchange tests mostly talk to a loopback FakeStunServer, whose NatModel
 * decides how a request is mapped, filtered or left unanswered; the fixture gives each of its
 * tests a server of its own. A client remembers what it learned, so a test sets the model before
 * the exchange it should affect. Request counts, captured traces and descriptor counts then show
 * traffic, failure paths and leaks.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ptlib/ptrace.h"
#include "ptlib/stun.h"
#include "support/fake_stun_server.h"
#include "support/free_ports.h"
#include "support/name_stand_in.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::FakeStunServer;
using talvox::test::kMappedIP;
using talvox::test::NatModel;
using TestClient = talvox::test::QuickStunClient;
typedef talvox::test::StunBytes Bytes;

using talvox::test::TraceCapture;

// The stand-in for the system's name look-ups answers this program's own (servers given by
// name): it is in place before the first look-up.
const bool kStandInLoaded = talvox::test::NameStandIn::LoadIntoThisProgram();

// Gives gtest a standard string that it can compare and print when a check fails.
std::string Str(const PString& s) {
  return std::string(s.c_str());
}

// Goes through the message's stream operator, so the expected texts below pin down exactly what
// that operator writes.
std::string Print(const PSTUNMessage& m) {
  std::ostringstream s;
  s << m;
  return s.str();
}

// The message gets exactly the vector's bytes, however short; the validation table also passes an
// empty vector.
PSTUNMessage FromBytes(const Bytes& b) {
  return PSTUNMessage(b.data(), PINDEX(b.size()));
}

void Put16(Bytes& b, unsigned v) {
  talvox::test::StunPut16(b, v);
}

// A reply header with the given Message Length and ID 0..15.
Bytes Header(unsigned type, unsigned length) {
  // Writes 2 bytes of type, 2 of length and 16 of ID, 20 in all. The length is taken as given and
  // is not updated by later appends, so a test can make it disagree with the bytes that follow.
  Bytes b;
  Put16(b, type);
  Put16(b, length);
  for (int i = 0; i < 16; ++i)
    b.push_back(BYTE(i));
  return b;
}

// Appends 12 bytes: a 4-byte attribute header and an 8-byte value. The Message Length in the
// header stays as it was.
void PutAddress(Bytes& b, unsigned type, const char* ip, unsigned port) {
  talvox::test::StunPutAddress(b, type, ip, port);
}

// The attribute length is the true size of the value and no padding is added, so after a 3-byte
// value the next attribute begins at once.
void PutRaw(Bytes& b, unsigned type, const Bytes& value) {
  Put16(b, type);
  Put16(b, unsigned(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

// A reply with MAPPED-ADDRESS, SOURCE-ADDRESS and CHANGED-ADDRESS (Message Length 36).
Bytes ThreeAddressReply(unsigned length = 36) {
  // The default of 36 is three address attributes of 12 bytes each. Another value leaves the same
  // 56 bytes in place under a header that no longer matches them.
  Bytes b = Header(PSTUNMessage::BindingResponse, length);
  PutAddress(b, 1, "192.0.2.1", 40000);
  PutAddress(b, 4, "127.0.0.1", 3478);
  PutAddress(b, 5, "127.0.0.2", 3479);
  return b;
}

// Counts the directory entries, which include "." and ".." and the descriptor that opendir itself
// holds. The number is therefore useful only when compared with another call's result: equal
// counts before and after an operation mean that it left no descriptor open. Returns -1 if the
// directory cannot be opened.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr)
    return -1;
  while (readdir(d) != nullptr)
    ++n;
  closedir(d);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Messages

TEST(STUNMessage, BindingRequestWithChangeRequestOnTheWire) {
  const BYTE id[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
  // The flags are the last byte of the 4-byte value: 0x04 asks for another IP, 0x02 for another
  // port, and both together give 0x06.
  const struct {
    bool changeIP, changePort;
    BYTE flags;
    const char* text;
  } cases[] = {
      {false, false, 0x00, "Change Ip: NO, Change Port: NO"},
      {false, true, 0x02, "Change Ip: NO, Change Port: YES"},
      {true, false, 0x04, "Change Ip: YES, Change Port: NO"},
      {true, true, 0x06, "Change Ip: YES, Change Port: YES"},
  };
  for (const auto& c : cases) {
    PSTUNMessage request(PSTUNMessage::BindingRequest, id);
    request.AddAttribute(PSTUNChangeRequest(c.changeIP, c.changePort));
    Bytes expected = {0x00, 0x01, 0x00, 0x08};
    expected.insert(expected.end(), id, id + 16);
    expected.insert(expected.end(), {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, c.flags});
    // 20 bytes of header, 4 of attribute header and 4 of value make 28, while the Message Length
    // counts only the 8 after the header. This is an ASSERT because the next check reads 28 bytes
    // through the raw pointer.
    ASSERT_EQ(request.GetSize(), 28);
    EXPECT_EQ(Bytes(request.GetPointer(), request.GetPointer() + 28), expected) << c.text;
    EXPECT_TRUE(request.Validate());
    EXPECT_EQ(Print(request), "\tSTUN MessageType: BindingRequest (0x0001), Transaction ID: "
                              "A00102030405060708090A0B0C0D0EFF\n\tAttributes:\n"
                              "\t\tAttribute: CHANGE_REQUEST (0x0003),\tValue: " +
                                  std::string(c.text) + "\n");
  }
}

TEST(STUNMessage, SetAttributeAddsOnlyANewType) {
  PSTUNMessage m(PSTUNMessage::BindingRequest);
  m.SetAttribute(PSTUNChangeRequest(true, false));
  m.SetAttribute(PSTUNChangeRequest(false, true));  // same type: unchanged
  // One attribute of 4 + 4 bytes. Had the second call appended its own, the length would be 16;
  // had it replaced the first, the two flags checked below would be swapped.
  EXPECT_EQ(m.GetLength(), 8);
  const auto* change = static_cast<const PSTUNChangeRequest*>(m.FindAttribute(3));
  ASSERT_NE(change, nullptr);
  EXPECT_TRUE(change->GetChangeIP());
  EXPECT_FALSE(change->GetChangePort());
}

TEST(STUNMessage, TransactionIdsAreRandom) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    PSTUNMessage m(PSTUNMessage::BindingRequest);
    // The text also holds the message type, but that is the same for all 50, so two texts can
    // differ only in the transaction ID.
    ids.insert(Str(m.GetHeader()->AsString()));
  }
  EXPECT_EQ(ids.size(), 50u);
}

// Each row pairs raw bytes with whether Validate accepts them and whether the walk finds a first
// attribute. The two differ for a bare header of length 0, which is valid but has nothing to walk.
// In the rejected rows the attribute calls must return null, even where the bytes do contain an
// attribute of the type asked for.
TEST(STUNMessage, ValidationAndAttributeWalk) {
  // The length and layout are right, so the attribute type is the only reason for the rejection.
  Bytes typeTwelve = Header(PSTUNMessage::BindingResponse, 12);
  PutAddress(typeTwelve, 12, "192.0.2.1", 1);
  // The header and the attribute both promise a full 12-byte attribute, but only 9 of its bytes
  // remain.
  Bytes pastEnd = Header(PSTUNMessage::BindingResponse, 12);
  PutAddress(pastEnd, 1, "192.0.2.1", 1);
  pastEnd.resize(pastEnd.size() - 3);  // the value is cut short
  // Here the Message Length is true: 4 bytes of attribute header and 8 of value make 12. Only the
  // attribute's own length, 0xFFF0, reaches past the end, so checking the Message Length alone
  // would not catch it.
  Bytes lengthPastEnd = Header(PSTUNMessage::BindingResponse, 12);
  Put16(lengthPastEnd, 1);
  Put16(lengthPastEnd, 0xFFF0);
  lengthPastEnd.resize(lengthPastEnd.size() + 8);
  // Two attributes without a value take 4 bytes each, hence the length of 8. The walk must still
  // advance by the 4-byte header when the value is empty.
  Bytes zeroLengthAttrs = Header(PSTUNMessage::BindingResponse, 8);
  PutRaw(zeroLengthAttrs, 1, {});
  PutRaw(zeroLengthAttrs, 0x8022, {});  // unknown types are fine after the first
  Bytes trailing = ThreeAddressReply();
  trailing.insert(trailing.end(), {1, 2, 3});  // bytes beyond Message Length are ignored

  const struct {
    const char* name;
    Bytes bytes;
    bool valid;
    bool hasAttributes;
  } cases[] = {
      {"0 bytes", {}, false, false},
      {"3 bytes", Bytes(3, 0), false, false},
      {"19 bytes", Bytes(19, 0), false, false},
      {"20 bytes, length 0", Header(1, 0), true, false},
      {"20 bytes, length 4", Header(1, 4), false, false},
      {"22 bytes, length 2",
       [] {
         Bytes b = Header(1, 2);
         b.resize(22, 0);
         return b;
       }(),
       false, false},
      {"22 bytes, length 0",
       [] {
         Bytes b = Header(1, 0);
         b.resize(22, 0);
         return b;
       }(),
       true, false},
      {"23 bytes, length 3",
       [] {
         Bytes b = Header(1, 3);
         b.resize(23, 0);
         return b;
       }(),
       false, false},
      {"three addresses, length 36", ThreeAddressReply(), true, true},
      {"three addresses, length 40", ThreeAddressReply(40), false, false},
      {"three addresses, length 32", ThreeAddressReply(32), false, false},
      {"trailing bytes", trailing, true, true},
      {"first attribute type 12", typeTwelve, false, false},
      {"value cut short", pastEnd, false, false},
      {"attribute length past the end", lengthPastEnd, false, false},
      {"empty attributes", zeroLengthAttrs, true, true},
      {"length past the bytes",
       [] {
         Bytes b = Header(1, 0xFFFF);
         PutRaw(b, 1, Bytes(8, 0));
         return b;
       }(),
       false, false},
  };
  // Of the three-address rows, length 40 claims 4 bytes more than the 36 present, and length 32
  // ends 8 bytes into the third attribute, which needs 12.
  for (const auto& c : cases) {
    PSTUNMessage m = FromBytes(c.bytes);
    EXPECT_EQ(bool(m.Validate()), c.valid) << c.name;
    EXPECT_EQ(m.GetFirstAttribute() != nullptr, c.hasAttributes) << c.name;
    if (!c.hasAttributes) {
      // Types 1, 5 and 12 do occur in some of the rejected messages, so a search that skipped
      // validation would find them; 0 and 0xFFFF are the ends of the type range.
      for (WORD type : {0, 1, 5, 12, 0xFFFF})
        EXPECT_EQ(m.FindAttribute(type), nullptr) << c.name << " type " << type;
    }
    std::string text = Print(m);  // must stay within the bytes (ASan)
    // With fewer than 20 bytes there is no complete header to print, so a fixed text stands in for
    // it.
    if (c.bytes.size() < 20) {
      EXPECT_EQ(text, "<< EMPTY >>") << c.name;
    }
  }
}

TEST(STUNMessage, FindsAddressesOfAReply) {
  PSTUNMessage m = FromBytes(ThreeAddressReply());
  const auto* mapped = static_cast<const PSTUNAddressAttribute*>(m.FindAttribute(1));
  // CHANGED-ADDRESS comes last in the reply, so finding it means stepping over the two attributes
  // before it.
  const auto* changed = static_cast<const PSTUNAddressAttribute*>(m.FindAttribute(5));
  ASSERT_NE(mapped, nullptr);
  ASSERT_NE(changed, nullptr);
  EXPECT_TRUE(mapped->IsValidAddrAttr(1));
  // The attribute is well formed, but its type is 1, so asking whether it is a valid attribute of
  // type 5 must fail.
  EXPECT_FALSE(mapped->IsValidAddrAttr(5));
  EXPECT_EQ(Str(mapped->GetIP().AsString()), "192.0.2.1");
  EXPECT_EQ(mapped->GetPort(), 40000);
  EXPECT_EQ(Str(changed->GetIP().AsString()), "127.0.0.2");
  EXPECT_EQ(changed->GetPort(), 3479);
  // The reply holds types 1, 4 and 5; a type that lies between them but is absent gives null.
  EXPECT_EQ(m.FindAttribute(2), nullptr);
}

TEST(STUNMessage, TextForms) {
  // The length starts as 0 and is patched once all attributes have been appended.
  Bytes b = Header(0x0111, 0);
  PutAddress(b, 5, "10.1.2.3", 65535);
  PutRaw(b, 1, {0, 1, 0, 80});  // an address of the wrong length shows no value
  PutRaw(b, 3, {0, 0, 0, 6});
  PutRaw(b, 3, {0, 6});  // invalid change request
  PutRaw(b, 6, {'a', 'b', 0xfe});
  // The six bytes are there, yet the expected text has an empty value: a password is not printed.
  PutRaw(b, 7, {'s', 'e', 'c', 'r', 'e', 't'});
  // A MESSAGE-INTEGRITY value is printed only at its full 20 bytes; the 4-byte one after it shows
  // nothing.
  PutRaw(b, 8, Bytes(20, 0xab));
  PutRaw(b, 8, Bytes(4, 0xab));
  PutRaw(b, 9, {0, 0, 4, 1});
  PutRaw(b, 10, {0x80, 0x22});
  PutRaw(b, 0, {1});
  PutRaw(b, 0x8020, {1, 2});
  // The length goes into bytes 2 and 3, high byte first. The twelve attributes above add up to 108
  // bytes, so these become 0 and 108. Without this step the header would still say 0 and no
  // attribute would be walked.
  b[2] = BYTE((b.size() - 20) >> 8);
  b[3] = BYTE(b.size() - 20);
  PSTUNMessage m = FromBytes(b);
  EXPECT_EQ(Print(m),
            "\tSTUN MessageType: BindingError (0x0111), Transaction ID: "
            "000102030405060708090A0B0C0D0E0F\n"
            "\tAttributes:\n"
            "\t\tAttribute: CHANGED_ADDRESS (0x0005),\tValue: 10.1.2.3:65535\n"
            "\t\tAttribute: MAPPED_ADDRESS (0x0001),\tValue: \n"
            "\t\tAttribute: CHANGE_REQUEST (0x0003),\tValue: Change Ip: YES, Change Port: YES\n"
            "\t\tAttribute: CHANGE_REQUEST (0x0003),\tValue: \n"
            "\t\tAttribute: USERNAME (0x0006),\tValue: 6162FE\n"
            "\t\tAttribute: PASSWORD (0x0007),\tValue: \n"
            "\t\tAttribute: MESSAGE_INTEGRITY (0x0008),\tValue: "
            "ABABABABABABABABABABABABABABABABABABABAB\n"
            "\t\tAttribute: MESSAGE_INTEGRITY (0x0008),\tValue: \n"
            "\t\tAttribute: ERROR_CODE (0x0009),\tValue: 00000401\n"
            "\t\tAttribute: UNKNOWN_ATTRIBUTES (0x000A),\tValue: 8022\n"
            "\t\tAttribute: UNKNOWN (0x0000),\tValue: \n"
            "\t\tAttribute: UNKNOWN (0x8020),\tValue: \n");

  const struct {
    WORD type;
    const char* name;
  } types[] = {{0x0001, "BindingRequest"},
               {0x0101, "BindingResponse"},
               {0x0111, "BindingError"},
               {0x0002, "SharedSecretRequest"},
               {0x0102, "SharedSecretResponse"},
               {0x0112, "SharedSecretError"},
               {0x0003, "UNKNOWN"}};
  for (const auto& t : types) {
    // The ID is taken from the 16 characters themselves, so '0' shows up as 30 and 'f' as 66 in
    // the expected text.
    PSTUNMessage msg(PSTUNMessage::MsgType(t.type),
                     reinterpret_cast<const BYTE*>("0123456789abcdef"));
    EXPECT_EQ(Str(msg.GetHeader()->AsString()),
              std::string("MessageType: ") + t.name + psprintf(" (0x%04X)", t.type).c_str() +
                  ", Transaction ID: 30313233343536373839616263646566");
  }
}

// gtest builds a new fixture for each test, so models and request counts do not carry over from
// one test to the next. The ASSERT in SetUp keeps the test body from running when the server could
// not be bound.
class STUNClientTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(server.Ok()) << "cannot bind the loopback STUN server"; }
  FakeStunServer server;
};

// ---------------------------------------------------------------------------------------------
// PSTUNMessage::Poll

TEST_F(STUNClientTest, PollRetriesAndAcceptsAnyReplyTypeWithTheId) {
  // The last column is the number of requests the server should see. With answerEvery 2 the first
  // goes unanswered and the second succeeds, so Poll stops after 2 of its 5 attempts. With a wrong
  // ID each reply is refused and all 3 attempts are used. With answerEvery 4 the answer would come
  // one request after the 3 allowed.
  const struct {
    const char* name;
    int answerEvery;
    WORD replyType;
    bool wrongId;
    int attempts;
    bool result;
    int requests;
  } cases[] = {
      {"answers every second request", 2, PSTUNMessage::BindingResponse, false, 5, true, 2},
      {"binding error with the id", 1, PSTUNMessage::BindingError, false, 5, true, 1},
      {"wrong transaction id", 1, PSTUNMessage::BindingResponse, true, 3, false, 3},
      {"never answers within the attempts", 4, PSTUNMessage::BindingResponse, false, 3, false, 3},
  };
  for (const auto& c : cases) {
    NatModel model;
    model.answerEvery = c.answerEvery;
    model.replyType = c.replyType;
    model.wrongId = c.wrongId;
    server.SetModel(model);
    // The server is shared by all rows, so each row compares against the count at its own start.
    int before = server.Requests();

    PUDPSocket socket;
    ASSERT_TRUE(socket.Listen(PIPSocket::Address::GetLoopback(), 5, 0));
    socket.SetSendAddress(PIPSocket::Address::GetLoopback(), server.Port());
    // A short timeout keeps the rows with unanswered attempts quick.
    socket.SetReadTimeout(PTimeInterval(100));
    PSTUNMessage request(PSTUNMessage::BindingRequest);
    request.AddAttribute(PSTUNChangeRequest(false, false));
    PSTUNMessage reply;
    EXPECT_EQ(bool(reply.Poll(socket, request, c.attempts)), c.result) << c.name;
    // The server may count a request slightly after Poll has returned, so allow it up to 20 waits
    // of 5 ms to catch up. The exact comparison follows.
    for (int i = 0; i < 20 && server.Requests() - before < c.requests; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server.Requests() - before, c.requests) << c.name;
    if (c.result) {
      EXPECT_EQ(reply.GetType(), c.replyType) << c.name;
    }
  }
}

TEST_F(STUNClientTest, PollStopsAtAWriteError) {
  PUDPSocket socket;
  ASSERT_TRUE(socket.Listen(PIPSocket::Address::GetAny(), 5, 0));
  socket.SetSendAddress(PIPSocket::Address::GetBroadcast(), 3478);  // no SO_BROADCAST: refused
  socket.SetReadTimeout(PTimeInterval(100));
  PSTUNMessage request(PSTUNMessage::BindingRequest);
  PSTUNMessage reply;
  // A failed send must end Poll without waiting for a reply. Had it gone on to read, the 100 ms
  // timeout would have shown up as a read error below.
  EXPECT_FALSE(reply.Poll(socket, request, 5));
  EXPECT_NE(socket.GetErrorCode(PChannel::LastWriteError), PChannel::NoError);
  EXPECT_EQ(socket.GetErrorCode(PChannel::LastReadError), PChannel::NoError);  // never read
}

TEST(STUNPoll, GarbageFromAnyHostIsDropped) {
  // A "server" that answers every request with short or garbled datagrams, then the real reply.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // The port is left at 0, so the system picks a free one; getsockname then reads it back for the
  // client to send to.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Answers each of six requests with one datagram: five bad ones and then the valid reply. It
  // returns after the sixth, so this count and the attempts given to Poll belong together: with
  // fewer requests the thread would stay in recvfrom and the join at the end would not return.
  std::thread peer([fd] {
    BYTE buf[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    for (int i = 0; i < 6; ++i) {
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 20)
        return;
      Bytes reply;
      switch (i) {
        case 0: reply = Bytes(3, 0xff); break;
        // An echo of the request, one byte short of a full header.
        case 1: reply.assign(buf, buf + 19); break;
        case 2:
          // Claims 4 bytes after the header but carries 2. The request's ID is copied to offset 4,
          // so the ID matches and only the length can give the reply away.
          reply = Header(0x0101, 4);
          std::memcpy(&reply[4], buf + 4, 16);
          reply.resize(22);
          break;
        case 3:
          // The ID matches here too, but the Message Length is 12 while the attribute takes 4 +
          // 200 bytes. That makes 20 + 204 = 224 bytes, the size looked for in the trace below.
          reply = Header(0x0101, 12);
          std::memcpy(&reply[4], buf + 4, 16);
          PutRaw(reply, 1, Bytes(200, 0));
          break;
        case 4: reply = Bytes(1200, 0x01); break;  // longer than any reply we take
        default:
          // The sixth answer is a correct one. Its port 9 is checked at the end, to tell it from
          // the earlier datagrams.
          reply = Header(0x0101, 12);
          std::memcpy(&reply[4], buf + 4, 16);
          PutAddress(reply, 1, "192.0.2.9", 9);
      }
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  });
  PUDPSocket socket;
  ASSERT_TRUE(socket.Listen(PIPSocket::Address::GetLoopback(), 5, 0));
  socket.SetSendAddress(PIPSocket::Address::GetLoopback(), ntohs(sa.sin_port));
  socket.SetReadTimeout(PTimeInterval(1000));
  PSTUNMessage request(PSTUNMessage::BindingRequest);
  PSTUNMessage reply;
  TraceCapture trace(4);
  // Each dropped datagram uses up one attempt, so the sixth and last one receives the valid reply.
  EXPECT_TRUE(reply.Poll(socket, request, 6));
  // Covers the first four datagrams; no trace line is asked for the 1200-byte one.
  for (const char* line :
       {"STUN\tInvalid reply of 3 bytes dropped", "STUN\tInvalid reply of 19 bytes dropped",
        "STUN\tInvalid reply of 22 bytes dropped", "STUN\tInvalid reply of 224 bytes dropped"})
    EXPECT_TRUE(trace.Contains(line)) << line << "\n" << trace.Text();
  const auto* mapped = static_cast<const PSTUNAddressAttribute*>(reply.FindAttribute(1));
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->GetPort(), 9);
  peer.join();
  close(fd);
}

// ---------------------------------------------------------------------------------------------
// PSTUNClient

TEST(STUNClient, SetServer) {
  // Text without a port gets 3478. A refused text leaves the port at 0, so the server the client
  // was built with does not stay in use.
  const struct {
    const char* text;
    bool result;
    WORD port;
  } cases[] = {
      {"127.0.0.1:3479", true, 3479},
      {"127.0.0.1", true, 3478},
      {"127.0.0.1:0", false, 0},
      {"127.0.0.1:no-such-service-here", false, 0},
  };
  for (const auto& c : cases) {
    TestClient client("127.0.0.1");
    EXPECT_EQ(bool(client.SetServer(c.text)), c.result) << c.text;
    EXPECT_EQ(client.ServerPort(), c.port) << c.text;
  }
  // The constructor accepts the same "host:port" form as SetServer.
  TestClient named("127.0.0.1:4000");
  EXPECT_EQ(named.ServerPort(), 4000);
  EXPECT_EQ(Str(named.GetName()), "STUN");
}

// A server given by name: setting it waits for no look-up (the look-up begins, on a look-up
// thread) and asks the server nothing, so nothing is known yet; the first exchange takes the
// look-up's answer, waiting for it on its own thread, and one look-up serves every exchange. A
// name not found leaves the server unasked, and its type unknown.
TEST_F(STUNClientTest, AServerGivenByNameIsLookedUpOnceWhereTheExchangeWaitsForIt) {
  ASSERT_TRUE(kStandInLoaded && talvox::test::NameStandIn::IsLoaded())
      << "the stand-in for the name look-ups could not be loaded";
  talvox::test::NameStandIn& names = talvox::test::NameStandIn::InThisProgram();
  // Serves both as the delay of the look-up and as the limit for the constructor: a constructor
  // that waited for the answer would take at least this long.
  constexpr int kLookUpMs = 500;
  const struct Row {
    const char* name;
    bool found;  // after the look-up's time; else not found then
    PNatMethod::NatTypes type;
  } rows[] = {
      {"stun-late.stun.test", true, PNatMethod::ConeNat},
      {"stun-gone.stun.test", false, PNatMethod::UnknownNat},
  };
  NatModel cone;
  cone.mapping = NatModel::Fixed;
  server.SetModel(cone);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    names.Clear();
    if (row.found)
      names.Answer(row.name, "127.0.0.1", kLookUpMs);
    else
      names.Silent(row.name, kLookUpMs);
    // Taken before the client exists, so that any request sent for a name that is not found would
    // show.
    const int requests = server.Requests();
    const auto start = std::chrono::steady_clock::now();
    TestClient client(psprintf("%s:%u", row.name, unsigned(server.Port())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLookUpMs))
        << "setting the server waited for its look-up";
    // The look-up starts on another thread, so its count may lag behind the constructor; wait for
    // it instead of reading it once.
    EXPECT_TRUE(talvox::test::WaitUntil([&] { return names.LookUps(row.name) == 1; }));
    PIPSocket::Address external;
    PTimeInterval age;
    // These two checks have to come before GetNatType, the first call that exchanges anything with
    // the server. They ask only for what is already known.
    EXPECT_FALSE(client.IsKnownAvailable());
    EXPECT_FALSE(client.GetKnownExternalAddress(external, age));

    EXPECT_EQ(client.GetNatType(), row.type) << PNatMethod::GetNatTypeString(client.GetNatType());
    EXPECT_EQ(client.IsKnownAvailable() != FALSE, row.found);
    // The arguments are milliseconds and seconds, so an address up to 60 seconds old is accepted.
    EXPECT_EQ(client.GetExternalAddress(external, PTimeInterval(0, 60)) != FALSE, row.found);
    EXPECT_EQ(client.GetKnownExternalAddress(external, age) != FALSE, row.found);
    if (row.found) {
      EXPECT_EQ(Str(external.AsString()), kMappedIP);
      EXPECT_EQ(names.LookUps(row.name), 1u) << "the answer serves every exchange";
    } else {
      EXPECT_EQ(server.Requests(), requests) << "a server not found is not asked";
    }
  }
  names.Clear();
}

// The ranges below are held for the test outside the ephemeral range (support/free_ports.h); a
// run in which a program outside the tests took one of its ports all the same tries another.
constexpr int kRangeTries = 3;

TEST(STUNClient, PortSearchContinuesAndWraps) {
  bool done = false;
  for (int attempt = 0; attempt < kRangeTries && !done; ++attempt) {
    // FreeUdpRange gives 0 when it has no range to offer, which ends the test instead of using up
    // a try.
    const WORD base = talvox::test::FreeUdpRange(3);
    ASSERT_NE(base, 0);
    TestClient client("127.0.0.1", base, WORD(base + 2));
    PUDPSocket s1, s2, s3, s4, s5;
    // Unless s1 gets the first port and s3 the last, something else holds a port of the range.
    // That says nothing about the search itself, so the next try takes a new range and a new
    // client.
    if (!client.Open(s1) || s1.GetPort() != base || !client.Open(s2) || !client.Open(s3) ||
        s3.GetPort() != base + 2)
      continue;
    done = true;
    EXPECT_EQ(s2.GetPort(), base + 1);  // each call continues at the next port
    // Frees only the base. s2 and s3 still hold the other two ports, so the next Open has to pass
    // the end of the range to find it.
    s1.Close();
    ASSERT_TRUE(client.Open(s4));  // wraps back to the base
    EXPECT_EQ(s4.GetPort(), base);

    TraceCapture trace(1);
    EXPECT_FALSE(client.Open(s5));  // every port of the range is taken
    // The lower number is base + 1, not the base: s4 has just taken the base, so the search now
    // stands one port further on.
    EXPECT_TRUE(trace.Contains(Str(psprintf("STUN\tFailed to bind to local UDP port in range %u-%u",
                                            unsigned(base + 1), unsigned(base + 2)))))
        << trace.Text();
  }
  EXPECT_TRUE(done) << "no free run of three ports";
}

// Runs the full NAT test against one model per row. Most models are copies of an earlier one with
// a field or two changed, so editing a model also changes those copied from it; restricted, for
// instance, leads to portRestricted and from there to symmetric, partial, noChanged and the
// servers that ignore change requests.
TEST_F(STUNClientTest, ClassificationTable) {
  // The default model neither maps nor filters, which the table expects to be seen as no NAT at
  // all.
  NatModel open;
  NatModel symmetricFirewall;
  symmetricFirewall.filter = NatModel::PortRestricted;
  NatModel cone;
  cone.mapping = NatModel::Fixed;
  NatModel restricted;
  restricted.mapping = NatModel::Fixed;
  restricted.filter = NatModel::AddressRestricted;
  NatModel portRestricted = restricted;
  portRestricted.filter = NatModel::PortRestricted;
  NatModel symmetric = portRestricted;
  symmetric.mapping = NatModel::PerDestination;
  NatModel partial = portRestricted;
  partial.alternateIPDown = true;
  NatModel blocked;
  blocked.silent = true;
  NatModel noMapped = cone;
  noMapped.includeMapped = false;
  NatModel noChanged = portRestricted;
  noChanged.includeChanged = false;
  // Servers that answer every request from the address it arrived at.
  NatModel ignoresChangeBehindNat = portRestricted;
  // The filter is open, so nothing but the server's disregard of the change request stands between
  // this model and a cone NAT. The client cannot see that difference and reports a port restricted
  // NAT.
  ignoresChangeBehindNat.filter = NatModel::Open;
  ignoresChangeBehindNat.honourChange = false;
  NatModel singleAddressBehindNat = ignoresChangeBehindNat;
  singleAddressBehindNat.includeChanged = false;
  // The same effect without a NAT: the client reports a symmetric firewall where an honest reply
  // to the change request would give an open connection.
  NatModel ignoresChangeNoNat;
  ignoresChangeNoNat.honourChange = false;
  NatModel errorReplies = cone;
  errorReplies.replyType = PSTUNMessage::BindingError;  // test I still counts an error reply

  // A null trace means that only the resulting type is checked.
  const struct {
    const char* name;
    NatModel model;
    PNatMethod::NatTypes expected;
    const char* trace;
  } cases[] = {
      {"open", open, PNatMethod::OpenNat, nullptr},
      {"symmetric firewall", symmetricFirewall, PNatMethod::SymmetricFirewall, nullptr},
      {"cone", cone, PNatMethod::ConeNat, nullptr},
      {"restricted", restricted, PNatMethod::RestrictedNat, nullptr},
      {"port restricted", portRestricted, PNatMethod::PortRestrictedNat, nullptr},
      {"symmetric", symmetric, PNatMethod::SymmetricNat, nullptr},
      {"partially blocked", partial, PNatMethod::PartialBlockedNat,
       "failed, NAT partially blocked by firwall rules."},
      {"blocked", blocked, PNatMethod::BlockedNat, "STUN\tNo response to server 127.0.0.1:"},
      {"no mapped address", noMapped, PNatMethod::UnknownNat,
       "STUN\tExpected mapped address attribute from server 127.0.0.1:"},
      {"no changed address", noChanged, PNatMethod::UnknownNat, nullptr},
      {"server ignores change, behind a NAT", ignoresChangeBehindNat, PNatMethod::PortRestrictedNat,
       nullptr},
      {"single-address server, behind a NAT", singleAddressBehindNat, PNatMethod::UnknownNat,
       nullptr},
      {"server ignores change, no NAT", ignoresChangeNoNat, PNatMethod::SymmetricFirewall, nullptr},
      {"error replies count only in tests I", errorReplies, PNatMethod::PortRestrictedNat, nullptr},
  };
  for (const auto& c : cases) {
    server.SetModel(c.model);
    // A new client for each row, because a client keeps the type it has found.
    TestClient client(server.Address());
    TraceCapture trace(4);
    EXPECT_EQ(client.GetNatType(), c.expected)
        << c.name << ": " << PNatMethod::GetNatTypeString(client.GetNatType()) << "\n"
        << trace.Text();
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.Contains(c.trace)) << c.name << "\n" << trace.Text();
    }
  }
}

TEST(STUNClient, WriteErrorGivesUnknown) {
  TestClient client("255.255.255.255:3478");  // sending needs SO_BROADCAST: refused
  TraceCapture trace(3);
  // A failed send is told apart from silence: a server that stays silent gives BlockedNat and a
  // "No response" trace, and neither may appear here.
  EXPECT_EQ(client.GetNatType(), PNatMethod::UnknownNat);
  EXPECT_TRUE(trace.Contains("STUN\tError writing to server 255.255.255.255:3478 - "))
      << trace.Text();
  EXPECT_FALSE(trace.Contains("No response"));
}

TEST_F(STUNClientTest, BlockedIsKeptUnknownIsTestedAgain) {
  NatModel blocked;
  blocked.silent = true;
  server.SetModel(blocked);
  TestClient client(server.Address());
  EXPECT_EQ(client.GetNatType(), PNatMethod::BlockedNat);
  int requests = server.Requests();
  // A full test against a silent server costs 5 requests. The forced test below must cost the same
  // again, while the calls in between add none.
  EXPECT_EQ(requests, 5);
  EXPECT_EQ(client.GetNatType(), PNatMethod::BlockedNat);
  EXPECT_FALSE(client.IsAvailable());
  EXPECT_EQ(server.Requests(), requests);  // no traffic
  EXPECT_EQ(client.GetNatType(TRUE), PNatMethod::BlockedNat);
  EXPECT_EQ(server.Requests(), requests + 5);

  NatModel noMapped;
  noMapped.includeMapped = false;
  server.SetModel(noMapped);
  // A second client, so that the first one keeps its remembered BlockedNat for the last part of
  // the test.
  TestClient unknown(server.Address());
  requests = server.Requests();
  EXPECT_EQ(unknown.GetNatType(), PNatMethod::UnknownNat);
  EXPECT_FALSE(unknown.IsAvailable());
  // One request from GetNatType and one from IsAvailable: each test ends at the first reply
  // because it has no mapped address, and an unknown type is not kept.
  EXPECT_EQ(server.Requests(), requests + 2);  // each look-up tests again

  // A forced test replaces what was remembered.
  NatModel cone;
  cone.mapping = NatModel::Fixed;
  server.SetModel(cone);
  EXPECT_EQ(client.GetNatType(TRUE), PNatMethod::ConeNat);
  EXPECT_TRUE(client.IsAvailable());
}

TEST_F(STUNClientTest, AvailabilityByType) {
  const struct {
    PNatMethod::NatTypes type;
    bool available;
  } cases[] = {
      {PNatMethod::OpenNat, false},      {PNatMethod::ConeNat, true},
      {PNatMethod::RestrictedNat, true}, {PNatMethod::PortRestrictedNat, true},
      {PNatMethod::SymmetricNat, false}, {PNatMethod::SymmetricFirewall, false},
      {PNatMethod::BlockedNat, false},   {PNatMethod::PartialBlockedNat, false},
  };
  for (const auto& c : cases) {
    TestClient client(server.Address());
    // Sets the type directly, so IsAvailable judges it without a test against the server.
    client.SetKnownType(c.type);
    EXPECT_EQ(bool(client.IsAvailable()), c.available) << PNatMethod::GetNatTypeString(c.type);
  }
}

TEST_F(STUNClientTest, ExternalAddressIsCached) {
  NatModel cone;
  cone.mapping = NatModel::Fixed;
  server.SetModel(cone);
  TestClient client(server.Address());
  PIPSocket::Address external;
  ASSERT_TRUE(client.GetExternalAddress(external, PTimeInterval(60000)));
  EXPECT_EQ(Str(external.AsString()), kMappedIP);
  int requests = server.Requests();
  PIPSocket::Address again;
  ASSERT_TRUE(client.GetExternalAddress(again, PTimeInterval(60000)));
  EXPECT_EQ(again, external);
  EXPECT_EQ(server.Requests(), requests);                           // from the cache
  // With a maximum age of 0 no remembered address is fresh enough, so exactly one more request
  // goes out.
  ASSERT_TRUE(client.GetExternalAddress(again, PTimeInterval(0)));  // too old: asks again
  EXPECT_EQ(server.Requests(), requests + 1);

  NatModel silent;
  silent.silent = true;
  server.SetModel(silent);
  TestClient offline(server.Address());
  TraceCapture trace(1);
  // Starts from a real address, so that IsAny below proves that the failed call cleared it.
  external = PIPSocket::Address::GetLoopback();
  EXPECT_FALSE(offline.GetExternalAddress(external, PTimeInterval(0)));
  EXPECT_TRUE(external.IsAny());
  EXPECT_TRUE(trace.Contains("unexpectedly went offline.")) << trace.Text();
}

TEST_F(STUNClientTest, CreateSocketReportsTheMappedAddress) {
  NatModel cone;
  cone.mapping = NatModel::Fixed;
  server.SetModel(cone);
  TestClient client(server.Address());
  // With the type already known, CreateSocket skips classification and only has to ask for the
  // mapped address.
  client.SetKnownType(PNatMethod::ConeNat);
  PUDPSocket* socket = nullptr;
  ASSERT_TRUE(client.CreateSocket(socket));
  ASSERT_NE(socket, nullptr);
  PIPSocket::Address addr;
  WORD port = 0;
  // The socket reports the address and port that the server saw, not the local ones it is bound
  // to.
  EXPECT_TRUE(socket->GetLocalAddress(addr, port));
  EXPECT_EQ(Str(addr.AsString()), kMappedIP);
  EXPECT_EQ(port, 40000);
  EXPECT_EQ(socket->GetPort(), 40000);
  PIPSocket::Address sendAddr;
  // Starts at 1, so that the 0 expected below must have been written by the call.
  WORD sendPort = 1;
  socket->GetSendAddress(sendAddr, sendPort);
  // The exchange with the server needed a send address and a read timeout. Neither may stay on the
  // socket, or the caller's later traffic would inherit them.
  EXPECT_TRUE(sendAddr.IsAny());
  EXPECT_EQ(sendPort, 0);
  EXPECT_GE(socket->GetReadTimeout(), PMaxTimeInterval);
  // The caller owns the socket it was given.
  delete socket;
}

TEST_F(STUNClientTest, CreateSocketFailures) {
  TestClient client(server.Address());
  client.SetKnownType(PNatMethod::SymmetricNat);
  // A non-null value that is never dereferenced; the failing call has to replace it with null.
  PUDPSocket* socket = reinterpret_cast<PUDPSocket*>(1);
  {
    TraceCapture trace(1);
    EXPECT_FALSE(client.CreateSocket(socket));
    EXPECT_EQ(socket, nullptr);
    EXPECT_TRUE(trace.Contains("STUN\tCannot create socket using NAT type Symmetric NAT"))
        << trace.Text();
  }

  client.SetKnownType(PNatMethod::ConeNat);
  PUDPSocket taken;
  ASSERT_TRUE(taken.Listen(PIPSocket::Address::GetAny(), 5, 0));
  // Counted after the socket that occupies the port has been opened, so that one belongs to the
  // baseline for both failures below.
  int fds = OpenDescriptors();
  {
    TraceCapture trace(1);
    // Asks for one particular local port, which is in use. The search range shrinks to that port,
    // so the trace names it twice.
    EXPECT_FALSE(client.CreateSocket(socket, PIPSocket::Address::GetAny(), taken.GetPort()));
    EXPECT_EQ(socket, nullptr);
    unsigned p = taken.GetPort();
    EXPECT_TRUE(trace.Contains(
        Str(psprintf("STUN\tFailed to bind to local UDP port in range %u-%u", p, p))))
        << trace.Text();
  }

  // The type is still known as ConeNat, so the call gets as far as its exchange with the server
  // and fails there, with a local socket already opened.
  NatModel silent;
  silent.silent = true;
  server.SetModel(silent);
  {
    TraceCapture trace(1);
    EXPECT_FALSE(client.CreateSocket(socket));
    EXPECT_TRUE(trace.Contains("unexpectedly went offline."));
  }
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST_F(STUNClientTest, CreateSocketPair) {
  // With Sequential mapping the four sockets get base, base + step and so on. From 40001 in steps
  // of 1 that is 40001 to 40004, where the first even port followed by its neighbour is 40002 with
  // 40003. In steps of 2 the ports are 40001, 40003, 40005 and 40007: none is even, so the first
  // two are taken and whatWeGet expects the trace that says so.
  const struct {
    const char* name;
    NatModel::Mapping mapping;
    WORD base, step;
    WORD rtpPort, rtcpPort;
    bool whatWeGet;
  } cases[] = {
      {"p+1..p+4 with p even: the second and third", NatModel::Sequential, 40001, 1, 40002, 40003,
       false},
      {"all odd: the first two", NatModel::Sequential, 40001, 2, 40001, 40003, true},
      {"even first", NatModel::Sequential, 50000, 1, 50000, 50001, false},
  };
  for (const auto& c : cases) {
    NatModel model;
    model.mapping = c.mapping;
    model.sequentialBase = c.base;
    model.sequentialStep = c.step;
    server.SetModel(model);
    TestClient client(server.Address(), 0, 0, 0, 0);
    client.SetKnownType(PNatMethod::ConeNat);
    // Two more sockets than the pair are opened on the way. The count is compared after the pair
    // has been deleted, so a leftover of either would show.
    int fds = OpenDescriptors();
    PUDPSocket *rtp = nullptr, *rtcp = nullptr;
    TraceCapture trace(2);
    ASSERT_TRUE(client.CreateSocketPair(rtp, rtcp)) << c.name;
    ASSERT_NE(rtp, nullptr);
    ASSERT_NE(rtcp, nullptr);
    PIPSocket::Address a1, a2;
    WORD p1 = 0, p2 = 0;
    rtp->GetLocalAddress(a1, p1);
    rtcp->GetLocalAddress(a2, p2);
    EXPECT_EQ(p1, c.rtpPort) << c.name;
    EXPECT_EQ(p2, c.rtcpPort) << c.name;
    EXPECT_EQ(Str(a1.AsString()), kMappedIP);
    EXPECT_EQ(Str(a2.AsString()), kMappedIP);
    EXPECT_EQ(
        trace.Contains("STUN\tCould not get good pair of adjacent port numbers from NAT. Trying to "
                       "use what we get"),
        c.whatWeGet)
        << c.name << trace.Text();
    // As with a single socket, both must come back without the server as send address and without
    // the short read timeout.
    for (PUDPSocket* s : {rtp, rtcp}) {
      PIPSocket::Address sendAddr;
      WORD sendPort = 1;
      s->GetSendAddress(sendAddr, sendPort);
      EXPECT_TRUE(sendAddr.IsAny());
      EXPECT_EQ(sendPort, 0);
      EXPECT_GE(s->GetReadTimeout(), PMaxTimeInterval);
    }
    delete rtp;
    delete rtcp;
    EXPECT_EQ(OpenDescriptors(), fds) << c.name;  // the other two sockets went with their bundles
  }
}

TEST_F(STUNClientTest, CreateSocketPairWithoutNatUsesTheEvenLocalPort) {
  server.SetModel(NatModel());
  bool done = false;
  for (int attempt = 0; attempt < kRangeTries && !done; ++attempt) {
    // For example, first = 20000 gives base = 20002 and a pair range of 20001 to 20005. The range
    // starts at an odd port on purpose: the socket on 20001 has to be passed over in favour of
    // 20002 and 20003.
    const WORD first = talvox::test::FreeUdpRange(6, true);
    ASSERT_NE(first, 0);
    const WORD base = WORD(first + 2);
    TestClient client(server.Address(), 0, 0, WORD(base - 1), WORD(base + 3));  // base is even
    client.SetKnownType(PNatMethod::ConeNat);
    PUDPSocket *rtp = nullptr, *rtcp = nullptr;
    if (!client.CreateSocketPair(rtp, rtcp))
      continue;  // a port of the range was in use: try the next range
    // Another port means that something outside the test disturbed the range, so the pair is
    // dropped and the next range is tried.
    if (rtp->GetPort() == base) {
      done = true;
      EXPECT_EQ(rtcp->GetPort(), base + 1);
      PIPSocket::Address addr;
      WORD port = 0;
      rtp->GetLocalAddress(addr, port);
      // This model does not translate, so the server reports the loopback address and the local
      // port unchanged.
      EXPECT_EQ(Str(addr.AsString()), "127.0.0.1");
      EXPECT_EQ(port, base);
    }
    delete rtp;
    delete rtcp;
  }
  EXPECT_TRUE(done) << "no free run of four ports";
}

TEST_F(STUNClientTest, CreateSocketPairFailuresLeaveNothingOpen) {
  NatModel lostThird;
  lostThird.mapping = NatModel::Sequential;
  // The server leaves the third client socket unanswered, so the call fails after others have
  // already been answered; those must be closed again too.
  lostThird.loseClientNumber = 3;
  server.SetModel(lostThird);
  TestClient client(server.Address());
  client.SetKnownType(PNatMethod::RestrictedNat);
  int fds = OpenDescriptors();
  // Non-null markers, to show that a failed call clears both pointers.
  PUDPSocket *rtp = reinterpret_cast<PUDPSocket*>(1), *rtcp = reinterpret_cast<PUDPSocket*>(1);
  {
    TraceCapture trace(1);
    EXPECT_FALSE(client.CreateSocketPair(rtp, rtcp));
    EXPECT_TRUE(trace.Contains("unexpectedly went offline.")) << trace.Text();
  }
  EXPECT_EQ(rtp, nullptr);
  EXPECT_EQ(rtcp, nullptr);
  EXPECT_EQ(OpenDescriptors(), fds);

  // Here the replies do arrive but carry no mapped address, which must fail just as cleanly.
  NatModel noMapped;
  noMapped.includeMapped = false;
  server.SetModel(noMapped);
  EXPECT_FALSE(client.CreateSocketPair(rtp, rtcp));
  EXPECT_EQ(OpenDescriptors(), fds);

  // A blocked NAT is refused because of its type, as the trace shows.
  client.SetKnownType(PNatMethod::BlockedNat);
  {
    TraceCapture trace(1);
    EXPECT_FALSE(client.CreateSocketPair(rtp, rtcp));
    EXPECT_TRUE(trace.Contains("STUN\tCannot create socket pair using NAT type Blocked"));
  }
}

TEST_F(STUNClientTest, ConcurrentTestsAndLookUps) {
  NatModel cone;
  cone.mapping = NatModel::Fixed;
  server.SetModel(cone);
  TestClient client(server.Address());
  std::vector<std::thread> threads;
  // Incremented by several threads, hence atomic; it is read only after all of them have been
  // joined.
  std::atomic<int> cones{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      PIPSocket::Address addr;
      // Each thread forces a test of its own, so tests overlap with one another and with the calls
      // below. The results of those calls are not checked; they are there to run at the same time.
      if (client.GetNatType(TRUE) == PNatMethod::ConeNat)
        ++cones;
      client.GetExternalAddress(addr, PTimeInterval(0));
      client.IsAvailable();
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(cones, 4);
  EXPECT_EQ(client.GetNatType(), PNatMethod::ConeNat);
}

TEST_F(STUNClientTest, StrategyTakesTheFirstAvailableClient) {
  FakeStunServer second;
  ASSERT_TRUE(second.Ok());
  NatModel blocked;
  blocked.silent = true;
  server.SetModel(blocked);
  NatModel cone;
  cone.mapping = NatModel::Fixed;
  second.SetModel(cone);

  PNatStrategy strategy;
  // The client of the silent server is added first, so the strategy has to try it and move on.
  strategy.AddMethod(new TestClient(server.Address()));
  auto* wanted = new TestClient(second.Address());
  strategy.AddMethod(wanted);
  // Compares object identity, since both clients are of the same type.
  EXPECT_EQ(strategy.GetMethod().GetObject(), wanted);
  // Read after the first GetMethod, which had to test the silent server. The second call can rely
  // on the remembered BlockedNat.
  int requests = server.Requests();
  EXPECT_EQ(strategy.GetMethod().GetObject(), wanted);
  EXPECT_EQ(server.Requests(), requests);  // the blocked server is not asked again
}

}  // namespace
