/*
 * Checks how requests from other programs reach the phone. PhoneApiCommands turns a command text
 * or packet into a message posted to the main window or a command for the engine; CPhoneAPI
 * receives packets on a control socket in a thread of its own. The first tests call
 * PhoneApiCommands directly, with a recording window and a recording engine queue to catch the
 * outcome. The later ones send real packets to a socket in a temporary directory and check
 * starting, stopping, refusal of another user, and a thread that is held up.
 */
#include "gui/control/phoneapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "engine/opalmessages.h"
#include "platform/controlsocket.h"
#include "support/manual_clock.h"
#include "support/recording_command_queue.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::platform::ControlNotification;
using talvox::platform::SendControlPacket;
using talvox::test::RecordingWindow;
using talvox::test::TempDir;
using talvox::test::TraceCapture;
using talvox::test::WaitUntil;

using Lines = std::vector<std::string>;

class PhoneApiTest : public ::testing::Test {
protected:
  // Requests reach the window as posted messages, so they are flushed before the record is read.
  Lines WindowEvents() {
    window.Flush();
    return window.Events();
  }
  // Flushing first brings in messages still on their way, so that they are wiped here and do not
  // turn up in the next row.
  void Clear() {
    window.Flush();
    window.Clear();
    engine.Clear();
  }
  // The default user is the one running the test, whose own packets are thus accepted.
  CPhoneAPI::Socket SocketIn(const TempDir& dir, uid_t allowed = ::getuid()) {
    return {dir.Path() + "/talvox/TalvoxApi", allowed};
  }

  RecordingWindow window;
  talvox::test::RecordingCommandQueue engine;
  // Must stay below window, which has to exist before its handle can be asked for.
  HWND handle = window.Bridge().GetWindow();
};

TEST_F(PhoneApiTest, CommandTable) {
  // The engine column is the command's number and its token: ANSWER gives 0, REJECT 1, HANGUP 3.
  // The token "0" makes HANGUP a command of its own, 4, without a token; "0\n" is an ordinary
  // token. Keywords ignore case, tokens keep theirs. In the three-word form the token stands
  // between CALL and the action, while CALL with one word dials it, even "SHOW". SHOW ignores what
  // follows it. A text of blanks alone does nothing and is not reported as unknown.
  struct Case {
    std::string text;
    Lines window;
    Lines engine;
    bool unknown;
  } cases[] = {
      {"CALL 0123", {"MakeCallMessage 0123"}, {}, false},
      {"call 0123", {"MakeCallMessage 0123"}, {}, false},
      {"  CALL   0123 ", {"MakeCallMessage 0123"}, {}, false},
      {"CALL SHOW", {"MakeCallMessage SHOW"}, {}, false},
      {"CALL", {}, {}, true},
      {"CALL 0123 4567", {}, {}, true},
      {"CALL\t0123", {}, {}, true},
      // Only blanks split words: a trailing line feed stays part of the last word.
      {"CALL 0123\n", {"MakeCallMessage 0123\n"}, {}, false},
      {"HANGUP 0\n", {}, {"3:0\n"}, false},
      {"SHOW", {"PhoneApiBringToFront"}, {}, false},
      {"show the window please", {"PhoneApiBringToFront"}, {}, false},
      {"SHOWX", {}, {}, true},
      {"ANSWER tok1", {}, {"0:tok1"}, false},
      {"answer tok1", {}, {"0:tok1"}, false},
      {"CALL tok1 ANSWER", {}, {"0:tok1"}, false},
      {"Call tok1 answer", {}, {"0:tok1"}, false},
      {"ANSWER", {}, {}, true},
      {"ANSWER tok1 tok2", {}, {}, true},
      {"CALL tok1 ANSWER now", {}, {}, true},
      {"CALL tok1 SHOW", {}, {}, true},
      {"CALL tok1 CALL", {}, {}, true},
      {"REJECT tok2", {}, {"1:tok2"}, false},
      {"CALL tok2 REJECT", {}, {"1:tok2"}, false},
      {"HANGUP tok3", {}, {"3:tok3"}, false},
      {"HANGUP Tok3", {}, {"3:Tok3"}, false},
      {"CALL tok3 HANGUP", {}, {"3:tok3"}, false},
      {"HANGUP 0", {}, {"4:"}, false},
      {"CALL 0 HANGUP", {}, {"4:"}, false},
      {"", {}, {}, false},
      {"   ", {}, {}, false},
  };
  PhoneApiCommands commands(&engine, handle);
  for (const Case& c : cases) {
    Clear();
    TraceCapture trace(5);
    commands.OnCommandText(c.text);
    trace.Stop();
    EXPECT_EQ(WindowEvents(), c.window) << '"' << c.text << '"';
    EXPECT_EQ(engine.Commands(), c.engine) << '"' << c.text << '"';
    EXPECT_EQ(trace.Contains("PhoneAPI\tUnknown command: " + c.text + "\n"), c.unknown)
        << '"' << c.text << '"';
    EXPECT_TRUE(trace.Contains("PhoneAPI\tReceived command: " + c.text + "\n")) << trace.Text();
  }
}

