/*
 * Tests Collection and its Enumerator, first through the C++ interface and then through late
 * binding by member name. The tests start from three items: "first" without a key, 2 under "Two"
 * and 3.5 under "three", so that lookup by position and by key can be told apart. Failures are
 * checked by the HRESULT of the thrown ComError, usually followed by a count that shows the items
 * were left alone.
 */
#include "automation/collection.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "catch_com_error.hpp"

namespace torvik::automation {
namespace {

using test_support::CatchComError;

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collection_->Add("first");
    collection_->Add(2, "Two");
    collection_->Add(3.5, "three");
  }

  // Reads from the enumerator's current position, not from the start, and leaves it at the end.
  std::vector<Variant> Drain(Enumerator& enumerator) {
    std::vector<Variant> items;
    while (auto item = enumerator.Next()) items.push_back(*item);
    return items;
  }

  std::shared_ptr<Collection> collection_ = std::make_shared<Collection>();
  const std::vector<Variant> all_ = {Variant("first"), Variant(2), Variant(3.5)};
};

TEST_F(CollectionTest, ItemsAreNumberedFromOneOrFoundByKey) {
  EXPECT_EQ(collection_->Count(), 3);
  // The index 2.5 must find item 2, so a half is rounded to the even number here and not up to 3.
  const struct {
    Variant index;
    Variant expected;
  } rows[] = {
      {1, "first"}, {std::int16_t{2}, 2}, {3.0, 3.5}, {2.5, 2}, {"two", 2}, {"THREE", 3.5},
  };
  for (const auto& row : rows) EXPECT_EQ(collection_->Item(row.index), row.expected) << row.index;
}

// Numbers outside 1 to 3 are subscript errors, even 1e20, which fits no 32-bit integer. Text is
// taken as a key, so an unknown one is an invalid call, and Null is a type mismatch. An Empty
// index fails as 0 does.
TEST_F(CollectionTest, BadIndexesFailAsInBasic) {
  const struct {
    Variant index;
    std::int32_t hresult;
  } rows[] = {
      {0, kRtSubscriptOutOfRange},         {4, kRtSubscriptOutOfRange},
      {-1, kRtSubscriptOutOfRange},        {1e20, kRtSubscriptOutOfRange},
      {Variant(), kRtSubscriptOutOfRange}, {true, kRtSubscriptOutOfRange},  // True is -1
      {"four", kRtInvalidProcedureCall},   {"", kRtInvalidProcedureCall},
      {Variant::Null(), kRtTypeMismatch},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CatchComError([&] { collection_->Item(row.index); }).hresult(), row.hresult)
        << row.index;
    EXPECT_EQ(CatchComError([&] { collection_->Remove(row.index); }).hresult(), row.hresult)
        << row.index;
  }
  // None of the failed Remove calls may have taken an item out.
  EXPECT_EQ(collection_->Count(), 3);
}

TEST_F(CollectionTest, KeysAreUniqueWithoutRegardToCase) {
  EXPECT_EQ(CatchComError([&] { collection_->Add(4, "TWO"); }).hresult(), kRtKeyAlreadyAssociated);
  // The clash must be found before the item is stored, or the count would be 4.
  EXPECT_EQ(collection_->Count(), 3);
}

// The item 3.5 moves from position 3 to 2 and then to 1, while its key "three" still has to find
// it. Keys must therefore follow their items when positions shift.
TEST_F(CollectionTest, RemoveClosesTheGap) {
  collection_->Remove("TWO");
  EXPECT_EQ(collection_->Count(), 2);
  EXPECT_EQ(collection_->Item(2), Variant(3.5));
  collection_->Remove(1);
  EXPECT_EQ(collection_->Item(1), Variant(3.5));
  EXPECT_EQ(collection_->Item("three"), Variant(3.5));
  // The key went with its item and may be used again.
  collection_->Add(22, "two");
  EXPECT_EQ(collection_->Item("Two"), Variant(22));
}

TEST_F(CollectionTest, IteratesInOrder) {
  EXPECT_EQ(std::vector<Variant>(collection_->begin(), collection_->end()), all_);
}

TEST_F(CollectionTest, EnumeratorYieldsEachItemOnce) {
  const auto enumerator = collection_->NewEnum();
  EXPECT_EQ(Drain(*enumerator), all_);
  // Asking again after the end keeps giving nullopt.
  EXPECT_EQ(enumerator->Next(), std::nullopt);

  enumerator->Reset();
  EXPECT_TRUE(enumerator->Skip(2));
  EXPECT_EQ(enumerator->Next(), Variant(3.5));
  enumerator->Reset();
  // Skipping 5 of 3 items reports false and leaves the enumerator at the end.
  EXPECT_FALSE(enumerator->Skip(5));
  EXPECT_EQ(enumerator->Next(), std::nullopt);
}

// The enumerator works on the items as they were at NewEnum: the removed 2 still comes, and "late"
// does not.
TEST_F(CollectionTest, EnumeratorIsNotDisturbedByChanges) {
  const auto enumerator = collection_->NewEnum();
  EXPECT_EQ(enumerator->Next(), Variant("first"));
  collection_->Remove(2);
  collection_->Add("late");
  EXPECT_EQ(Drain(*enumerator), (std::vector<Variant>{2, 3.5}));
}

TEST_F(CollectionTest, WorksThroughLateBinding) {
  Collection& c = *collection_;
  EXPECT_EQ(GetProperty(c, "count"), Variant(3));
  EXPECT_EQ(CallMethod(c, "Count"), Variant(3));
  EXPECT_EQ(CallMethod(c, "Item", {"three"}), Variant(3.5));
  EXPECT_EQ(GetProperty(c, "Item", {1}), Variant("first"));
  CallMethod(c, "Add", {"keyless"});
  // Null is an item like others and can have a key, so the count goes from 3 to 5 with the two
  // additions.
  CallMethod(c, "Add", {Variant::Null(), "Nothing here"});
  EXPECT_EQ(GetProperty(c, "Count"), Variant(5));
  EXPECT_EQ(CallMethod(c, "Item", {"nothing here"}), Variant::Null());
  CallMethod(c, "Remove", {1});
  EXPECT_EQ(GetProperty(c, "Count"), Variant(4));
  EXPECT_EQ(CatchComError([&] { CallMethod(c, "Item", {9}); }).hresult(), kRtSubscriptOutOfRange);

  const ObjectPtr enumerator = GetProperty(c, "_NewEnum").ToObject();
  ASSERT_NE(std::dynamic_pointer_cast<Enumerator>(enumerator), nullptr);
  std::vector<Variant> seen;
  // Late binding reports the end as Empty instead of nullopt. The Null item does not stop the
  // loop, since Null and Empty differ.
  for (Variant item = CallMethod(*enumerator, "Next"); !item.IsEmpty();
       item = CallMethod(*enumerator, "Next")) {
    seen.push_back(item);
  }
  EXPECT_EQ(seen, std::vector<Variant>(c.begin(), c.end()));
  CallMethod(*enumerator, "Reset");
  // The enumerator was made after "first" had been removed, so it starts again at 2.
  EXPECT_EQ(CallMethod(*enumerator, "Next"), Variant(2));
}

}  // namespace
}  // namespace torvik::automation
