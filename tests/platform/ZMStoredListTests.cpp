// ZMStoredList against a plain model: after every change of a long run of appends, prepends and
// removals, each version holds the model's elements in order, and the difference between two
// versions is exactly what turns the older model into the newer one.
#include "platform/ZMStoredList.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

using Model = std::map<ZMStoredList::ElementId, ZMObject>;

ZMArray arrayOf(const Model& model) {
  ZMArray array;
  for (const auto& [id, value] : model) array.push_back(value);
  return array;
}

// The older model with the changes applied.
Model applied(Model model, const ZMStoredList::Version& older, const ZMStoredList::Version& newer,
              std::size_t* changes = nullptr) {
  std::size_t count = 0;
  ZMStoredList::difference(older, newer, [&](ZMStoredList::ElementId id, const ZMObject* value) {
    ++count;
    if (value) {
      model[id] = *value;
    } else {
      EXPECT_EQ(model.erase(id), 1u) << "removed an id it did not hold: " << id;
    }
  });
  if (changes) *changes = count;
  return model;
}

TEST(ZMStoredList, EveryVersionAndEveryDifferenceFollowAPlainModel) {
  std::mt19937_64 random(7);
  ZMStoredList list;
  Model model;
  std::vector<ZMStoredList::ElementId> ids;
  for (int step = 0; step < 6000; ++step) {
    const auto older = list.version();
    const Model olderModel = model;
    const auto roll = random() % 100;
    std::size_t expectedChanges = 1;
    if (roll < 55 || ids.empty()) {
      const ZMObject value(ZMDictionary{{"step", step}});
      const bool back = roll % 5 != 0;
      const auto id = back ? list.append(value) : list.prepend(value);
      ASSERT_TRUE(id.has_value());
      model[*id] = value;
      ids.push_back(*id);
    } else if (roll < 99) {
      const std::size_t at = random() % ids.size();
      ASSERT_TRUE(list.remove(ids[at]));
      EXPECT_FALSE(list.remove(ids[at])) << "an id is removed once";
      model.erase(ids[at]);
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      list.removeAll();
      expectedChanges = model.size();
      model.clear();
      ids.clear();
    }
    ASSERT_EQ(list.count(), model.size());
    ASSERT_EQ(list.value().arrayValue(), arrayOf(model)) << "at step " << step;
    std::size_t changes = 0;
    ASSERT_EQ(applied(olderModel, *older, *list.version(), &changes), model) << "at step " << step;
    // Packing may make the walk longer, never the changes more.
    EXPECT_EQ(changes, expectedChanges) << "at step " << step;
  }
}

TEST(ZMStoredList, TheDifferenceAcrossManyChangesAndAcrossListsIsComplete) {
  ZMStoredList list;
  std::vector<ZMStoredList::ElementId> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(*list.append(ZMObject(i)));
  const auto older = list.version();
  Model olderModel;
  for (std::size_t i = 0; i < ids.size(); ++i) olderModel[ids[i]] = ZMObject(static_cast<int>(i));
  // Many changes between two writes, as a store's coalesced batch sees them.
  for (std::size_t i = 0; i < ids.size(); i += 7) list.remove(ids[i]);
  for (int i = 0; i < 100; ++i) list.append(ZMObject(-i));
  const Model newerModel = applied(olderModel, *older, *list.version());
  EXPECT_EQ(arrayOf(newerModel), list.value().arrayValue());

  // Another list with the same ids: every element of each, as a rewrite.
  ZMStoredList other;
  for (int i = 0; i < 10; ++i) other.append(ZMObject(i * 10));
  std::size_t changes = 0;
  const Model rewritten = applied(newerModel, *list.version(), *other.version(), &changes);
  EXPECT_EQ(arrayOf(rewritten), other.value().arrayValue());
  EXPECT_EQ(changes, list.count() + other.count());
}

TEST(ZMStoredList, RefusesWhatTheStoreCannotHoldAndIsReadOnlyWhenAsked) {
  ZMStoredList list;
  EXPECT_FALSE(list.append(ZMObject()).has_value());
  EXPECT_FALSE(list.append(ZMObject(ZMArray{ZMObject::opaque(nullptr, "handle")})).has_value());
  EXPECT_EQ(list.count(), 0u);
  list.append(ZMObject("a"));
  const ZMObject value = list.value();
  EXPECT_EQ(value.count(), 1u);
  EXPECT_TRUE(value.isStorable());
  EXPECT_EQ(value, ZMObject(ZMArray{ZMObject("a")}));
  // A version never changes after it was taken.
  list.append(ZMObject("b"));
  EXPECT_EQ(value, ZMObject(ZMArray{ZMObject("a")}));
}

}  // namespace
