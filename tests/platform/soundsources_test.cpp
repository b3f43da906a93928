// The stamp of what the sound device lists are made from: which changes it sees, on a small
// tree that stands for ALSA's configuration, the kernel's card list and the server's socket.
#include "platform/soundsources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using soundring::DeviceSources;
using soundring::DeviceSourcesStamp;
using soundring::SystemDeviceSources;
using talvox::test::ScopedEnv;
using talvox::test::TempDir;
using talvox::test::WriteText;

// Moves a path's modification time on by a second, as an edit a moment later would.
void Later(const std::string& path) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
}

struct Change {
  const char* name;
  std::function<void(const TempDir&)> make;
  bool seen;
};

TEST(DeviceSourcesStamp, ChangesWhenTheDeviceSourcesDo) {
  const Change changes[] = {
      {"nothing", [](const TempDir&) {}, false},
      {"top file edited to the same size",
       [](const TempDir& t) {
         WriteText(t.File("alsa.conf"), "pcm.b {}\n");
         Later(t.File("alsa.conf"));
       },
       true},
      {"snippet added to a folder",
       [](const TempDir& t) { WriteText(t.File("conf.d/60-more.conf"), "pcm.c {}\n"); }, true},
      {"snippet removed from a folder",
       [](const TempDir& t) { fs::remove(t.File("conf.d/50-own.conf")); }, true},
      {"linked snippet's target edited",
       [](const TempDir& t) { WriteText(t.File("shared/50-linked.conf"), "pcm.d {}\npcm.e {}\n"); },
       true},
      {"user's file made", [](const TempDir& t) { WriteText(t.File("asoundrc"), "pcm.f {}\n"); },
       true},
      {"card plugged in (kernel file, its time unchanged)",
       [](const TempDir& t) {
         const auto time = fs::last_write_time(t.File("cards"));
         WriteText(t.File("cards"), " 0 [PCH ]: HDA-Intel\n 1 [USB ]: USB-Audio\n");
         fs::last_write_time(t.File("cards"), time);
       },
       true},
      {"sound server started", [](const TempDir& t) { WriteText(t.File("native"), ""); }, true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    TempDir tree("soundsources");
    fs::create_directories(tree.File("conf.d"));
    fs::create_directories(tree.File("shared"));
    ASSERT_TRUE(WriteText(tree.File("alsa.conf"), "pcm.a {}\n"));
    ASSERT_TRUE(WriteText(tree.File("conf.d/50-own.conf"), "pcm.own {}\n"));
    ASSERT_TRUE(WriteText(tree.File("shared/50-linked.conf"), "pcm.d {}\n"));
    fs::create_symlink(tree.File("shared/50-linked.conf"), tree.File("conf.d/50-linked.conf"));
    ASSERT_TRUE(WriteText(tree.File("cards"), " 0 [PCH ]: HDA-Intel\n"));
    const DeviceSources sources{
        {tree.File("alsa.conf"), tree.File("conf.d"), tree.File("asoundrc")},
        {tree.File("cards")},
        tree.File("native")};
    const std::string before = DeviceSourcesStamp(sources);
    change.make(tree);
    EXPECT_EQ(DeviceSourcesStamp(sources) != before, change.seen);
  }
}

// Where the system's sources are looked for follows the environment as ALSA and PulseAudio's
// clients do.
TEST(DeviceSourcesStamp, SystemSourcesFollowTheEnvironment) {
  struct Row {
    const char* name;
    const char* alsaConfigPath;
    const char* xdgConfigHome;
    const char* pulseServer;
    std::vector<std::string> files;  // among the files
    const char* socket;
  };
  const Row rows[] = {
      {"defaults",
       nullptr,
       nullptr,
       nullptr,
       {"/data/alsa.conf", "/data/alsa.conf.d", "/etc/alsa/conf.d", "/etc/asound.conf",
        "/home/u/.asoundrc", "/home/u/.config/alsa/asoundrc"},
       "/run/u/pulse/native"},
      {"own configuration path and folders",
       "/a/alsa.conf:/b/extra.conf",
       "/cfg",
       "unix:/tmp/pulse.sock",
       {"/a/alsa.conf", "/b/extra.conf", "/cfg/alsa/asoundrc"},
       "/tmp/pulse.sock"},
  };
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/u");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv configPath("ALSA_CONFIG_PATH", row.alsaConfigPath);
    ScopedEnv configHome("XDG_CONFIG_HOME", row.xdgConfigHome);
    ScopedEnv server("PULSE_SERVER", row.pulseServer);
    const DeviceSources sources = SystemDeviceSources("/data");
    for (const std::string& file : row.files)
      EXPECT_NE(std::find(sources.files.begin(), sources.files.end(), file), sources.files.end())
          << file;
    EXPECT_EQ(row.alsaConfigPath == nullptr, std::find(sources.files.begin(), sources.files.end(),
                                                       "/data/alsa.conf") != sources.files.end());
    EXPECT_EQ(sources.serverSocket, row.socket);
    EXPECT_NE(std::find(sources.contents.begin(), sources.contents.end(), "/proc/asound/cards"),
              sources.contents.end());
  }
}

}  // namespace
