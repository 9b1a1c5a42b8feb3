#include "win32/unique_resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace fr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records what it releases, as a seam's fake would.
struct Record {
  std::vector<int>* released;
  void operator()(int value) const { released->push_back(value); }
};

// A sentinel other than T{} that is not held either, like INVALID_HANDLE_VALUE.
struct RecordUnlessSentinel : Record {
  static bool owns(int value) { return value != 0 && value != -1; }
};

// Releases whatever it holds, T{} included, like a buffer that must be freed
// even when the call that filled it failed.
struct RecordEverything : Record {
  static bool owns(int) { return true; }
};

TEST(UniqueResource, EachValueIsReleasedExactlyOnceAcrossMovesAndResets) {
  std::vector<int> released;
  {
    UniqueResource first(7, Record{&released});
    UniqueResource second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): a moved-from owner holds nothing
    UniqueResource third(8, Record{&released});
    third = std::move(second);  // 8 goes, 7 moves over
    EXPECT_THAT(released, ElementsAre(8));
    third.reset(9);
    EXPECT_THAT(released, ElementsAre(8, 7));
    *third.put() = 10;
    EXPECT_THAT(released, ElementsAre(8, 7, 9));
    EXPECT_EQ(third.get(), 10);
  }
  EXPECT_THAT(released, ElementsAre(8, 7, 9, 10));
}

TEST(UniqueResource, ReleaseDecidesWhichValuesAreHeld) {
  std::vector<int> released;
  {
    const UniqueResource<int, Record> empty(0, Record{&released});
    const UniqueResource<int, RecordUnlessSentinel> sentinel(-1, RecordUnlessSentinel{{&released}});
    EXPECT_FALSE(empty);
    EXPECT_FALSE(sentinel);
  }
  EXPECT_THAT(released, IsEmpty());
  {
    const UniqueResource<int, RecordEverything> null_buffer(0, RecordEverything{{&released}});
    EXPECT_TRUE(null_buffer);
  }
  EXPECT_THAT(released, ElementsAre(0));
}

// An owner whose Release frees even T{} must not free it again once a move or
// reset() has emptied it: each path lets go of the one value exactly once.
TEST(UniqueResource, AnOwnerThatReleasesEveryValueReleasesItOnce) {
  using Owner = UniqueResource<int, RecordEverything>;
  struct Case {
    const char* path;
    void (*empty)(Owner& owner, std::vector<int>& released);
  };
  const Case cases[] = {
      {"moved into another owner",
       [](Owner& owner, std::vector<int>&) { const Owner other(std::move(owner)); }},
      {"moved over another owner",
       [](Owner& owner, std::vector<int>& released) {
         Owner other(1, RecordEverything{{&released}});
         other = std::move(owner);
       }},
      {"reset", [](Owner& owner, std::vector<int>&) { owner.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<int> released;
    {
      Owner owner(0, RecordEverything{{&released}});
      c.empty(owner, released);
      EXPECT_FALSE(owner);  // NOLINT(bugprone-use-after-move): emptied, holds nothing
    }
    EXPECT_EQ(std::count(released.begin(), released.end(), 0), 1);
  }
}

}  // namespace
}  // namespace fr
