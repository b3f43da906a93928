// External control driven by socat, as the README tells users to: the socket, its answer, the
// size limit and the notifications, seen from an outside program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/control/phoneapi.h"
#include "support/recording_command_queue.h"
#include "support/recording_window.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

using Lines = std::vector<std::string>;

// Starts the control endpoint on a private runtime directory, then lets socat send it packets and
// checks three outlets after each one: the window's events, the engine's commands and the trace.
// The first exchange is a plain call request; the table then covers the size limit, an embedded
// NUL and packets that begin with one. The window is flushed before its events are read, and the
// recorders are emptied between cases.
TEST(ControlSocketSocat, CommandsAndNotificationsFromSocat) {
  talvox::test::TempDir runtime("socat");
  // Set before Start, and inherited by the shell below, which builds the socket's path from it.
  talvox::test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path().c_str());
  talvox::test::RecordingWindow window;
  talvox::test::RecordingCommandQueue engine;
  talvox::test::TraceCapture trace(5);
  CPhoneAPI api(&engine, window.Bridge().GetWindow());
  ASSERT_TRUE(api.Start()) << trace.Text();

  // The README's line, word for word.
  talvox::test::ProgramResult readme = talvox::test::RunProgram(
      {"sh", "-c",
       "printf 'CALL 0123' | socat - UNIX-CONNECT:\"$XDG_RUNTIME_DIR/talvox/TalvoxApi\",type=5"});
  ASSERT_TRUE(readme.started) << readme.output;
  EXPECT_EQ(readme.exitCode, 0) << readme.output;
  EXPECT_EQ(readme.output, "0");
  window.Flush();
  EXPECT_EQ(window.Events(), Lines{"MakeCallMessage 0123"});

  // A packet's expected window events, engine commands and trace text; the trace is not cleared
  // between cases.
  struct Case {
    std::string packet;
    Lines window;
    Lines engine;
    std::string traced;
  } cases[] = {
      {"answer tok-1", {}, {"0:tok-1"}, "Received command: answer tok-1"},
      {"SHOW" + std::string(1020, ' '), {"PhoneApiBringToFront"}, {}, "Received command: SHOW"},
      {"SHOW" + std::string(1021, ' '), {}, {}, "Error: Received WM_COPYDATA is too big: 1025"},
      {std::string("HANGUP 0\0 junk", 14), {}, {"4:"}, "Received command: HANGUP 0\n"},
      {std::string("\0Corrib2.4.476Activate", 22), {"PhoneApiBringToFront"}, {}, ""},
      {std::string("\0Corrib_Close", 13), {"PhoneApiExit"}, {}, ""},
      {std::string("\0Someone_Else", 13), {}, {}, "Unknown notification ignored: Someone_Else"},
  };
  // "SHOW" plus 1020 spaces makes 1024 bytes and is accepted; one space more, 1025, is refused,
  // yet still answered "0".
  for (const Case& c : cases) {
    // Flushing first keeps a late event of the previous case out of this one.
    window.Flush();
    window.Clear();
    engine.Clear();
    const std::string file = runtime.File("packet");
    // The packet goes through a file because a program argument cannot carry a NUL byte.
    ASSERT_TRUE(talvox::test::WriteText(file, c.packet));
    talvox::test::ProgramResult sent =
        talvox::test::RunProgram({"sh", "-c", "socat - UNIX-CONNECT:\"$1\",type=5 < \"$2\"", "sh",
                                  runtime.Path() + "/talvox/TalvoxApi", file});
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_EQ(sent.output, "0") << c.packet.size() << " bytes: every packet is answered";
    window.Flush();
    EXPECT_EQ(window.Events(), c.window) << c.packet.size();
    EXPECT_EQ(engine.Commands(), c.engine) << c.packet.size();
    EXPECT_TRUE(trace.Contains(c.traced)) << c.traced;
  }
  EXPECT_TRUE(api.Stop());
}

}  // namespace
