// The history rows under the retention rules, with a fixed clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "history/history_store.hpp"
#include "lib/base/wire/record.hpp"
#include "store/tests/db_kit.hpp"

namespace vocarin::history {
namespace {

using settings::HistoryRetention;
using store::testing::FixedClock;
using store::testing::RawDb;
using store::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Milliseconds; the tests move the clock in small steps from here so that ages and cut-offs are
// exact.
constexpr std::int64_t kT0 = 1700000000000;
constexpr std::int64_t kDay = 86'400'000;

// Each test gets a database in its own directory and a clock that moves only when set. db is
// declared last because it is opened with dir and clock, and so it is also destroyed before them.
class HistoryRows : public ::testing::Test {
 protected:
  TempDir dir;
  FixedClock clock{kT0};
  store::HistoryDb db = store::testing::open_test_db(dir, clock);

  // The default limit of 1000 keeps the prune from removing anything in tests that are not about
  // it. A failed ASSERT here leaves only this helper; the test itself goes on.
  void insert(const std::string& text, RetentionRule rule = {1000, HistoryRetention::preserve_limit}) {
    NewHistoryEntry entry{.text = text, .language = "ru", .model = "tiny", .audio_seconds = 1.5f};
    auto done = insert_entry(db, entry, rule);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // Returns the texts in list order, newest first. ASSERT cannot be used in a function that
  // returns a value, so a failed list is reported by EXPECT and then treated as empty.
  std::vector<std::string> texts() {
    auto entries = list_entries(db);
    EXPECT_TRUE(entries.has_value()) << entries.error();
    std::vector<std::string> out;
    for (const auto& e : entries.value_or(std::vector<HistoryEntry>{})) out.push_back(e.text);
    return out;
  }

  void pin(std::uint32_t id) { ASSERT_TRUE(set_pinned(db, id, true).has_value()); }
};

// Fills the table to a limit of 5, overflows it by one, then repeats this with two pinned rows.
TEST_F(HistoryRows, KeepNewestUnpinnedUpToTheLimit) {
  const RetentionRule limit5{5, HistoryRetention::preserve_limit};
  for (int i = 1; i <= 5; ++i) {
    clock.set(kT0 + i);
    insert("r" + std::to_string(i), limit5);
  }
  EXPECT_THAT(texts(), ElementsAre("r5", "r4", "r3", "r2", "r1"));
  clock.set(kT0 + 6);
  insert("r6", limit5);
  EXPECT_THAT(texts(), ElementsAre("r6", "r5", "r4", "r3", "r2"));

  // Pinned rows neither go nor count toward the limit.
  pin(2);
  // Ids follow the insert order, so this pins r2 and r3 and leaves r4, r5 and r6 unpinned.
  pin(3);
  for (int i = 7; i <= 8; ++i) {
    clock.set(kT0 + i);
    insert("r" + std::to_string(i), limit5);
  }
  // Seven rows stay under a limit of 5: r4 to r8 make up the five unpinned ones, and the two
  // pinned come on top.
  EXPECT_THAT(texts(), ElementsAre("r8", "r7", "r6", "r5", "r4", "r3", "r2"));
  clock.set(kT0 + 9);
  insert("r9", limit5);
  // r9 is the sixth unpinned row, so r4 goes, although the pinned r2 and r3 are older.
  EXPECT_THAT(texts(), ElementsAre("r9", "r8", "r7", "r6", "r5", "r3", "r2"));
}

// The clock stands still, so only the id orders the rows; the third insert prunes "first", id 1.
TEST_F(HistoryRows, EqualTimesMakeTheHigherIdNewer) {
  const RetentionRule limit2{2, HistoryRetention::preserve_limit};
  insert("first", limit2);
  insert("second", limit2);
  insert("third", limit2);
  auto entries = list_entries(db);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].id, 3u);
  EXPECT_EQ((*entries)[1].id, 2u);
}

// Checks each age rule at the exact cut-off and one millisecond past it.
TEST_F(HistoryRows, AgeRulesKeepRowsAtTheCutOff) {
  struct Case {
    HistoryRetention retention;
    std::int64_t max_age_ms;
  } cases[] = {
      {HistoryRetention::days3, 3 * kDay},
      {HistoryRetention::weeks2, 14 * kDay},
      {HistoryRetention::months3, 90 * kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.retention));
    RawDb(dir / "vocarin.db").exec("DELETE FROM history");
    // The limit does not bound the rows under an age rule.
    const RetentionRule rule{1, c.retention};
    clock.set(kT0);
    insert("old", rule);
    insert("also old", rule);
    // The cut-off is now exactly kT0, the creation time of both old rows, and the strict
    // comparison keeps them.
    clock.set(kT0 + c.max_age_ms);
    insert("new", rule);
    EXPECT_THAT(texts(), ElementsAre("new", "also old", "old"));
    // One millisecond later the cut-off is kT0 + 1, so both old rows go, while "new" is only 1 ms
    // old.
    clock.set(kT0 + c.max_age_ms + 1);
    auto removed = apply_rule(db, rule);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 2);
    EXPECT_THAT(texts(), ElementsAre("new"));
  }
}