TEST_F(PhoneApiTest, PacketRules) {
  // The size is given apart from the bytes, so the 65536 row needs no such buffer. 1024 is the
  // largest size taken. A command ends at its first NUL: "CALL 01\0" and "23" dial 01. A leading
  // NUL marks a notification instead, whose name must match in case and ends at the next NUL, so
  // "junk" is ignored. A command text behind that NUL is not carried out.
  struct Case {
    std::string bytes;
    std::size_t size;
    Lines window;
    std::string traced;
  } cases[] = {
      {"SHOW" + std::string(1020, ' '), 1024, {"PhoneApiBringToFront"}, "Received command: SHOW"},
      {"SHOW" + std::string(1021, ' '), 1025, {}, "Error: Received WM_COPYDATA is too big: 1025"},
      {"SHOW" + std::string(1021, ' '), 65536, {}, "too big: 65536"},
      {std::string("CALL 01\0"
                   "23",
                   10),
       10,
       {"MakeCallMessage 01"},
       "Received command: CALL 01\n"},
      {std::string("\0Corrib2.4.476Activate", 22), 22, {"PhoneApiBringToFront"}, ""},
      {std::string("\0Corrib_Close", 13), 13, {"PhoneApiExit"}, ""},
      {std::string("\0Corrib_Close\0junk", 18), 18, {"PhoneApiExit"}, ""},
      {std::string("\0corrib_close", 13), 13, {}, "Unknown notification ignored: corrib_close"},
      {std::string("\0CALL 0123", 10), 10, {}, "Unknown notification ignored: CALL 0123"},
      {std::string("\0", 1), 1, {}, "Unknown notification ignored: \n"},
      {"", 0, {}, "Received command: \n"},
  };
  PhoneApiCommands commands(&engine, handle);
  for (const Case& c : cases) {
    Clear();
    TraceCapture trace(5);
    commands.OnPacket(c.bytes, c.size);
    trace.Stop();
    EXPECT_EQ(WindowEvents(), c.window) << c.size;
    EXPECT_TRUE(engine.Commands().empty());
    EXPECT_TRUE(trace.Contains(c.traced)) << trace.Text();
  }
}

// The main window as the requests reach it.
class FakeMainWindow : public PObject, public PhoneApiWindow {
public:
  void BringToFront() override { calls.push_back("front"); }
  void Exit() override { calls.push_back("exit"); }
  void OnDeviceChange() override { calls.push_back("devices"); }
  Lines calls;
};

