/*
 * Checks the store of competition checkpoints: a full state is cut down to a snapshot,
 * fingerprinted by a digest of its canonical text, kept in SQLite under the name of its state
 * file, and verified when it is read back. The comparison that lists the differences between two
 * snapshots is tested here as well. Tests of the store each get a fresh temporary directory and
 * mostly pass explicit times where timing matters, so none of them has to wait. Tests of the
 * snapshot, the digest and the comparison need no database.
 */
#include "core/store/checkpoints.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace core_store_checkpoints_test {

json competitor(const std::string& id, const std::string& first, const std::string& last, double weight) {
  return json{{"id", id}, {"first_name", first}, {"last_name", last}, {"body_weight", weight}};
}

// The state holds more than a snapshot keeps: users, judges and suomisport_sport_id are there to
// be left out.
json sample_state() {
  json state = json::object();
  state["users"] = {{"admin", {{"password_hash", "x"}}}};
  state["categories"] = {{"M_Miehet_83_PL", {{"name", "Miehet 83 kg PL"}, {"weight_class_kg", 83.0}}}};
  state["registrations"] = json::array();
  state["competitors"] = json::array({competitor("c1", "Aino", "Mäkinen", 62.35)});
  state["groups"] = json::array({{{"id", "g1"}, {"name", "Ryhmä 1"}, {"max_size", 10}, {"discipline", "powerlifting"}, {"competitors", {"c1"}}}});
  state["judges"] = json::array();
  state["competition_info"] = {{"name", "SM 2026"}, {"suomisport_sport_id", "77"}, {"state_filename", "state.json"}};
  state["competition_flow"] = {{"competition_phase", "setup"}};
  state["active"] = {{"active_group_id", nullptr}, {"active_lifter_id", nullptr}, {"current_lift_type", nullptr}, {"current_attempt", 1}};
  return state;
}

class CheckpointStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so it needs a string of its
    // own that can be changed.
    std::string pattern = (fs::temp_directory_path() / "checkpoints_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // SetUp does not create the data directory, so the store has to do it when it first writes.
  fs::path db_path() const { return dir_ / "data" / "competition_checkpoints.sqlite3"; }
  fs::path dir_;
};

TEST(CompetitionSnapshot, KeepsTheSevenSectionsWithoutCredentialLikeInfoKeys) {
  // The three keys differ in case and in where the telling word stands, so the filter must ignore
  // case and look inside the whole key. suomisport_sport_id has to go as well.
  json state = sample_state();
  state["competition_info"]["API_TOKEN"] = "t";
  state["competition_info"]["adminPassword"] = "p";
  state["competition_info"]["Client_Secret"] = "s";
  const json snapshot = core::competition_snapshot(state);

  // The keys are collected in a list so that their order is checked, not just their presence.
  std::vector<std::string> keys;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"categories", "registrations", "competitors", "groups", "competition_info",
                                            "competition_flow", "active"}));
  EXPECT_EQ(snapshot["competition_info"], (json{{"name", "SM 2026"}, {"state_filename", "state.json"}}));
  // Cutting a snapshot again changes nothing, so code may pass either a full state or a snapshot.
  EXPECT_EQ(core::competition_snapshot(snapshot), snapshot);
  EXPECT_TRUE(state["competition_info"].contains("suomisport_sport_id"));  // the argument is untouched
}

TEST(CompetitionSnapshot, MissingSectionsAreNullAndMissingInfoIsAnEmptyMap) {
  // A missing section is null, but competition_info becomes an empty map even when it is stored as
  // null.
  const json snapshot = core::competition_snapshot(json{{"categories", json::object()}, {"competition_info", nullptr}});
  EXPECT_EQ(snapshot["competition_info"], json::object());
  EXPECT_TRUE(snapshot["competitors"].is_null());
  EXPECT_TRUE(snapshot["active"].is_null());
  EXPECT_EQ(snapshot["categories"], json::object());
}

