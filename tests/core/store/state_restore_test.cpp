// A failed save undoes its change: memory goes back to the state of the last
// save or load and the files the change had written are put back.
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/model/records.hpp"
#include "support/bounded_wait.hpp"
#include "support/state_file_fixture.hpp"

namespace persistence_test {
namespace core_store_state_restore_test {

// Fails atomic writes whose target's file name is `name` ("" = every write)
// at their first data write, as a full disk does: every one of them, or only
// the first (the disk recovers at once).
void fail_writes_to(const std::string& name, bool only_once = false) {
  // A shared counter, because the seam is a copyable callable and every copy has to count down the
  // same number. The value 1 lets one write fail, then reaches 0 and lets the rest pass. The value
  // -1 is neither 0 nor above 0, so it is never decremented and the failure lasts until the seams
  // are cleared.
  auto failures_left = std::make_shared<int>(only_once ? 1 : -1);
  util::AtomicWriteSeams seams;
  seams.before_step = [name, failures_left](util::AtomicWriteStep step, const fs::path& target) {
    // Other steps of an atomic write pass untouched. The name is compared with the last path
    // component only, so the folder does not matter.
    if (step != util::AtomicWriteStep::write_chunk || (!name.empty() && target.filename() != name)) return;
    if (*failures_left == 0) return;
    if (*failures_left > 0) --*failures_left;
    throw std::system_error(ENOSPC, std::generic_category(), "write " + target.string());
  };
  util::set_atomic_write_seams(seams);
}

// The state as one compact text. Tests compare these texts instead of single fields, so a section
// that was not put back shows up wherever it is.
std::string memory_text() { return util::dump_compact(core::_serialize_state()); }

// The state text as the database holds it, or nullopt when there is no row for the file name.
// Opening read-only means a missing database makes the constructor throw instead of creating an
// empty one that would hide the problem.
std::optional<std::string> database_row(const std::string& filename) {
  SQLite::Database db(core::paths().STATE_DB_FILE.string(), SQLite::OPEN_READONLY);
  SQLite::Statement row(db, "SELECT state_json FROM state_files WHERE filename = ?");
  row.bind(1, filename);
  if (!row.executeStep()) return std::nullopt;
  return row.getColumn(0).getString();
}

// SetUp fills the state, saves it and keeps copies of the memory text, both files and the
// fingerprint. A test then changes the state, makes a write fail, expects save_state to throw and
// calls expect_as_saved. Tests that move the restore point compare with a text they take
// themselves.
class StateRestoreTest : public PersistenceTest {
 protected:
  // Every section of the state file holds something, records with every
  // kind of value among them.
  void SetUp() override {
    PersistenceTest::SetUp();
    core::State& s = core::state();
    s.USERS["admin"] = json{{"password_hash", "x"}, {"role", "admin"}, {"active", true}};
    s.CATEGORIES["N_Naiset_63_PL"] = json{{"name", "Naiset 63"}, {"weight_class_kg", 63}};
    core::Registrant r = core::Registrant::from_json(json{{"id", "r1"},
                                                          {"first_name", "Aino"},
                                                          {"last_name", "Mäkinen"},
                                                          {"gender", "female"},
                                                          {"club_name", "Seura"},
                                                          {"birth_year", 1990},
                                                          {"declared_category_id", "N_Naiset_63_PL"},
                                                          {"lot_no", 3}});
    s.REGISTRATIONS["r1"] = r;
    // Two competitors, so that change_everything can edit one and erase the other; a restore has
    // to handle both.
    for (const char* id : {"c1", "c2"}) {
      json entry = stored_competitor(id, "Aino", std::string("Nostaja ") + id);
      // Floats, integers and nulls are mixed on purpose: the comparison is by text, so a value
      // that comes back written differently fails the test.
      entry["attempts"] = {{"squat", {100.0, 105, 107.5}}, {"bench", {60.0, nullptr, nullptr}},
                           {"deadlift", {120, nullptr, nullptr}}};
      entry["decisions"] = {{"squat", {{"good", "good", "red"}, nullptr, nullptr}}};
      entry["registration_id"] = "r1";
      core::Competitor c = core::Competitor::from_json(entry);
      s.COMPETITORS[id] = std::move(c);
    }
    core::Group g;
    g.id = "g1";
    g.name = "Aamu";
    g.max_size = 10;
    g.discipline = "powerlifting";
    // The reverse of the order in which the competitors were added, so a restore that rebuilt the
    // list instead of keeping its order would be noticed.
    g.competitors = {"c2", "c1"};
    s.GROUPS["g1"] = g;
    s.JUDGES[7] = core::JudgeInfo::from_json(json{{"id", 7}, {"name", "Tuomari"}, {"club", "Seura"}, {"level", "1"}});
    s.JUDGE_ASSIGNMENTS.push_back(json{{"id", "a1"}, {"judge_id", 7}});
    s.COMPETITION_INFO["name"] = "Syyskisat";
    s.COMPETITION_FLOW["competition_phase"] = "competition";
    s.COMPANION_DEVICES["d1"] = json{{"token_id", "t"}, {"expires_at", 1.5}};
    s.COMPANION_MESSAGES.push_back(json{{"id", "m1"}, {"text", "Hei"}});
    s.COMPETITION_EVENT_HISTORY.push_back(json{{"id", "e1"}, {"event_type", "x"}});
    s.ACTIVE_GROUP_ID = "g1";
    s.ACTIVE_LIFTER_ID = "c1";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 2;
    // This save creates the restore point. The copies below must be taken after it, or they would
    // not describe what a failed save goes back to.
    core::save_state();
    saved_memory_ = memory_text();
    saved_file_ = read_file(data() / "state.json");
    saved_award_ = read_file(core::award_session_file());
    saved_fingerprint_ = s.COMPETITION_STATE_FINGERPRINT;
  }