TEST_F(PhoneApiTest, DeviceChangeWaitingForTheWindowAbsorbsTheNext) {
  FakeMainWindow main;
  PMsgQueueToMFC bridge(nullptr, WM_USER + 100);
  // Messages to this window wait until DispatchPostedMessage, so the test can count them while
  // pending. The handler passes them to the bridge, which runs them on the fake main window.
  HWND held =
      CreateMessageWindow([&](HWND, UINT, WPARAM wParam,
                              LPARAM lParam) { bridge.ProcessMessage(wParam, lParam, &main); },
                          [](HWND) {});  // dispatched only when the test says so
  PhoneApiCommands commands(&engine, held);

  commands.OnDeviceChange();
  commands.OnDeviceChange();
  commands.OnDeviceChange();
  EXPECT_EQ(PendingMessageCount(held), 1u);
  ASSERT_TRUE(DispatchPostedMessage(held));
  EXPECT_EQ(main.calls, Lines{"devices"});

  // The first report has been delivered, so this one is posted again. The two requests after it
  // are not absorbed: three messages wait and arrive in the order sent.
  commands.OnDeviceChange();
  commands.OnCommandText("SHOW");
  commands.OnPacket(ControlNotification(CloseNotificationName), 13);
  EXPECT_EQ(PendingMessageCount(held), 3u);
  while (DispatchPostedMessage(held)) {
  }
  EXPECT_EQ(main.calls, (Lines{"devices", "devices", "front", "exit"}));

  // A request dropped with its window frees the way for the next report.
  commands.OnDeviceChange();
  // The window goes with a report still waiting. Were that report still counted as pending, the
  // next one would be absorbed in silence and the trace line below would not appear.
  ASSERT_TRUE(DestroyMessageWindow(held));
  TraceCapture trace(2);
  commands.OnDeviceChange();
  EXPECT_TRUE(
      trace.Contains("PhoneAPI\tThe main window did not take PMessage[PhoneApiDeviceChange"))
      << trace.Text();
}

TEST_F(PhoneApiTest, RequestForAnotherTargetIsOnlyTraced) {
  TraceCapture trace(0);
  PhoneApiWindowMessage(PhoneApiWindowMessage::Exit).Process(nullptr);
  PString notAWindow;
  // An object that is not a PhoneApiWindow is treated like a null target: both calls leave the
  // same trace line, hence the count of two.
  PhoneApiWindowMessage(PhoneApiWindowMessage::BringToFront).Process(&notAWindow);
  EXPECT_EQ(trace.Count("CTalvox dialog is NULL"), 2u) << trace.Text();
}

TEST_F(PhoneApiTest, StartStopStartServesTheSocket) {
  TempDir runtime("phoneapi");
  const CPhoneAPI::Socket socket = SocketIn(runtime);
  TraceCapture trace(5);
  {
    CPhoneAPI api(&engine, handle, socket);
    // The second round shows that a stopped object can be started again on the same path. The
    // answer to a packet comes before Stop, so its command is not cut off.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(api.Start()) << trace.Text();
      std::string answer, error;
      ASSERT_TRUE(SendControlPacket(socket.path, "HANGUP 0", 5000, answer, error)) << error;
      EXPECT_EQ(answer, "0");
      ASSERT_TRUE(SendControlPacket(socket.path, "CALL 0123", 5000, answer, error)) << error;
      EXPECT_TRUE(api.Stop());
      EXPECT_NE(::access(socket.path.c_str(), F_OK), 0) << "socket left behind";
      EXPECT_FALSE(api.Stop());
    }
    ASSERT_TRUE(api.Start());
  }  // the destructor stops it
  EXPECT_EQ(engine.Commands(), (Lines{"4:", "4:"}));
  EXPECT_EQ(WindowEvents(), (Lines{"MakeCallMessage 0123", "MakeCallMessage 0123"}));
  // Two rounds and the start ended by the destructor make three threads, each of which must also
  // finish.
  EXPECT_EQ(trace.Count("PhoneAPI\tThread Started"), 3u);
  EXPECT_EQ(trace.Count("PhoneAPI\tThread Finished"), 3u);
  EXPECT_NE(::access(socket.path.c_str(), F_OK), 0);
}

