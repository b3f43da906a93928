#include "ptlibex/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ptlib/process.h"
#include "ptlib/ptrace.h"
#include "support/trace_capture.h"

namespace {

std::vector<std::string>& DeletionLog() {
  static std::vector<std::string> log;
  return log;
}
std::atomic<int> g_firstConstructions{0};

class First : public Singleton<First> {
public:
  First() : Singleton<First>("First") { ++g_firstConstructions; }
  ~First() override { DeletionLog().push_back("First"); }
};

class Second : public Singleton<Second> {
public:
  Second() : Singleton<Second>("Second") {}
  ~Second() override {
    DeletionLog().push_back("Second");
    SingletonBase::OnProcessShutdown();  // re-entry during a deletion run does nothing
  }
};

std::atomic<int> g_fragileAttempts{0};
class Fragile : public Singleton<Fragile> {
public:
  Fragile() : Singleton<Fragile>("Fragile") {
    if (++g_fragileAttempts == 1)
      throw std::runtime_error("not yet");
  }
};

using talvox::test::TraceCapture;

class SingletonTest : public ::testing::Test {
protected:
  void SetUp() override {
    SingletonBase::DeleteAll();
    DeletionLog().clear();
  }
  void TearDown() override { SingletonBase::DeleteAll(); }
};

TEST_F(SingletonTest, FirstCallCreatesAndTracesLaterCallsReturnTheSameObject) {
  TraceCapture trace;
  First* a = First::Instance();
  First* b = First::Instance();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(SingletonBase::InstanceCount(), 1);
  EXPECT_EQ(trace.Text(), "Create instance: First(1)\n");
}

TEST_F(SingletonTest, SecondConstructionIsRefusedAndLeavesTheRegistryAsItWas) {
  First* instance = First::Instance();
  try {
    First duplicate;
    FAIL() << "a second instance was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Duplicate instances");
  }
  EXPECT_EQ(SingletonBase::InstanceCount(), 1);
  EXPECT_EQ(First::Instance(), instance);
  SingletonBase::DeleteAll();
  EXPECT_EQ(DeletionLog(), (std::vector<std::string>{"First"}));  // deleted once, not twice
}

TEST_F(SingletonTest, DeleteAllRunsInCreationOrderAndASecondRunDoesNothing) {
  Second::Instance();
  First::Instance();
  TraceCapture trace;
  SingletonBase::DeleteAll();
  EXPECT_EQ(DeletionLog(), (std::vector<std::string>{"Second", "First"}));
  EXPECT_EQ(trace.Text(),
            "Delete instance: Second(1 objects left)\nDelete instance: First(0 objects left)\n");
  SingletonBase::DeleteAll();
  EXPECT_EQ(DeletionLog().size(), 2u);
  EXPECT_EQ(SingletonBase::InstanceCount(), 0);
}

TEST_F(SingletonTest, InstanceAfterDeleteAllBuildsAFreshOne) {
  First::Instance();
  int built = g_firstConstructions;
  SingletonBase::DeleteAll();
  ASSERT_NE(First::Instance(), nullptr);
  EXPECT_EQ(g_firstConstructions, built + 1);
  EXPECT_EQ(SingletonBase::InstanceCount(), 1);
}

TEST_F(SingletonTest, SingletonDeletedByHandLeavesTheRegistry) {
  delete First::Instance();
  EXPECT_EQ(SingletonBase::InstanceCount(), 0);
  int built = g_firstConstructions;
  First::Instance();
  EXPECT_EQ(g_firstConstructions, built + 1);
  DeletionLog().clear();
  SingletonBase::DeleteAll();
  EXPECT_EQ(DeletionLog(), (std::vector<std::string>{"First"}));
}

TEST_F(SingletonTest, HandBuiltObjectDoesNotClearTheRealInstance) {
  First* built = new First;  // no instance yet, so this is accepted
  First* instance = First::Instance();
  EXPECT_NE(instance, built);
  delete built;
  EXPECT_EQ(First::Instance(), instance);
}

TEST_F(SingletonTest, ThrowingConstructorReachesTheCallerAndTheNextCallRetries) {
  g_fragileAttempts = 0;
  EXPECT_THROW(Fragile::Instance(), std::runtime_error);
  EXPECT_EQ(SingletonBase::InstanceCount(), 0);
  EXPECT_NE(Fragile::Instance(), nullptr);
  EXPECT_EQ(SingletonBase::InstanceCount(), 1);
}

TEST_F(SingletonTest, ConcurrentFirstCallsBuildOneObject) {
  int built = g_firstConstructions;
  std::vector<First*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (First*& slot : seen)
    threads.emplace_back([&slot] { slot = First::Instance(); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(g_firstConstructions, built + 1);
  for (First* p : seen)
    EXPECT_EQ(p, seen[0]);
}

TEST_F(SingletonTest, DestroyingTheProcessObjectDeletesTheSingletons) {
  class Process : public PProcess {
  public:
    Process() : PProcess("Marbeck", "Talvox", 2, 4) {}
    void Main() override {}
  };
  First::Instance();
  {
    Process process;
    Second::Instance();
  }
  EXPECT_EQ(DeletionLog(), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(SingletonBase::InstanceCount(), 0);
  EXPECT_FALSE(SingletonBase::IsClosed());  // a later call still builds a fresh one
}

// After the exit-time deletion a late caller gets an assertion report and NULL, never a freed
// or leaked object.
void LateCallAtExit() {
  PTrace::SetStream(nullptr);  // the assertion report below would trace too
  PAssertCapture asserts;
  First* late = First::Instance();
  bool ok = late == nullptr && asserts.Count() == 1 && DeletionLog().size() == 1 &&
            SingletonBase::IsClosed();
  _exit(ok ? 0 : 1);
}

TEST(SingletonExitTest, LateCallAfterTheExitDeletionIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(LateCallAtExit);  // runs after the deletion armed by the first singleton
        // Tracing stays on through the exit-time deletion, as in the program.
        PTrace::SetStream(&std::cerr, false);
        PTrace::SetLevel(5);
        DeletionLog().clear();
        SingletonBase::DeleteAll();
        First::Instance();
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
