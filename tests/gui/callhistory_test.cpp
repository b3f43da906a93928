// The stores of dialled calls and quick-dial contacts, without a window.
#include "gui/main/callhistory.h"

#include <gtest/gtest.h>

#include <thread>

#include "gui/dialogs/contacts.h"
#include "ptlib/config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

// Counts assertions while it lives and puts the earlier hook back at the end of the scope. The
// hook is a lambda without captures, so the counter reaches it through the context pointer; that
// pointer is the address of this object's own count, so the object must stay where it was built.
struct AssertCount {
  AssertCount() {
    previous = PSetAssertHook([](const char*, void* c) { ++*(int*)c; }, &count);
  }
  ~AssertCount() { PSetAssertHook(previous, nullptr); }
  int count = 0;
  PAssertHook previous;
};

// The numbers in the group's own order, so a comparison checks the sorting as well. A group that
// does not exist and one without records both give an empty vector.
std::vector<std::string> Numbers(const CCallHistory& history, const char* group = "Dialed") {
  std::vector<std::string> out;
  PSafePtr<CCallHistoryGroup> g = history.GetGroup(group);
  if (g.IsNULL())
    return out;
  for (PINDEX i = 0; i < g->records.GetSize(); ++i)
    out.push_back(g->records.GetAt(i, PSafeReference)->number.str());
  return out;
}

TEST(CallHistory, RecordsSortNewestFirstInOneGroupPerName) {
  CCallHistory history;
  EXPECT_TRUE(history.GetGroup("Dialed").IsNULL());
  const PTime t0;
  EXPECT_TRUE(history.AddRecord("Dialed", new CCallRecord("1", "1", t0, 0)));
  // Held to the end of the test: it keeps the first group alive after RemoveAll, so a new group
  // cannot turn up at the same address and the pointer comparison below means something.
  PSafePtr<CCallHistoryGroup> first = history.GetGroup("Dialed");
  EXPECT_TRUE(history.AddRecord("Dialed", new CCallRecord("2", "2", t0 + PTimeInterval(5), 0)));
  // Added in the order 1, 2, 0 with starts at t0, later and earlier, so neither the order of
  // adding nor its reverse gives the expected 2, 1, 0.
  EXPECT_TRUE(history.AddRecord("Dialed", new CCallRecord("0", "0", t0 - PTimeInterval(5), 0)));
  EXPECT_EQ(Numbers(history), (std::vector<std::string>{"2", "1", "0"}));
  // The second add did not make a second group.
  EXPECT_EQ(history.GetGroup("Dialed").GetObject(), first.GetObject());
  EXPECT_TRUE(history.GetGroup("Other").IsNULL());

  // Equal starts compare equal.
  CCallRecord a("a", "a", t0, 0), b("b", "b", t0, 0);
  EXPECT_EQ(a.Compare(b), PObject::EqualTo);

  // Cleared, then a new call: one record in a new group; the old group lives on for its holder.
  EXPECT_TRUE(history.RemoveAll());
  EXPECT_TRUE(history.GetGroup("Dialed").IsNULL());
  history.AddRecord("Dialed", new CCallRecord("9", "9", PTime(), 0));
  EXPECT_EQ(Numbers(history), std::vector<std::string>{"9"});
  EXPECT_NE(history.GetGroup("Dialed").GetObject(), first.GetObject());
  // Clearing lets go of the group without emptying it: its three records are still there, and the
  // new call is not among them.
  EXPECT_EQ(first->records.GetSize(), 3);
}

TEST(CallHistory, NullRecordsAndContactsAreRefusedWithAnAssertion) {
  AssertCount asserts;
  CCallHistory history;
  CContactsList contacts;
  EXPECT_FALSE(history.AddRecord("Dialed", nullptr));
  EXPECT_FALSE(contacts.AddContact("Contacts", nullptr));
  EXPECT_EQ(asserts.count, 2);
  // A refused add must not leave an empty group behind either.
  EXPECT_TRUE(history.GetGroup("Dialed").IsNULL());
  EXPECT_TRUE(contacts.GetGroup("Contacts").IsNULL());
}

TEST(CallHistory, AddsFromTwoThreadsAllArrive) {
  CCallHistory history;
  // Bases 0 and 1000 give the numbers 0 to 199 and 1000 to 1199, so no two records are alike. Both
  // threads may also find no group at first; if each made its own, fewer than 400 records would be
  // counted.
  auto add = [&](int base) {
    for (int i = 0; i < 200; ++i)
      history.AddRecord("Dialed",
                        new CCallRecord(PString(base + i), PString(base + i), PTime(), 0));
  };
  std::thread one(add, 0), two(add, 1000);
  one.join();
  two.join();
  EXPECT_EQ(history.GetGroup("Dialed")->records.GetSize(), 400);
}

class ContactsTest : public ::testing::Test {
protected:
  // The order of these members matters: the folder exists before the variable names it, and the
  // variable is set before the store is built.
  talvox::test::TempDir hive{"contacts"};
  talvox::test::ScopedEnv registry{"TALVOX_REGISTRY_DIR", hive.Path().c_str()};
  PConfig store{PConfig::Application, "Corrib", "Talvox"};

  std::vector<std::pair<std::string, std::string>> Loaded(CContactsList& list) {
    std::vector<std::pair<std::string, std::string>> out;
    PSafePtr<CContactsGroup> group = list.GetGroup("Contacts");
    if (group.IsNULL())
      return out;
    for (auto it = group->contacts.begin(); it != group->contacts.end(); ++it)
      out.emplace_back((*it)->name.str(), (*it)->number.str());
    return out;
  }
};

TEST_F(ContactsTest, SpeedDialEntriesLoadInStoredOrderAndReplaceTheLastLoad) {
  CContactsList list;
  LoadContactsFrom(list, store);
  EXPECT_TRUE(list.GetGroup("Contacts").IsNULL());  // an empty section makes no group

  // Stored out of alphabetical order, so a load that sorted the names would show. A second load
  // that appended would give six entries.
  store.SetString("SpeedDial", "Zed", "300");
  store.SetString("SpeedDial", "Alice", "100");
  store.SetString("SpeedDial", "Bob", "200");
  LoadContactsFrom(list, store);
  LoadContactsFrom(list, store);
  EXPECT_EQ(Loaded(list), (std::vector<std::pair<std::string, std::string>>{
                              {"Zed", "300"}, {"Alice", "100"}, {"Bob", "200"}}));
}

TEST_F(ContactsTest, ValuesThatAreNotPlainTextAreSkippedWithATrace) {
  talvox::test::TraceCapture trace(2);
  store.SetString("SpeedDial", "Good", "555");
  store.SetInteger("SpeedDial", "Number", 42);
  // The literal is split because a hex escape takes every hex digit that follows; in one piece the
  // 2 would become part of the escape.
  store.SetString("SpeedDial", "Bell",
                  "1\x07"
                  "2");
  store.SetString("SpeedDial", "Line", "1\n2");
  // An equals sign inside the value is plain text and must not cut it short.
  store.SetString("SpeedDial", "Also", "a=b=c");
  CContactsList list;
  LoadContactsFrom(list, store);
  EXPECT_EQ(Loaded(list),
            (std::vector<std::pair<std::string, std::string>>{{"Good", "555"}, {"Also", "a=b=c"}}));
  EXPECT_EQ(trace.Count("skipped"), 3u);
}

}  // namespace