TEST(Digest, IsSha256OfTheCanonicalText) {
  // This is the digest of the two characters {}.
  EXPECT_EQ(core::digest(json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // {"a":"ä","b":[1,2.5,100.0],"c":{"y":true,"z":null}}
  const json value = {{"c", {{"z", nullptr}, {"y", true}}}, {"b", {1, 2.5, 100.0}}, {"a", "ä"}};
  // The canonical text has its keys sorted at every level, no spaces, and ä written as it is. The
  // same content in another key order therefore has the same digest.
  EXPECT_EQ(core::digest(value), "057fcaa63147715e1ff3dbecd666ba29cc585b33ac79c894c9530fb0cda7fd23");
  const json reordered = {{"a", "ä"}, {"b", {1, 2.5, 100.0}}, {"c", {{"y", true}, {"z", nullptr}}}};
  EXPECT_EQ(core::digest(reordered), core::digest(value));
  // A whole 100 and a fractional 100.0 are different texts.
  EXPECT_NE(core::digest(json{{"w", 100}}), core::digest(json{{"w", 100.0}}));
}

TEST(Digest, RefusesNonFiniteNumbers) {
  // JSON has no way to write NaN or infinity, and nlohmann's dump turns them into null. Refusing
  // them keeps such a value from passing as a missing one.
  EXPECT_THROW(core::digest(json{{"w", std::nan("")}}), core::CheckpointInputError);
  EXPECT_THROW(core::digest(json::array({1.0, HUGE_VAL})), core::CheckpointInputError);
}

struct AutomaticCase {
  // The label becomes part of the test's name, where GoogleTest allows only letters, digits and
  // underscores.
  const char* label;
  // Counted from the first checkpoint, and negative when the clock has gone back.
  double seconds_after;
  bool same_content;
  bool automatic;
  bool stored;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in Test a second time.
class AutomaticCheckpointTest : public CheckpointStoreTest, public ::testing::WithParamInterface<AutomaticCase> {};

TEST_P(AutomaticCheckpointTest, SkipsOnlyAutomaticCheckpointsThatAreTooSoonOrUnchanged) {
  const AutomaticCase& c = GetParam();
  core::Checkpoints store(db_path());
  const double t0 = 1'800'000'000.0;
  // The first checkpoint is automatic too, and is stored because the file has nothing to compare
  // it with.
  ASSERT_TRUE(store.create("state.json", sample_state(), "Automaattinen palautuspiste", "", true, t0).has_value());

  json next = sample_state();
  if (!c.same_content) next["competitors"][0]["body_weight"] = 63.0;
  auto id = store.create("state.json", next, "r", "", c.automatic, t0 + c.seconds_after);
  EXPECT_EQ(id.has_value(), c.stored);
  // The length of the list shows that a skipped checkpoint really left no row behind.
  EXPECT_EQ(store.list("state.json").size(), c.stored ? 2u : 1u);
}

// A changed state is skipped after 30 seconds and stored after 61. An unchanged one is skipped
// even after 120 seconds. At -5 seconds the checkpoint counts as too soon. A manual checkpoint
// passes both tests, so it is stored at once with the same content.
INSTANTIATE_TEST_SUITE_P(Cases, AutomaticCheckpointTest,
                         ::testing::Values(AutomaticCase{"changed_after_30s", 30, false, true, false},
                                           AutomaticCase{"changed_after_61s", 61, false, true, true},
                                           AutomaticCase{"unchanged_after_2min", 120, true, true, false},
                                           AutomaticCase{"clock_went_back", -5, false, true, false},
                                           AutomaticCase{"manual_unchanged_at_once", 0, true, false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(CheckpointStoreTest, TheFirstAutomaticCheckpointOfAFileIsStoredAndFilesAreApart) {
  core::Checkpoints store(db_path());
  // The second file follows one second later with the same content. If the two shared their newest
  // checkpoint, it would be skipped on both counts.
  ASSERT_TRUE(store.create("a.json", sample_state(), "x", "", true, 100.0));
  // Another state file has no newest checkpoint yet, so nothing is skipped.
  EXPECT_TRUE(store.create("b.json", sample_state(), "x", "", true, 101.0));
}

TEST_F(CheckpointStoreTest, KeepsThe240NewestPerFileAndLeavesOtherFilesAlone) {
  core::Checkpoints store(db_path());
  // Made before all the others, this row is the oldest in the table, so a limit counted over all
  // files would remove it first.
  auto other = store.create("other.json", sample_state(), "muu", "sihteeri");
  std::int64_t first_id = 0;
  // The reasons run from n0 to n240, which is one more than the limit, so the last call pushes out
  // n0. The contents are all the same, which works only because these checkpoints are not
  // automatic.
  for (int i = 0; i < 241; ++i) {
    auto id = store.create("state.json", sample_state(), "n" + std::to_string(i), "sihteeri");
    ASSERT_TRUE(id.has_value());
    if (i == 0) first_id = *id;
  }
  const json rows = store.list("state.json");
  ASSERT_EQ(rows.size(), 240u);
  EXPECT_EQ(rows.front()["reason"], "n240");
  EXPECT_EQ(rows.back()["reason"], "n1");
  // The id of a removed checkpoint gives the input error, not an empty record.
  EXPECT_THROW(store.get(first_id, "state.json"), core::CheckpointInputError);
  EXPECT_EQ(store.list("other.json").size(), 1u);
  EXPECT_EQ(store.get(*other, "other.json")["reason"], "muu");
}

TEST_F(CheckpointStoreTest, CutsReasonAndActorByCharacters) {
  core::Checkpoints store(db_path());
  std::string reason;
  // 300 characters make 600 bytes. Keeping 240 characters leaves 480 bytes, while a cut by bytes
  // would keep fewer characters and could split one in half.
  for (int i = 0; i < 300; ++i) reason += "ä";
  const std::string actor(200, 'a');
  auto id = store.create("state.json", sample_state(), reason, actor);
  const json record = store.get(*id, "state.json");
  const std::string stored = record["reason"];
  EXPECT_EQ(stored, reason.substr(0, 240 * 2));  // "ä" is two bytes
  EXPECT_EQ(record["actor"].get<std::string>().size(), 160u);
}

TEST_F(CheckpointStoreTest, GetVerifiesOwnershipAndDigest) {
  core::Checkpoints store(db_path());
  json state = sample_state();
  // The two forms of 100 have different digests, so both must come back from the database as they
  // went in. Otherwise the check on reading would refuse a checkpoint nobody has touched.
  state["competitors"][0]["body_weight"] = 100;   // whole
  state["competitors"][0]["squat_start"] = 100.0;  // fractional
  auto id = store.create("state.json", state, "Sihteerin palautuspiste", "sihteeri");
  ASSERT_TRUE(id);

  // The record holds the snapshot, not the full state, and the digest can be worked out again from
  // what is returned. The stored text itself is not handed out.
  const json record = store.get(*id, "state.json");
  EXPECT_EQ(record["state"], core::competition_snapshot(state));
  EXPECT_EQ(record["fingerprint"], core::digest(core::competition_snapshot(state)));
  EXPECT_EQ(core::digest(record["state"]), record["fingerprint"]);
  EXPECT_FALSE(record.contains("payload"));

  try {
    // The id exists but belongs to state.json, and the answer is that it was not found in this
    // competition. ADD_FAILURE is reached only if nothing is thrown.
    store.get(*id, "other.json");
    ADD_FAILURE();
  } catch (const core::CheckpointInputError& e) {
    EXPECT_STREQ(e.what(), "Palautuspistettä ei löytynyt tästä kilpailusta.");
  }

  // Someone edits the payload in the database.
  {
    // The edit goes through a connection of its own and leaves valid JSON of the same length, with
    // the stored fingerprint as it was. Only working out the digest again can reveal it.
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE checkpoints SET payload = replace(payload, 'Aino', 'Eino')");
  }
  try {
    store.get(*id, "state.json");
    ADD_FAILURE();
  } catch (const core::CheckpointInputError& e) {
    EXPECT_STREQ(e.what(), "Palautuspisteen tarkistussumma ei täsmää.");
  }
}

TEST_F(CheckpointStoreTest, ListsNewestFirstWithoutPayloadAndCreatesAnOwnerOnlyFile) {
  core::Checkpoints store(db_path());
  // Both are manual, so the ten seconds between them do not get the second one skipped.
  store.create("state.json", sample_state(), "eka", "a", false, 10.0);
  store.create("state.json", sample_state(), "toka", "b", false, 20.0);
  const json rows = store.list("state.json");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["reason"], "toka");
  EXPECT_EQ(rows[0]["created"], 20.0);
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "created", "reason", "actor", "fingerprint"}));
  EXPECT_TRUE(store.list("unknown.json").empty());

  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  // The mask leaves out the file type bits. 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CheckpointStoreTest, ANonFiniteSnapshotIsRefusedBeforeTheDatabase) {
  core::Checkpoints store(db_path());
  json state = sample_state();
  state["competitors"][0]["body_weight"] = std::nan("");
  EXPECT_THROW(store.create("state.json", state, "x"), core::CheckpointInputError);
  // The digest is refused before the database is opened for writing, and constructing the store
  // does not create the file either.
  EXPECT_FALSE(fs::exists(db_path()));
}

TEST(Changes, ListRowsByIdAndField) {
  json before = core::competition_snapshot(sample_state());
  json after = before;
  // The edits are made in another order than the rows expected below, which follow the order of
  // the sections and of the rows within them.
  after["competitors"].push_back(competitor("c2", "Eero", "Virtanen", 93.1));
  after["groups"][0]["name"] = "Aamuryhmä";
  after["competitors"][0]["body_weight"] = 62.4;

  const json result = core::changes(before, after);
  EXPECT_EQ(result["count"], 3);
  EXPECT_EQ(result["truncated"], false);
  const json& rows = result["changes"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (json{{"section", "competitors"}, {"id", "c1"}, {"name", "Aino Mäkinen"}, {"field", "body_weight"},
                           {"before", 62.35}, {"after", 62.4}}));
  // An added row is reported once, with "*" as its field, null before and the whole row after, and
  // not once for each field.
  EXPECT_EQ(rows[1], (json{{"section", "competitors"}, {"id", "c2"}, {"name", "Eero Virtanen"}, {"field", "*"},
                           {"before", nullptr}, {"after", after["competitors"][1]}}));
  EXPECT_EQ(rows[2]["section"], "groups");
  EXPECT_EQ(rows[2]["field"], "name");
  // The name comes from the later state, so a renamed group is listed under its new name.
  EXPECT_EQ(rows[2]["name"], "Aamuryhmä");
  EXPECT_EQ(rows[2]["before"], "Ryhmä 1");
}

TEST(Changes, MapSectionsCompareKeysAsValuesRegardlessOfKeyOrder) {
  json before = core::competition_snapshot(sample_state());
  json after = before;
  // ordered_json itself would call these two maps different because of their key order, so the
  // comparison must not rely on its plain equality.
  after["competition_info"] = {{"state_filename", "state.json"}, {"name", "SM 2026"}};  // same, other order
  after["categories"]["M_Miehet_83_PL"]["name"] = "M 83";
  after["active"]["current_attempt"] = 2;
  const json rows = core::changes(before, after)["changes"];
  ASSERT_EQ(rows.size(), 2u);
  // In a section that is a map, the row carries the whole value of the changed key, even when only
  // one field inside it differs, and it has no id or name.
  EXPECT_EQ(rows[0], (json{{"section", "categories"}, {"field", "M_Miehet_83_PL"},
                           {"before", before["categories"]["M_Miehet_83_PL"]},
                           {"after", after["categories"]["M_Miehet_83_PL"]}}));
  EXPECT_EQ(rows[1]["section"], "active");
  EXPECT_EQ(rows[1]["field"], "current_attempt");
}

TEST(Changes, CountsEverythingButReturnsTheFirst200) {
  json before = core::competition_snapshot(sample_state());
  json after = before;
  // Starting at 1000 gives all the keys the same length, k1000 to k1249, so sorting them as text
  // keeps them in number order.
  for (int i = 0; i < 250; ++i) after["competition_flow"]["k" + std::to_string(1000 + i)] = i;
  const json result = core::changes(before, after);
  // The count is the full 250, so a reader can tell that 50 rows were left out.
  EXPECT_EQ(result["count"], 250);
  EXPECT_EQ(result["changes"].size(), 200u);
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(result["changes"][0]["field"], "k1000");
}

}  // namespace core_store_checkpoints_test