// Shows that `never` ignores both the age and a limit of 1, but that a limit of 0 overrides it.
TEST_F(HistoryRows, NeverDeletesNothingButALimitOfZeroClearsUnpinnedRows) {
  const RetentionRule never{1, HistoryRetention::never};
  for (int i = 0; i < 4; ++i) insert("row", never);
  clock.set(kT0 + 1000 * kDay);
  auto removed = apply_rule(db, never);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0);
  EXPECT_EQ(texts().size(), 4u);

  pin(1);
  removed = apply_rule(db, {0, HistoryRetention::never});
  ASSERT_TRUE(removed.has_value());
  // Four rows less the pinned one.
  EXPECT_EQ(*removed, 3);
  EXPECT_EQ(texts().size(), 1u);
  removed = apply_rule(db, {0, HistoryRetention::preserve_limit});
  ASSERT_TRUE(removed.has_value());
  // With only the pinned row left, a limit of 0 finds nothing to delete under preserve_limit
  // either.
  EXPECT_EQ(*removed, 0);
}

TEST_F(HistoryRows, PinDeleteAndClear) {
  insert("a");
  insert("b");
  insert("c");
  EXPECT_TRUE(set_pinned(db, 99, true).has_value());  // no such row: no error
  EXPECT_TRUE(delete_entry(db, 99).has_value());
  pin(1);
  // Undoing the pin makes "a" an ordinary row again, so that clear_unpinned has something to
  // remove next to the pinned "b".
  EXPECT_TRUE(set_pinned(db, 1, false).has_value());
  pin(2);
  ASSERT_TRUE(delete_entry(db, 3).has_value());
  EXPECT_THAT(texts(), ElementsAre("b", "a"));

  auto cleared = clear_unpinned(db);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(*cleared, 1u);
  cleared = clear_unpinned(db);  // only pinned rows are left
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(*cleared, 0u);
  EXPECT_THAT(texts(), ElementsAre("b"));

  auto text = entry_text(db, 2);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::optional<std::string>("b"));
  text = entry_text(db, 1);
  ASSERT_TRUE(text.has_value());
  // Row 1 was cleared above; a missing id gives a successful result without a text, not an error.
  EXPECT_EQ(*text, std::nullopt);
}

// Fixes the exact JSON of the list. created_at is a double and prints with ".0"; 0.7f is stored as
// a double and narrowed back to the same float, so it prints as 0.7; a language or model that was
// not given becomes null.
TEST_F(HistoryRows, ListWireForm) {
  auto empty = list_entries(db);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(wire::write(*empty), "[]");

  insert("привет");
  NewHistoryEntry bare{.text = "hi \"you\"", .audio_seconds = 0.7f, .translated = true};
  clock.set(kT0 + 1);
  ASSERT_TRUE(insert_entry(db, bare, {5, HistoryRetention::preserve_limit}).has_value());
  pin(1);
  auto entries = list_entries(db);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(wire::write(*entries),
            "[{\"id\":2,\"created_at\":1700000000001.0,\"text\":\"hi \\\"you\\\"\",\"audio_seconds\":0.7,"
            "\"language\":null,\"model\":null,\"pinned\":false,\"translated\":true},"
            "{\"id\":1,\"created_at\":1700000000000.0,\"text\":\"привет\",\"audio_seconds\":1.5,"
            "\"language\":\"ru\",\"model\":\"tiny\",\"pinned\":true,\"translated\":false}]");
}

