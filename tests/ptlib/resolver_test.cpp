// The name resolver against the stand-in for the system's look-up (support/name_stand_in.h),
// which counts the look-ups of each ".test" name: one look-up for everyone who asks while it is
// under way, answers found kept within their age and the number of names, failures not kept,
// address literals and localhost never looked up, and the call-backs on a look-up thread, never the
// asker's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ptlib/resolver.h"
#include "support/manual_clock.h"
#include "support/name_stand_in.h"
#include "support/wait.h"

namespace {

using talvox::test::ManualClock;
using talvox::test::NameStandIn;
using talvox::test::WaitUntil;

const bool kStandInLoaded = NameStandIn::LoadIntoThisProgram();

class NameResolverTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(kStandInLoaded && NameStandIn::IsLoaded())
        << "the stand-in for the name look-ups could not be loaded";
    names_.Clear();
    resolver_.ForgetAll();
  }
  static std::string Text(const PIPSocket::Address& address) { return address.AsString().str(); }

  NameStandIn& names_ = NameStandIn::InThisProgram();
  PNameResolver& resolver_ = PNameResolver::Instance();
};

// Address literals and localhost (always the loopback address) are answered at once; names that
// can be no address are refused.
TEST_F(NameResolverTest, AddressLiteralsAndUnusableNamesAskNothing) {
  const struct Row {
    const char* name;
    PNameResolver::Outcome outcome;
    const char* address;
  } rows[] = {
      {"192.0.2.7", PNameResolver::Found, "192.0.2.7"},
      {" [192.0.2.8] ", PNameResolver::Found, "192.0.2.8"},
      {"localhost", PNameResolver::Found, "127.0.0.1"},
      {"Phone.LocalHost", PNameResolver::Found, "127.0.0.1"},
      {"", PNameResolver::Unusable, ""},
      {"[2001:db8::1]", PNameResolver::Unusable, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PIPSocket::Address address;
    bool called = false;
    EXPECT_EQ(
        resolver_.Find(row.name, address, [&](const PNameResolver::Answer&) { called = true; }),
        row.outcome);
    if (row.outcome == PNameResolver::Found) {
      EXPECT_EQ(Text(address), row.address);
    }
    EXPECT_FALSE(called);
  }
}

// Everyone asking while a look-up is under way gets its answer, on a look-up thread; a failure
// is not kept, so the next ask looks up anew.
TEST_F(NameResolverTest, AsksWhileALookUpIsUnderWayShareIt) {
  const struct Row {
    const char* name;
    const char* answer;  // an address, or "" for a silent name server
    bool found;
  } rows[] = {
      {"shared.found.test", "192.0.2.10", true},
      {"shared.silent.test", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (*row.answer != '\0')
      names_.Answer(row.name, row.answer);
    else
      names_.Silent(row.name, 300);
    const std::thread::id asker = std::this_thread::get_id();
    std::atomic<int> answers{0};
    std::atomic<bool> onAsker{false};
    auto done = [&](const PNameResolver::Answer& answer) {
      EXPECT_EQ(answer.found, row.found);
      onAsker = onAsker || std::this_thread::get_id() == asker;
      ++answers;
    };
    PIPSocket::Address address;
    // Held up by the silent name server, or the first ask of a found name.
    EXPECT_EQ(resolver_.Find(row.name, address, done), PNameResolver::Asked);
    if (!row.found) {
      EXPECT_EQ(resolver_.Find(row.name, address, done), PNameResolver::Asked);
    }
    EXPECT_EQ(resolver_.Resolve(row.name, address), row.found);
    ASSERT_TRUE(WaitUntil([&] { return answers == (row.found ? 1 : 2); }));
    EXPECT_FALSE(onAsker);
    EXPECT_EQ(names_.LookUps(row.name), 1u);
    if (row.found) {
      EXPECT_EQ(Text(address), row.answer);
    }

    // Found: kept, and known without asking; not found: asked again.
    EXPECT_EQ(resolver_.Known(row.name, address), row.found);
    EXPECT_EQ(resolver_.Resolve(row.name, address), row.found);
    EXPECT_EQ(names_.LookUps(row.name), row.found ? 1u : 2u);
  }
}

// Asking afresh for a name whose answer is kept looks it up again while the kept answer serves
// everyone else: an answer found replaces it, a failure leaves it.
TEST_F(NameResolverTest, AskingAfreshKeepsTheOldAnswerUntilANewOneIsFound) {
  const struct Row {
    const char* name;
    const char* anew;  // what the name server answers now: an address, or "" for silence
    const char* kept;  // the answer kept afterwards
  } rows[] = {
      {"moved.afresh.test", "192.0.2.41", "192.0.2.41"},
      {"silent.afresh.test", "", "192.0.2.40"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PIPSocket::Address address;
    names_.Answer(row.name, "192.0.2.40");
    ASSERT_TRUE(resolver_.Resolve(row.name, address));
    if (*row.anew != '\0')
      names_.Answer(row.name, row.anew, 300);
    else
      names_.Silent(row.name, 300);

    std::atomic<bool> answered{false};
    std::atomic<bool> found{false};
    EXPECT_EQ(resolver_.FindAfresh(row.name, address,
                                   [&](const PNameResolver::Answer& answer) {
                                     found = answer.found;
                                     answered = true;
                                   }),
              PNameResolver::Asked);
    ASSERT_TRUE(WaitUntil([&] { return names_.LookUps(row.name) == 2; }));
    ASSERT_TRUE(resolver_.Known(row.name, address)) << "forgotten while asked afresh";
    EXPECT_EQ(Text(address), "192.0.2.40");
    ASSERT_TRUE(WaitUntil([&] { return answered.load(); }));
    EXPECT_EQ(found.load(), *row.anew != '\0');
    ASSERT_TRUE(resolver_.Known(row.name, address));
    EXPECT_EQ(Text(address), row.kept);
  }
  // An address literal is never asked for, afresh or not.
  PIPSocket::Address address;
  EXPECT_EQ(resolver_.FindAfresh("192.0.2.7", address, nullptr), PNameResolver::Found);
  EXPECT_EQ(Text(address), "192.0.2.7");
}

// An answer is kept for its age on the process clock, until it is forgotten, and among the
// newest kMaxNames names.
TEST_F(NameResolverTest, AnswersAreKeptWithinTheirAgeAndNumber) {
  ManualClock clock;
  PIPSocket::Address address;
  const std::string name = "kept.test";
  names_.Answer(name, "192.0.2.20");
  ASSERT_TRUE(resolver_.Resolve(name, address));

  clock.Advance(PInt64(PNameResolver::kMaxAgeSeconds) * 1000 - 1);
  EXPECT_TRUE(resolver_.Known(name, address));
  clock.Advance(1);
  EXPECT_FALSE(resolver_.Known(name, address));
  ASSERT_TRUE(resolver_.Resolve(name, address));
  EXPECT_EQ(names_.LookUps(name), 2u);

  resolver_.Forget(name);
  EXPECT_FALSE(resolver_.Known(name, address));

  // The oldest answer makes room for a new name.
  std::vector<std::string> many;
  for (size_t i = 0; i <= PNameResolver::kMaxNames; ++i) {
    many.push_back("n" + std::to_string(i) + ".kept.test");
    names_.Answer(many.back(), "192.0.2.30");
  }
  for (const std::string& each : many) {
    clock.Advance(1);
    ASSERT_TRUE(resolver_.Resolve(each, address)) << each;
  }
  EXPECT_FALSE(resolver_.Known(many.front(), address));
  for (size_t i = 1; i < many.size(); ++i)
    EXPECT_TRUE(resolver_.Known(many[i], address)) << many[i];
}

}  // namespace
