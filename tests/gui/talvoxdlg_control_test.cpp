// The main window driven through its control socket: packets sent the way other programs send
// them reach the window's own operations on the window thread, and the call commands reach the
// engine's command queue, until the window is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/opalmessages.h"
#include "gui/support/dialog_fixture.h"
#include "platform/controlsocket.h"
#include "support/recording_command_queue.h"
#include "support/trace_capture.h"

namespace {

using talvox::platform::ControlNotification;
using talvox::platform::SendControlPacket;
using talvox::test::DialogFixture;
using talvox::test::EventLog;
using talvox::test::FakeEngine;
using talvox::test::PumpPending;
using talvox::test::PumpUntil;
using talvox::test::TestDialog;

using Lines = std::vector<std::string>;

// The engine stand-in with a command queue that writes down what other programs ask of it.
class QueueEngine : public FakeEngine {
public:
  QueueEngine(EventLog& log, talvox::test::RecordingCommandQueue& queue)
      : FakeEngine(log), queue(queue) {}
  PMsgQueueProcessor* CommandProcessor() override { return &queue; }

private:
  talvox::test::RecordingCommandQueue& queue;
};

// Writes down the numbers the window is asked to dial.
class DialRecordingDialog : public TestDialog {
public:
  using TestDialog::TestDialog;
  void MakeCall(const PString& number) override { commands.push_back("MakeCall " + number.str()); }
};

class ExternalControlTest : public DialogFixture {
protected:
  // The window over the recording engine, serving the control socket, or instead the instance's
  // own socket at instancePath when one is given.
  void StartWithSocket(const std::string& instancePath = std::string()) {
    Settings::Instance()->SetLogin("alice");
    CTalvoxDlg::Options options = MakeOptions();
    options.makeEngine = [this] {
      auto made = std::make_unique<QueueEngine>(log, queue);
      engine = made.get();
      return made;
    };
    if (instancePath.empty())
      options.phoneApiSocket = {socketPath, ::getuid()};
    else
      options.instanceSocket = {instancePath, ::getuid(), true};
    dialog = std::make_unique<DialRecordingDialog>(options);
    dialog->onDestroyed = [this] { ++destroyedCalls; };
    ASSERT_TRUE(dialog->OnInitDialog());
    PumpPending();
  }
  // Sends one packet as another program does; every packet is answered "0".
  void Send(const std::string& packet) {
    std::string answer, error;
    ASSERT_TRUE(SendControlPacket(socketPath, packet, 5000, answer, error)) << error;
    EXPECT_EQ(answer, "0");
  }
  size_t Count(const std::string& entry) { return std::count(log.begin(), log.end(), entry); }

