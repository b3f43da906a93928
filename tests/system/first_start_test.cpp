// The program as a new user meets it. Started on an empty settings hive, it asks for the
// account before it does anything else. An account on a SIP server is all a first call needs:
// with only the registrar, the login and the password in the hive (and the sound devices, here
// WAV files standing in for the sound card), it registers and a CALL over the control socket
// reaches bob, whose voice comes out of our speaker, with the program's own call tones.
// A login without a registrar address sends nothing and says what is missing and where it goes;
// a password the registrar refuses brings the login dialog back, at once and at each start while
// the refusal stands, and the right one registers. The registrar's address, added to the
// settings file the first start wrote as the README's First call shows it, is read and used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/settings.h"

#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/tone_check.h"
#include "ptlib/config.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

constexpr double kBobHz = 1300;
constexpr double kOurHz = 700;

// An instance whose hive holds nothing at all: the fixture's own test defaults go too.
void EmptyHive(const systest::TalvoxInstance& talvox) {
  ::unlink(talvox.File("user.reg").c_str());
  ::unlink(talvox.File("machine.reg").c_str());
}

TEST(FirstStart, WithoutAnAccountTheLoginDialogComesFirst) {
  systest::TalvoxInstance talvox;
  EmptyHive(talvox);
  std::string error;
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitTraced("No account stored: the login dialog asks for one"))
      << talvox.Trace() << talvox.Log();
  // The dialog waits for the user: the program runs on, and nothing was stored for it.
  EXPECT_TRUE(talvox.IsRunning()) << talvox.Log();
  EXPECT_EQ(talvox.GetString("SIP", "SipRegistrarLogin"), "");
  talvox.Stop();
}

TEST(FirstStart, AnAccountIsAllAFirstCallNeeds) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  systest::TalvoxInstance talvox;
  EmptyHive(talvox);
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  const std::string microphone = talvox.File("mic.wav"), speaker = talvox.File("speaker.wav");
  ASSERT_TRUE(interop::WriteTone(microphone, kOurHz, 5));
  talvox.SetSoundFiles(microphone, speaker);

  interop::BaresipPeer bob;
  interop::BaresipPeer::Options options;
  options.registrarPort = registrar.GetPort();
  options.source = talvox.File("bob.wav");
  ASSERT_TRUE(interop::WriteTone(options.source, kBobHz, 30));
  ASSERT_TRUE(bob.Start(options, error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return registrar.IsBound("bob"); }, 15s)) << bob.Log();

  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
  EXPECT_FALSE(talvox.Traced("the login dialog asks"));
  EXPECT_EQ(talvox.Send("CALL bob"), "0");
  ASSERT_TRUE(talvox.WaitTraced("Set detailed status: Call time with bob:     0:03", 20s))
      << talvox.Trace() << bob.Log();
  EXPECT_EQ(talvox.Send("HANGUP 0"), "0");
  ASSERT_TRUE(talvox.WaitTraced("Cleared call with")) << bob.Log();
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
  // The program as built has its ring and call tones beside it.
  EXPECT_FALSE(talvox.Traced("Could not open file")) << talvox.Trace();

  // bob's tone reached our speaker for at least a second.
  const std::vector<int16_t> heard = interop::ReadSamples(speaker);
  const interop::ToneCount count =
      interop::CountTones(heard, kBobHz, kOurHz, 0, PInt64(heard.size() / 8));
  interop::Print("our speaker", count);
  EXPECT_GE(count.peer, 50u);
}

