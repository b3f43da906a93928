// The sound-channel framework as its callers see it: drivers registered by a statically linked
// program, device names with their driver, channels opened by name, and the fake devices a user
// never sees unless asked for. Only the framework's header is used here, so the drivers are
// in the program because the framework keeps them, not because this test names them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ptlib/factory.h"
#include "ptlib/file.h"
#include "ptlib/sound.h"
#include "support/temp_dir.h"

namespace {

using talvox::test::TempDir;

bool Contains(const std::vector<PString>& keys, const char* key) {
  for (const PString& k : keys)
    if (k == key)
      return true;
  return false;
}

// Runs first (gtest keeps the order of a file): the drivers registered while the program
// started, before any call of the framework.
TEST(SoundDrivers, AreRegisteredWhenTheProgramStarts) {
  std::vector<PString> keys = PFactory<PSoundChannel>::GetKeyList();
  EXPECT_TRUE(Contains(keys, "PortAudio"));
  EXPECT_TRUE(Contains(keys, "Fake"));
  EXPECT_EQ(PPluginManager::GetPluginManager().GetPluginsProviding("PSoundChannel"),
            PStringArray({"Fake", "PortAudio"}));
  EXPECT_EQ(PSoundChannel::GetDriverNames(), PStringArray({"Fake", "PortAudio"}));
}

TEST(SoundDrivers, RemovingAnAbsentDriverChangesNothing) {
  PPluginManager& manager = PPluginManager::GetPluginManager();
  EXPECT_EQ(manager.GetServiceDescriptor("WindowsMultimedia", "PSoundChannel"), nullptr);
  EXPECT_FALSE(manager.UnregisterService("WindowsMultimedia", "PSoundChannel"));
  PFactory<PSoundChannel>::Unregister(PString("WindowsMultimedia"));
  EXPECT_EQ(PSoundChannel::GetDriverNames(), PStringArray({"Fake", "PortAudio"}));
  EXPECT_TRUE(PFactory<PSoundChannel>::IsRegistered("PortAudio"));
  EXPECT_NE(manager.GetServiceDescriptor("PortAudio", "PSoundChannel"), nullptr);
}

TEST(SoundDrivers, NamesSplitAfterTheDriverBeforeTheFirstColon) {
  struct Row {
    const char* name;
    const char* driver;
    const char* device;
  } rows[] = {
      {"PortAudio:HDA Intel PCH: ALC892 Analog (hw:0,0)", "PortAudio",
       "HDA Intel PCH: ALC892 Analog (hw:0,0)"},
      {"Fake:wav,path=/tmp/a:b,c.wav", "Fake", "wav,path=/tmp/a:b,c.wav"},
      {"Fake:", "Fake", ""},
      {"default", "PortAudio", "default"},
      // Stored without a driver, or before a driver of that name existed: PortAudio's, whole.
      {"HDA Intel PCH: ALC892 Analog (hw:0,0)", "PortAudio",
       "HDA Intel PCH: ALC892 Analog (hw:0,0)"},
      {"Foo:bar", "PortAudio", "Foo:bar"},
      {"fake:null", "PortAudio", "fake:null"},  // drivers match in their own case only
      {"", "PortAudio", ""},
  };
  for (const Row& row : rows) {
    PString driver, device;
    PSoundChannel::SplitDeviceName(row.name, driver, device);
    EXPECT_EQ(driver, row.driver) << row.name;
    EXPECT_EQ(device, row.device) << row.name;
  }
}

TEST(SoundDrivers, UnknownNamesFailWithATextNamingThem) {
  struct Row {
    const char* name;
    const char* says;
  } rows[] = {
      {"", "No sound device \"\" for playing"},
      {"Foo:bar", "No sound device \"Foo:bar\" for playing"},
      {"fake:null", "No sound device \"fake:null\" for playing"},
      {"Fake:", "Fake sound device \"\": no kind"},
      {"Fake:null,bogus", "unknown option \"bogus\""},
  };
  for (const Row& row : rows) {
    PSoundChannel channel;
    EXPECT_FALSE(channel.Open(row.name, PSoundChannel::Player)) << row.name;
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_EQ(channel.GetErrorCode(), PChannel::NotFound) << row.name;
    EXPECT_NE(channel.GetErrorText().Find(row.says), P_MAX_INDEX)
        << row.name << ": " << channel.GetErrorText();
  }
}

TEST(SoundDrivers, OpenByNameReachesTheDriversDevice) {
  TempDir dir("sound");
  // A path with the separators of both levels of the name in it.
  const std::string path = dir.File("a:b,c.wav");
  {
    PSoundChannel player("Fake:wav,path=" + path, PSoundChannel::Player);
    ASSERT_TRUE(player.IsOpen()) << player.GetErrorText();
    EXPECT_EQ(player.GetName(), "Fake:wav,path=" + path);
    EXPECT_EQ(player.GetSampleRate(), 8000u);
    EXPECT_EQ(player.GetChannels(), 1u);
    EXPECT_TRUE(player.SetBuffers(3200, 4));
    PINDEX size = 0, count = 0;
    EXPECT_TRUE(player.GetBuffers(size, count));
    EXPECT_EQ(size, 3200);
    EXPECT_EQ(count, 4);
    EXPECT_FALSE(player.SetVolume(50));
    EXPECT_TRUE(player.Close());
  }
  EXPECT_TRUE(PFile::Exists(path));

  PSoundChannel recorder;
  ASSERT_TRUE(recorder.Open("Fake:null", PSoundChannel::Recorder));
  // Another driver's name replaces the channel behind.
  EXPECT_FALSE(recorder.Open("Foo:bar", PSoundChannel::Recorder));
  EXPECT_FALSE(recorder.IsOpen());
  ASSERT_TRUE(recorder.Open("Fake:null", PSoundChannel::Recorder, 1, 16000));
  EXPECT_EQ(recorder.GetSampleRate(), 16000u);
  EXPECT_TRUE(recorder.Close());
  EXPECT_FALSE(recorder.Close());
  EXPECT_EQ(recorder.GetErrorCode(), PChannel::NotOpen);
}

TEST(SoundDrivers, ChannelsByDriver) {
  std::unique_ptr<PSoundChannel> fake(PSoundChannel::CreateChannel("Fake"));
  ASSERT_NE(fake, nullptr);
  EXPECT_TRUE(fake->InternalIsDescendant("PSoundChannelDirectSound"));
  EXPECT_FALSE(fake->IsOpen());
  EXPECT_EQ(PSoundChannel::CreateChannel("Nope"), nullptr);
  std::unique_ptr<PSoundChannel> opened(
      PSoundChannel::CreateOpenedChannel("Fake", "null", PSoundChannel::Player));
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->IsOpen());
  EXPECT_EQ(opened->GetName(), "null");
  EXPECT_EQ(PSoundChannel::CreateOpenedChannel("Fake", "bogus", PSoundChannel::Player), nullptr);
}

TEST(SoundDrivers, FakeDevicesAreListedOnlyWhenAskedFor) {
  unsetenv("TALVOX_FAKE_SOUND_DEVICES");
  EXPECT_TRUE(PSoundChannel::GetDeviceNames("Fake", PSoundChannel::Player).IsEmpty());
  setenv("TALVOX_FAKE_SOUND_DEVICES", "Fake:null\n  wav,path=/x:y,z.wav \n\nbogus\n", 1);
  const PStringArray expected({"Fake:null", "Fake:wav,path=/x:y,z.wav"});
  for (auto dir : {PSoundChannel::Player, PSoundChannel::Recorder}) {
    EXPECT_EQ(PSoundChannel::GetDeviceNames("Fake", dir), expected);
    PStringArray all = PSoundChannel::GetDeviceNames(dir);
    for (const PString& name : expected)
      EXPECT_TRUE(all.Contains(name)) << name;
    for (const PString& name : all)
      EXPECT_TRUE(name.Left(5) == "Fake:" || name.Left(10) == "PortAudio:") << name;
  }
  unsetenv("TALVOX_FAKE_SOUND_DEVICES");
}

}  // namespace