  // A change that touches every kind of section.
  static void change_everything() {
    // Changes memory only; the caller saves. The at() calls throw when c1, g1 or r1 is missing, so
    // this needs the records from SetUp to be there still.
    core::State& s = core::state();
    s.COMPETITORS.at("c1").first_name = "Muutettu";
    s.COMPETITORS.erase("c2");
    s.GROUPS.at("g1").competitors = {"c1"};
    s.REGISTRATIONS.at("r1").lot_no = 9;
    s.USERS.erase("admin");
    s.COMPETITION_INFO["name"] = "Toinen";
    s.AWARD_SESSION["headline"] = "Palkinnot";
    s.COMPANION_MESSAGES.clear();
    s.ACTIVE_LIFTER_ID.reset();
    s.CURRENT_ATTEMPT = 3;
  }

  // (Compared as booleans: the texts are long.)
  void expect_as_saved() {
    // Call this after the failed save and before any save that succeeds, since it compares with
    // the copies from SetUp.
    EXPECT_TRUE(memory_text() == saved_memory_);
    EXPECT_TRUE(read_file(data() / "state.json") == saved_file_);
    EXPECT_TRUE(read_file(core::award_session_file()) == saved_award_);
    EXPECT_EQ(core::state().COMPETITION_STATE_FINGERPRINT, saved_fingerprint_);
  }

