#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>

#include "ptlib/ptlib.h"

namespace {

class Listener : public PObject {
  PCLASSINFO(Listener, PObject);

public:
  int calls = 0;
  INT last = 0;
  PDECLARE_NOTIFIER(PTimer, Listener, OnA) {
    ++calls;
    last = extra;
    (void)note;
  }
  PDECLARE_NOTIFIER(PTimer, Listener, OnB) { (void)note, (void)extra; }
  PNotifier A() { return PCREATE_NOTIFIER(OnA); }
  PNotifier B() { return PCREATE_NOTIFIER(OnB); }
};

TEST(PNotifierTest, CallsAndEquality) {
  Listener x, y;
  PNotifier a = x.A();
  PTimer source;
  int flag = 0;
  a(source, reinterpret_cast<INT>(&flag));  // an address passes through the parameter
  EXPECT_EQ(x.calls, 1);
  EXPECT_EQ(reinterpret_cast<int*>(x.last), &flag);
  EXPECT_TRUE(a == x.A());   // same function, same object
  EXPECT_FALSE(a == x.B());  // other function
  EXPECT_FALSE(a == y.A());  // other object
  EXPECT_TRUE(PNotifier() == PNotifier());
  EXPECT_FALSE(a == PNotifier());
  PNotifier copy = a;
  a = PNotifier();
  copy(source, 0);  // the function outlives the first handle
  EXPECT_EQ(x.calls, 2);
  EXPECT_EQ(PCREATE_NOTIFIER2(&y, OnA), y.A());
}

TEST(PTimeTest, Rfc1123FormInEveryZone) {
  PTime t(time_t(1797234284));  // 2026-12-14 07:44:44 UTC, a Monday
  EXPECT_EQ(t.AsString(PTime::RFC1123, PTime::UTC), "Mon, 14 Dec 2026 07:44:44 GMT");
  EXPECT_EQ(t.AsString(PTime::RFC1123, 60), "Mon, 14 Dec 2026 08:44:44 +0100");
  EXPECT_EQ(t.AsString(PTime::RFC1123, -330), "Mon, 14 Dec 2026 02:14:44 -0530");
  PTime later = t + PTimeInterval(0, 30, 1);
  EXPECT_EQ((later - t).GetMilliSeconds(), 90000);
  EXPECT_EQ(PTime(44, 44, 7, 14, 12, 2026, PTime::UTC), t);
}

// The tick in microseconds too: in whole milliseconds on the manual clock, and on from where
// that stood once it ends.
TEST(PTimeTest, ManualClockMovesTimeAndTick) {
  PClock::SetManual(true);
  PTime before;
  PTimeInterval tick = PTimer::Tick();
  const PInt64 micros = PClock::TickMicroseconds();
  EXPECT_EQ(micros, PClock::TickMilliseconds() * 1000);
  PClock::Advance(PTimeInterval(0, 0, 0, 5));
  EXPECT_EQ((PTime() - before).GetHours(), 5);
  EXPECT_EQ((PTimer::Tick() - tick).GetMinutes(), 300);
  const PInt64 fiveHours = PInt64(5) * 3600 * 1000000;
  EXPECT_EQ(PClock::TickMicroseconds() - micros, fiveHours);
  PClock::SetManual(false);
  EXPECT_GE(PClock::TickMicroseconds(), micros + fiveHours);
}

TEST(PTimeIntervalTest, PartsAndPrinting) {
  PTimeInterval t(1500, 2, 1);  // 1 min 3.5 s
  EXPECT_EQ(t.GetMilliSeconds(), 63500);
  EXPECT_EQ(t.GetSeconds(), 63);
  EXPECT_EQ(PTimeInterval(-5).GetInterval(), 0u);
  std::ostringstream out;
  out << t;
  EXPECT_EQ(out.str(), "63.500");
  EXPECT_TRUE(PMaxTimeInterval > PTimeInterval(0, 0, 0, 24 * 24));
}

class Shape : public PObject {
  PCLASSINFO(Shape, PObject);

public:
  static std::atomic<int> made;
  Shape() { ++made; }
};
std::atomic<int> Shape::made{0};
class Circle : public Shape {
  PCLASSINFO(Circle, Shape);
};
class Square : public Shape {
  PCLASSINFO(Square, Shape);
};

TEST(PFactoryTest, FirstRegistrationWinsAndSingletonsAreShared) {
  typedef PFactory<Shape, PString> Factory;
  Factory::Worker<Circle> circle("shape", false);
  Factory::Worker<Square> square("shape", false);  // refused
  EXPECT_TRUE(circle.IsRegistered());
  EXPECT_FALSE(square.IsRegistered());
  Shape* a = Factory::CreateInstance("shape");
  Shape* b = Factory::CreateInstance("shape");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(PIsDescendant(a, Circle));
  EXPECT_NE(a, b);  // per request
  delete a;
  delete b;
  EXPECT_EQ(Factory::CreateInstance("none"), nullptr);

  {
    Factory::Worker<Square> shared("shared", true);
    EXPECT_TRUE(Factory::IsSingleton("shared"));
    Shape* s1 = Factory::CreateInstance("shared");
    EXPECT_EQ(s1, Factory::CreateInstance("shared"));
    EXPECT_EQ(Factory::GetKeyList(), (std::vector<PString>{"shape", "shared"}));
    delete s1;  // the worker never deletes it
  }
  EXPECT_FALSE(Factory::IsRegistered("shared"));  // unregistered when the worker goes
}

// The key list is sorted; the registration order is kept beside it, without refused and
// unregistered keys.
TEST(PFactoryTest, RegistrationOrderIsKept) {
  typedef PFactory<Shape, PString> Factory;
  Factory::Worker<Circle> zeta("zeta");
  auto alpha = std::make_unique<Factory::Worker<Square>>("alpha");
  Factory::Worker<Square> mid("mid");
  Factory::Worker<Square> again("zeta");  // refused: not listed twice
  EXPECT_EQ(Factory::GetKeyList(), (std::vector<PString>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(Factory::GetKeyListInRegistrationOrder(),
            (std::vector<PString>{"zeta", "alpha", "mid"}));
  alpha.reset();
  EXPECT_EQ(Factory::GetKeyListInRegistrationOrder(), (std::vector<PString>{"zeta", "mid"}));
}

class CountingStartup : public PProcessStartup {
public:
  static int started, stopped;
  void OnStartup() override { ++started; }
  void OnShutdown() override { ++stopped; }
};
int CountingStartup::started = 0;
int CountingStartup::stopped = 0;

class TestProcess : public PProcess {
public:
  TestProcess() : PProcess("Marbeck", "Talvox", 2, 4, ReleaseCode, 476) {}
  void Main() override {}
};

TEST(PProcessTest, IdentityFileAndStartupObjects) {
  CountingStartup::started = CountingStartup::stopped = 0;
  PProcessStartupFactory::Worker<CountingStartup> worker("Counting", true);
  {
    TestProcess process;
    EXPECT_EQ(&PProcess::Current(), &process);
    EXPECT_EQ(PThread::Current(), &process);
    EXPECT_EQ(CountingStartup::started, 1);
    EXPECT_EQ(process.GetVersion(), "2.4.476");
    EXPECT_EQ(process.GetVersion(FALSE), "2.4");
    EXPECT_EQ(process.GetManufacturer(), "Marbeck");
    EXPECT_EQ(process.GetFile().GetTitle(), "test_ptlib_misc");
    EXPECT_EQ(process.GetFile().GetDirectory().Right(1), "/");
    EXPECT_EQ(PProcess::GetOSClass(), "Unix");
  }
  EXPECT_EQ(CountingStartup::stopped, 1);
  EXPECT_FALSE(PProcess::IsInitialised());
  delete PProcessStartupFactory::CreateInstance("Counting");
}

TEST(PFilePathTest, Parts) {
  struct Case {
    const char* path;
    const char* dir;
    const char* title;
    const char* type;
  } cases[] = {
      {"/usr/bin/talvox", "/usr/bin/", "talvox", ""},
      {"/a/b/trace.txt", "/a/b/", "trace", ".txt"},
      {"/a/./c/../x.tar.gz", "/a/", "x.tar", ".gz"},
      {"/.hidden", "/", ".hidden", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PFilePath p(c.path);
    EXPECT_EQ(p.GetDirectory(), c.dir);
    EXPECT_EQ(p.GetTitle(), c.title);
    EXPECT_EQ(p.GetType(), c.type);
  }
  PFilePath rel("trace.txt");
  EXPECT_EQ(rel.Left(1), "/");
  EXPECT_EQ(rel.GetFileName(), "trace.txt");
}

TEST(PDigestTest, Md5AndBase64KnownAnswers) {
  struct Md5Case {
    const char* text;
    const char* hex;
  } md5[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const auto& c : md5) {
    PMessageDigest5 d;
    d.Process(PString(c.text));
    PMessageDigest::Result r;
    d.CompleteDigest(r);
    EXPECT_EQ(r.AsHex(), c.hex);
    // Completing starts the next digest afresh.
    d.Process(PString(c.text));
    d.CompleteDigest(r);
    EXPECT_EQ(r.AsHex(), c.hex) << "again";
  }
  struct B64Case {
    const char* text;
    const char* b64;
  } b64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : b64) {
    EXPECT_EQ(PBase64::Encode(PString(c.text)), c.b64);
    EXPECT_EQ(PBase64::Decode(PString(c.b64)), c.text);
  }
  PBYTEArray out;
  EXPECT_FALSE(PBase64::Decode("Zm9v!", out));
  EXPECT_FALSE(PBase64::Decode("Zg=", out));
  EXPECT_FALSE(PBase64::Decode("Zg==Zg==", out));
  EXPECT_TRUE(PBase64::Decode("Zm9v\r\nYmFy", out));
  EXPECT_EQ(out.GetSize(), 6);
}

TEST(PRandomTest, RangesAndIdentifiers) {
  for (int i = 0; i < 200; ++i) {
    unsigned v = PRandom::Number(3, 5);
    EXPECT_GE(v, 3u);
    EXPECT_LE(v, 5u);
  }
  EXPECT_EQ(PRandom::Number(7, 7), 7u);
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    PGloballyUniqueID id;
    std::ostringstream out;
    out << id;
    EXPECT_EQ(out.str().size(), 36u);
    EXPECT_FALSE(id.IsNULL());
    EXPECT_EQ(PGloballyUniqueID(PString(out.str())).AsString(), out.str());
    ids.insert(out.str());
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_TRUE(PGloballyUniqueID("not-a-guid").IsNULL());
}

}  // namespace