  std::string socketPath = hive.File("talvox/TalvoxApi");
  talvox::test::RecordingCommandQueue queue;
};

TEST_F(ExternalControlTest, CommandsReachTheWindowAndTheEngineInOrder) {
  talvox::test::TraceCapture trace(4);
  ASSERT_NO_FATAL_FAILURE(StartWithSocket());
  ASSERT_TRUE(PumpUntil([&] { return ::access(socketPath.c_str(), F_OK) == 0; })) << trace.Text();

  // Hidden in the tray, the window comes back for SHOW and for a second start's notice.
  MySystemTray::AnimateToTray(dialog.get());
  Send("SHOW me now");
  ASSERT_TRUE(PumpUntil([&] { return dialog->isVisible(); })) << trace.Text();
  MySystemTray::AnimateToTray(dialog.get());
  Send(ControlNotification("Corrib2.4.476Activate"));
  ASSERT_TRUE(PumpUntil([&] { return dialog->isVisible(); })) << trace.Text();
  EXPECT_EQ(trace.Count("Main\tBringToFront()"), 2u);

  // Dialling goes through the window; what the call commands name goes to the engine.
  Send("  call   0123");
  Send("CALL 1 2");  // no command: traced only
  Send("ANSWER tok-1");
  Send("CALL tok-2 reject");
  Send("HANGUP tok-3");
  Send("HANGUP 0");
  ASSERT_TRUE(PumpUntil([&] { return dialog->commands.size() == 1; }));
  EXPECT_EQ(dialog->commands, Lines{"MakeCall 0123"});
  EXPECT_EQ(queue.Commands(), (Lines{"0:tok-1", "1:tok-2", "3:tok-3", "4:"}));
  EXPECT_EQ(trace.Count("PhoneAPI\tUnknown command: CALL 1 2"), 1u);

  // The close notice runs the exit sequence: the engine is asked to shut down, and from then on
  // nothing reaches the closing window: its socket is gone while the engine still ends.
  bool closingHeard = false;
  dialog->onClosing = [&] { closingHeard = true; };
  Send(ControlNotification("Corrib_Close"));
  ASSERT_TRUE(PumpUntil([&] { return dialog->IsClosing(); })) << trace.Text();
  EXPECT_EQ(Count("UnInitializeMsg"), 1u);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(closingHeard);
  std::string answer, error;
  EXPECT_FALSE(SendControlPacket(socketPath, "SHOW", 1000, answer, error));

  ASSERT_TRUE(Post(new UnInitializeCompletedMessage));
  ASSERT_TRUE(PumpUntil([&] { return dialog->IsDestroyed(); }));
  PumpPending();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->commands, Lines{"MakeCall 0123"});
  EXPECT_EQ(queue.Commands().size(), 4u);
  EXPECT_EQ(destroyedCalls, 1);
}

// A second window of the same user finds the socket taken: it runs without external control,
// and the first keeps serving.
TEST_F(ExternalControlTest, ASecondWindowLeavesTheFirstOnesSocket) {
  talvox::test::TraceCapture trace(1);
  ASSERT_NO_FATAL_FAILURE(StartWithSocket());
  ASSERT_TRUE(PumpUntil([&] { return ::access(socketPath.c_str(), F_OK) == 0; }));
  auto first = std::move(dialog);

  talvox::test::RecordingCommandQueue otherQueue;
  CTalvoxDlg::Options options = MakeOptions();
  options.makeEngine = [&] { return std::make_unique<QueueEngine>(log, otherQueue); };
  options.phoneApiSocket = {socketPath, ::getuid()};
  DialRecordingDialog second(options);
  ASSERT_TRUE(second.OnInitDialog());
  PumpPending();
  EXPECT_EQ(trace.Count("PhoneAPI\tNo control socket"), 1u) << trace.Text();

  Send("HANGUP tok");
  EXPECT_EQ(queue.Commands(), Lines{"3:tok"});
  EXPECT_TRUE(otherQueue.Commands().empty());
  dialog = std::move(first);
}

// The instance's own socket, through which a later start of the same program reaches it, takes
// notifications only: the Activate notice brings the window forward, commands are ignored.
TEST_F(ExternalControlTest, TheInstanceSocketTakesNotificationsOnly) {
  talvox::test::TraceCapture trace(4);
  const std::string instancePath = hive.File("talvox/Corrib2.4.476ABC.socket");
  ASSERT_NO_FATAL_FAILURE(StartWithSocket(instancePath));
  ASSERT_TRUE(PumpUntil([&] { return ::access(instancePath.c_str(), F_OK) == 0; }));

  std::string answer, error;
  for (const char* command : {"SHOW", "CALL 0123", "HANGUP 0"})
    ASSERT_TRUE(SendControlPacket(instancePath, command, 5000, answer, error)) << error;
  MySystemTray::AnimateToTray(dialog.get());
  ASSERT_TRUE(SendControlPacket(instancePath, ControlNotification("Corrib2.4.476Activate"), 5000,
                                answer, error))
      << error;
  ASSERT_TRUE(PumpUntil([&] { return dialog->isVisible(); })) << trace.Text();
  EXPECT_EQ(trace.Count("Main\tBringToFront()"), 1u);
  EXPECT_TRUE(dialog->commands.empty());
  EXPECT_TRUE(queue.Commands().empty());
  EXPECT_EQ(trace.Count("takes notifications only"), 3u);
}

}  // namespace
