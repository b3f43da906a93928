// The program as Debian installs it. The package is made from this build tree (cpack, as
// scripts/package does), judged by lintian (pedantic, hardening included) and unpacked into a
// root of its own (dpkg-deb -x), its menu entry judged by desktop-file-validate; a second run
// gives the same bytes. The unpacked program runs on this machine's libraries: it reads the
// provider's settings from the example the package ships (as /etc/talvox/machine.reg),
// registers at kamailio, takes a call from bob and places one to him, plays its tones and loads
// its skin from the unpacked share/talvox, and writes its autostart entry for its own path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ptlib/config.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "system/support/peer_scene.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::ReadText;
using talvox::test::RunProgram;
using talvox::test::TempDir;
using talvox::test::WriteText;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The value of a "Key=" line of a desktop entry; empty when there is none.
std::string EntryValue(const std::string& entry, const std::string& key) {
  for (const std::string& line : Lines(entry))
    if (line.rfind(key + "=", 0) == 0)
      return line.substr(key.size() + 1);
  return std::string();
}

// Width and height of a PNG file from its header chunk; {0, 0} when it is no PNG.
std::pair<unsigned, unsigned> PngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) ||
      std::string(reinterpret_cast<char*>(head) + 1, 3) != "PNG" ||
      std::string(reinterpret_cast<char*>(head) + 12, 4) != "IHDR")
    return {0, 0};
  auto number = [&](int at) {
    return unsigned(head[at]) << 24 | unsigned(head[at + 1]) << 16 | unsigned(head[at + 2]) << 8 |
           unsigned(head[at + 3]);
  };
  return {number(16), number(20)};
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The Debian package that owns a file of this machine; empty when none does. Libraries are
// found under /lib and /usr/lib alike, whichever of the two paths dpkg knows.
std::string OwnerOf(const std::string& path) {
  std::vector<std::string> paths{path};
  if (path.rfind("/usr/", 0) == 0)
    paths.push_back(path.substr(4));
  else
    paths.push_back("/usr" + path);
  for (const std::string& p : paths) {
    const auto owner = RunProgram({"dpkg", "-S", p});
    const size_t colon = owner.output.find(':');
    if (owner.exitCode == 0 && colon != std::string::npos)
      return owner.output.substr(0, colon);
  }
  return std::string();
}

// The names of the packages a Depends field names, alternatives included.
std::set<std::string> DependsNames(const std::string& field) {
  std::set<std::string> names;
  std::string name;
  bool inName = true;
  for (const char c : field + ",") {
    if (c == ',' || c == '|') {
      if (!name.empty())
        names.insert(name);
      name.clear();
      inName = true;
    } else if (c == ' ' || c == '(' || c == ':') {
      if (!name.empty())
        inName = false;
    } else if (inName) {
      name += c;
    }
  }
  return names;
}

// Makes the package of this tree in folder (cpack, as scripts/package does), with the umask
// given; its path, or empty with error filled.
std::string MakePackage(const std::string& folder, const std::string& umask, std::string& error) {
  const auto made =
      RunProgram({"sh", "-c", "umask " + umask + " && exec cpack -G DEB --config \"$1\" -B \"$2\"",
                  "sh", std::string(TALVOX_BINARY_DIR) + "/CPackConfig.cmake", folder},
                 {}, 600s);
  if (made.exitCode != 0) {
    error = "cpack failed: " + made.output;
    return std::string();
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".deb")
      return entry.path().string();
  error = "cpack made no .deb: " + made.output;
  return std::string();
}

class PackageTest : public ::testing::Test {
protected:
  // Made once for all the tests: the package and the root it is unpacked into.
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>("package");
    startError.clear();
    deb = MakePackage(dir->File("out"), "022", startError);
    madeAt = std::time(nullptr);
    if (deb.empty())
      return;
    const auto unpacked = RunProgram({"dpkg-deb", "-x", deb, Root()});
    if (unpacked.exitCode != 0)
      startError = "dpkg-deb -x failed: " + unpacked.output;
  }
  static void TearDownTestSuite() { dir.reset(); }
  void SetUp() override { ASSERT_EQ(startError, ""); }

  static std::string Root() { return dir->File("root"); }
  static std::string Field(const std::string& name) {
    const auto field = RunProgram({"dpkg-deb", "-f", deb, name});
    return field.exitCode == 0 ? field.output.substr(0, field.output.find('\n')) : std::string();
  }

  static std::unique_ptr<TempDir> dir;
  static std::string deb;
  static std::time_t madeAt;  // when cpack ended
  static std::string startError;
};

