#include "gui/application.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace {

using talvox::test::TempDir;

TEST(Application, NotificationNamesCarryBrandAndVersion) {
  EXPECT_EQ(ActivateMessageName(), "Corrib2.4.476Activate");
  EXPECT_EQ(CloseMessageName(), "Corrib_Close");
}

// One instance per lock file: the first takes it until it lets go, a later one finds it held,
// and a folder that is not the user's private one gives no rule at all.
TEST(Application, InstanceLockIsTakenOnceInAPrivateFolder) {
  TempDir dir{"instance"};
  const std::string folder = dir.File("talvox");
  const std::string lock = folder + "/Corrib2.4.476A87AEA18.lock";

  EXPECT_EQ(TakeInstanceLock(lock), InstanceLock::Taken);
  struct stat info;
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(TakeInstanceLock(lock), InstanceLock::HeldByAnother);
  EXPECT_EQ(TakeInstanceLock(folder + "/other.lock"), InstanceLock::Taken);

  // Let go (as a closing instance does), it is the next one's.
  ReleaseInstanceLock(lock);
  EXPECT_EQ(TakeInstanceLock(lock), InstanceLock::Taken);
  ReleaseInstanceLock(lock);
  EXPECT_EQ(WaitForInstanceLock(lock, 1000), InstanceLock::Taken);
  EXPECT_EQ(WaitForInstanceLock(lock, 100), InstanceLock::HeldByAnother);

  EXPECT_EQ(TakeInstanceLock(""), InstanceLock::Unavailable);
  const std::string open = dir.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  EXPECT_EQ(TakeInstanceLock(open + "/x.lock"), InstanceLock::Unavailable);
  EXPECT_EQ(TakeInstanceLock(dir.File("missing/deeper/x.lock")), InstanceLock::Unavailable);
}

}  // namespace