TEST_F(HistoryRows, AnIdBeyond32BitsFailsTheWholeList) {
  insert("fine");
  // 4294967296 is 2^32, one more than the largest 32-bit id. Raw SQL is used because insert_entry
  // does not let the caller choose an id.
  RawDb(dir / "vocarin.db").exec("INSERT INTO history(id, created_at, text) VALUES (4294967296, 1, 'far')");
  auto entries = list_entries(db);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error(), "history entry id 4294967296 is out of range");
}

// Four threads make 200 inserts in total. The insert and its prune share one hold of the mutex, so
// a list from another thread cannot fall between them and see a 21st row.
TEST_F(HistoryRows, ThreadsShareTheConnectionThroughTheMutex) {
  const RetentionRule limit{20, HistoryRetention::preserve_limit};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        EXPECT_TRUE(insert_entry(db, NewHistoryEntry{.text = text}, limit).has_value());
        auto entries = list_entries(db);
        // This ASSERT ends only the lambda of its own thread.
        ASSERT_TRUE(entries.has_value()) << entries.error();
        EXPECT_LE(entries->size(), 20u);
      }
    });
  }
  // Destroying a jthread joins it, so all inserts are done before the final count.
  threads.clear();
  EXPECT_EQ(texts().size(), 20u);
}

// The store returns the bare message; the "history: " prefix seen on standard error is not part of
// it.
TEST_F(HistoryRows, StatementFailureIsTheDatabaseMessage) {
  RawDb(dir / "vocarin.db").exec("DROP TABLE history");
  auto inserted = insert_entry(db, NewHistoryEntry{.text = "x"}, {});
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error(), "no such table: history");
  auto entries = list_entries(db);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error(), "no such table: history");
}

}  // namespace
}  // namespace vocarin::history

namespace vocarin::history {
namespace {

// Checks the registered description of HistoryEntry: field order, wire types, which fields may be
// null, and the documentation strings.
TEST(HistoryTypes, DescriptionsCarryTheFieldShapesAndDocs) {
  wire::TypeRegistry registry;
  wire::register_type<HistoryEntry>(registry);
  const wire::TypeDescription* d = registry.find("HistoryEntry");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->module, "src/history");
  using wire::Primitive;
  using wire::TypeShape;
  const TypeShape text = TypeShape::make_primitive(Primitive::text);
  const std::vector<std::pair<std::string, TypeShape>> expected = {
      {"id", TypeShape::make_primitive(Primitive::u32)},
      {"created_at", TypeShape::make_primitive(Primitive::f64)},
      {"text", text},
      {"audio_seconds", TypeShape::make_primitive(Primitive::f32)},
      {"language", TypeShape::make_nullable(text)},
      {"model", TypeShape::make_nullable(text)},
      {"pinned", TypeShape::make_primitive(Primitive::boolean)},
      {"translated", TypeShape::make_primitive(Primitive::boolean)},
  };
  // Has to be an ASSERT, since the loop below indexes both lists by the same counter.
  ASSERT_EQ(d->shape.fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(d->shape.fields[i].name, expected[i].first);
    EXPECT_EQ(d->shape.fields[i].shape, expected[i].second) << expected[i].first;
  }
  // Fields 1 and 7 are created_at and translated in the list above. The leading space belongs to
  // the stored text.
  EXPECT_EQ(d->shape.fields[1].doc, " Unix time, milliseconds.");
  EXPECT_EQ(d->shape.fields[7].doc,
            " The text is a translation to English; language is then the output language (en).");
}

}  // namespace
}  // namespace vocarin::history