std::unique_ptr<TempDir> PackageTest::dir;
std::string PackageTest::deb;
std::time_t PackageTest::madeAt;
std::string PackageTest::startError;

// lintian at its most thorough (pedantic, informational tags too) finds no error, and nothing
// about hardening: the program is built with Debian's hardening flags.
TEST_F(PackageTest, LintianFindsNoErrorAndTheProgramHardened) {
  const auto lint =
      RunProgram({"lintian", "-I", "--pedantic", "--fail-on", "error", deb}, {}, 600s);
  ASSERT_TRUE(lint.started) << lint.output;
  std::printf("lintian:\n%s", lint.output.c_str());
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
  for (const std::string& line : Lines(lint.output)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    EXPECT_EQ(line.find("hardening"), std::string::npos) << line;
  }
}

// A second run, a second or more later and with a umask that lets no one else read what it
// writes, gives the same bytes: every time stamp in the package is the changelog's date
// (SOURCE_DATE_EPOCH), not the time of the run or of the build, and every mode is fixed (the
// folders and the members of the archive would otherwise follow the umask).
TEST_F(PackageTest, ASecondRunGivesTheSameBytes) {
  ASSERT_TRUE(talvox::test::WaitUntil([] { return std::time(nullptr) > madeAt; }, 5s));
  std::string error;
  const std::string again = MakePackage(dir->File("again"), "077", error);
  ASSERT_NE(again, "") << error;
  const auto same = RunProgram({"cmp", deb, again});
  EXPECT_EQ(same.exitCode, 0) << same.output;

  // The date of the changelog's entry, as dpkg-buildpackage takes SOURCE_DATE_EPOCH from it.
  const auto date = RunProgram(
      {"sh", "-c",
       "date -u -d \"$(zcat '" + Root() +
           "/usr/share/doc/talvox/changelog.Debian.gz' | sed -n 's/^ -- .*>  //p' | head -n 1)\" "
           "'+%Y-%m-%d %H:%M:%S'"});
  ASSERT_EQ(date.exitCode, 0) << date.output;
  const std::string stamp = " " + Lines(date.output).at(0) + " ";
  const auto listed = RunProgram(
      {"sh", "-c", "dpkg-deb --fsys-tarfile '" + deb + "' | TZ=UTC tar -tv --full-time -f -"});
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  size_t entries = 0;
  for (const std::string& line : Lines(listed.output)) {
    ++entries;
    EXPECT_NE(line.find(stamp), std::string::npos) << line;
  }
  EXPECT_GT(entries, 10u) << listed.output;
}

TEST_F(PackageTest, InstallsWhereADesktopLooks) {
  const struct {
    const char* path;
    mode_t mode;
  } files[] = {
      {"usr/bin/talvox", 0755},
      {"usr/share/talvox/ringin.wav", 0644},
      {"usr/share/talvox/callstart.wav", 0644},
      {"usr/share/talvox/calldrop.wav", 0644},
      {"usr/share/talvox/skins/skin.smf", 0644},
      {"usr/share/talvox/skins/skin/back.png", 0644},
      {"usr/share/applications/talvox.desktop", 0644},
      {"usr/share/man/man1/talvox.1.gz", 0644},
      {"usr/share/doc/talvox/copyright", 0644},
      {"usr/share/doc/talvox/changelog.Debian.gz", 0644},
      {"usr/share/doc/talvox/examples/machine.reg", 0644},
      {"usr/share/doc/talvox/README.md", 0644},
  };
  for (const auto& file : files)
    EXPECT_EQ(Mode(Root() + "/" + file.path), file.mode) << file.path;
  // Nothing in /etc: the machine's settings hive stays whatever its administrator made it.
  EXPECT_FALSE(std::filesystem::exists(Root() + "/etc"));

  // The menu entry is valid, runs the installed program and shows an icon of the theme, in
  // every size at the size its folder says.
  const std::string entryPath = Root() + "/usr/share/applications/talvox.desktop";
  const auto valid = RunProgram({"desktop-file-validate", entryPath});
  ASSERT_TRUE(valid.started) << valid.output;
  EXPECT_EQ(valid.exitCode, 0) << valid.output;
  EXPECT_EQ(valid.output.find("error"), std::string::npos) << valid.output;
  const std::string entry = ReadText(entryPath);
  EXPECT_TRUE(std::filesystem::exists(Root() + "/usr/bin/" + EntryValue(entry, "Exec"))) << entry;
  const std::string icon = EntryValue(entry, "Icon");
  for (const unsigned size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    const std::string side = std::to_string(size);
    const std::string png =
        Root() + "/usr/share/icons/hicolor/" + side + "x" + side + "/apps/" + icon + ".png";
    EXPECT_EQ(PngSize(png), std::make_pair(size, size)) << png;
  }
}