// The account but no registrar address (neither settings file names one): no REGISTER goes
// anywhere, and the window says that the address is missing and in which files it goes.
TEST(FirstStart, WithoutARegistrarAddressTheWindowSaysWhatIsMissing) {
  systest::TalvoxInstance talvox;
  EmptyHive(talvox);
  ASSERT_TRUE(talvox.SetAccount("", "alice", "secret"));
  talvox.SetSoundFiles("", "");
  std::string error;
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitTraced(
      "Set detailed status: No registrar address is set: the phone cannot register."))
      << talvox.Trace() << talvox.Log();
  ASSERT_TRUE(talvox.WaitTraced("Notice: No registrar address is set")) << talvox.Trace();
  const std::string trace = talvox.Trace();
  EXPECT_NE(trace.find("SIPRegistrarAddress"), std::string::npos) << trace;
  EXPECT_NE(trace.find(talvox.File("machine.reg")), std::string::npos) << trace;
  EXPECT_NE(trace.find(talvox.File("user.reg")), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Not Acceptable"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("REGISTER sip:"), std::string::npos) << trace;
  EXPECT_FALSE(talvox.Traced("the login dialog asks")) << trace;
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

// The text the README's First call, step 2, shows for the settings file: its indented block
// that begins with the file's header line, without the indentation.
std::string ReadmeHiveSnippet() {
  std::ifstream readme(TALVOX_SOURCE_DIR "/README.md");
  std::string line, snippet;
  bool inside = false;
  size_t indent = 0;
  while (std::getline(readme, line)) {
    if (!inside) {
      const size_t at = line.find("Windows Registry Editor Version 5.00");
      if (at == std::string::npos || line.find_first_not_of(' ') != at)
        continue;
      inside = true;
      indent = at;
    } else if (!line.empty() && line.compare(0, indent, std::string(indent, ' ')) != 0) {
      break;
    }
    snippet += (line.size() > indent ? line.substr(indent) : std::string()) + "\n";
  }
  while (snippet.size() > 1 && snippet.compare(snippet.size() - 2, 2, "\n\n") == 0)
    snippet.pop_back();
  return snippet;
}

// README, First call: the first start (the login stored, no registrar address anywhere) writes
// the settings file and says the address is missing; the user closes the program, appends the
// README's snippet to that file with the provider's address in it, and starts again: the file
// is read whole and the phone registers.
TEST(FirstStart, TheReadmesSnippetAppendedToTheWrittenFileRegisters) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  systest::TalvoxInstance talvox;
  EmptyHive(talvox);
  talvox.WithHive([] {
    PConfig(PConfig::Application, "Corrib", "Talvox")
        .SetString("SIP", "SipRegistrarLogin", "alice");
    Settings::Instance()->SetSipRegistrarPassword("secret");
  });
  talvox.SetSoundFiles("", "");
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitTraced("Notice: No registrar address is set")) << talvox.Trace();
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();

  std::string snippet = ReadmeHiveSnippet();
  const std::string example = "sip.example.net:5060";
  const size_t at = snippet.find(example);
  ASSERT_NE(at, std::string::npos) << snippet;
  snippet.replace(at, example.size(), registrar.HostPort());
  {
    std::ofstream file(talvox.File("user.reg"), std::ios::app);
    file << snippet;
  }
  ::unlink(talvox.File("state/talvox/trace.txt").c_str());
  ASSERT_TRUE(talvox.Start(error)) << error;
  EXPECT_TRUE(talvox.WaitOnline(20s)) << talvox.Trace() << talvox.Log();
  EXPECT_TRUE(registrar.IsBound("alice"));
  EXPECT_FALSE(talvox.Traced("Notice:")) << talvox.Trace();
  EXPECT_FALSE(talvox.Traced("the login dialog asks")) << talvox.Trace();
  for (const auto& entry : std::filesystem::directory_iterator(talvox.Dir()))
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos)
        << entry.path();
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

// A wrong password: the registrar refuses it, the window says so and the login dialog comes
// back; it comes again at the next start while the hive holds the wrong one, and with the right
// one the program registers without asking.
TEST(FirstStart, ARefusedPasswordIsAskedForAgainUntilTheRightOneRegisters) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  systest::TalvoxInstance talvox;
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "wrong"));
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    // The last run's trace goes first: what is waited for must be this run's.
    ::unlink(talvox.File("state/talvox/trace.txt").c_str());
    ASSERT_TRUE(talvox.Start(error)) << error;
    ASSERT_TRUE(talvox.WaitTraced(
        "Set detailed status: The provider refused login 'alice' or its password.", 20s))
        << talvox.Trace() << talvox.Log();
    ASSERT_TRUE(talvox.WaitTraced("The registrar refused the login: the login dialog asks again"))
        << talvox.Trace();
    EXPECT_TRUE(talvox.IsRunning()) << talvox.Log();
    // The dialog waits for the user; the program still closes as asked.
    EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
    EXPECT_FALSE(registrar.IsBound("alice"));
  }
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  ::unlink(talvox.File("state/talvox/trace.txt").c_str());
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline(20s)) << talvox.Trace() << talvox.Log();
  EXPECT_TRUE(registrar.IsBound("alice"));
  EXPECT_FALSE(talvox.Traced("the login dialog asks")) << "only while it was refused";
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

}  // namespace
