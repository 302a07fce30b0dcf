/*
 * Runs the state store through saves, loads and damaged input in a data folder, then compares what
 * lies on disk with what is in memory. A typical case fills core::state(), calls save_state,
 * perhaps rewrites the file by hand, resets memory and calls load_state. State, hooks, paths and
 * settings are reached through global accessors, so a case that changes a process-wide setting has
 * to put it back. Expected texts are built from _serialize_state and dump_compact, and expected
 * fingerprints from the digest of competition_snapshot, so the quick paths are measured against
 * the plain ones.
 */
#include <functional>
#include <regex>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/model/records.hpp"
#include "core/model/skip_flags.hpp"
#include "core/store/checkpoints.hpp"
#include "core/store/error_log.hpp"
#include "core/store/state_store_parts.hpp"
#include "support/state_file_fixture.hpp"
#include "util/settings.hpp"

namespace persistence_test {
namespace core_store_state_file_test {

// The order counts as well as the names: the vector is compared element by element with the keys
// in the order they stand in the file. A new section must be added here at the place where it is
// written.
const std::vector<std::string> kTopLevelKeys = {
    "users",           "password_setup_tokens",   "categories",          "registrations",
    "competitors",     "groups",                  "judges",              "judge_assignments",
    "competition_info", "award_session",          "competition_flow",    "stream_output_state",
    "stream_automation_state", "stream_automation_runtime", "camera_companions", "companion_pairings",
    "companion_devices", "companion_messages",     "companion_jury_reviews", "competition_event_history",
    "active"};

// Keeps the object's own iteration order and does not sort, so comparing the result with a list
// also checks the order of the sections.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Changes memory only, under the record's own id. Nothing reaches the disk until the test saves,
// which lets some cases keep a competitor that no file or database row knows about.
void add_competitor(const json& entry) {
  core::Competitor c = core::Competitor::from_json(entry);
  std::string id = c.id;
  core::state().COMPETITORS[id] = std::move(c);
}

// Uses a read-only connection of its own, so a missing database throws instead of being created by
// the check. The query must give at least one row, and only the first column of that row is read.
std::int64_t count_rows(const fs::path& db, const std::string& sql) {
  SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
  return connection.execAndGet(sql).getInt64();
}

using StateFileTest = PersistenceTest;

// ---- the file format --------------------------------------------------------------

TEST_F(StateFileTest, AFreshStartWritesOneCompactObjectWithThe21KeysAndOwnerOnlyFiles) {
  // The template has to be in place before the categories are asked for. The file name is chosen
  // before load_state, because the name in memory decides which file is loaded.
  install_category_template();
  core::load_current_state_filename();
  core::init_state_db();
  core::load_state();
  ASSERT_TRUE(core::ensure_default_categories_loaded());
  core::state().COMPETITION_INFO["name"] = "Kisa Äänekoskella";
  core::save_state();

  const fs::path file = data() / "state.json";
  ASSERT_EQ(core::get_state_file(), file);
  const std::string text = read_file(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // One newline in total, together with the check that the text ends in one, means the whole state
  // is on a single line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  const json parsed = util::parse_json_text(text);
  EXPECT_EQ(keys_of(parsed), kTopLevelKeys);
  EXPECT_EQ(util::dump_compact(parsed) + "\n", text);          // no blanks between tokens
  EXPECT_NE(text.find("Kisa Äänekoskella"), std::string::npos);  // non-ASCII unescaped
  EXPECT_EQ(parsed["categories"].size(), 268u);
  EXPECT_EQ(parsed["competitors"], json::array());
  EXPECT_EQ(parsed["active"], (json{{"active_group_id", nullptr}, {"active_lifter_id", nullptr},
                                    {"current_lift_type", nullptr}, {"current_attempt", 1}}));

  // Files that can hold the stream key or accounts are the owner's only.
  for (const fs::path& owner_only :
       {file, core::paths().STATE_DB_FILE, core::paths().STREAM_INSTALLATION_FILE, core::checkpoint_db_file()}) {
    EXPECT_EQ(file_mode(owner_only), 0600u) << owner_only;
  }
  // The save also leaves a row for the file in the database, under its bare name and not its full
  // path.
  EXPECT_EQ(count_rows(core::paths().STATE_DB_FILE, "SELECT COUNT(*) FROM state_files WHERE filename = 'state.json'"),
            1);
  // The write-ahead log, which exists while a connection is open, too.
  core::open_state_db([&](SQLite::Database& db) {
    // SQLite sets up the log when the database is first used, so a query runs before the mode is
    // read. The check stays inside the callback because closing the last connection normally
    // removes the log.
    db.execAndGet("SELECT COUNT(*) FROM state_files");
    EXPECT_EQ(file_mode(core::paths().STATE_DB_FILE.string() + "-wal"), 0600u);
  });
  // The fingerprint is the first 20 characters of the snapshot's digest. Taking the snapshot from
  // the parsed file shows that file and memory agree on it.
  EXPECT_EQ(core::competition_state_fingerprint(), core::digest(core::competition_snapshot(parsed)).substr(0, 20));
}

TEST_F(StateFileTest, WholeAndFractionalNumbersSurviveSaveAndLoad) {
  json entry = stored_competitor("c1", "Aino", "Mäkinen");
  // The JSON library keeps integers and floating-point numbers as different types and prints them
  // as 100 and 100.0. A record that turned both into double would change the text of the file on
  // the next save.
  entry["body_weight"] = 100;      // whole
  entry["squat_start"] = 100.0;    // fractional
  entry["attempts"] = {{"squat", {100.0, 102.5, nullptr}}, {"bench", {60, nullptr, nullptr}}, {"deadlift", {nullptr, nullptr, nullptr}}};
  add_competitor(entry);
  core::save_state();
  const std::string first = read_file(data() / "state.json");
  // The comma belongs to the check: without it the search would also match 100.0 and miss a whole
  // number that had become fractional.
  EXPECT_NE(first.find("\"body_weight\":100,"), std::string::npos);
  EXPECT_NE(first.find("\"squat_start\":100.0,"), std::string::npos);

  // A saved state loads back to itself: saving it again gives the same text.
  core::state().reset();
  // Memory was reset first, so what the next save writes can only come from the file.
  core::load_state();
  core::save_state();
  EXPECT_TRUE(read_file(data() / "state.json") == first);
}

// Compares the file, as save_state writes it, with a plain dump of the whole state value. It does
// so again after several kinds of change, since a cached text that is wrongly reused shows up only
// on a later save.
TEST_F(StateFileTest, TheStreamedFileAndFingerprintEqualTheStateValueAndItsDigest) {
  core::State& s = core::state();
  install_category_template();
  core::ensure_default_categories_loaded();
  json entry = stored_competitor("c1", "Åsa", "Öhman");
  entry["decisions"] = {{"squat", {{"good", "red", "good"}, {nullptr, nullptr, nullptr}, {"red", "red", "red"}}}};
  entry["skipped_attempts"] = {{"squat", {false, false, true}}};
  entry["result_participations"] = json::array({json{{"discipline", "bench_only"}}});
  add_competitor(entry);
  // The quotes and the backslash must come out escaped exactly as dump_compact escapes them.
  add_competitor(stored_competitor("c2", "Eero", "\"Lainausmerkki\" \\ Virtanen"));
  s.REGISTRATIONS["r1"] = core::Registrant::from_json(json{{"id", "r1"}, {"first_name", "Aino"}, {"last_name", "M"},
                                                            {"gender", "female"}, {"birth_year", 1990},
                                                            {"club_name", "S"}, {"declared_category_id", ""}});
  s.COMPETITION_INFO["suomisport_sport_id"] = "secret-ish";
  s.COMPETITION_INFO["api_token"] = "t";
  s.COMPETITION_FLOW["called_attempts"] = {{"c1", {{"squat", {{"1", 100.0}}}}}};
  s.COMPANION_MESSAGES.push_back(json{{"text", "Tervetuloa\n"}});
  s.COMPETITION_EVENT_HISTORY.push_back(json{{"id", "e1"}, {"summary", "Äänestys"}});
  s.ACTIVE_LIFTER_ID = "c1";

  for (int i = 2; i < 8; ++i) s.COMPETITION_EVENT_HISTORY.push_back(json{{"id", "e" + std::to_string(i)}, {"n", i}});
  // An event without an id is included, so the save cannot count on finding one in the history.
  // The list now holds e1 to e7 and this entry, eight in all.
  s.COMPETITION_EVENT_HISTORY.push_back(json{{"summary", "ilman tunnistetta"}});

  // Each round changes what the next save may take from the last one's texts.
  const std::vector<std::function<void()>> changes = {
      [&] { s.COMPETITORS.at("c2").body_weight = 81.5; },
      [&] {  // the tail grows at its end and is trimmed at its front
        // Of the eight events e1 and e2 go and e8 is added, leaving e3 to e7, the one without an
        // id, and e8. The survivors all move two places forward, so a text cached by position
        // would be wrong.
        s.COMPETITION_EVENT_HISTORY.erase(s.COMPETITION_EVENT_HISTORY.begin(), s.COMPETITION_EVENT_HISTORY.begin() + 2);
        s.COMPETITION_EVENT_HISTORY.push_back(json{{"id", "e8"}, {"text", "uusi \"rivi\""}});
      },
      [&] {  // an event replaced by another under the same id, one copied, two swapped
        // Index 0 holds e3 and index 1 held e4, so after this line two neighbours carry the id e3
        // with different contents. An id alone is therefore not enough to pick a cached text.
        s.COMPETITION_EVENT_HISTORY[1] = json{{"id", "e3"}, {"n", "toinen"}};
        // The copy has equal contents in a new object, so the output must stay the same even if
        // the storage behind it changes.
        s.COMPETITION_EVENT_HISTORY[2] = json(s.COMPETITION_EVENT_HISTORY[2]);
        std::swap(s.COMPETITION_EVENT_HISTORY[3], s.COMPETITION_EVENT_HISTORY[4]);
      },
      [&] {  // a record in front of the others, one removed, one changed back
        // The new table gets c0 first and then c2, while c1 is left out. The file must follow the
        // new order, although c2 itself was already written by earlier saves.
        core::Table<core::Competitor> reordered;
        json front = stored_competitor("c0", "Ulla", "Uusi");
        reordered["c0"] = core::Competitor::from_json(front);
        for (auto& [id, competitor] : s.COMPETITORS) {
          if (id != "c1") reordered[id] = competitor;
        }
        s.COMPETITORS = std::move(reordered);
        s.COMPETITORS.at("c2").body_weight = 80.0;
        s.REGISTRATIONS.clear();
      },
      [&] { s.COMPETITION_EVENT_HISTORY.clear(); },
      [&] {},
  };
  // The check comes before the change, so a change is tested by the round after it. The empty last
  // entry gives the clearing of the history a round of its own.
  for (const auto& change : changes) {  // later saves reuse the cached record and event texts
    core::save_state();
    const json value = core::_serialize_state();
    // The expected text is made from the whole value in one go and owes nothing to texts kept from
    // earlier saves.
    EXPECT_EQ(read_file(data() / "state.json"), util::dump_compact(value) + "\n");
    EXPECT_EQ(s.COMPETITION_STATE_FINGERPRINT, core::digest(core::competition_snapshot(value)).substr(0, 20));
    change();
  }
  // The last change did nothing, so a fresh calculation must give the fingerprint that the last
  // save left behind.
  EXPECT_EQ(core::refresh_competition_state_fingerprint(), s.COMPETITION_STATE_FINGERPRINT);
}

// ---- file names and the pointer ------------------------------------------------------

TEST(StateFileNames, NormalisedToAPlainJsonNameInTheDataFolder) {
  // Both kinds of slash cut off folders, and a reserved character or a tab becomes an underscore,
  // so sub/dir/My:Comp gives My_Comp.json. An ending in capitals counts as present and is kept as
  // typed. A byte order mark and outer blanks and dots are dropped, and a name with nothing left
  // falls back to state.json.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sub/dir/My:Comp", "My_Comp.json"},
      {"C:\\kisat\\SM 2026.JSON", "SM 2026.JSON"},
      {"\xEF\xBB\xBF  kisa  ", "kisa.json"},
      {"a<b>c\"d|e?f*g\th", "a_b_c_d_e_f_g_h.json"},
      {" . . ", "state.json"},
      {"", "state.json"},
      {"../..", "state.json"},
      {"..hidden.json..", "hidden.json"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(core::normalize_json_filename(raw), expected) << raw;
  // The second argument replaces state.json as the fallback when the name comes out empty.
  EXPECT_EQ(core::normalize_json_filename("", "other.json"), "other.json");
}

TEST(StateFileNames, SideFilesAndAfterCompetitionCopiesAreNeverTheActiveFile) {
  // Letter case does not matter, and aftercomp_ at the start is enough even without the .json
  // ending.
  for (const char* name : {"_award_session.runtime.json", "_STREAM_installation.runtime.json", "aftercomp_sm",
                           "SM.aftercomp.json", "sm.reference_pool.json"}) {
    EXPECT_TRUE(core::is_non_runtime_state_filename(name)) << name;
  }
  // These come close but do not match: aftercomp stands after an underscore and not at the start
  // or after a dot, and .reference_pool.json is not at the end of the name.
  for (const char* name : {"state.json", "sm_aftercomp.json", "reference_pool.json.bak"}) {
    EXPECT_FALSE(core::is_non_runtime_state_filename(name)) << name;
  }
}

TEST_F(StateFileTest, NewNamesCarryALocalStampAndACounterWhenTaken) {
  // The title is lowercased, runs of blanks become one underscore and the exclamation marks go.
  // Eight digits and six digits follow as the stamp.
  const std::regex pattern(R"(kisa_2026_\d{8}_\d{6}\.json)");
  const std::string first = core::generate_new_competition_filename("  Kisa  2026!! ");
  EXPECT_TRUE(std::regex_match(first, pattern)) << first;
  // The file has to exist for the name to count as taken; generating a name does not reserve it.
  write_file(data() / first, "{}");
  const std::string second = core::generate_new_competition_filename("  Kisa  2026!! ");
  // Taking five characters off removes .json, so the counter goes between stamp and ending. The
  // comparison expects both calls to give the same stamp.
  EXPECT_EQ(second, first.substr(0, first.size() - 5) + "_1.json");
  // Nothing usable is left of this title, so the name starts with the general prefix. Here rfind
  // with position 0 tests only the start of the string.
  EXPECT_EQ(core::generate_new_competition_filename("!!!").rfind("new_empty_competition_data_", 0), 0u);
  // A very long name is cut so that the file can still be created.
  const std::string long_name = core::generate_new_competition_filename(std::string(5000, 'x'));
  // The title is cut to 120 characters. With an underscore, a 15-character stamp and .json the
  // name comes to 141, below the limit of 160 checked next.
  EXPECT_EQ(long_name.rfind(std::string(120, 'x') + "_", 0), 0u) << long_name;
  EXPECT_LT(long_name.size(), 160u);
  write_file(data() / long_name, "{}");
  EXPECT_TRUE(fs::exists(data() / long_name));
}

// One pointer file and the state file name it must lead to. The pointer is written byte for byte,
// including blanks, line ends and a byte order mark.
struct PointerCase {
  const char* label;
  std::string pointer;
  std::string expected;  // "" means a new generated name
};

class PointerTest : public PersistenceTest, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(PointerTest, SelectsTheActiveStateFile) {
  const PointerCase& c = GetParam();
  write_file(core::paths().STATE_POINTER_FILE, c.pointer);
  core::load_current_state_filename();
  const std::string name = core::state().COMPETITION_INFO["state_filename"];
  if (c.expected.empty()) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(new_empty_competition_data_\d{8}_\d{6}\.json)"))) << name;
    // A generated name must be stored at once, because the next start would otherwise read the
    // refused name again and generate another one.
    EXPECT_EQ(read_file(core::paths().STATE_POINTER_FILE), name + "\n");  // rewritten
  } else {
    EXPECT_EQ(name, c.expected);
    // Only the name in memory is normalised: for sub/dir/My:Comp the state uses My_Comp.json while
    // the pointer file keeps its original text.
    EXPECT_EQ(read_file(core::paths().STATE_POINTER_FILE), c.pointer);  // left alone
  }
  EXPECT_EQ(core::get_state_file(), data() / name);
}

// An empty pointer or one of dots and blanks falls back to state.json, but a side file's name
// leads to a new competition file. The labels become part of the test names, so GoogleTest needs
// them unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PointerTest,
    ::testing::Values(PointerCase{"folders_and_reserved", "sub/dir/My:Comp\n", "My_Comp.json"},
                      PointerCase{"bom_and_blanks", "\xEF\xBB\xBF  sm2026.json \r\n", "sm2026.json"},
                      PointerCase{"empty", "", "state.json"},
                      PointerCase{"dots_and_blanks", " .. . \n", "state.json"},
                      PointerCase{"award_file", "_award_session.runtime.json\n", ""},
                      PointerCase{"aftercomp", "aftercomp_sm2025.json\n", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StateFileTest, SavingThePointerWritesTheNormalisedNameAndReplacesANonRuntimeOne) {
  core::state().COMPETITION_INFO["state_filename"] = "kisat/SM";
  core::save_current_state_filename();
  EXPECT_EQ(read_file(core::paths().STATE_POINTER_FILE), "SM.json\n");

  // A name reserved for side files is replaced in memory as well as in the pointer, so later saves
  // and the next start agree on the file.
  core::state().COMPETITION_INFO["state_filename"] = "x.reference_pool.json";
  core::save_current_state_filename();
  const std::string name = core::state().COMPETITION_INFO["state_filename"];
  EXPECT_EQ(name.rfind("new_empty_competition_data_", 0), 0u);
  EXPECT_EQ(read_file(core::paths().STATE_POINTER_FILE), name + "\n");
}

// ---- load ---------------------------------------------------------------------------------

TEST_F(StateFileTest, ACorruptStateFileIsRestoredFromTheDatabaseIndentedByTwo) {
  add_competitor(stored_competitor("c1", "Aino", "Mäkinen"));
  core::state().COMPETITION_INFO["name"] = "SM";
  core::save_state();
  // The save above left a copy in the database. Cutting the file off in the middle of a string
  // makes that copy the only readable source.
  write_file(data() / "state.json", "{\"users\": {\"trunc");

  core::state().reset();
  core::load_state();
  ASSERT_EQ(core::state().COMPETITORS.size(), 1u);
  EXPECT_EQ(core::state().COMPETITORS.at("c1").first_name, "Aino");
  EXPECT_EQ(core::state().COMPETITION_INFO["name"], "SM");
  const std::string restored = read_file(data() / "state.json");
  // A restored file is indented, unlike the single line of an ordinary save, so this also shows
  // that load_state wrote it.
  EXPECT_EQ(restored, util::dump_indent2(util::parse_json_text(restored)) + "\n");
  EXPECT_EQ(file_mode(data() / "state.json"), 0600u);
}

TEST_F(StateFileTest, AnUnreadableFileWithoutACopyIsMovedAsideAndMemoryIsKept) {
  // There is no save before the load, so the database has no copy to restore from.
  add_competitor(stored_competitor("c1", "Aino", "Mäkinen"));
  const std::string broken = "{\"competitors\": [ hand-edited";
  write_file(data() / "state.json", broken);

  core::load_state();
  EXPECT_EQ(core::state().COMPETITORS.size(), 1u);  // memory as it was
  EXPECT_FALSE(fs::exists(data() / "state.json"));
  std::vector<fs::path> aside;
  // Only the start of the new name is fixed, so the folder is searched for it. Finding exactly one
  // match also shows that the file was not moved aside twice.
  for (const auto& entry : fs::directory_iterator(data())) {
    if (entry.path().filename().string().rfind("state.json.unreadable-", 0) == 0) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  EXPECT_NE(read_file(core::runtime_error_log_path()).find("could not be read"), std::string::npos);

  // The next save writes a new file and leaves the moved one alone.
  core::save_state();
  // The competitor kept in memory is what gets written, so the failed read has cost no data.
  EXPECT_EQ(util::parse_json_text(read_file(data() / "state.json"))["competitors"].size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
}

TEST_F(StateFileTest, WithoutFileOrCopyMemoryStaysAndNothingIsWrittenButTheInstallation) {
  add_competitor(stored_competitor("c1", "Aino", "Mäkinen"));
  core::load_state();
  EXPECT_EQ(core::state().COMPETITORS.size(), 1u);
  EXPECT_FALSE(fs::exists(data() / "state.json"));
  // Even a load that finds no competition writes the installation file, again readable by its
  // owner only.
  EXPECT_TRUE(fs::exists(core::paths().STREAM_INSTALLATION_FILE));
  EXPECT_EQ(file_mode(core::paths().STREAM_INSTALLATION_FILE), 0600u);
}

TEST_F(StateFileTest, LoadingAnotherFileStartsCompetitionInfoFromTheDefaults) {
  core::state().COMPETITION_INFO["name"] = "Edellinen kisa";
  core::state().COMPETITION_INFO["custom_key_of_a"] = "A";
  core::save_state();

  // Another competition, written elsewhere under another inner name.
  json other = util::parse_json_text(read_file(data() / "state.json"));
  // Replaces the whole section, so the name and the custom key of the first competition are gone
  // from this file. Whatever is found in memory after the load must come from defaults, from this
  // file or from leftovers.
  other["competition_info"] = {{"date", "2026-03-01"}, {"state_filename", "elsewhere.json"}};
  write_file(data() / "b.json", util::dump_compact(other) + "\n");

  // The name in memory selects the file to load; the different name stored inside it must not win.
  core::state().COMPETITION_INFO["state_filename"] = "b.json";
  core::load_state();
  const json& info = core::state().COMPETITION_INFO;
  EXPECT_FALSE(info.contains("custom_key_of_a"));
  EXPECT_EQ(info["name"], "");
  EXPECT_EQ(info["date"], "2026-03-01");
  EXPECT_EQ(info["state_filename"], "b.json");  // saves go back to the file it came from
  // The file has no such value, so the load has to supply one.
  EXPECT_FALSE(info["media_context_id"].get<std::string>().empty());
  // The exact count catches a leftover key as well as a missing default. It has to be changed
  // whenever a default key is added or removed.
  EXPECT_EQ(info.size(), 43u);
}

TEST_F(StateFileTest, AFailedLoadLeavesMemoryAsItWasAndContainersKeepTheirIdentity) {
  add_competitor(stored_competitor("c1", "Aino", "Mäkinen"));
  core::save_state();
  json file = util::parse_json_text(read_file(data() / "state.json"));
  file["competitors"].push_back(stored_competitor("c2", "Eero", "Virtanen"));
  file["competition_info"]["name"] = "Uusi";
  write_file(data() / "state.json", util::dump_compact(file) + "\n");

  // Taken before the loads, so the later address check shows that the table is filled in place.
  // Code holding such a reference would otherwise go on reading an old table.
  auto& competitors = core::state().COMPETITORS;
  const json before = core::_serialize_state();
  // The hook throws during the load, when the file has already been found. Had the load changed
  // memory step by step, part of the new file would show up in the comparison below.
  core::persistence_hooks().normalize_competition_officials = [](const json&) -> json { throw std::runtime_error("refused"); };
  EXPECT_THROW(core::load_state(), std::runtime_error);
  EXPECT_EQ(core::_serialize_state(), before);

  // An empty hook is allowed: the same file now loads without it.
  core::persistence_hooks().normalize_competition_officials = nullptr;
  core::load_state();
  EXPECT_EQ(&competitors, &core::state().COMPETITORS);
  EXPECT_EQ(competitors.size(), 2u);
  EXPECT_EQ(core::state().COMPETITION_INFO["name"], "Uusi");
}

TEST_F(StateFileTest, LoadRepairsStoredEntries) {
  json file = json::object();
  json legacy = stored_competitor("c1", "Aino", "Mäkinen");
  legacy["best_squat"] = 100.0;
  // The first attempt has two good marks out of three and the second has none. Both are flagged as
  // skipped below, but only the second flag may survive the load.
  legacy["decisions"] = {{"squat", {{"good", "good", "red"}, {"red", "red", "red"}, {nullptr, nullptr, nullptr}}}};
  legacy["skipped_attempts"] = {{"squat", {true, true, false}}};
  // Only the first of the three can become a competitor. The last is an object with nothing but an
  // id, which shows that the right JSON type is not enough; the log names it by its zero-based
  // position, competitors[2].
  file["competitors"] = json::array({legacy, json("not a record"), json{{"id", "x"}}});
  // Birth year and acceptance are left out on purpose: the load must fill in 0 and true. The
  // unknown key must not cause the entry to be refused.
  file["registrations"] = json::array({json{{"id", "r1"}, {"first_name", "Eero"}, {"last_name", "V"}, {"gender", "male"},
                                            {"club_name", "S"}, {"extra", 1}},
                                       json(5)});
  json messages = json::array();
  for (int i = 0; i < 600; ++i) messages.push_back(json{{"n", i}});
  file["companion_messages"] = messages;
  file["groups"] = json::array({json{{"id", "g1"}, {"name", "R1"}, {"max_size", 10}, {"discipline", "powerlifting"}}});
  // The byte order mark in front must not make the file count as unreadable.
  write_file(data() / "state.json", "\xEF\xBB\xBF" + util::dump_compact(file));

  core::load_state();
  core::State& s = core::state();
  ASSERT_EQ(s.COMPETITORS.size(), 1u);  // the two broken entries are left out
  const auto& flags = s.COMPETITORS.at("c1").skipped_attempts[0];
  EXPECT_EQ(flags[0], false);  // a good lift is never a passed one
  EXPECT_EQ(flags[1], true);
  ASSERT_EQ(s.REGISTRATIONS.size(), 1u);
  EXPECT_EQ(s.REGISTRATIONS.at("r1").birth_year, 0);
  EXPECT_TRUE(s.REGISTRATIONS.at("r1").accepted);
  ASSERT_EQ(s.COMPANION_MESSAGES.size(), 500u);
  // The newest 500 of the 600 messages are kept, so numbers 0 to 99 are dropped and the first one
  // left is 100.
  EXPECT_EQ(s.COMPANION_MESSAGES.front()["n"], 100);
  // No `active`: nothing on the platform, round 1.
  EXPECT_FALSE(s.ACTIVE_GROUP_ID);
  EXPECT_FALSE(s.ACTIVE_LIFTER_ID);
  EXPECT_FALSE(s.CURRENT_LIFT_TYPE);
  EXPECT_EQ(s.CURRENT_ATTEMPT, 1);
  EXPECT_EQ(s.GROUPS.at("g1").name, "R1");
  // The skipped entries are reported.
  EXPECT_NE(read_file(core::runtime_error_log_path()).find("competitors[2]"), std::string::npos);

  core::save_state();
  // The old key is not part of the competitor record, so it disappears once the file is written
  // from memory.
  EXPECT_EQ(read_file(data() / "state.json").find("best_squat"), std::string::npos);
}

TEST_F(StateFileTest, ARefusedAutomationDocumentIsEmptiedAndTheFileRepaired) {
  core::save_state();
  json file = util::parse_json_text(read_file(data() / "state.json"));
  // Version 99 is not accepted, so the section is replaced by a new one with version 1 and the
  // other values of the file are kept.
  file["stream_automation_state"] = {{"schema_version", 99}};
  write_file(data() / "state.json", util::dump_compact(file) + "\n");

  core::load_state();
  EXPECT_EQ(core::state().STREAM_AUTOMATION_STATE["schema_version"], 1);
  const std::string repaired = read_file(data() / "state.json");
  // Indented text shows that the load itself repaired the file, since no save follows it here.
  EXPECT_EQ(repaired, util::dump_indent2(util::parse_json_text(repaired)) + "\n");
  EXPECT_EQ(util::parse_json_text(repaired)["stream_automation_state"]["schema_version"], 1);
}

// The load takes the stored records and events apart to build the state; a
// repair still writes every section it does not repair back as it was read.
TEST_F(StateFileTest, ARepairWritesTheOtherSectionsBackAsTheyWereRead) {
  core::save_state();
  json file = util::parse_json_text(read_file(data() / "state.json"));
  json legacy = stored_competitor("c1", "Aino", "Mäkinen");
  // This key and the registration's extra one do not survive an ordinary save. Finding them after
  // the load proves that the repair uses the values read and not records rebuilt from memory.
  legacy["best_squat"] = 100.0;
  file["competitors"] = json::array({legacy});
  file["registrations"] = json::array({json{{"id", "r1"}, {"first_name", "Eero"}, {"last_name", "V"},
                                            {"gender", "male"}, {"club_name", "S"}, {"extra", 1}}});
  file["competition_event_history"] = json::array({json{{"id", "e1"}, {"event_type", "note"}}});
  file["stream_automation_state"] = {{"schema_version", 99}};  // refused: the load repairs the file
  write_file(data() / "state.json", util::dump_compact(file) + "\n");

  core::load_state();
  ASSERT_EQ(core::state().COMPETITORS.size(), 1u);
  ASSERT_EQ(core::state().COMPETITION_EVENT_HISTORY.size(), 1u);
  const json written = util::parse_json_text(read_file(data() / "state.json"));
  EXPECT_EQ(written["stream_automation_state"]["schema_version"], 1);
  // Compared with the raw entry and not with the loaded competitor, which would lack the old key.
  EXPECT_EQ(written["competitors"], json::array({legacy}));
  EXPECT_EQ(written["registrations"], file["registrations"]);
  EXPECT_EQ(written["competition_event_history"], file["competition_event_history"]);
  EXPECT_EQ(keys_of(written), kTopLevelKeys);
}

// The first pass after a load makes the record texts of large tables on
// several threads: the fingerprint is the one the snapshot itself gives.
TEST_F(StateFileTest, TheFingerprintOfALargeLoadedMeetIsTheSnapshotDigest) {
  for (int i = 0; i < 300; ++i) {
    json entry = stored_competitor("c" + std::to_string(i), "Nostaja" + std::to_string(i), "Äijälä");
    entry["lot_no"] = i + 1;
    add_competitor(entry);
  }
  core::save_state();
  // The save has just filled the bookkeeping. Without clearing it the load could reuse those
  // texts, and the pass to be tested would not run.
  core::state_store::bookkeeping() = core::state_store::SaveBookkeeping{};  // as after a start
  core::load_state();
  ASSERT_EQ(core::state().COMPETITORS.size(), 300u);
  const std::string loaded = core::state().COMPETITION_STATE_FINGERPRINT;
  ASSERT_EQ(loaded.size(), 20u);
  // Calculated from the value in memory in one piece, so a record text missing or out of order in
  // the loaded fingerprint would show.
  EXPECT_EQ(loaded, core::digest(core::competition_snapshot(core::_serialize_state())).substr(0, 20));
  // A save of the unchanged meet writes the same text and keeps the fingerprint.
  const std::string text = read_file(data() / "state.json");
  core::save_state();
  core::flush_state_saves();
  EXPECT_EQ(read_file(data() / "state.json"), text);
  EXPECT_EQ(core::state().COMPETITION_STATE_FINGERPRINT, loaded);
}

TEST_F(StateFileTest, EmptyCategoriesAreFilledFromTheTemplateAndWrittenBack) {
  // Saved before the template is installed, so the file has an empty category list for the load to
  // fill.
  core::save_state();
  install_category_template();
  core::load_state();
  EXPECT_EQ(core::state().CATEGORIES.size(), 268u);
  EXPECT_EQ(util::parse_json_text(read_file(data() / "state.json"))["categories"].size(), 268u);
}

TEST_F(StateFileTest, LoadRepairHooksRunOnTheLoadedState) {
  // The sequence given below holds only bench, so deadlift has no place in it and the load must
  // move to a lift that has.
  core::state().CURRENT_LIFT_TYPE = "deadlift";
  core::save_state();
  core::persistence_hooks().competition_lift_sequence = [] { return std::vector<std::string>{"bench"}; };
  core::persistence_hooks().normalized_discipline_phase = [] { return std::string("bench"); };
  int journal_merges = 0;
  core::persistence_hooks().load_competition_event_journal = [&] { ++journal_merges; };
  core::load_state();
  EXPECT_EQ(core::state().CURRENT_LIFT_TYPE, "bench");
  EXPECT_EQ(core::state().COMPETITION_FLOW["discipline_phase"], "bench");
  EXPECT_EQ(journal_merges, 1);
  // The corrected values must be in the file too and not only in memory, as no save is called
  // after the load.
  const json written = util::parse_json_text(read_file(data() / "state.json"));
  EXPECT_EQ(written["active"]["current_lift_type"], "bench");
  EXPECT_EQ(written["competition_flow"]["discipline_phase"], "bench");
}

// ---- save ---------------------------------------------------------------------------------

TEST_F(StateFileTest, TheAwardFileIsWrittenOnlyWhenItChangedOrIsMissing) {
  int award_writes = 0;
  util::AtomicWriteSeams seams;
  // Counts the opening of a temporary file for the award file alone, so writes of the state file
  // in the same save do not disturb the number.
  seams.before_step = [&](util::AtomicWriteStep step, const fs::path& target) {
    if (step == util::AtomicWriteStep::open_temp && target.filename() == "_award_session.runtime.json") ++award_writes;
  };
  util::set_atomic_write_seams(seams);

  core::save_state();
  core::save_state();
  // The first save writes because the file is missing, the second finds nothing changed.
  EXPECT_EQ(award_writes, 1);
  fs::remove(core::award_session_file());
  core::save_state();
  // The contents are the same as before, so an unchanged session is not reason enough to skip the
  // write; the file must also still exist.
  EXPECT_EQ(award_writes, 2);
  core::state().AWARD_SESSION["headline"] = "Palkintojenjako";
  core::save_state();
  EXPECT_EQ(award_writes, 3);
  EXPECT_EQ(util::parse_json_text(read_file(core::award_session_file()))["headline"], "Palkintojenjako");
}

TEST_F(StateFileTest, AutomaticCheckpointsAtMostOncePerMinute) {
  core::Checkpoints store(core::checkpoint_db_file());
  core::save_state();
  add_competitor(stored_competitor("c1", "Aino", "Mäkinen"));
  // The state has changed, but 30 seconds after the first checkpoint no second one is made.
  // Another 31 seconds bring the distance to 61, and the next save makes one although nothing has
  // changed since the save before it.
  clock_->advance(std::chrono::seconds(30));
  core::save_state();
  EXPECT_EQ(store.list("state.json").size(), 1u);
  clock_->advance(std::chrono::seconds(31));
  core::save_state();
  ASSERT_EQ(store.list("state.json").size(), 2u);
  EXPECT_EQ(store.list("state.json")[0]["reason"], "Automaattinen palautuspiste");
  EXPECT_EQ(store.list("state.json")[0]["actor"], "");
}

TEST_F(StateFileTest, FastLiveSaveWritesOnlyTheFiles) {
  struct Case {
    const char* value;
    bool mirrored;
  };
  // Only the value 1 turns on the fast save here; the word true does not, so the database and the
  // checkpoints are written as usual.
  for (const Case& c : {Case{"1", false}, Case{"true", true}}) {
    // Starts the round without files, so those found afterwards were made by this save. It also
    // means the save has to create the folder itself.
    fs::remove_all(data());
    util::ScopedEnv fast("RAKTO_FAST_LIVE_SAVE", std::string(c.value));
    core::save_state();
    EXPECT_TRUE(fs::exists(data() / "state.json"));
    EXPECT_EQ(fs::exists(core::paths().STATE_DB_FILE), c.mirrored) << c.value;
    EXPECT_EQ(fs::exists(core::checkpoint_db_file()), c.mirrored) << c.value;
  }
}

TEST_F(StateFileTest, ADatabaseFailureAfterTheFileWasWrittenStillCompletesTheSave) {
  fs::create_directories(core::paths().STATE_DB_FILE);  // a folder where the database should be
  int marks = 0;
  core::persistence_hooks().online_results_mark_dirty = [&] { ++marks; };
  // Cleared first, so that finding it set below can only be the work of this save.
  core::COMPETITION_AUTOMATION_WAKE_EVENT.clear();
  add_competitor(stored_competitor("c1", "Aino", "Mäkinen"));

  EXPECT_NO_THROW(core::save_state());
  EXPECT_EQ(util::parse_json_text(read_file(data() / "state.json"))["competitors"].size(), 1u);
  // The steps after the database must still run once each: results marked as changed, the
  // automation woken and the fingerprint set. The failure itself only reaches the error log.
  EXPECT_EQ(marks, 1);
  EXPECT_TRUE(core::COMPETITION_AUTOMATION_WAKE_EVENT.is_set());
  EXPECT_EQ(core::state().COMPETITION_STATE_FINGERPRINT.size(), 20u);
  EXPECT_FALSE(read_file(core::runtime_error_log_path()).empty());
}

TEST_F(StateFileTest, TheInstallationFileCarriesTheVenueFieldsIntoALoadedCompetition) {
  core::State& s = core::state();
  s.STREAM_OUTPUT_STATE["youtube_stream_key"] = "venue-key";
  s.STREAM_OUTPUT_STATE["local_preview_url"] = "http://127.0.0.1:9999/x.m3u8";
  s.CAMERA_COMPANIONS["cam1"] = {{"label", "Etu"}};
  core::save_stream_installation_state();
  const json payload = util::parse_json_text(read_file(core::paths().STREAM_INSTALLATION_FILE));
  EXPECT_EQ(payload["schema_version"], 2);
  // Only these nine fields belong to the venue, in this order; the rest of the output state stays
  // with the competition.
  EXPECT_EQ(keys_of(payload["stream_output_state"]),
            (std::vector<std::string>{"camera_sources", "camera_device_bindings", "camera_source_owners",
                                      "local_ingest_base_url", "local_program_feed_url", "local_preview_url",
                                      "youtube_output_enabled", "youtube_rtmps_url", "youtube_stream_key"}));
  EXPECT_EQ(payload["stream_automation"]["enabled"], false);

  // A competition saved before the venue was set up gets the venue's wiring.
  s.reset();
  // Memory is empty at this point, so the state file is written without the venue's values. They
  // can come back only from the installation file, which this save must therefore not overwrite
  // with blanks.
  core::save_state();
  core::load_state();
  EXPECT_EQ(s.STREAM_OUTPUT_STATE["youtube_stream_key"], "venue-key");
  EXPECT_EQ(s.STREAM_OUTPUT_STATE["local_preview_url"], "http://127.0.0.1:9999/x.m3u8");
  EXPECT_TRUE(s.CAMERA_COMPANIONS.contains("cam1"));
}

TEST_F(StateFileTest, TheReferencePoolLivesBesideTheStateFile) {
  core::State& s = core::state();
  s.COMPETITION_INFO["state_filename"] = "sm.json";
  s.COMPETITION_REFERENCE_POOL = {json{{"first_name", "Aino"}}, json{{"first_name", "Eero"}}};
  s.COMPETITION_INFO["reference_pool_generated_at"] = "2026-01-01T10:00:00Z";
  core::save_reference_pool();
  // The name follows the active state file: the .json of sm.json gives way to
  // .reference_pool.json.
  EXPECT_EQ(core::get_reference_pool_file(), data() / "sm.reference_pool.json");

  // Emptied so that the two entries found after the load must come from the file.
  s.COMPETITION_REFERENCE_POOL.clear();
  core::load_reference_pool();
  EXPECT_EQ(s.COMPETITION_REFERENCE_POOL.size(), 2u);
  EXPECT_EQ(s.COMPETITION_INFO["reference_pool_count"], 2);

  fs::remove(core::get_reference_pool_file());
  // Left as a stale value on purpose. With the pool file gone, the load must reset the details
  // about the pool as well as the pool itself.
  s.COMPETITION_INFO["reference_pool_source_rows"] = 7;
  core::load_reference_pool();
  EXPECT_TRUE(s.COMPETITION_REFERENCE_POOL.empty());
  EXPECT_TRUE(s.COMPETITION_INFO["reference_pool_generated_at"].is_null());
  EXPECT_EQ(s.COMPETITION_INFO["reference_pool_source_rows"], 0);
}

TEST(StateStoreSettings, RetriesAndHistoryRowsHaveFloorsAndStopTheStartWhenNotWhole) {
  struct Case {
    std::optional<std::string> retries;
    std::optional<std::string> history;
    int expected_retries;  // -1: the start stops
    std::int64_t expected_history;
  };
  // Unset values give 8 retries and 0 history rows. Retries of 0 are raised to 1 and a history of
  // -3 to 0, while blanks around 12 are ignored. An empty text is not the same as unset: it stops
  // the start, as does a word, even when the other setting is valid.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 8, 0}, {"0", "-3", 1, 0}, {" 12 ", "5", 12, 5},
      {"", std::nullopt, -1, 0},          {"3", "many", -1, 0},
  };
  for (const Case& c : cases) {
    util::ScopedEnv retries("RAKTO_ATOMIC_WRITE_RETRIES", c.retries);
    util::ScopedEnv history("RAKTO_STATE_HISTORY_MAX_ROWS_PER_FILE", c.history);
    if (c.expected_retries < 0) {
      EXPECT_THROW(core::read_state_store_settings(), util::StartupError);
      continue;
    }
    core::read_state_store_settings();
    EXPECT_EQ(util::atomic_write_retries(), c.expected_retries);
    EXPECT_EQ(core::state_history_max_rows_per_file(), c.expected_history);
  }
  // Both settings are process-wide, so values such as the 12 and 5 of the third case would
  // otherwise carry over into later tests.
  util::set_atomic_write_retries(8);
  core::set_state_history_max_rows_per_file(0);
}

TEST(SkipFlags, AGoodLiftIsNeverAPassedOne) {
  // The first two squat attempts have two good marks, and red+blue counts as a mark against, so
  // their flags are cleared. The third also has two, but the value bad beside them keeps its flag.
  // Deadlift has no decisions and keeps its flag too, and bench has no flags, so it is not added.
  const json decisions = {{"squat", {{"good", "good", "red"}, {"good", "red+blue", "good"}, {"good", "bad", "good"}}},
                          {"bench", {{"good", "good", "good"}}}};
  const json skipped = {{"squat", {true, true, true}}, {"deadlift", {true}}};
  const json result = core::_normalized_legacy_skip_flags(decisions, skipped);
  EXPECT_EQ(result, (json{{"squat", {false, false, true}}, {"deadlift", {true}}}));
  // Flags that are not an object give an empty object and no error.
  EXPECT_EQ(core::_normalized_legacy_skip_flags(decisions, json("x")), json::object());

  core::Competitor c = core::Competitor::from_json(stored_competitor("c1", "A", "B"));
  // The table counts from zero, with bench second, while the functions below take the attempt
  // number from 1, so this is the third bench attempt.
  c.skipped_attempts[1][2] = true;
  EXPECT_TRUE(core::_attempt_is_skipped(c, "bench", 3));
  // An attempt number past the last one is answered with false and does not read outside the
  // table.
  EXPECT_FALSE(core::_attempt_is_skipped(c, "bench", 4));
  // The result tells whether a flag was really cleared, so the same call a second time gives
  // false.
  EXPECT_TRUE(core::_clear_attempt_skip(c, "bench", 3));
  EXPECT_FALSE(core::_clear_attempt_skip(c, "bench", 3));
}

}  // namespace core_store_state_file_test
}  // namespace persistence_test