// The README, the one place that lists the settings, the control commands and the fake devices,
// is shipped whole (every heading of the source tree's), and every link in it that is no web
// address names a file of the package: its pictures lie beside it.
TEST_F(PackageTest, ShipsTheReadmeWithWhatItLinksTo) {
  const std::string folder = Root() + "/usr/share/doc/talvox";
  const std::string readme = ReadText(folder + "/README.md");
  ASSERT_NE(readme, "") << folder << "/README.md";
  size_t headings = 0;
  for (const std::string& line : Lines(ReadText(std::string(TALVOX_SOURCE_DIR) + "/README.md")))
    if (line.rfind("## ", 0) == 0) {
      ++headings;
      EXPECT_NE(readme.find("\n" + line + "\n"), std::string::npos) << line;
    }
  EXPECT_GT(headings, 5u);

  size_t pictures = 0;
  for (size_t at = readme.find("]("); at != std::string::npos; at = readme.find("](", at + 2)) {
    const std::string target = readme.substr(at + 2, readme.find(')', at) - at - 2);
    if (target.find("://") != std::string::npos)
      continue;
    const std::string path = folder + "/" + target;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << "README.md links to " << target;
    if (std::filesystem::path(target).extension() == ".png") {
      ++pictures;
      EXPECT_NE(PngSize(path), std::make_pair(0u, 0u)) << target;
      EXPECT_EQ(Mode(path), 0644u) << target;
    }
  }
  EXPECT_GT(pictures, 0u) << readme;
}

// The manual page lists every control command of the README's table, and says how to end the
// program from a shell: the close notification and the signals that end it as a close does.
TEST_F(PackageTest, ManualPageListsTheControlCommandsAndHowToEndTheProgram) {
  const auto page = RunProgram({"zcat", Root() + "/usr/share/man/man1/talvox.1.gz"});
  ASSERT_EQ(page.exitCode, 0) << page.output;
  std::vector<std::string> words{"Corrib_Close", "SIGTERM", "SIGINT", "SIGHUP", "status 0"};
  // The first word of each command in the README's table of the control socket's commands.
  const std::string readme = ReadText(std::string(TALVOX_SOURCE_DIR) + "/README.md");
  const size_t section = readme.find("\n## External control\n");
  ASSERT_NE(section, std::string::npos);
  const std::string table = readme.substr(section, readme.find("\n## ", section + 1) - section);
  size_t commands = 0;
  for (const std::string& line : Lines(table))
    if (line.rfind("| `", 0) == 0) {
      words.push_back(line.substr(3, line.find_first_of(" `", 3) - 3));
      ++commands;
    }
  EXPECT_GE(commands, 5u) << table;
  for (const std::string& word : words)
    EXPECT_NE(page.output.find(word), std::string::npos) << word << " not in:\n" << page.output;
}

