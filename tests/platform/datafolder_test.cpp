#include "platform/datafolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using talvox::platform::ProgramDataFolder;
using talvox::test::TempDir;

struct Layout {
  const char* name;
  std::vector<const char*> folders;  // made below the temporary folder
  const char* file;                  // a plain file made there too, or null
  const char* program;               // the program's folder, as given
  const char* expected;              // the data folder
};

TEST(ProgramDataFolder, FollowsWhereTheFilesLie) {
  const Layout layouts[] = {
      {"build tree", {"build/src/skins"}, nullptr, "build/src", "build/src"},
      {"installed", {"usr/bin", "usr/share/talvox/skins"}, nullptr, "usr/bin", "usr/share/talvox"},
      {"installed, folder given with its slash",
       {"usr/bin", "usr/share/talvox"},
       nullptr,
       "usr/bin/",
       "usr/share/talvox"},
      {"skins beside an installed-looking program win",
       {"usr/bin/skins", "usr/share/talvox"},
       nullptr,
       "usr/bin",
       "usr/bin"},
      {"skins as a plain file beside the program",
       {"usr/bin", "usr/share/talvox"},
       "usr/bin/skins",
       "usr/bin",
       "usr/share/talvox"},
      {"copied alone", {"home/me/bin", "home/me/share"}, nullptr, "home/me/bin", "home/me/bin"},
      {"share/talvox that is no folder",
       {"opt/bin", "opt/share"},
       "opt/share/talvox",
       "opt/bin",
       "opt/bin"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir("datafolder");
    for (const char* folder : layout.folders)
      std::filesystem::create_directories(dir.File(folder));
    if (layout.file != nullptr) {
      ASSERT_TRUE(talvox::test::WriteText(dir.File(layout.file), "a file\n"));
    }
    EXPECT_EQ(ProgramDataFolder(dir.File(layout.program)), dir.File(layout.expected));
  }
}

}  // namespace
