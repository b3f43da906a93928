// The settings survive a crash at any moment: twenty rounds of start, one short call (sipp
// answers and hangs up at once), close, and a kill -9 at a random moment of the close, while the
// phone stores its recent calls. After every round the hive is whole (it parses, nothing was set
// aside, the account is still there) and holds either the list before the round or the list
// with the new number on top, never a part of one; the next start reads it and builds on it.
// A round that is not killed, and a further start and close, keep the list as it was.
//
// The list is long (150 numbers before the first round) so that storing it takes long enough
// for the random kills to land inside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "interop/support/kamailio_registrar.h"
#include "interop/support/sipp_peer.h"
#include "ptlib/config.h"
#include "support/wait.h"
#include "system/support/sipp_calls.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

constexpr int kMaxRecent = 200;

std::vector<std::string> StoredList(const systest::TalvoxInstance& talvox) {
  std::vector<std::string> list;
  talvox.WithHive([&] {
    PConfig store("Recent Calls", PConfig::Application, "Corrib", "Talvox");
    for (int key = 1; key <= kMaxRecent; ++key) {
      const PString number = store.GetString(PString(PString::Signed, key));
      if (!number.IsEmpty())
        list.push_back(number.str());
    }
  });
  return list;
}

std::string Describe(const std::vector<std::string>& list) {
  std::string text = std::to_string(list.size()) + " numbers:";
  for (size_t i = 0; i < list.size() && i < 5; ++i)
    text += " " + list[i];
  if (list.size() > 5)
    text += " ... " + list.back();
  return text;
}

class SettingsKill : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(registrar.Start({}, error)) << error;
    sipp.SetCalls(100, 10);
    ASSERT_TRUE(sipp.StartCallee(systest::kAnswerAndHangUp, {}, error)) << error;
    ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
    talvox.SetInteger("Main", "MaxRecentCalls", kMaxRecent);
    talvox.WithHive([&] {
      PConfig store("Recent Calls", PConfig::Application, "Corrib", "Talvox");
      for (int key = 1; key <= 150; ++key) {
        const std::string number = "555" + std::to_string(1000 + key);
        store.SetString(PString(PString::Signed, key), number);
        expected.push_back(number);
      }
    });
  }

  // Starts the phone afresh (the trace of the run before goes, so what is waited for is this
  // run's) and waits for it to register.
  void StartOnline() {
    std::filesystem::remove(talvox.File("state/talvox/trace.txt"));
    std::string error;
    ASSERT_TRUE(talvox.Start(error)) << error;
    ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
  }

  // Starts the phone and makes one short call to sipp.
  void StartAndCall(const std::string& number) {
    ASSERT_NO_FATAL_FAILURE(StartOnline());
    const size_t cleared = talvox.Count("Cleared call with");
    ASSERT_EQ(talvox.Send("CALL " + number), "0");
    ASSERT_TRUE(WaitUntil([&] { return talvox.Count("Cleared call with") > cleared; }, 15s))
        << sipp.Errors();
  }

  // The hive parses (the phone sets a file aside that does not) and still holds the account.
  void ExpectWholeHive() {
    for (const auto& entry : std::filesystem::directory_iterator(talvox.Dir()))
      EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos)
          << entry.path();
    EXPECT_EQ(talvox.GetString("SIP", "SipRegistrarLogin"), "alice");
  }

  std::string Number(int round) const {
    return std::to_string(7000 + round) + "@" + sipp.HostPort();
  }

  interop::KamailioRegistrar registrar;
  interop::SippPeer sipp;
  systest::TalvoxInstance talvox{"settingskill"};
  std::vector<std::string> expected;  // the list as last stored, newest first
};

TEST_F(SettingsKill, TheRecentCallsSurviveAKillAtAnyMomentOfTheirStoring) {
  // A normal round first: how long a close takes, from the request to the process's end.
  ASSERT_NO_FATAL_FAILURE(StartAndCall(Number(0)));
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_EQ(talvox.Close(15s), 0) << talvox.Log();
  const auto closeTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - closing);
  expected.insert(expected.begin(), Number(0));
  ASSERT_EQ(StoredList(talvox), expected) << Describe(StoredList(talvox));

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", close time " +
               std::to_string(closeTime.count()) + " us");
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> moment(0, closeTime.count());
  int killedInside = 0;
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(StartAndCall(Number(round)));
    std::vector<std::string> after = expected;
    after.insert(after.begin(), Number(round));

    std::string error;
    ASSERT_EQ(talvox.Send(std::string(1, '\0') + "Corrib_Close", &error), "0") << error;
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    const bool ended = !talvox.IsRunning();
    talvox.Kill();

    const std::vector<std::string> stored = StoredList(talvox);
    if (stored == after) {
      expected = after;
    } else {
      EXPECT_FALSE(ended) << "a close that ended by itself stored " << Describe(stored);
      ASSERT_EQ(stored, expected) << "neither the list before the round (" << Describe(expected)
                                  << ") nor after it: " << Describe(stored);
      ++killedInside;
    }
    ExpectWholeHive();
  }
  RecordProperty("rounds killed before the list was stored", killedInside);

  // A normal close stores the list; a further start reads it and stores it unchanged.
  ASSERT_NO_FATAL_FAILURE(StartAndCall(Number(21)));
  ASSERT_EQ(talvox.Close(15s), 0) << talvox.Log();
  expected.insert(expected.begin(), Number(21));
  EXPECT_EQ(StoredList(talvox), expected) << Describe(StoredList(talvox));

  ASSERT_NO_FATAL_FAILURE(StartOnline());
  ASSERT_EQ(talvox.Close(15s), 0) << talvox.Log();
  EXPECT_EQ(StoredList(talvox), expected) << Describe(StoredList(talvox));
  ExpectWholeHive();
  EXPECT_FALSE(talvox.Traced("cannot be parsed"));
  EXPECT_FALSE(talvox.Traced("Main\tRecent call")) << talvox.Trace();
}

}  // namespace