// The copyright file names the terms of what the program is built from that others wrote (the
// iLBC tables of RFC 3951's appendix A, under the IETF Trust's licence of code in RFCs), and
// every licence it names has its text there.
TEST_F(PackageTest, CopyrightCoversTheILbcTablesAndHoldsEveryLicenceItNames) {
  const std::string copyright = ReadText(Root() + "/usr/share/doc/talvox/copyright");
  std::vector<std::vector<std::string>> paragraphs(1);
  for (const std::string& line : Lines(copyright)) {
    if (line.empty()) {
      if (!paragraphs.back().empty())
        paragraphs.emplace_back();
    } else {
      paragraphs.back().push_back(line);
    }
  }
  auto field = [](const std::vector<std::string>& paragraph, const std::string& name) {
    for (const std::string& line : paragraph)
      if (line.rfind(name + ": ", 0) == 0)
        return line.substr(name.size() + 2);
    return std::string();
  };
  std::set<std::string> named, texts;
  std::string tablesLicence;
  for (const auto& paragraph : paragraphs) {
    const std::string files = field(paragraph, "Files");
    const std::string licence = field(paragraph, "License");
    if (!files.empty())
      named.insert(licence);
    else if (!licence.empty() && paragraph.size() > 1)
      texts.insert(licence);
    if (files == "src/codec/ilbc/tables/*") {
      tablesLicence = licence;
      EXPECT_NE(field(paragraph, "Copyright").find("2004 The Internet Society"), std::string::npos)
          << copyright;
    }
  }
  EXPECT_EQ(tablesLicence, "BSD-3-clause") << copyright;
  EXPECT_EQ(named, texts) << copyright;
  EXPECT_NE(copyright.find("Neither the name of Internet Society, IETF or IETF Trust"),
            std::string::npos)
      << copyright;
  // The stanza's pattern names the folder the build reads the tables from.
  EXPECT_TRUE(std::filesystem::exists(std::string(TALVOX_SOURCE_DIR) +
                                      "/src/codec/ilbc/tables/lsf_codebook.txt"));
}

// Every library the program links comes from a package its Depends names, so that apt brings
// it in; and apt finds them all here.
TEST_F(PackageTest, DependsOnThePackageOfEveryLibraryItLinks) {
  const std::set<std::string> depends = DependsNames(Field("Depends"));
  const std::string program = Root() + "/usr/bin/talvox";
  const auto needed = RunProgram({"objdump", "-p", program});
  const auto found = RunProgram({"ldd", program});
  ASSERT_EQ(needed.exitCode, 0) << needed.output;
  ASSERT_EQ(found.exitCode, 0) << found.output;
  size_t libraries = 0;
  for (const std::string& line : Lines(needed.output)) {
    std::istringstream words(line);
    std::string tag, soname;
    if (!(words >> tag >> soname) || tag != "NEEDED")
      continue;
    ++libraries;
    const size_t at = found.output.find(soname + " => /");
    ASSERT_NE(at, std::string::npos) << soname << " not found:\n" << found.output;
    const size_t start = at + soname.size() + 4;
    const std::string path = found.output.substr(start, found.output.find(' ', start) - start);
    const std::string owner = OwnerOf(path);
    ASSERT_NE(owner, "") << path;
    EXPECT_EQ(depends.count(owner), 1u)
        << soname << " of " << owner << " is not in Depends: " << Field("Depends");
  }
  EXPECT_GT(libraries, 0u) << needed.output;

  const auto apt = RunProgram({"apt-get", "--simulate", "install", deb}, {}, 120s);
  EXPECT_EQ(apt.exitCode, 0) << apt.output;
}