TEST_F(PhoneApiTest, WithoutSocketStartAndStopAreFalseAndNothingLeaks) {
  TraceCapture trace(1);
  CPhoneAPI never(&engine, handle, {"", ::getuid()});
  EXPECT_FALSE(never.Stop());
  EXPECT_FALSE(never.Start());
  EXPECT_TRUE(trace.Contains("PhoneAPI\tNo control socket: XDG_RUNTIME_DIR")) << trace.Text();
  EXPECT_FALSE(never.Start());  // the first thread object is joined and deleted here
  // A failed start leaves nothing running, so there is nothing to stop.
  EXPECT_FALSE(never.Stop());
  EXPECT_FALSE(never.Stop());

  TempDir runtime("phoneapi");
  CPhoneAPI first(&engine, handle, SocketIn(runtime));
  ASSERT_TRUE(first.Start());
  // Same path as first, which is still serving: the second must fail and not take the socket over.
  CPhoneAPI second(&engine, handle, SocketIn(runtime));
  EXPECT_FALSE(second.Start()) << "another instance's live socket";
  EXPECT_TRUE(trace.Contains("another instance serves")) << trace.Text();
}

TEST_F(PhoneApiTest, AnotherUserIsRefused) {
  TempDir runtime("phoneapi");
  // Allowing the next user id makes the test's own process the stranger. Starting still succeeds;
  // it is the connection that is refused.
  const CPhoneAPI::Socket socket = SocketIn(runtime, ::getuid() + 1);
  TraceCapture trace(2);
  CPhoneAPI api(&engine, handle, socket);
  ASSERT_TRUE(api.Start());
  std::string answer, error;
  EXPECT_FALSE(SendControlPacket(socket.path, "CALL 0123", 5000, answer, error));
  // The trace line comes from the server's thread and may follow the failed send, so it is waited
  // for.
  EXPECT_TRUE(WaitUntil([&] { return trace.Contains("refused a connection of user id"); }))
      << trace.Text();
  EXPECT_TRUE(WindowEvents().empty());
}

TEST_F(PhoneApiTest, ThreadThatDoesNotEndInTimeIsLeftToEndOnItsOwn) {
  TempDir runtime("phoneapi");
  const CPhoneAPI::Socket socket = SocketIn(runtime);
  // Stands in for the process clock, so the stop's 3 s pass without a real wait.
  talvox::test::ManualClock clock;
  TraceCapture trace(1);
  auto api = std::make_unique<CPhoneAPI>(&engine, handle, socket);
  ASSERT_TRUE(api->Start());

  // Holds the server's thread inside the engine queue once it delivers a command. The packet is
  // sent from another thread because its answer cannot come before the gate opens.
  engine.CloseGate();
  auto sent = std::async(std::launch::async, [&] {
    std::string answer, error;
    SendControlPacket(socket.path, "ANSWER stuck", 10000, answer, error);
    return answer;
  });
  ASSERT_TRUE(WaitUntil([&] { return engine.Entered(); }));

  // The 3 s wait of the stop passes on the process clock while the thread is held.
  std::atomic<bool> stopped{false};
  // The destructor blocks until its wait runs out, and this thread has to advance the clock
  // meanwhile. At 100 ms a step that takes about 30 steps.
  auto stopping = std::async(std::launch::async, [&] {
    api.reset();
    stopped = true;
  });
  EXPECT_TRUE(WaitUntil([&] {
    clock.Advance(100);
    return stopped.load();
  }));
  stopping.get();
  EXPECT_TRUE(trace.Contains("PhoneAPI thread did not end within 3.000; it ends on its own"))
      << trace.Text();

  // The thread still has all it uses: it finishes the command and ends.
  engine.OpenGate();
  // The answer arrives after the CPhoneAPI object is gone, so the thread must not depend on that
  // object. The socket file vanishing afterwards shows that it ran to its end.
  EXPECT_EQ(sent.get(), "0");
  EXPECT_EQ(engine.Commands(), Lines{"0:stuck"});
  EXPECT_TRUE(WaitUntil([&] { return ::access(socket.path.c_str(), F_OK) != 0; }));
}

}  // namespace