  std::string saved_memory_, saved_file_, saved_award_, saved_fingerprint_;
};

TEST_F(StateRestoreTest, AStateFileThatCannotBeWrittenUndoesTheChangeInMemory) {
  const auto epoch = core::COMPETITION_OPERATION_EPOCH.load();
  int journal_merges = 0;
  // Counts calls of the journal hook. Undoing a change must not run it, nor move the operation
  // epoch read above, so both are checked after the failure.
  core::persistence_hooks().load_competition_event_journal = [&] { ++journal_merges; };
  change_everything();
  fail_writes_to("state.json");
  EXPECT_THROW(core::save_state(), core::StateSaveError);
  // The seams are global and this failure has no limit, so without clearing them the save at the
  // end of the test would throw too.
  util::set_atomic_write_seams({});
  expect_as_saved();
  EXPECT_EQ(core::COMPETITION_OPERATION_EPOCH.load(), epoch);
  EXPECT_EQ(journal_merges, 0);
  // The meet goes on: the next change saves normally.
  core::state().COMPETITION_INFO["name"] = "Kolmas";
  core::save_state();
  EXPECT_EQ(util::parse_json_text(read_file(data() / "state.json"))["competition_info"]["name"], "Kolmas");
}

TEST_F(StateRestoreTest, AnAwardFileThatCannotBeWrittenPutsTheWrittenStateFileBack) {
  change_everything();
  // Only the award file fails. The headline set by change_everything gives that file new content,
  // while state.json can be written and then has to be put back.
  fail_writes_to("_award_session.runtime.json");
  EXPECT_THROW(core::save_state(), core::StateSaveError);
  util::set_atomic_write_seams({});
  expect_as_saved();
  // The file ends with a newline that the database row lacks, hence the added "\n". If the row
  // were gone, value() would throw and fail the test.
  EXPECT_TRUE(database_row("state.json").value() + "\n" == saved_file_);
}

TEST_F(StateRestoreTest, AFailureLaterInAChangeAlsoUndoesItsEarlierSaves) {
  {
    // Declared before the scope, so it is released after the scope has ended: the whole change,
    // its end included, runs under the lock.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::StateChangeScope change;
    core::state().COMPETITION_INFO["name"] = "Välivaihe";
    core::state().AWARD_SESSION["headline"] = "Välivaihe";
    core::save_state();
    // Proves that the first save reached the disk. Otherwise the later comparison with saved_file_
    // would pass without anything having been undone.
    ASSERT_NE(read_file(data() / "state.json"), saved_file_);
    change_everything();
    // One failure only: the earlier save already replaced state.json, so undoing it means writing
    // that file again, and a lasting failure could stop that as well.
    fail_writes_to("state.json", /*only_once=*/true);
    EXPECT_THROW(core::save_state(), core::StateSaveError);
    util::set_atomic_write_seams({});
  }
  // Checked after the scope has closed, so its end must not bring back "Välivaihe" or any other
  // part of the change.
  expect_as_saved();
  EXPECT_TRUE(database_row("state.json").value() + "\n" == saved_file_);
  // Nothing is left over for the next change to undo.
  core::state().COMPETITION_INFO["name"] = "Seuraava";
  core::save_state();
  EXPECT_EQ(core::state().COMPETITION_INFO["name"], "Seuraava");
}

TEST_F(StateRestoreTest, ABackgroundSaveThatFailsLeavesNoHalfState) {
  // Carries the error from the worker to the test thread, where its type can be checked by
  // rethrowing it.
  std::exception_ptr failure;
  core_test::BoundedThread worker([&] {
    std::lock_guard lock(core::STATE_IO_LOCK);
    change_everything();
    // The empty name makes every target fail, so no file can take new content through an atomic
    // write.
    fail_writes_to("");
    try {
      core::save_state();
    } catch (...) {
      failure = std::current_exception();
    }
    util::set_atomic_write_seams({});
  });
  // The join must come before failure is read, because the worker writes that variable without any
  // other synchronisation with this thread.
  worker.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), core::StateSaveError);
  expect_as_saved();
}

// The token goes "before", "started", "again". Because another change is saved during the pause,
// the restore point moves to the moment of resuming, and the failed save brings back "started",
// not "before".
TEST_F(StateRestoreTest, ARequestMarkPutsBackTheClocksItSetAndKeepsWhatOthersSavedWhileItWaited) {
  core::State& s = core::state();
  s.CURRENT_COUNTDOWN_TOKEN = "before";
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::begin_request_state_change();
  s.CURRENT_COUNTDOWN_TOKEN = "started";
  s.COMPETITION_INFO["name"] = "Pyynnön muutos";
  // The request waits on outside work; another change is saved meanwhile.
  core::pause_request_state_change();
  s.COMPETITORS.at("c2").last_name = "Toisen pyynnön";
  core::save_state();
  // Taken after the other change was saved, so it contains the new last name of c2. The failed
  // save must return to exactly this text.
  const std::string others = memory_text();
  core::resume_request_state_change();

  s.CURRENT_COUNTDOWN_TOKEN = "again";
  s.COMPETITORS.at("c1").first_name = "Muutettu";
  fail_writes_to("state.json");
  EXPECT_THROW(core::save_state(), core::StateSaveError);
  util::set_atomic_write_seams({});
  core::end_request_state_change();

  EXPECT_TRUE(memory_text() == others);
  EXPECT_EQ(s.COMPETITORS.at("c2").last_name, "Toisen pyynnön");
  EXPECT_EQ(s.COMPETITORS.at("c1").first_name, "Aino");
  EXPECT_EQ(s.CURRENT_COUNTDOWN_TOKEN, "started");  // as it was when the request took the lock back
}