// What only some features use is recommended, not required: libavcodec and libavutil (G.723.1
// alone, which is left out without them), the CA bundle the web look-ups check servers against,
// and xdg-open, which opens the help, Info and update links.
TEST_F(PackageTest, RecommendsWhatOnlySomeFeaturesUse) {
  const std::set<std::string> depends = DependsNames(Field("Depends"));
  const std::set<std::string> recommends = DependsNames(Field("Recommends"));
  auto named = [](const std::set<std::string>& names, const std::string& prefix) {
    return std::count_if(names.begin(), names.end(),
                         [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
  };
  for (const char* library : {"libavcodec", "libavutil"}) {
    SCOPED_TRACE(library);
    EXPECT_EQ(named(depends, library), 0) << Field("Depends");
    EXPECT_EQ(named(recommends, library), 1) << Field("Recommends");
  }
  for (const char* package : {"ca-certificates", "xdg-utils"}) {
    EXPECT_EQ(depends.count(package), 0u) << package << ": " << Field("Depends");
    EXPECT_EQ(recommends.count(package), 1u) << package << ": " << Field("Recommends");
  }
}

TEST_F(PackageTest, InstalledProgramTakesTheProvidersSettingsRegistersAndCalls) {
  const std::string data = Root() + "/usr/share/talvox";
  systest::PeerScene scene;
  systest::PeerScene::Options options;
  options.settings = [&](systest::TalvoxInstance& talvox) {
    talvox.SetProgram(Root() + "/usr/bin/talvox");
    talvox.SetInteger("Trace", "TraceLevel", 6);
    talvox.SetBoolean("Main", "AutoStart", true);
    // The registrar comes from the machine's hive alone: the shipped example, pointed at
    // kamailio.
    talvox.WithHive([] {
      PConfig(PConfig::Application, "Corrib", "Talvox").DeleteKey("SIP", "SIPRegistrarAddress");
    });
    std::string example = ReadText(Root() + "/usr/share/doc/talvox/examples/machine.reg");
    const std::string placeholder = "sip.example.net:5060";
    const size_t at = example.find(placeholder);
    ASSERT_NE(at, std::string::npos) << example;
    example.replace(at, placeholder.size(), scene.Registrar());
    ASSERT_TRUE(WriteText(talvox.File("machine.reg"), example));
  };
  std::string error;
  ASSERT_TRUE(scene.Start(options, error)) << error;
  systest::TalvoxInstance& talvox = scene.talvox;
  EXPECT_TRUE(talvox.Traced("Data files in " + data)) << talvox.Trace();
  EXPECT_TRUE(talvox.Traced("Skin\tLoaded skins/skin.smf")) << talvox.Trace();
  // Its autostart entry runs it, and names it in TryExec, so it goes quiet once it is removed.
  const std::string autostartPath = talvox.File("config") + "/autostart/talvox.desktop";
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return !ReadText(autostartPath).empty(); }))
      << talvox.Trace();
  const std::string autostart = ReadText(autostartPath);
  EXPECT_EQ(EntryValue(autostart, "TryExec"), Root() + "/usr/bin/talvox") << autostart;
  EXPECT_EQ(EntryValue(autostart, "Exec"), "\"" + Root() + "/usr/bin/talvox\"") << autostart;

  // bob calls and we answer: the ring tone; he is hung up on: the call-drop tone.
  ASSERT_TRUE(scene.BobDials()) << talvox.Trace() << scene.bob.Log();
  EXPECT_TRUE(talvox.WaitTraced("PlayFile: '" + data + "/ringin.wav'")) << talvox.Trace();
  EXPECT_EQ(talvox.Send("ANSWER " + talvox.IncomingToken(1)), "0");
  ASSERT_TRUE(scene.WaitBobSaw("Call established")) << scene.bob.Log();
  EXPECT_EQ(talvox.Send("HANGUP 0"), "0");
  ASSERT_TRUE(scene.WaitBobSaw("session closed")) << scene.bob.Log();
  EXPECT_TRUE(talvox.WaitTraced("PlayFile: '" + data + "/calldrop.wav'")) << talvox.Trace();

  // We call bob, who answers: the call-start tone.
  // (Unless bob rang before the call's set-up returned: the call then goes on from ringing, with
  // no outgoing state and so no call-start tone.)
  EXPECT_EQ(talvox.Send("CALL bob"), "0");
  EXPECT_TRUE(talvox::test::WaitUntil([&] {
    return talvox.Traced("PlayFile: '" + data + "/callstart.wav'") ||
           talvox.Traced("The call moved on during its set-up");
  })) << talvox.Trace();
  ASSERT_TRUE(scene.WaitBobSaw("Call established", 2)) << scene.bob.Log();
  EXPECT_EQ(talvox.Send("HANGUP 0"), "0");
  ASSERT_TRUE(scene.WaitBobSaw("session closed", 2)) << scene.bob.Log();
  // Closed once our side has ended the call too: a call still ending would be asked about.
  const std::string callDrop = "PlayFile: '" + data + "/calldrop.wav'";
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return talvox.Count(callDrop) == 2; }, 15s))
      << talvox.Trace();
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();

  // Every tone file was read as it is.
  EXPECT_EQ(talvox.Count("Could not open file"), 0u) << talvox.Trace();
  EXPECT_EQ(talvox.Count("Unsupported format of file"), 0u) << talvox.Trace();
}

}  // namespace
