// The expiring key/value cache with a clock the tests step by hand: the
// requested marks, expiry at MaxAge seconds, the capacity bound, stored
// errors, invalidation, and a model check against a plain map.
#include "remote/key_value_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/path.h"
#include "util/catch_error.h"

namespace OST {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testutil::CatchError;

class KeyValueCacheTest : public ::testing::Test {
 protected:
  // Each call of the returned clock reads now_ at that moment, so a test moves the cache's time
  // forward by adding to now_, without sleeping; the lambda captures this, so it must not outlive
  // the fixture.
  KeyValueCache<uint64_t, std::string, 16>::Clock Clock() {
    return [this] { return UnixTime(now_); };
  }

  // Seconds, as the clock reports them; the tests only ever add to this value, so time in the
  // cache never goes backwards.
  int64_t now_ = 1000000;
  // Capacity 64 with the third template argument 16, which the tests show to be the age limit: an
  // entry is found 16 seconds after it is stored and gone after 17.
  KeyValueCache<uint64_t, std::string, 16> pages_{64, Clock()};
};

// Enqueue answers whether the caller should fetch: true only when the key carries no mark yet,
// false while the fetch is outstanding and while the value is held.
TEST_F(KeyValueCacheTest, EnqueueIsTrueOnceUntilTheEntryExpires) {
  EXPECT_TRUE(pages_.Enqueue(7));
  EXPECT_FALSE(pages_.Enqueue(7));
  pages_.PutItem(7, "page");
  EXPECT_FALSE(pages_.Enqueue(7)) << "a held entry keeps its mark";
  now_ += 17;
  // Seventeen seconds after storing, the lookup drops the expired entry, and its requested mark
  // goes with it.
  EXPECT_EQ(pages_.FindItem(7), nullptr);
  EXPECT_TRUE(pages_.Enqueue(7)) << "the mark went with the expired entry";
}

TEST_F(KeyValueCacheTest, AnItemStoredAtTIsFoundAtTPlus16AndGoneAtTPlus17) {
  pages_.Enqueue(1);
  pages_.PutItem(1, "one");
  // The limit is inclusive: an age of exactly 16 seconds still counts as fresh, matching the
  // model's "> 16" test below.
  now_ += 16;
  ASSERT_NE(pages_.FindItem(1), nullptr);
  EXPECT_EQ(*pages_.FindItem(1), "one");
  now_ += 1;
  EXPECT_EQ(pages_.FindItem(1), nullptr);
  EXPECT_FALSE(pages_.Requested(1));
}

// Eviction is by insertion order alone: after 64 stores no entry is expired, yet the 65th store
// pushes out key 0 and its mark, while key 1 survives.
TEST_F(KeyValueCacheTest, The65thItemEvictsTheOldestEvenWhenFresh) {
  for (uint64_t key = 0; key < 64; ++key) {
    pages_.Enqueue(key);
    pages_.PutItem(key, "v" + std::to_string(key));
  }
  EXPECT_EQ(pages_.ItemCount(), 64u);
  pages_.Enqueue(64);
  pages_.PutItem(64, "v64");
  EXPECT_EQ(pages_.ItemCount(), 64u);
  EXPECT_FALSE(pages_.Requested(0));
  EXPECT_TRUE(pages_.Requested(1));
  EXPECT_EQ(pages_.FindItem(0), nullptr);
  EXPECT_NE(pages_.FindItem(64), nullptr);
}

// Errors have their own list with the same bound.
TEST_F(KeyValueCacheTest, ErrorsAreBoundedSeparatelyFromItems) {
  // The item is stored without Enqueue, which PutItem accepts; it survives 65 error stores because
  // errors fill a list of their own.
  pages_.PutItem(1000, "kept");
  for (uint64_t key = 0; key < 65; ++key) pages_.PutError(key, Error(E_IO, "failed"));
  EXPECT_EQ(pages_.ErrorCount(), 64u);
  EXPECT_FALSE(CatchError([&] { pages_.FindItem(0); }).thrown) << "the oldest error made room";
  EXPECT_TRUE(CatchError([&] { pages_.FindItem(64); }).thrown);
  EXPECT_NE(pages_.FindItem(1000), nullptr);
}

TEST_F(KeyValueCacheTest, AStoredErrorComesBackWithItsCodeTextAndKeyOnly) {
  pages_.Enqueue(42);
  // The stored error carries a path detail, but lookups below see only the key, so a detail given
  // at store time does not reach the caller.
  pages_.PutError(42, std::move(Error(E_NOENT, "Could not open file").Add("path", "/srv/secret")));
  // Looked up twice, because throwing the stored error does not consume it; the full text names
  // the header file, where the error is thrown again.
  for (int lookup = 0; lookup < 2; ++lookup) {
    const auto caught = CatchError([&] { pages_.FindItem(42); });
    EXPECT_EQ(caught.code, E_NOENT);
    EXPECT_EQ(caught.text, "Could not open file");
    EXPECT_THAT(caught.details, ElementsAre(Pair("key", "42")));
    EXPECT_THAT(caught.full, ::testing::HasSubstr("key_value_cache.h"));
  }
  EXPECT_FALSE(pages_.Enqueue(42)) << "a failed key is not requested again while its error lives";
  // Once the error is past the age limit, FindItem returns null instead of throwing.
  now_ += 17;
  EXPECT_EQ(pages_.FindItem(42), nullptr);
}

TEST_F(KeyValueCacheTest, GetItemWithoutAnEntryIsNotFound) {
  pages_.Enqueue(5);
  // GetItem, unlike FindItem, throws when there is no entry at all, even for a key that has been
  // requested; the key detail is its decimal text.
  const auto caught = CatchError([&] { pages_.GetItem(5); });
  EXPECT_EQ(caught.code, E_NOENT);
  EXPECT_EQ(caught.text, "Requested item is not found");
  EXPECT_THAT(caught.details, ElementsAre(Pair("key", "5")));
}

TEST_F(KeyValueCacheTest, DuplicateStoresAreRefusedAndKeepTheFirst) {
  pages_.PutItem(3, "first");
  const auto item = CatchError([&] { pages_.PutItem(3, "second"); });
  EXPECT_EQ(item.code, E_INVAL);
  EXPECT_EQ(item.text, "Cached item duplicate detected");
  EXPECT_EQ(pages_.GetItem(3), "first");
  // Items and errors are checked for duplicates separately: this error for key 3 is accepted
  // although an item for key 3 is held, and only the second error is refused.
  pages_.PutError(3, Error(E_IO, "x"));
  const auto error = CatchError([&] { pages_.PutError(3, Error(E_IO, "y")); });
  EXPECT_EQ(error.code, E_INVAL);
  EXPECT_EQ(error.text, "Cached error duplicate detected");
}

TEST_F(KeyValueCacheTest, InvalidateAffectsOnlyHeldEntries) {
  // Never requested: nothing happens, even to a stored value.
  pages_.PutItem(1, "unrequested");
  // Key 1 was stored but never requested, so Invalidate leaves it in place.
  pages_.Invalidate(1);
  EXPECT_NE(pages_.FindItem(1), nullptr);
  // A key that is unknown altogether gains no mark from Invalidate.
  pages_.Invalidate(99);
  EXPECT_FALSE(pages_.Requested(99));

  // Held item: removed with its mark, so the next lookup asks again.
  pages_.Enqueue(2);
  pages_.PutItem(2, "held");
  pages_.Invalidate(2);
  EXPECT_EQ(pages_.FindItem(2), nullptr);
  EXPECT_TRUE(pages_.Enqueue(2));

  // Held error: the same.
  pages_.Enqueue(3);
  pages_.PutError(3, Error(E_IO, "bad"));
  pages_.Invalidate(3);
  EXPECT_EQ(pages_.FindItem(3), nullptr);
  EXPECT_TRUE(pages_.Enqueue(3));

  // Outstanding: nothing changes, no second request, the reply is stored.
  pages_.Enqueue(4);
  // With only a mark and no entry, Invalidate keeps the mark, so no second fetch starts and the
  // late reply is still accepted.
  pages_.Invalidate(4);
  EXPECT_FALSE(pages_.Enqueue(4));
  pages_.PutItem(4, "late reply");
  EXPECT_EQ(pages_.GetItem(4), "late reply");

  // The invalidated item's list pair went too: the list still bounds the
  // map, and a fresh store of the key expires on its own time.
  pages_.PutItem(2, "again");
  now_ += 16;
  // Key 2 is stored again without a duplicate error, and after 16 seconds it is still found.
  EXPECT_NE(pages_.FindItem(2), nullptr);
}

TEST_F(KeyValueCacheTest, PeekItemSeesValuesOnlyAndLetsThemBeChangedInPlace) {
  pages_.Enqueue(1);
  pages_.PutItem(1, "one");
  pages_.Enqueue(2);
  pages_.PutError(2, Error(E_IO, "failed"));
  ASSERT_NE(pages_.PeekItem(1), nullptr);
  *pages_.PeekItem(1) += "!";
  EXPECT_EQ(*pages_.FindItem(1), "one!");
  EXPECT_EQ(pages_.PeekItem(2), nullptr) << "an error is no value, and is not thrown";
  EXPECT_EQ(pages_.PeekItem(3), nullptr);
  now_ += 17;
  EXPECT_EQ(pages_.PeekItem(1), nullptr) << "expired";
}

TEST_F(KeyValueCacheTest, InvalidateWhereForgetsEveryMatchingHeldKey) {
  for (uint64_t key = 1; key <= 6; ++key) pages_.Enqueue(key);
  pages_.PutItem(1, "one");
  pages_.PutItem(2, "two");
  pages_.PutError(3, Error(E_IO, "three"));
  pages_.PutItem(4, "four");
  // 5 and 6 are outstanding.
  pages_.InvalidateWhere([](uint64_t key) { return key % 2 == 1 || key == 6; });
  EXPECT_EQ(pages_.FindItem(1), nullptr);
  EXPECT_NE(pages_.FindItem(2), nullptr);
  EXPECT_EQ(pages_.FindItem(3), nullptr);
  EXPECT_NE(pages_.FindItem(4), nullptr);
  EXPECT_TRUE(pages_.Requested(5)) << "an outstanding fetch keeps its mark";
  EXPECT_TRUE(pages_.Requested(6));
  EXPECT_FALSE(pages_.Requested(1));
  EXPECT_FALSE(pages_.Requested(3));
}

TEST_F(KeyValueCacheTest, ClearForgetsEverything) {
  pages_.Enqueue(1);
  pages_.PutItem(1, "a");
  pages_.Enqueue(2);
  pages_.PutError(2, Error(E_IO, "b"));
  pages_.Enqueue(3);
  // Clear also drops the mark of key 3, whose fetch was still outstanding, so all three keys can
  // be requested again.
  pages_.Clear();
  EXPECT_EQ(pages_.FindItem(1), nullptr);
  EXPECT_EQ(pages_.FindItem(2), nullptr);
  for (uint64_t key : {1, 2, 3}) EXPECT_TRUE(pages_.Enqueue(key)) << key;
}

// Directory listings are keyed by path; the key detail is the path's text.
TEST(KeyValueCachePaths, PathKeysShowAsTheirText) {
  // The clock is fixed at 5 seconds, so nothing expires in this test; the key detail comes from
  // the path's text, "docs/sub".
  KeyValueCache<Path, std::vector<int>, 16> dirs(64, [] { return UnixTime(5); });
  dirs.PutError(Path(U"docs/sub"), Error(E_NOENT, "Could not open directory"));
  const auto caught = CatchError([&] { dirs.GetItem(Path(U"docs/sub")); });
  EXPECT_THAT(caught.details, ElementsAre(Pair("key", "docs/sub")));
  dirs.PutItem(Path(U"docs"), {1, 2});
  EXPECT_THAT(dirs.GetItem(Path(U"docs")), ElementsAre(1, 2));
}

// Random operations against a model that keeps (value, time stored) per
// key and applies the same rules; compared after every step.
TEST_F(KeyValueCacheTest, MatchesAModelUnderRandomOperations) {
  // A second cache with capacity 8, so that the 12 random keys force evictions and duplicate
  // stores often.
  KeyValueCache<uint64_t, std::string, 16> cache(8, Clock());
  struct Held {
    std::string value;
    int64_t stored;
  };
  std::map<uint64_t, Held> items;
  std::vector<uint64_t> order;  // item keys, oldest first
  // Seeded from googletest's random seed, so a failing sequence repeats when the same seed is
  // passed again.
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  // Drops model entries from the oldest end, either by count or once they are more than 16 seconds
  // old; it runs before each store and each lookup so that the model ages and evicts the way the
  // cache does.
  auto clean = [&] {
    while (!order.empty() && (order.size() >= 8 || now_ - items[order.front()].stored > 16)) {
      items.erase(order.front());
      order.erase(order.begin());
    }
  };
  for (int step = 0; step < 5000; ++step) {
    const uint64_t key = random() % 12;
    // Five branches with equal odds: advance time by 0 to 3 seconds, store, invalidate, and, for
    // the last two values, look up.
    switch (random() % 5) {
      case 0:
        now_ += random() % 4;
        break;
      case 1: {
        clean();
        // A store must throw exactly when the model still holds the key after cleaning; an expired
        // or evicted key can be stored again.
        const bool duplicate = items.count(key) != 0;
        const auto caught = CatchError([&] { cache.PutItem(key, std::to_string(step)); });
        ASSERT_EQ(caught.thrown, duplicate) << step;
        if (!duplicate) {
          items[key] = {std::to_string(step), now_};
          order.push_back(key);
        }
        break;
      }
      case 2:
        // The key is marked first because Invalidate ignores keys that were never requested; the
        // model then forgets the item and its place in order.
        cache.Enqueue(key);
        cache.Invalidate(key);
        // erase returns 0 for a key the model lacks, so the search in order runs only when the key
        // is present.
        if (items.erase(key)) order.erase(std::find(order.begin(), order.end(), key));
        break;
      default: {
        clean();
        const std::string* found = cache.FindItem(key);
        const auto model = items.find(key);
        // Presence must agree both ways, and the value must match, which catches a lookup that
        // returns an older value of the same key.
        ASSERT_EQ(found != nullptr, model != items.end()) << "step " << step << " key " << key;
        if (found) {
          ASSERT_EQ(*found, model->second.value) << step;
        }
      }
    }
  }
}

}  // namespace
}  // namespace OST
