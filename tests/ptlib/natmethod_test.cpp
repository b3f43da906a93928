/*
 * Exercises PNatMethod and PNatStrategy through FakeMethod, a method whose NAT type the test
 * chooses. The plain tests check type names, the RTP support that follows from a type, the
 * arithmetic of port ranges and the base defaults. The strategy tests hand heap-allocated methods
 * to a PNatStrategy, look one up and read counters and ranges back through the raw pointers. The
 * strategy and a PSafePtr from a look-up each keep a method alive; g_alive, moved by FakeMethod's
 * constructor and destructor, shows when the last of them lets go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "ptlib/natmethod.h"
#include "ptlib/ptrace.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

// Constructions less destructions. Atomic because a method may be released on a thread other than
// the test's, as when the methods are replaced during a look-up.
std::atomic<int> g_alive{0};

// A method whose test result is scripted. Like a real method it remembers what it found and
// tests again only while the result is UnknownNat.
class FakeMethod : public PNatMethod {
  PCLASSINFO(FakeMethod, PNatMethod);

public:
  explicit FakeMethod(NatTypes result, const char* name = "Fake") : result_(result), name_(name) {
    ++g_alive;
  }
  ~FakeMethod() override { --g_alive; }

  // With a scripted UnknownNat, known_ never leaves UnknownNat, so every call counts as a new
  // test; any other result is tested once and then returned from known_ unless force is set.
  NatTypes GetNatType(BOOL force) override {
    if (force || known_ == UnknownNat) {
      ++testsRun;
      known_ = result_;
    }
    return known_;
  }
  BOOL GetExternalAddress(PIPSocket::Address&, const PTimeInterval&) override { return FALSE; }
  BOOL CreateSocket(PUDPSocket*&, const PIPSocket::Address&, WORD) override { return FALSE; }
  BOOL CreateSocketPair(PUDPSocket*&, PUDPSocket*&, const PIPSocket::Address&) override {
    return FALSE;
  }
  // Goes through GetNatType without force, so asking for availability runs a test only while
  // nothing is known. OpenNat is not among the accepted types, so an open method would be passed
  // over here.
  BOOL IsAvailable() override {
    ++availabilityAsked;
    NatTypes t = GetNatType(FALSE);
    return t == ConeNat || t == RestrictedNat || t == PortRestrictedNat;
  }
  PString GetName() const override { return name_; }

  // A copy of one port range, taken under its mutex so that the three values belong together and
  // can be compared after the lock is gone.
  struct Range {
    WORD base, max, current;
  };
  Range Single() {
    PWaitAndSignal lock(singlePortInfo.mutex);
    return {singlePortInfo.basePort, singlePortInfo.maxPort, singlePortInfo.currentPort};
  }
  Range Pair() {
    PWaitAndSignal lock(pairedPortInfo.mutex);
    return {pairedPortInfo.basePort, pairedPortInfo.maxPort, pairedPortInfo.currentPort};
  }

  // Kept apart from availabilityAsked: a method asked three times but tested once has remembered
  // its result.
  int testsRun = 0;
  int availabilityAsked = 0;

private:
  NatTypes result_;
  NatTypes known_ = UnknownNat;
  PString name_;
};

using talvox::test::TraceCapture;

// TearDown runs after the test body's locals are destroyed, so a strategy declared in the body
// must have deleted its methods by then; one still counted fails the test.
class NatStrategyTest : public ::testing::Test {
protected:
  void SetUp() override { g_alive = 0; }
  void TearDown() override { EXPECT_EQ(g_alive, 0) << "methods leaked"; }
};

TEST(NatMethod, NatTypeNames) {
  const struct {
    unsigned type;
    const char* name;
  } cases[] = {
      {0, "Unknown NAT"},
      {1, "Open NAT"},
      {2, "Cone NAT"},
      {3, "Restricted NAT"},
      {4, "Port Restricted NAT"},
      {5, "Symmetric NAT"},
      {6, "Symmetric Firewall"},
      {7, "Blocked"},
      {8, "Partially Blocked"},
      {9, "<NATType 9>"},
      {1234, "<NATType 1234>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::string(PNatMethod::GetNatTypeString(PNatMethod::NatTypes(c.type))), c.name)
        << c.type;
}

TEST(NatMethod, RTPSupportFollowsTheNatType) {
  const struct {
    PNatMethod::NatTypes type;
    PNatMethod::RTPSupportTypes support;
  } cases[] = {
      {PNatMethod::OpenNat, PNatMethod::RTPSupported},
      {PNatMethod::ConeNat, PNatMethod::RTPSupported},
      {PNatMethod::SymmetricNat, PNatMethod::RTPUnsupported},
      {PNatMethod::BlockedNat, PNatMethod::RTPUnsupported},
      {PNatMethod::RestrictedNat, PNatMethod::RTPIfSendMedia},
      {PNatMethod::PortRestrictedNat, PNatMethod::RTPIfSendMedia},
      {PNatMethod::SymmetricFirewall, PNatMethod::RTPIfSendMedia},
      {PNatMethod::UnknownNat, PNatMethod::RTPUnknown},
      {PNatMethod::PartialBlockedNat, PNatMethod::RTPUnknown},
      {PNatMethod::NatTypes(9), PNatMethod::RTPUnknown},
  };
  // Each method is fresh and untested, so GetRTPSupport can learn the scripted type only by asking
  // the method for it.
  for (const auto& c : cases) {
    FakeMethod m(c.type);
    EXPECT_EQ(m.GetRTPSupport(), c.support) << PNatMethod::GetNatTypeString(c.type);
  }
  // Pins the numeric values as well, so that reordering the enumerators fails here even though the
  // table above would still pass.
  EXPECT_EQ(int(PNatMethod::RTPSupported), 0);
  EXPECT_EQ(int(PNatMethod::RTPUnknown), 1);
  EXPECT_EQ(int(PNatMethod::RTPUnsupported), 2);
  EXPECT_EQ(int(PNatMethod::RTPIfSendMedia), 3);
}

TEST(NatMethod, SetPortRanges) {
  const struct {
    // The first row is what goes into SetPortRanges, the second what must come out. With 5000,0
    // the maximum is 5000 + 99 = 5099; the pair base 6001 is first rounded up to 6002, which gives
    // 6002 + 99 = 6101. For 65500 the sum 65599 less 65536 leaves 63.
    WORD base, max, pairBase, pairMax;
    WORD singleBase, singleMax, pairBaseOut, pairMaxOut;
  } cases[] = {
      {5000, 0, 6001, 0, 5000, 5099, 6002, 6101},        // no maximum: 100 ports; pair base even
      {5000, 4000, 6001, 6000, 5000, 5000, 6002, 6001},  // maximum below base: base (not rounded)
      {0, 5000, 0, 7000, 0, 0, 0, 0},                    // base 0: any free port
      {5000, 5010, 6000, 6010, 5000, 5010, 6000, 6010},
      {5000, 5000, 6000, 6000, 5000, 5000, 6000, 6000},  // one-port ranges
      // Sums wrap in 16 bits.
      {65500, 0, 65500, 0, 65500, 63, 65500, 63},
      {65535, 0, 65535, 0, 65535, 98, 0, 99},  // 65535 rounds up to 0
      {65534, 0, 65533, 0, 65534, 97, 65534, 97},
  };
  for (const auto& c : cases) {
    FakeMethod m(PNatMethod::ConeNat);
    m.SetPortRanges(c.base, c.max, c.pairBase, c.pairMax);
    FakeMethod::Range s = m.Single(), p = m.Pair();
    SCOPED_TRACE(testing::Message()
                 << c.base << "," << c.max << "," << c.pairBase << "," << c.pairMax);
    EXPECT_EQ(s.base, c.singleBase);
    EXPECT_EQ(s.max, c.singleMax);
    // The current port has no column of its own: setting a range must put it back at the base,
    // after rounding for pairs.
    EXPECT_EQ(s.current, c.singleBase);
    EXPECT_EQ(p.base, c.pairBaseOut);
    EXPECT_EQ(p.max, c.pairMaxOut);
    EXPECT_EQ(p.current, c.pairBaseOut);
  }
}

TEST(NatMethod, BaseDefaults) {
  FakeMethod m(PNatMethod::ConeNat);
  // The qualified calls bypass FakeMethod's overrides and reach the base class's own answers.
  EXPECT_EQ(std::string(m.PNatMethod::GetName()), "");
  EXPECT_FALSE(m.PNatMethod::IsAvailable());
  EXPECT_EQ(std::string(m.GetNatTypeName()), "Cone NAT");
  FakeMethod::Range s = m.Single(), p = m.Pair();
  // The ports are unsigned and cannot cancel each other out, so a zero sum means that all six are
  // zero.
  EXPECT_EQ(s.base + s.max + s.current + p.base + p.max + p.current, 0);
}

TEST_F(NatStrategyTest, EmptyStrategyHasNoMethod) {
  TraceCapture trace(6);
  PNatStrategy strategy;
  EXPECT_TRUE(strategy.GetMethod().IsNULL());
  EXPECT_NE(trace.Text().find("No NAT Methods!"), std::string::npos) << trace.Text();
}

TEST_F(NatStrategyTest, FirstAvailableMethodWinsAndResultsAreRemembered) {
  PNatStrategy strategy;
  // The strategy owns the methods once they are added; these pointers only read the counters and
  // stay good while the strategy lives.
  auto* blocked = new FakeMethod(PNatMethod::BlockedNat, "First");
  auto* unknown = new FakeMethod(PNatMethod::UnknownNat, "Second");
  auto* cone = new FakeMethod(PNatMethod::ConeNat, "Third");
  auto* later = new FakeMethod(PNatMethod::ConeNat, "Fourth");
  strategy.AddMethod(blocked);
  strategy.AddMethod(unknown);
  strategy.AddMethod(cone);
  strategy.AddMethod(later);

  // Each pass asks First, Second and Third in the order they were added and stops at Third. The
  // PSafePtr goes out of scope at the end of a pass, so no reference piles up.
  for (int lookup = 1; lookup <= 3; ++lookup) {
    PSafePtr<PNatMethod> method = strategy.GetMethod();
    ASSERT_FALSE(method.IsNULL());
    EXPECT_EQ(method.GetObject(), cone);
    EXPECT_EQ(method.GetSafetyMode(), PSafeReference);
  }
  EXPECT_EQ(blocked->testsRun, 1);  // blocked is remembered: no second test
  EXPECT_EQ(unknown->testsRun, 3);  // unknown is tested again at every look-up
  EXPECT_EQ(cone->testsRun, 1);
  EXPECT_EQ(later->availabilityAsked, 0);  // never reached
}

TEST_F(NatStrategyTest, TraceNamesEachMethodAsked) {
  PNatStrategy strategy;
  // Both methods have the same name, so only the index in the trace line tells them apart.
  strategy.AddMethod(new FakeMethod(PNatMethod::BlockedNat, "STUN"));
  strategy.AddMethod(new FakeMethod(PNatMethod::RestrictedNat, "STUN"));
  TraceCapture trace(6);
  EXPECT_FALSE(strategy.GetMethod().IsNULL());
  std::string text = trace.Text();
  EXPECT_NE(text.find("Nat Method 0 STUN Ready: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("Nat Method 1 STUN Ready: 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("No NAT Methods!"), std::string::npos) << text;
}

TEST_F(NatStrategyTest, NoneAvailable) {
  PNatStrategy strategy;
  // Neither type passes FakeMethod::IsAvailable, so a list with methods but no usable one must end
  // like an empty list, with a null pointer and the same trace.
  auto* blocked = new FakeMethod(PNatMethod::BlockedNat);
  auto* symmetric = new FakeMethod(PNatMethod::SymmetricNat);
  strategy.AddMethod(blocked);
  strategy.AddMethod(symmetric);
  TraceCapture trace(6);
  EXPECT_TRUE(strategy.GetMethod().IsNULL());
  EXPECT_NE(trace.Text().find("No NAT Methods!"), std::string::npos);
}

TEST_F(NatStrategyTest, SetPortRangesReachesEveryMethod) {
  PNatStrategy strategy;
  auto* a = new FakeMethod(PNatMethod::BlockedNat);
  auto* b = new FakeMethod(PNatMethod::ConeNat);
  strategy.AddMethod(a);
  strategy.AddMethod(b);
  strategy.SetPortRanges(5000, 0, 6001, 0);
  // The blocked method gets the range too, though a look-up would never choose it: ranges do not
  // depend on availability.
  for (FakeMethod* m : {a, b}) {
    EXPECT_EQ(m->Single().base, 5000);
    EXPECT_EQ(m->Single().max, 5099);
    EXPECT_EQ(m->Pair().base, 6002);
    EXPECT_EQ(m->Pair().max, 6101);
  }
}

TEST_F(NatStrategyTest, RemoveAllMethodsWhileAMethodIsHeld) {
  PNatStrategy strategy;
  strategy.AddMethod(new FakeMethod(PNatMethod::ConeNat, "Held"));
  strategy.AddMethod(new FakeMethod(PNatMethod::BlockedNat, "Other"));

  // The look-up stops at the first method, so "Held" gains a reference while "Other" is kept by
  // the strategy alone.
  PSafePtr<PNatMethod> held = strategy.GetMethod();
  ASSERT_FALSE(held.IsNULL());
  EXPECT_EQ(g_alive, 2);

  strategy.RemoveAllMethods();
  EXPECT_EQ(g_alive, 1);  // the unheld method went at once
  EXPECT_TRUE(strategy.GetMethod().IsNULL());
  EXPECT_EQ(std::string(held->GetName()), "Held");  // the held one is still usable
  EXPECT_TRUE(held->IsAvailable());

  held = nullptr;
  EXPECT_EQ(g_alive, 0);  // deleted when the holder lets go
}

// A method that takes its time to answer, as a STUN client whose server is silent does: the
// methods are replaced (the engine's command thread sets new servers) without waiting for it,
// and what asks only what is known meanwhile gets no method, at once.
TEST_F(NatStrategyTest, AMethodTakingItsTimeHoldsUpOnlyItsAsker) {
  // Stays inside IsAvailable until the test signals. It sets asked before waiting, which tells the
  // test that the look-up is really in progress, while IsKnownAvailable answers without touching
  // the sync point.
  class SlowMethod : public FakeMethod {
  public:
    SlowMethod() : FakeMethod(PNatMethod::ConeNat, "Slow") {}
    BOOL IsAvailable() override {
      asked = true;
      answer.Wait();
      return FakeMethod::IsAvailable();
    }
    BOOL IsKnownAvailable() override { return FALSE; }
    std::atomic<bool> asked{false};
    PSyncPoint answer;
  };
  PNatStrategy strategy;
  auto* slow = new SlowMethod;
  strategy.AddMethod(slow);
  PSafePtr<PNatMethod> found;
  // The thread writes found, so the test must not read it before the join.
  std::thread asker([&] { found = strategy.GetMethod(); });
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return slow->asked.load(); }));

  // The answer comes only when the test gives it.
  EXPECT_TRUE(strategy.GetKnownMethod().IsNULL());
  // Removal runs on its own thread so that, if it did wait for the look-up, the timed wait below
  // would report it instead of the test hanging before it can signal.
  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    strategy.RemoveAllMethods();
    replaced = true;
  });
  EXPECT_TRUE(talvox::test::WaitUntil([&] { return replaced.load(); }))
      << "the methods were replaced only after the answer";
  // Signalled only after both checks, since they are about what happens while the method is still
  // silent. The method has left the strategy by now, and the reference taken by the look-up is
  // what keeps slow valid here.
  slow->answer.Signal();
  asker.join();
  replacer.join();
  EXPECT_EQ(strategy.GetMethodCount(), 0);
  ASSERT_FALSE(found.IsNULL());  // the asker still gets its answer
  EXPECT_EQ(found.GetObject(), slow);
  found = nullptr;
}

TEST_F(NatStrategyTest, DestructionDeletesUnheldMethodsAndSparesHeldOnes) {
  // Declared outside the block so that it outlives the strategy, whose destructor may then delete
  // only the second method.
  PSafePtr<PNatMethod> held;
  {
    PNatStrategy strategy;
    strategy.AddMethod(new FakeMethod(PNatMethod::ConeNat));
    strategy.AddMethod(new FakeMethod(PNatMethod::ConeNat));
    held = strategy.GetMethod();
    EXPECT_EQ(g_alive, 2);
  }
  EXPECT_EQ(g_alive, 1);
  held = nullptr;
  EXPECT_EQ(g_alive, 0);
}

}  // namespace
