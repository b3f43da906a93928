#include <gtest/gtest.h>

#include "ptlib/contain.h"
#include "ptlib/pstring.h"

namespace {

// Counts its destructions, so that tests see who deleted what.
class Counted : public PObject {
  PCLASSINFO(Counted, PObject);

public:
  explicit Counted(int v, int* deaths) : value(v), deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }
  Comparison Compare(const PObject& obj) const override {
    int o = dynamic_cast<const Counted&>(obj).value;
    return value < o ? LessThan : (value > o ? GreaterThan : EqualTo);
  }
  int value;

private:
  int* deaths_;
};

TEST(PListTest, OwningAndNonOwningRemoval) {
  int deaths = 0;
  {
    PList<Counted> list;
    list.Append(new Counted(1, &deaths));
    Counted* two = new Counted(2, &deaths);
    list.Append(two);
    list.InsertAt(0, new Counted(0, &deaths));
    EXPECT_EQ(list.GetSize(), 3);
    EXPECT_EQ(list[1].value, 1);
    EXPECT_EQ(list.GetValuesIndex(Counted(2, &deaths)), 2);  // temporary counts one death
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(list.GetObjectsIndex(two), 2);
    EXPECT_EQ(list.RemoveAt(0), nullptr);  // owning: deleted, NULL returned
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(list.RemoveAt(9), nullptr);
    EXPECT_TRUE(list.Remove(two));
    EXPECT_EQ(deaths, 3);
    int sum = 0;
    for (auto& c : list)
      sum += c.value;
    EXPECT_EQ(sum, 1);
  }
  EXPECT_EQ(deaths, 4);  // destruction deletes the rest

  deaths = 0;
  Counted keep(5, &deaths);
  {
    PList<Counted> list;
    list.DisallowDeleteObjects();
    list.Append(&keep);
    EXPECT_EQ(list.RemoveAt(0), &keep);
    list.Append(&keep);
  }
  EXPECT_EQ(deaths, 0);
}

TEST(PSortedListTest, KeepsOrderAndFindsByValue) {
  int deaths = 0;
  PSortedList<Counted> list;
  for (int v : {5, 1, 3, 3, 9})
    list.Append(new Counted(v, &deaths));
  std::vector<int> order;
  for (const auto& c : list)
    order.push_back(c.value);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 3, 5, 9}));
  Counted probe(3, &deaths);
  EXPECT_EQ(list.GetValuesIndex(probe), 1);
  Counted missing(4, &deaths);
  EXPECT_EQ(list.GetValuesIndex(missing), P_MAX_INDEX);
}

TEST(PDictionaryTest, ReplacingDeletesTheOldObjectOnce) {
  int deaths = 0;
  {
    PDictionary<PString, Counted> dict;
    Counted* a = new Counted(1, &deaths);
    dict.SetAt("a", a);
    dict.SetAt("a", a);  // same object again: nothing deleted
    EXPECT_EQ(deaths, 0);
    dict.SetAt("a", new Counted(2, &deaths));
    EXPECT_EQ(deaths, 1);
    dict.SetAt("b", new Counted(3, &deaths));
    EXPECT_TRUE(dict.Contains("b"));
    EXPECT_EQ(dict.GetAt("zz"), nullptr);
    EXPECT_EQ(dict.GetKeyAt(1), "b");
    EXPECT_EQ(dict.GetDataAt(0).value, 2);
    dict.SetAt("b", nullptr);
    EXPECT_FALSE(dict.Contains("b"));
    EXPECT_EQ(deaths, 2);
  }
  EXPECT_EQ(deaths, 3);
}

TEST(PQueueTest, FifoPeekAndOwnership) {
  int deaths = 0;
  {
    PQueue<Counted> q;
    q.DisallowDeleteObjects();
    Counted a(1, &deaths), b(2, &deaths);
    EXPECT_EQ(q.Dequeue(), nullptr);
    EXPECT_EQ(q.Peek(), nullptr);
    q.Enqueue(&a);
    q.Enqueue(&b);
    EXPECT_EQ(q.Peek(), &a);
    EXPECT_EQ(q.GetSize(), 2);
    EXPECT_EQ(q.Dequeue(), &a);
    EXPECT_EQ(q.Peek(), &b);
  }
  EXPECT_EQ(deaths, 2);  // only the two locals: the queue deleted nothing
  deaths = 0;
  {
    PQueue<Counted> q;
    q.Enqueue(new Counted(1, &deaths));
    q.Enqueue(new Counted(2, &deaths));
    delete q.Dequeue();
  }
  EXPECT_EQ(deaths, 2);
}

TEST(PBYTEArrayTest, GrowsOnWriteAndCompares) {
  PBYTEArray a;
  a[3] = 7;
  EXPECT_EQ(a.GetSize(), 4);
  EXPECT_EQ(a[0], 0);
  const PBYTEArray& ca = a;
  EXPECT_EQ(ca[10], 0);
  EXPECT_EQ(a.GetSize(), 4);
  BYTE raw[] = {0, 0, 0, 7};
  EXPECT_EQ(a.Compare(PBYTEArray(raw, 4)), PObject::EqualTo);
  BYTE* p = a.GetPointer(8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(a.GetSize(), 8);
  const PBYTEArray empty;
  EXPECT_EQ(empty.GetPointer(), nullptr);
}

}  // namespace
