// The settings hives across processes: a writer killed in the middle of a write leaves the old or
// the new file, never a torn one; two processes writing at once lose nothing.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry_support.h"

using namespace talvox::platform;
using talvox::test::ReadText;
using talvox::test::TempDir;

namespace {

constexpr size_t kPayload = 64 * 1024;

// Writes forever: each round stores a payload of one repeated letter and then the round number,
// going on from the round that the file holds, and tells the parent through `progress`.
[[noreturn]] void Writer(const std::string& path, int progress) {
  auto hive = RegistryHive::Open(path, RegistryHive::Kind::UserHive);
  auto last = hive->GetValue("SOFTWARE\\T\\Main", "Round");
  for (uint32_t round = last ? last->dword + 1 : 0;; ++round) {
    std::string payload(kPayload, char('a' + round % 26));
    hive->SetValue("SOFTWARE\\T\\Main", RegistryValue::String("Payload", payload));
    hive->SetValue("SOFTWARE\\T\\Main", RegistryValue::DWord("Round", round));
    [[maybe_unused]] ssize_t n = write(progress, "r", 1);
  }
}

// Waits for the writer's next completed round; false when none comes within seconds.
bool AwaitRound(int progress) {
  pollfd p{progress, POLLIN, 0};
  char c;
  return poll(&p, 1, 30000) == 1 && read(progress, &c, 1) == 1;
}

TEST(RegistryProcess, KilledWriterLeavesOldOrNewFile) {
  TempDir dir;
  const std::string path = dir.Path() + "/user.reg";
  SetRegistryErrorHandler([](int, const std::string& text) { ADD_FAILURE() << text; });
  std::mt19937 rng(12345);
  uint32_t round = 0;
  int tornWrites = 0;  // kills that hit a write in progress
  for (int i = 0; i < 60; ++i) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      Writer(path, progress[1]);
    }
    close(progress[1]);
    // Kill at a random moment within one round, however fast this machine (or build) runs.
    ASSERT_TRUE(AwaitRound(progress[0])) << "the writer makes no progress";
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(AwaitRound(progress[0])) << "the writer makes no progress";
    auto roundUs = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    usleep(std::uniform_int_distribution<useconds_t>(0, useconds_t(roundUs))(rng));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    close(progress[0]);

    if (access((path + ".tmp").c_str(), F_OK) == 0)
      ++tornWrites;
    std::string text = ReadText(path);
    std::vector<RegistryHive::Key> keys;
    std::string error;
    ASSERT_TRUE(RegistryHive::Parse(text, RegistryHive::Format::Reg, keys, error))
        << "after kill " << i << ": " << error;
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_FALSE(keys[0].values.empty());
    const auto& payload = keys[0].values[0];
    ASSERT_EQ(payload.name, "Payload");
    ASSERT_EQ(payload.text.size(), kPayload);
    ASSERT_EQ(payload.text.find_first_not_of(payload.text[0]), std::string::npos);
    if (keys[0].values.size() > 1) {
      // The payload of the round in the file, or of the next one whose number was not written yet.
      round = keys[0].values[1].dword;
      EXPECT_TRUE(payload.text[0] == char('a' + round % 26) ||
                  payload.text[0] == char('a' + (round + 1) % 26));
    }

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Otherwise the test proved little.
  EXPECT_GT(round, 10u) << "too few completed writes";
  EXPECT_GT(tornWrites, 0) << "no kill hit a write in progress";
  EXPECT_TRUE(dir.Find("user.reg.corrupt").empty());
  // Our own next write still works and clears a temporary file that a killed writer left.
  auto hive = RegistryHive::Open(path, RegistryHive::Kind::UserHive);
  EXPECT_TRUE(hive->SetValue("SOFTWARE\\T\\Main", RegistryValue::String("After", "yes")));
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
  SetRegistryErrorHandler(nullptr);
}

TEST(RegistryProcess, TwoProcessesWritingAtOnceLoseNothing) {
  TempDir dir;
  const std::string path = dir.Path() + "/user.reg";
  constexpr int kProcesses = 2, kWrites = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto hive = RegistryHive::Open(path, RegistryHive::Kind::UserHive);
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        if (!hive->SetValue("SOFTWARE\\T\\Recent Calls", RegistryValue::DWord(name, uint32_t(i))))
          ++failures;
        // Each process also reads what the other one wrote so far.
        hive->GetValues("SOFTWARE\\T\\Recent Calls");
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<RegistryHive::Key> keys;
  std::string error;
  ASSERT_TRUE(RegistryHive::Parse(ReadText(path), RegistryHive::Format::Reg, keys, error)) << error;
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].values.size(), size_t(kProcesses * kWrites));
}

}  // namespace