// The counterpart of the test above: nothing is saved during the pause, so the restore point stays
// at the beginning of the request. The token returns to "before" and the competition name to the
// one from SetUp.
TEST_F(StateRestoreTest, AWaitWithoutOtherSavesKeepsTheRequestsOwnStart) {
  core::State& s = core::state();
  s.CURRENT_COUNTDOWN_TOKEN = "before";
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::begin_request_state_change();
  s.CURRENT_COUNTDOWN_TOKEN = "started";
  s.COMPETITION_INFO["name"] = "Pyynnön muutos";
  core::pause_request_state_change();
  core::resume_request_state_change();
  fail_writes_to("state.json");
  EXPECT_THROW(core::save_state(), core::StateSaveError);
  util::set_atomic_write_seams({});
  core::end_request_state_change();
  expect_as_saved();
  // Checked apart from the text: the token was set after the save in SetUp, yet the text must
  // still equal the saved one.
  EXPECT_EQ(s.CURRENT_COUNTDOWN_TOKEN, "before");
}

TEST_F(StateRestoreTest, AStateFileCommittedByAnotherWriterIsTheRestorePoint) {
  // A route that commits its own text, as the weigh-in reset does.
  core::State& s = core::state();
  s.COMPETITORS.erase("c2");
  // The same text plus a newline is what a normal save leaves in state.json, so the direct write
  // below gives the file its usual form without calling save_state.
  const std::string committed = memory_text();
  util::atomic_write_text(data() / "state.json", committed + "\n", util::FileAccess::owner_only);

  s.COMPETITORS.at("c1").first_name = "Muutettu";
  fail_writes_to("state.json");
  EXPECT_THROW(core::save_state(), core::StateSaveError);
  util::set_atomic_write_seams({});
  EXPECT_TRUE(memory_text() == committed);
  // Going back to the last save_state instead of the committed file would bring c2 back.
  EXPECT_FALSE(s.COMPETITORS.contains("c2"));
}

TEST_F(StateRestoreTest, ALoadedStateIsTheRestorePointAndALoadKeepsItsOwnErrors) {
  core::State& s = core::state();
  // Emptying memory first makes sure that what is compared later came from the files.
  s.reset();
  core::load_state();
  const std::string loaded = memory_text();
  s.COMPETITION_INFO["name"] = "Muutettu";
  fail_writes_to("state.json");
  EXPECT_THROW(core::save_state(), core::StateSaveError);
  util::set_atomic_write_seams({});
  EXPECT_TRUE(memory_text() == loaded);

  // Before any save or load in this data folder there is nothing to go back
  // to: the error of the disk itself reaches the caller, memory untouched.
  core::paths().DATA_DIR = root_ / "other";
  s.COMPETITION_INFO["name"] = "Ilman palautuspistettä";
  fail_writes_to("state.json");
  // The StateSaveError handler stands first, because the first matching handler wins: a wrapped
  // error must count as a failure of the test even if it could also be caught as a system_error.
  try {
    core::save_state();
    ADD_FAILURE() << "the save went through";
  } catch (const core::StateSaveError&) {
    ADD_FAILURE() << "restored without a restore point";
  } catch (const std::system_error& error) {
    // The code is the one thrown by the seam, which shows that the original error came through
    // unchanged.
    EXPECT_EQ(error.code().value(), ENOSPC);
  }
  util::set_atomic_write_seams({});
  EXPECT_EQ(s.COMPETITION_INFO["name"], "Ilman palautuspistettä");
}

}  // namespace core_store_state_restore_test
}  // namespace persistence_test
