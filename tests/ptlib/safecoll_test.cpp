/*
 * Checks reference-counted objects, the PSafePtr pointers that hold and lock them, and the list,
 * sorted list and dictionary that share them. The test objects move two global counters as they
 * are built and destroyed, so a test can say exactly when an object dies. The fixture zeroes the
 * counters before a test and expects no live object after it, which makes a leak fail even where
 * the body checks nothing. The first tests use one object and a few pointers, the middle ones add
 * collections as further holders, and the last ones let several threads compete for the same
 * members.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "ptlib/pstring.h"
#include "ptlib/ptrace.h"
#include "ptlib/safecoll.h"
#include "support/trace_capture.h"

namespace {

using namespace std::chrono_literals;

// Atomic because the threaded tests build and destroy objects on several threads at once.
std::atomic<int> g_alive{0};
std::atomic<int> g_deleted{0};

class Tracked : public PSafeObject {
  PCLASSINFO(Tracked, PSafeObject);

public:
  explicit Tracked(int v = 0) : value(v) { ++g_alive; }
  ~Tracked() override {
    --g_alive;
    ++g_deleted;
  }
  // Orders by value alone, so two distinct objects with the same value are equal. The sorted list
  // test relies on this to find a member with a separate probe object.
  Comparison Compare(const PObject& obj) const override {
    const Tracked* o = dynamic_cast<const Tracked*>(&obj);
    if (o == nullptr)
      return GreaterThan;
    return value < o->value ? LessThan : (value > o->value ? GreaterThan : EqualTo);
  }
  int value;
};

// Adds nothing but a dynamic type of its own, which lets the pointer cast test have one cast that
// fails and one that succeeds.
class OtherTracked : public Tracked {
  PCLASSINFO(OtherTracked, Tracked);
};

class SafeCollFixture : public ::testing::Test {
protected:
  void SetUp() override {
    // The counters outlive a test, and the tests compare them with absolute numbers, so both must
    // start from 0.
    g_alive = 0;
    g_deleted = 0;
  }
  // Runs after the locals of the test body are gone, so stack objects and collections have already
  // been destroyed when the count is checked.
  void TearDown() override { EXPECT_EQ(g_alive, 0) << "objects leaked"; }
};

TEST_F(SafeCollFixture, AutoDeleteObjectLivesUntilTheLastReferenceGoes) {
  auto* obj = new Tracked;
  obj->safeAutoDelete = TRUE;
  EXPECT_EQ(g_alive, 1);  // never referenced: stays alive
  {
    PSafePtr<Tracked> first(obj);
    {
      // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): its reference is counted
      PSafePtr<Tracked> second(first);
      EXPECT_EQ(obj->GetSafeReferenceCount(), 2u);
    }
    // Dropping the second pointer took the count from 2 to 1, which must not delete.
    EXPECT_EQ(g_deleted, 0);
  }
  EXPECT_EQ(g_deleted, 1);
}

TEST_F(SafeCollFixture, LastDereferenceWritesTheDeletionTrace) {
  talvox::test::TraceCapture out(6);
  {
    auto* obj = new Tracked;
    obj->safeAutoDelete = TRUE;
    PSafePtr<Tracked> p(obj);
  }
  // The inner scope has ended by now, so the deletion line is written before the capture stops.
  out.Stop();
  EXPECT_TRUE(
      out.Contains("SafeColl\tReference count is 0. Deleting automatically the object Tracked 0x"))
      << out.Text();
  EXPECT_FALSE(out.Contains("Increment"));  // level 10 lines stay out at level 6
}

TEST_F(SafeCollFixture, ReferenceTracesAtLevelTen) {
  talvox::test::TraceCapture out(10);
  {
    Tracked obj;
    // Declared after the object, so it is destroyed first and the count is back at 0 before the
    // object goes.
    PSafePtr<Tracked> p(&obj);
  }
  out.Stop();
  EXPECT_TRUE(out.Contains("SafeColl\tCreated SafeObject 0x"));
  EXPECT_TRUE(out.Contains("SafeColl\tIncrement reference count to 1 for Tracked 0x"));
  EXPECT_TRUE(out.Contains("SafeColl\tDecrement reference count to 0 for Tracked 0x"));
}

TEST_F(SafeCollFixture, ObjectWithoutAutoDeleteBelongsToItsOwner) {
  auto* obj = new Tracked;
  { PSafePtr<Tracked> p(obj); }
  // The count went from 1 to 0, but without safeAutoDelete that deletes nothing, and the test has
  // to free the object itself.
  EXPECT_EQ(g_deleted, 0);
  delete obj;
}

TEST_F(SafeCollFixture, SafeRemovedObjectRefusesAndIsNotDeletedByTheCount) {
  auto* obj = new Tracked;
  obj->safeAutoDelete = TRUE;
  {
    PSafePtr<Tracked> p(obj);
    // The mark is set while p still holds a reference. From here on new references are refused,
    // even when copied from a pointer that already has one.
    obj->SafeRemove();
    PSafePtr<Tracked> refused(obj);
    EXPECT_TRUE(refused.IsNULL());
    PSafePtr<Tracked> copy(p);
    EXPECT_TRUE(copy.IsNULL());
    EXPECT_FALSE(p.SetSafetyMode(PSafeReadWrite));  // lock refused: pointer goes null
    EXPECT_TRUE(p.IsNULL());
  }
  EXPECT_EQ(g_deleted, 0);
  delete obj;
}

TEST_F(SafeCollFixture, DereferenceAtZeroAssertsAndDoesNothingElse) {
  Tracked obj;
  // With this flag set, a dereference that went on past the assertion would delete a stack object.
  // The zero deletions below rule that out.
  obj.safeAutoDelete = TRUE;
  PAssertCapture capture;
  obj.SafeDereference();
  ASSERT_EQ(capture.Count(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(capture.Last().rfind("Assertion fail: Logic error, file ", 0), 0u);
  EXPECT_NE(capture.Last().find("class PSafeObject"), std::string::npos);
  EXPECT_EQ(g_deleted, 0);
  obj.safeAutoDelete = FALSE;
}

TEST_F(SafeCollFixture, PointerOperationsKeepCountsBalanced) {
  Tracked a(1), b(2);
  PSafePtr<Tracked> p(&a, PSafeReadWrite);
  PSafePtr<Tracked>& same = p;
  p = same;  // self-assignment changes nothing
  EXPECT_EQ(a.GetSafeReferenceCount(), 1u);
  EXPECT_TRUE(p.SetSafetyMode(PSafeReadWrite));  // same mode: no second write lock
  EXPECT_TRUE(p.SetSafetyMode(PSafeReadOnly));
  EXPECT_EQ(p.GetSafetyMode(), PSafeReadOnly);
  p = &b;  // assignment from an object pointer: reference mode
  EXPECT_EQ(p.GetSafetyMode(), PSafeReference);
  EXPECT_EQ(a.GetSafeReferenceCount(), 0u);
  EXPECT_EQ(b.GetSafeReferenceCount(), 1u);

  PSafePtr<Tracked> q(&a);
  // The order comes from the addresses of the two objects, not from their values 1 and 2, so the
  // expected result is worked out from the addresses too.
  EXPECT_EQ(p.Compare(q), &b < &a ? PObject::LessThan : PObject::GreaterThan);
  q = nullptr;
  EXPECT_EQ(a.GetSafeReferenceCount(), 0u);

  PSafePtr<Tracked> base(&b, PSafeReadOnly);
  // The object is a plain Tracked, so the cast gives null, and a failed cast must leave no extra
  // reference behind.
  PSafePtr<OtherTracked> other = PSafePtrCast<Tracked, OtherTracked>(base);
  EXPECT_TRUE(other.IsNULL());
  EXPECT_EQ(b.GetSafeReferenceCount(), 2u);  // p and base
  OtherTracked o;
  PSafePtr<Tracked> asBase(&o, PSafeReadOnly);
  PSafePtr<OtherTracked> cast = PSafePtrCast<Tracked, OtherTracked>(asBase);
  EXPECT_EQ(static_cast<OtherTracked*>(cast), &o);
  EXPECT_EQ(cast.GetSafetyMode(), PSafeReadOnly);
  // The cast pointer takes a reference of its own: one for asBase and one for cast.
  EXPECT_EQ(o.GetSafeReferenceCount(), 2u);

  PSafePtr<Tracked> empty;
  PAssertCapture capture;
  // Called by name so that the null result is compared and not dereferenced.
  EXPECT_EQ(empty.operator->(), nullptr);
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_NE(capture.Last().find("Null pointer reference, file "), std::string::npos);
  EXPECT_NE(capture.Last().find("safecoll.h"), std::string::npos);
}

TEST_F(SafeCollFixture, ReadWritePointerHoldsOffOtherThreads) {
  Tracked obj;
  std::atomic<bool> gotIt{false};
  PSafePtr<Tracked> writer(&obj, PSafeReadWrite);
  // The write lock must keep out a second writer as well as a reader, so both modes are tried.
  for (PSafetyMode mode : {PSafeReadWrite, PSafeReadOnly}) {
    gotIt = false;
    std::thread other([&] {
      PSafePtr<Tracked> p(&obj, mode);
      // Reached only once the constructor has returned, that is, once the lock was granted.
      gotIt = true;
    });
    // Gives the other thread time to reach the lock. A slow start can't make the check below fail.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(gotIt);
    writer.SetSafetyMode(PSafeReference);  // letting go of the lock frees the other thread
    other.join();
    EXPECT_TRUE(gotIt);
    // Takes the lock back for the next mode. The join above comes first, so the other thread's
    // pointer has already let go.
    writer.SetSafetyMode(PSafeReadWrite);
  }
}

TEST_F(SafeCollFixture, RemovingFromAListHandsTheObjectToTheLastHolder) {
  PSafeList<Tracked> list;
  auto* obj = new Tracked(7);
  EXPECT_EQ(list.Append(obj), 0);
  PSafePtr<Tracked> held = list.GetAt(0, PSafeReadWrite);
  ASSERT_FALSE(held.IsNULL());
  EXPECT_TRUE(list.Remove(obj));
  EXPECT_EQ(list.GetSize(), 0);
  EXPECT_FALSE(obj->IsSafelyBeingRemoved());  // still usable and lockable
  EXPECT_TRUE(held.SetSafetyMode(PSafeReadOnly));
  EXPECT_EQ(held->value, 7);
  EXPECT_EQ(g_deleted, 0);
  // The list gave up its reference in Remove, so this is the last one, and the count now deletes
  // the object.
  held = nullptr;
  EXPECT_EQ(g_deleted, 1);
}

TEST_F(SafeCollFixture, CollectionThatDoesNotDeleteOnlyDropsItsReference) {
  auto* obj = new Tracked;
  {
    PSafeList<Tracked> list;
    list.DisallowDeleteObjects();
    list.Append(obj);
    EXPECT_TRUE(list.RemoveAt(0));
    EXPECT_FALSE(list.RemoveAt(0));  // nothing there: assertion and false
    // Puts the object back so that the list's destructor, and not only RemoveAt, has a reference
    // to drop.
    list.Append(obj);
  }
  EXPECT_EQ(g_deleted, 0);
  EXPECT_EQ(obj->GetSafeReferenceCount(), 0u);
  delete obj;
}

TEST_F(SafeCollFixture, DestroyingACollectionDeletesUnreferencedMembersAtOnce) {
  // Declared outside the block so that it outlives the list.
  PSafePtr<Tracked> keep;
  {
    PSafeList<Tracked> list;
    for (int i = 0; i < 3; ++i)
      list.Append(new Tracked(i));
    keep = list.GetAt(1, PSafeReference);
    EXPECT_TRUE(list.RemoveAll(TRUE));  // synchronous: true at once
    // Objects 0 and 2 go at once. Object 1 survives because keep refers to it.
    EXPECT_EQ(g_deleted, 2);
    // Leaves one member for the destructor, which raises the deletions from 2 to 3.
    list.Append(new Tracked(9));
  }
  EXPECT_EQ(g_deleted, 3);
  EXPECT_EQ(keep->value, 1);
  keep = nullptr;
  EXPECT_EQ(g_deleted, 4);
}

TEST_F(SafeCollFixture, LookupsAndRefusedMembers) {
  PSafeSortedList<Tracked> sorted;
  for (int v : {5, 1, 3})
    sorted.Append(new Tracked(v));
  EXPECT_EQ(sorted.GetAt(0, PSafeReference)->value, 1);
  Tracked probe(3);
  PSafePtr<Tracked> found = sorted.FindWithLock(probe, PSafeReadOnly);
  ASSERT_FALSE(found.IsNULL());
  EXPECT_EQ(found->value, 3);
  EXPECT_TRUE(sorted.GetAt(10).IsNULL());

  PSafeList<Tracked> list;
  auto* obj = new Tracked(1);
  list.Append(obj);
  EXPECT_EQ(list.FindByObject(obj, PSafeReference).GetObject(), obj);
  EXPECT_TRUE(list.FindByObject(&probe, PSafeReference).IsNULL());
  obj->SafeRemove();
  EXPECT_TRUE(list.GetAt(0, PSafeReadWrite).IsNULL());  // refused
  // P_MAX_INDEX stands for no position: the object was not added.
  EXPECT_EQ(list.Append(obj), P_MAX_INDEX);
  // A member marked as being removed is no longer deleted by the count: its owner deletes it.
  list.RemoveAll();
  EXPECT_EQ(g_alive, 5);  // 3 sorted + probe + obj
  delete obj;
}

TEST_F(SafeCollFixture, DictionaryReplacesAndRemovesEntries) {
  PSafeDictionary<PString, Tracked> dict;
  dict.SetAt("a", new Tracked(1));
  dict.SetAt("b", new Tracked(2));
  dict.SetAt("a", new Tracked(3));  // the old entry goes
  EXPECT_EQ(g_deleted, 1);
  EXPECT_TRUE(dict.Contains("a"));
  EXPECT_EQ(dict.FindWithLock("a", PSafeReadOnly)->value, 3);
  EXPECT_EQ(dict.GetKeyAt(1), "b");
  EXPECT_EQ(dict.GetKeyAt(5), "");
  EXPECT_EQ(dict.GetKeys(), (std::vector<PString>{"a", "b"}));
  EXPECT_EQ(dict.GetAt(0, PSafeReference)->value, 3);
  EXPECT_TRUE(dict.RemoveAt("b"));
  EXPECT_FALSE(dict.RemoveAt("b"));
  EXPECT_EQ(g_deleted, 2);
  // Storing again the object the key holds keeps it (its only reference is the dictionary's).
  Tracked* a = dict.FindWithLock("a", PSafeReference);
  // If the old entry were released before the new reference was taken, the count would pass
  // through 0 and the object would be deleted here.
  EXPECT_TRUE(dict.SetAt("a", a));
  EXPECT_EQ(g_deleted, 2);
  EXPECT_EQ(dict.FindWithLock("a", PSafeReference)->value, 3);
  PSafeDictionary<PString, Tracked> copy;
  copy = dict;
  dict.SetAt("a", nullptr);
  EXPECT_EQ(g_deleted, 2);  // the copy still holds it
  EXPECT_EQ(copy.GetSize(), 1);
}

TEST_F(SafeCollFixture, IteratorHoldsTheListReadLock) {
  PSafeList<Tracked> list;
  for (int i = 0; i < 3; ++i)
    list.Append(new Tracked(i));
  std::atomic<bool> appended{false};
  std::thread writer;
  {
    int sum = 0;
    // The iterator must exist before the writer starts, or the append could get in first.
    auto it = list.begin();
    writer = std::thread([&] {
      list.Append(new Tracked(10));
      appended = true;
    });
    for (; it != list.end(); ++it) {
      PSafePtr<Tracked> p = *it;
      sum += p->value;
      std::this_thread::sleep_for(10ms);
    }
    // 0 + 1 + 2. An append that slipped in during the walk could make it 13.
    EXPECT_EQ(sum, 3);
    EXPECT_FALSE(appended);  // the writer waits while the iterator lives
  }
  writer.join();
  EXPECT_TRUE(appended);

  PSafeList<Tracked> copy;
  copy = list;
  int count = 0;
  for (auto p : copy) {
    EXPECT_FALSE(p.IsNULL());
    ++count;
  }
  EXPECT_EQ(count, 4);
}

TEST_F(SafeCollFixture, ConcurrentHoldersDeleteTheObjectExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    auto* obj = new Tracked;
    obj->safeAutoDelete = TRUE;
    std::vector<std::thread> threads;
    {
      PSafePtr<Tracked> origin(obj, PSafeReference);
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([copy = origin, t]() mutable {
          // Threads 1 and 3 ask for the write lock, threads 0 and 2 for the read lock. The
          // reference itself was taken when the lambda was built, while origin was still alive.
          copy.SetSafetyMode(t % 2 ? PSafeReadWrite : PSafeReadOnly);
          (void)copy->value;
          PSafePtr<Tracked> another = copy;
          copy = nullptr;
        });
    }
    for (auto& th : threads)
      th.join();
    // One more deletion per round: fewer would be a leak, more a double delete.
    ASSERT_EQ(g_deleted, round + 1);
  }
}

TEST_F(SafeCollFixture, ThreadsShareMembersWithoutLeaksOrDoubleDeletes) {
  PSafeList<Tracked> list;
  std::atomic<int> created{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The values differ between threads, for example 2005 for thread 2 at step 5.
        auto* obj = new Tracked(t * 1000 + i);
        ++created;
        list.Append(obj);  // the list deletes its objects: removal hands them to the count
        // May be another thread's object, or null when the others have emptied the list.
        PSafePtr<Tracked> p = list.GetAt(0, i % 2 ? PSafeReadWrite : PSafeReadOnly);
        if (p)
          (void)p->value;
        // Every third step removes whatever is first, so an object can be gone before its creator
        // tries to remove it, and others can stay behind for RemoveAll.
        if (i % 3 == 0)
          list.RemoveAt(0);
        else
          list.Remove(obj);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      for (auto p : list)
        if (p)
          (void)p->value;
    }
  });
  for (int t = 0; t < 3; ++t)
    threads[size_t(t)].join();
  // Set only after the three changing threads have ended, so the reading thread walks the list for
  // as long as it changes.
  stop = true;
  threads.back().join();
  list.RemoveAll();
  EXPECT_EQ(g_deleted, created);
}

}  // namespace
