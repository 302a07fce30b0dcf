// Remembered rack settings: the identity key, the valid setup values, the
// store's merge and failure paths, the engine hook and the start-up seed.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "preparation/rack_defaults.hpp"
#include "support/app_test_support.hpp"

namespace preparation_rack_defaults_test {

using Json = nlohmann::ordered_json;
using core_test::TempDir;
using preparation::RackDefaults;

// The arguments after the names have defaults that also go into the identity key, so two calls
// with the same names give the same athlete. The year is Json and not int so that a test can pass
// a string, a decimal or null.
Json athlete(const std::string& first, const std::string& last, const Json& year = 1990,
             const std::string& gender = "female", const std::string& club = "Testiseura Ry") {
  return Json{{"first_name", first}, {"last_name", last}, {"birth_year", year}, {"gender", gender},
              {"club_name", club}};
}

// Takes base by value, so the caller's object keeps its fields. A key already in base is
// overwritten where it stands and a new one goes to the end, because ordered_json keeps insertion
// order.
Json with(Json base, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
  return base;
}

// Reads the row with its own connection and not through get(), which filters values and adds
// nulls, so a test sees the exact text on disk. An athlete without a row gives an empty string.
// The athlete must have an identity, since the optional is dereferenced unchecked.
std::string stored_setup(const RackDefaults& store, const Json& who) {
  SQLite::Database db(store.file(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT setup FROM rack_defaults WHERE identity = ?");
  query.bind(1, *preparation::identity_key(who));
  return query.executeStep() ? query.getColumn(0).getString() : std::string();
}

// Writes any identity and any text past the checks in remember(), which is how invalid and damaged
// rows get into a store. An existing row with that identity is replaced.
void put_row(const RackDefaults& store, const std::string& identity, const std::string& setup) {
  std::filesystem::create_directories(store.file().parent_path());
  SQLite::Database db(store.file(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // Needed when the store has not written yet, as in the invalid-values test; on a file made by
  // remember() it changes nothing.
  db.exec("CREATE TABLE IF NOT EXISTS rack_defaults (identity TEXT PRIMARY KEY, setup TEXT NOT NULL)");
  SQLite::Statement insert(db, "INSERT OR REPLACE INTO rack_defaults VALUES (?, ?)");
  insert.bind(1, identity);
  insert.bind(2, setup);
  insert.exec();
}

// Pins both steps, the text and its digest. A change of one byte in the text gives another key,
// and rows saved under the old key would no longer be found.
TEST(RackIdentity, HashesTheNormalisedAsciiText) {
  Json who = athlete("\xC3\x84ij\xC3\xA4", " Testinen ", 1990, "female", "Testiseura  Ry");
  EXPECT_EQ(preparation::identity_text(who), R"(["\u00e4ij\u00e4 testinen", 1990, "F", "testiseura ry"])");
  // Digest computed independently of this code.
  EXPECT_EQ(preparation::identity_key(who), "767b48b55a339c7f316d6b78f8b04bec9591d24842374115bfa219c71b8ea885");
}

TEST(RackIdentity, NormalisationAndEscapes) {
  struct Case {
    const char* label;
    Json who;
    const char* text;
  };
  // Literals are split after some hex escapes because C++ would read a following letter such as e,
  // A or C as a further hex digit. The cases also cover a year given as the string "1990", which
  // becomes a number, and the genders " N " and "Man", which become F and M.
  const std::vector<Case> cases = {
      // A whole `name` wins over the parts; `club` stands in for an empty club_name.
      {"name and club fallback",
       Json{{"name", "Maija Testinen"}, {"first_name", "X"}, {"last_name", "Y"}, {"birth_year", "1990"},
            {"gender", " N "}, {"club_name", ""}, {"club", "Seura"}},
       R"(["maija testinen", 1990, "F", "seura"])"},
      // NFKC (full-width letters), full case folding (sharp s), the C0
      // separators and a no-break space as white space.
      {"nfkc and folding",
       athlete("\xEF\xBC\xAD\xEF\xBD\x81ij\xEF\xBD\x81", "Stra\xC3\x9F" "e\x1F" "Ab\xC2\xA0" "C", 2001, "Man", ""),
       R"(["maija strasse ab c", 2001, "M", ""])"},
      // Characters above U+FFFF as surrogate pairs; quote and backslash escaped.
      {"escapes", athlete("A\"b", "C\\d \xF0\x9F\x98\x80", 1950, "m", "T\x7F"),
       R"(["a\"b c\\d \ud83d\ude00", 1950, "M", "t\u007f"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(preparation::identity_text(c.who), std::string(c.text));
  }
}

TEST(RackIdentity, AthletesThatCannotBeIdentified) {
  // Each row breaks one rule and leaves the other fields usable. The years 1899 and 2201 are both
  // refused; 1990.0 is refused although it is a whole number, because its JSON type is decimal; a
  // string year must be numeric, so "19a0" fails where "1990" passed above.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"one-word name", athlete("Maija", "")},
      {"year 1899", athlete("Maija", "Testinen", 1899)},
      {"year 2201", athlete("Maija", "Testinen", 2201)},
      {"no year", athlete("Maija", "Testinen", nullptr)},
      {"year 0", athlete("Maija", "Testinen", 0)},
      {"decimal year", athlete("Maija", "Testinen", 1990.0)},
      {"year with letters", athlete("Maija", "Testinen", "19a0")},
      {"unknown gender", athlete("Maija", "Testinen", 1990, "x")},
      {"no gender", athlete("Maija", "Testinen", 1990, "")},
  };
  for (const auto& [label, who] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(preparation::identity_key(who), std::nullopt);
  }
}

TEST(RackIdentity, SameAndDifferentAthletes) {
  // Dereferences the optional, so it may only be given athletes that have an identity.
  auto key = [](const Json& who) { return *preparation::identity_key(who); };
  EXPECT_EQ(key(athlete("Maija", "Testinen", 1990, "N")), key(athlete("Maija", "Testinen", 1990, "female")));
  EXPECT_EQ(key(athlete("MAIJA ", " TESTINEN")), key(athlete("Maija", "Testinen")));
  // The same person written another way: one name field with a double space, F for female, and
  // club in place of club_name in other letter case.
  EXPECT_EQ(key(Json{{"name", "MAIJA  TESTINEN"}, {"birth_year", 1990}, {"gender", "F"}, {"club", "testiseura ry"}}),
            key(athlete("Maija", "Testinen")));
  // Club and birth year are part of the key, so a lifter who changes club starts without
  // remembered settings.
  EXPECT_NE(key(athlete("Maija", "Testinen", 1990, "female", "Toinen Seura")), key(athlete("Maija", "Testinen")));
  EXPECT_NE(key(athlete("Maija", "Testinen", 1991)), key(athlete("Maija", "Testinen")));
}

TEST(RackSetupValues, KeepsOnlyValidValuesInFieldOrder) {
  // The keys are listed out of order on purpose: the expected text shows that the output order
  // comes from the field list and not from the input. A null bench_rack is a valid value and is
  // kept.
  Json valid = {{"bench_handoff", true},  {"bench_blocks_cm", 20}, {"bench_safety", 1000},
                {"bench_rack", nullptr},  {"squat_rack_mode", "left_in"}, {"squat_rack", 1}};
  EXPECT_EQ(preparation::setup_values(valid).dump(),
            R"({"squat_rack":1,"squat_rack_mode":"left_in","bench_rack":null,"bench_safety":1000,"bench_blocks_cm":20,"bench_handoff":true})");

  // Every value fails its rule; the missing rack positions still read as null.
  Json invalid = {{"squat_rack", 1001}, {"squat_rack_mode", "sideways"}, {"bench_rack", true},
                  {"bench_safety", 5.0}, {"bench_blocks_cm", 7},         {"bench_handoff", 1}};
  // A value that is present but invalid is dropped, not turned into null. The bench_safety value
  // 5.0 fails for being a decimal, and bench_handoff for being 1 and not a boolean.
  EXPECT_EQ(preparation::setup_values(invalid).dump(), R"({})");
  // When the key is missing, the three numeric positions read as null, while mode, blocks and
  // hand-off are left out.
  EXPECT_EQ(preparation::setup_values(Json::object()).dump(),
            R"({"squat_rack":null,"bench_rack":null,"bench_safety":null})");
  // Rack positions 0 and -2 are both refused, so only the missing bench_safety comes out, as null.
  EXPECT_EQ(preparation::setup_values(Json{{"bench_rack", 0}, {"squat_rack", -2}}).dump(),
            R"({"bench_safety":null})");

  // Only the named fields, in the order named; unknown names are ignored.
  EXPECT_EQ(preparation::setup_values(valid, {"bench_handoff", "name", "squat_rack", "bench_handoff"}).dump(),
            R"({"bench_handoff":true,"squat_rack":1})");
}

class RackStoreTest : public ::testing::Test {
 protected:
  // Must stay above store_: members are built in order of declaration, and store_ takes its path
  // from dir_. Destruction runs the other way, so the directory outlives the store.
  TempDir dir_;
  RackDefaults store_{dir_.path() / "data"};
  Json maija_ = athlete("Maija", "Testinen");
};

TEST_F(RackStoreTest, NoFileReadsEmptyAndFirstRememberCreatesTheStore) {
  EXPECT_TRUE(store_.snapshot().empty());
  EXPECT_TRUE(store_.get(maija_).empty());
  // Reading must leave no trace: neither snapshot() nor get() may create the data directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));

  store_.remember(with(maija_, {{"squat_rack", 7}, {"squat_rack_mode", "normal"}}), {"squat_rack", "squat_rack_mode"});
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / "data" / "athlete_rack_defaults.sqlite3"));
  // The stored text has a space after each colon and comma, unlike dump(), and is compared byte
  // for byte.
  EXPECT_EQ(stored_setup(store_, maija_), R"({"squat_rack": 7, "squat_rack_mode": "normal"})");
}

TEST_F(RackStoreTest, MergeKeepsFieldsNotNamed) {
  store_.remember(with(maija_, {{"squat_rack", 7}, {"squat_rack_mode", "normal"}}), {"squat_rack", "squat_rack_mode"});
  // The object also carries squat_rack 9, but only bench_rack is named, so the stored 7 has to
  // survive.
  store_.remember(with(maija_, {{"bench_rack", 5}, {"squat_rack", 9}}), {"bench_rack"});
  EXPECT_EQ(stored_setup(store_, maija_), R"({"squat_rack": 7, "squat_rack_mode": "normal", "bench_rack": 5})");
  // bench_safety was never stored; get() adds it as null when it reads the row.
  EXPECT_EQ(store_.get(maija_).dump(),
            R"({"squat_rack":7,"squat_rack_mode":"normal","bench_rack":5,"bench_safety":null})");
  // A snapshot passed in is used as it is.
  preparation::RackSnapshot snapshot = store_.snapshot();
  EXPECT_EQ(store_.get(athlete("MAIJA", "testinen", 1990, "N"), &snapshot), store_.get(maija_));
}

TEST_F(RackStoreTest, InvalidValuesAreNeitherStoredNorSuggested) {
  // All three named values fail their rules, so nothing is left to save and not even an empty
  // store file may appear.
  store_.remember(with(maija_, {{"squat_rack", 1001}, {"bench_blocks_cm", 7}, {"bench_handoff", 1}}),
                  {"squat_rack", "bench_blocks_cm", "bench_handoff"});
  EXPECT_FALSE(std::filesystem::exists(store_.file()));

  // Puts the bad values in directly, since remember() would have refused them, to test the filter
  // on reading by itself.
  put_row(store_, *preparation::identity_key(maija_),
          R"({"squat_rack": 1001, "bench_rack": 4, "bench_blocks_cm": 7, "bench_handoff": 1, "extra": "x"})");
  EXPECT_EQ(store_.get(maija_).dump(), R"({"bench_rack":4,"bench_safety":null})");
}

TEST_F(RackStoreTest, OnlyMissingNeverChangesAStoredAthleteAndNeedsARackPosition) {
  // The last argument turns on the only-missing mode. The mode "both_in" is valid, but with all
  // three positions null there is nothing worth seeding.
  store_.remember(with(maija_, {{"squat_rack", nullptr}, {"bench_rack", nullptr}, {"bench_safety", nullptr},
                                {"squat_rack_mode", "both_in"}}),
                  preparation::all_rack_fields(), true);
  EXPECT_FALSE(std::filesystem::exists(store_.file()));

  store_.remember(with(maija_, {{"bench_rack", 3}}), {"bench_rack"}, true);
  // The athlete now has a row, so the call changes nothing: bench_rack stays 3, and squat_rack 2
  // is not added although the row lacks it.
  store_.remember(with(maija_, {{"bench_rack", 8}, {"squat_rack", 2}}), preparation::all_rack_fields(), true);
  EXPECT_EQ(stored_setup(store_, maija_), R"({"bench_rack": 3})");
}

TEST_F(RackStoreTest, UnidentifiedAthleteIsNotStored) {
  // An empty last name leaves a one-word name, which has no identity. The squat_rack value itself
  // is valid, so the missing file is due to the identity alone.
  store_.remember(with(athlete("Maija", "", 1990), {{"squat_rack", 7}}));
  EXPECT_FALSE(std::filesystem::exists(store_.file()));
}

// A damaged row used to empty every suggestion and block its athlete for good.
TEST_F(RackStoreTest, DamagedRowIsSkippedAndReplacedByTheNextRemember) {
  Json other = athlete("Pekka", "Aalto", 1985, "male");
  store_.remember(with(other, {{"bench_rack", 6}}), {"bench_rack"});
  // Two kinds of damage: text that does not parse, and below it valid JSON that is an array and
  // not an object.
  put_row(store_, *preparation::identity_key(maija_), "{not json");
  put_row(store_, std::string(64, 'a'), "[1, 2]");

  testing::internal::CaptureStderr();
  preparation::RackSnapshot snapshot = store_.snapshot();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Rack defaults unavailable; competition-specific settings are unchanged."), std::string::npos);
  // Only Pekka's row is left; one bad row must not cost the others their settings.
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(store_.get(other, &snapshot)["bench_rack"], 6);
  EXPECT_TRUE(store_.get(maija_, &snapshot).empty());

  // Captures again to keep the expected message out of the test output. GoogleTest allows one
  // stderr capture at a time, so each must be fetched before the next begins.
  testing::internal::CaptureStderr();
  store_.remember(with(maija_, {{"squat_rack", 11}}), {"squat_rack"});
  testing::internal::GetCapturedStderr();
  // The old text could not be merged, so the new row holds just the field named in this call.
  EXPECT_EQ(stored_setup(store_, maija_), R"({"squat_rack": 11})");
  EXPECT_EQ(store_.get(maija_)["squat_rack"], 11);
}

TEST_F(RackStoreTest, LockedOrBrokenStoreGivesNothingAndFailsNoCaller) {
  // Creates a good row first: the lock needs a file, and the value 6 shows later that the failed
  // save changed nothing.
  store_.remember(with(maija_, {{"bench_rack", 6}}), {"bench_rack"});
  // Both connections wait at most the short busy time-out.
  EXPECT_EQ(store_.open(false)->execAndGet("PRAGMA busy_timeout").getInt(), preparation::RACK_DEFAULTS_BUSY_TIMEOUT_MS);
  EXPECT_EQ(store_.open(true)->execAndGet("PRAGMA busy_timeout").getInt(), 50);

  {
    SQLite::Database holder(store_.file(), SQLite::OPEN_READWRITE);
    // An exclusive transaction is needed here because the reads must fail as well as the write.
    holder.exec("BEGIN EXCLUSIVE");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(store_.snapshot().empty());
    EXPECT_TRUE(store_.get(maija_).empty());
    // The call must return normally although the save fails; the only sign of it is the logged
    // message.
    store_.remember(with(maija_, {{"bench_rack", 9}}), {"bench_rack"});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Could not save future rack defaults; the competition retains its own settings."),
              std::string::npos);
    holder.exec("ROLLBACK");
  }
  // With the lock gone the store works again and holds 6, not the 9 that could not be saved.
  EXPECT_EQ(store_.get(maija_)["bench_rack"], 6);

  // Not a database at all.
  core_test::write_file(store_.file(), "this is not sqlite");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(store_.snapshot().empty());
  store_.remember(with(maija_, {{"bench_rack", 9}}), {"bench_rack"});
  testing::internal::GetCapturedStderr();
}

// Last name, club, gender and birth year are fixed, so first name alone decides the identity
// unless extra overrides a field. Id and competition mode play no part in it.
Json stored_competitor(const std::string& id, const std::string& first, const std::string& mode, const Json& extra) {
  Json c = {{"id", id},           {"first_name", first},      {"last_name", "Testinen"}, {"gender", "female"},
            {"body_weight", 60.0}, {"squat_start", 100.0},     {"bench_start", 60.0},     {"deadlift_start", 120.0},
            {"club_name", "Seura"}, {"category_id", "N_Naiset_63_PL"}, {"birth_year", 1990},
            {"competition_mode", mode}};
  return with(c, extra);
}

// Changes only the state in memory; a test that restarts the server must call save_state()
// afterwards. The lock is released on return, before the seed test takes it for that save.
void put_competitor(const Json& stored) {
  core::Competitor competitor = core::Competitor::from_json(stored);
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().COMPETITORS[competitor.id] = competitor;
}

TEST(RackEngineHook, InstalledAtStartAndBenchOnlyLifterStoresBenchFieldsOnly) {
  // Declared before the server so that the directory is removed only after the server has shut
  // down.
  TempDir dir;
  core_test::InProcessServer server(dir.path(), {});
  core::Engine* engine = core::current_engine();
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->remember_rack_defaults);

  Json pl = stored_competitor("c1", "Aino", "classic_pl", {{"squat_rack", 7}, {"bench_rack", 4}});
  // With an empty field list the hook picks the fields itself, from the lifter's competition mode.
  engine->remember_rack_defaults(core::Competitor::from_json(pl), {});
  // The same first name gives the same identity as c1, so this save merges into that row. Its
  // squat_rack 12 and mode "both_in" must not replace the 7 and "normal" already there, while
  // bench_rack goes from 4 to 5.
  Json bp = stored_competitor("c2", "Aino", "classic_bp",
                              {{"squat_rack", 12}, {"squat_rack_mode", "both_in"}, {"bench_rack", 5},
                               {"bench_safety", 3}, {"bench_blocks_cm", 10}, {"bench_handoff", true}});
  engine->remember_rack_defaults(core::Competitor::from_json(bp), {});

  RackDefaults store(server.data());
  EXPECT_EQ(store.get(pl).dump(),
            R"({"squat_rack":7,"squat_rack_mode":"normal","bench_rack":5,"bench_safety":3,"bench_blocks_cm":10,"bench_handoff":true})");
  // Only the named fields are remembered.
  engine->remember_rack_defaults(core::Competitor::from_json(with(pl, {{"bench_rack", 9}, {"squat_rack", 1}})),
                                 {"bench_rack"});
  EXPECT_EQ(store.get(pl)["bench_rack"], 9);
  EXPECT_EQ(store.get(pl)["squat_rack"], 7);
}

TEST(RackSeed, AddsUnknownAthletesWithARackPositionAndKeepsStoredOnes) {
  TempDir dir;
  {
    // The block ends this server before the second one starts, so that the second start reads the
    // saved state and runs the seed.
    core_test::InProcessServer server(dir.path(), {});
    put_competitor(stored_competitor("c1", "Aino", "classic_pl", {{"squat_rack", 7}}));
    put_competitor(stored_competitor("c2", "Eeva", "classic_pl", {}));
    put_competitor(stored_competitor("c3", "Liisa", "classic_bp", {{"squat_rack", 8}, {"bench_rack", 2}}));
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Called with STATE_IO_LOCK held by the guard above.
    core::save_state();
  }
  RackDefaults store(dir.path() / "data");
  Json aino = stored_competitor("c1", "Aino", "classic_pl", {});
  // Gives Aino a row before the restart. Her saved competitor has squat_rack 7, which the seed
  // must then leave out, since she is no longer unknown.
  store.remember(with(aino, {{"bench_rack", 3}}), {"bench_rack"});

  core_test::InProcessServer restarted(dir.path(), {});
  EXPECT_EQ(store.get(aino).dump(), R"({"squat_rack":null,"bench_rack":3,"bench_safety":null})");
  // Eeva was saved without any rack position, so the seed makes no row for her.
  EXPECT_TRUE(store.get(stored_competitor("c2", "Eeva", "classic_pl", {})).empty());
  // The seed does not narrow a bench-only lifter's fields.
  EXPECT_EQ(store.get(stored_competitor("c3", "Liisa", "classic_bp", {}))["squat_rack"], 8);
}

}  // namespace preparation_rack_defaults_test
