/*
 * Tests the competition event journal, where an event goes both to a bounded in-memory history and
 * to an append-only file with one JSON object per line. The tests write through the persist and
 * audit functions, then read the history, the file, or the rows merged from both. Later tests save
 * and load the state to see how journal lines written after a save rejoin the history. The fixture
 * supplies the folder, an empty state and a memory limit of 100, on which the trimming counts
 * depend.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/event_journal.hpp"
#include "core/store/journal_test_support.hpp"
#include "core/store/state_file.hpp"
#include "util/settings.hpp"

namespace core_store_journal_store_test {

using journal_test::ids_of;
using journal_test::json;
using journal_test::JournalTest;
namespace fs = std::filesystem;

// Has the event type and status that let an event outlive the memory limit; with another status it
// is trimmed like the rest.
json pending_request(const std::string& id, const std::string& status = "pending") {
  return json{{"id", id}, {"event_type", "athlete_action_request"}, {"status", status}};
}

TEST_F(JournalTest, AuditEventGoesToTailAndOneCompactLine) {
  core::state().COMPETITION_INFO["name"] = "Kevät-SM";
  core::state().COMPETITION_INFO["date"] = "2026-03-14";

  const json event = core::append_competition_audit_event(
      "flow_transition", "Siirrytty penkkiin", {.details = json{{"huomio", "Jäähy"}, {"pin", "1234"}}});

  // Keys are compared as a list because their order is part of the result: the ordered JSON type
  // writes them to the journal line in this order.
  std::vector<std::string> keys;
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "event_type", "summary", "details", "actor", "visibility",
                                            "created_at", "competition"}));
  EXPECT_EQ(event["id"].get<std::string>().rfind("flow_transition-", 0), 0u);
  // Details pass through the sanitizer before they are stored, so the pin reaches neither the
  // history nor the file.
  EXPECT_EQ(event["details"], json({{"huomio", "Jäähy"}, {"pin", "[redacted]"}}));
  EXPECT_EQ(event["actor"], core::EventActor::system().to_json());  // outside a request
  EXPECT_EQ(event["visibility"], "officials");
  EXPECT_EQ(event["competition"], json({{"name", "Kevät-SM"}, {"date", "2026-03-14"}, {"state_filename", "state.json"}}));
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history().back(), event);

  // The folder is made on the first write; the line is compact with raw UTF-8.
  const std::string text = core_test::read_file(journal());
  EXPECT_EQ(text, util::dump_compact(event) + "\n");
  EXPECT_NE(text.find("Jäähy"), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  EXPECT_EQ(text.find(", "), std::string::npos);

  // Empty type and summary are replaced by defaults, and omitted details become an empty object,
  // not null.
  const json defaults = core::append_competition_audit_event("", "");
  EXPECT_EQ(defaults["event_type"], "competition_event");
  EXPECT_EQ(defaults["summary"], "Kilpailutapahtuma");
  EXPECT_EQ(defaults["details"], json::object());
  EXPECT_EQ(journal_events().size(), 2u);  // appended, never rewritten
}

TEST_F(JournalTest, JournalPathFollowsTheActiveStateFile) {
  core::append_competition_audit_event("a", "yksi");
  // The path is worked out from the state file name at the time of each call, so the next event
  // goes to kisa_2026.audit.jsonl while the first stays in the old journal.
  core::state().COMPETITION_INFO["state_filename"] = "kisa_2026.json";
  EXPECT_EQ(core::competition_audit_file(), journal("kisa_2026"));
  core::append_competition_audit_event("b", "kaksi");
  EXPECT_EQ(journal_events("state").size(), 1u);
  EXPECT_EQ(journal_events("kisa_2026").size(), 1u);
}

TEST_F(JournalTest, PersistFillsOnlyMissingKeysAndOnceStoresAnIdOnce) {
  const json stored = core::persist_competition_event(json{{"id", "req-1"}, {"visibility", "developer"}, {"x", 1}});
  EXPECT_EQ(stored["id"], "req-1");
  EXPECT_EQ(stored["visibility"], "developer");
  EXPECT_TRUE(stored.contains("created_at"));
  EXPECT_EQ(stored["competition"]["state_filename"], "state.json");

  // The id is already known, so the stored event comes back with x still 1 and nothing is written.
  // That is why the history and the file hold two events at the end, not three.
  const json again = core::persist_competition_event_once(json{{"id", "req-1"}, {"x", 2}});
  EXPECT_EQ(again["x"], 1);
  const json fresh = core::persist_competition_event(json{{"event_type", "x"}});
  EXPECT_EQ(fresh["id"].get<std::string>().rfind("competition-event-", 0), 0u);
  EXPECT_EQ(history().size(), 2u);
  EXPECT_EQ(journal_events().size(), 2u);

  // An event must be a JSON object, since missing keys are filled into it.
  EXPECT_THROW(core::persist_competition_event(json::array()), std::invalid_argument);
}

TEST_F(JournalTest, TrimKeepsOlderPendingAthleteRequestsUntilResolved) {
  for (int i = 0; i < 3; ++i) core::persist_competition_event(pending_request("req-" + std::to_string(i)));
  for (int i = 0; i < 100; ++i) core::persist_competition_event(json{{"id", "e" + std::to_string(i)}});
  // The newest 100 events fill the limit, and the three older pending requests are kept on top of
  // it: 100 + 3 = 103.
  ASSERT_EQ(history().size(), 103u);
  EXPECT_EQ(history().front()["id"], "req-0");
  EXPECT_EQ(history()[3]["id"], "e0");

  // The status is changed in memory only; trimming happens when the next event is persisted. Of
  // the 104 events then present the newest 100 remain, so the three requests and e0 go and e1
  // becomes the first.
  for (int i = 0; i < 3; ++i) history()[i]["status"] = "accepted";
  core::persist_competition_event(json{{"id", "e100"}});
  ASSERT_EQ(history().size(), 100u);
  EXPECT_EQ(history().front()["id"], "e1");
}

TEST_F(JournalTest, JournalTailSkipsBomBrokenAndNonObjectLines) {
  // Lines in order: a valid one after a byte order mark, broken JSON, an array, an invalid UTF-8
  // byte, an empty line, one ending in CR LF, and a last one without a line feed. Only the three
  // valid objects count towards the limit.
  core_test::write_file(journal(), "\xEF\xBB\xBF{\"id\":\"1\"}\n{broken\n[1,2]\n{\"id\":\"\xFF\"}\n\n{\"id\":\"2\"}\r\n{\"id\":\"3\"}");
  EXPECT_EQ(ids_of(core::_competition_event_journal_tail(10)), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids_of(core::_competition_event_journal_tail(2)), (std::vector<std::string>{"2", "3"}));
  // A limit of 0 is treated as 1 and still returns the newest event.
  EXPECT_EQ(ids_of(core::_competition_event_journal_tail(0)), (std::vector<std::string>{"3"}));
  fs::remove(journal());
  EXPECT_TRUE(core::_competition_event_journal_tail(10).empty());
}

TEST_F(JournalTest, JournalTailAcrossManyReadBlocksKeepsOrder) {
  // Lines of about 200 bytes: the file spans several read blocks, and lines
  // straddle their borders.
  std::string text;
  const std::string padding(180, 'x');
  for (int i = 0; i < 3000; ++i) text += "{\"id\":\"" + std::to_string(i) + "\",\"p\":\"" + padding + "\"}\n";
  core_test::write_file(journal(), text);
  const auto tail = core::_competition_event_journal_tail(2500);
  ASSERT_EQ(tail.size(), 2500u);
  // Of ids 0 to 2999 the last 2500 start at 500, and they come oldest first even though the tail
  // is taken from the end.
  for (std::size_t i = 0; i < tail.size(); ++i) ASSERT_EQ(tail[i]["id"], std::to_string(500 + i));
  EXPECT_EQ(core::_competition_event_journal_tail(5000).size(), 3000u);
}

TEST_F(JournalTest, MergeKeepsTheLastVersionOfEachIdAtItsPosition) {
  // The first "a" gives way to the later one, which keeps its own later place after {"x":1}. The
  // text is dropped because it is no object, and events with a missing or empty id are never
  // merged, so six inputs give four.
  const std::vector<json> events = {
      json{{"id", "a"}, {"v", 1}}, json{{"id", "b"}}, json("not an event"), json{{"x", 1}},
      json{{"id", "a"}, {"v", 2}}, json{{"id", ""}, {"x", 2}},
  };
  const auto merged = core::_deduplicated_competition_events(events);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0], json({{"id", "b"}}));
  EXPECT_EQ(merged[1], json({{"x", 1}}));
  EXPECT_EQ(merged[2], json({{"id", "a"}, {"v", 2}}));
  EXPECT_EQ(merged[3], json({{"id", ""}, {"x", 2}}));
}

TEST_F(JournalTest, LoadMergesJournalIntoTheSavedTail) {
  // Copied before the journal is configured, because the hooks are shared by the whole process and
  // the fixture does not put them back.
  const core::PersistenceHooks saved_hooks = core::persistence_hooks();
  util::ScopedEnv fast_save("RAKTO_FAST_LIVE_SAVE", "1");
  core::configure_competition_event_journal(100);

  core::persist_competition_event(json{{"id", "saved"}, {"summary", "ennen"}});
  core::save_state();
  // Written after the last save: a request's two versions, and a journal-only
  // version of the saved event (the state file's version wins over it).
  core::_append_competition_event_journal(pending_request("req-1"));
  core::_append_competition_event_journal(pending_request("req-1", "accepted"));
  core::_append_competition_event_journal(json{{"id", "saved"}, {"summary", "journal"}});

  core::load_state();
  // Journal events are merged ahead of the saved ones and the last version of an id wins. The
  // sequence saved, req-1, req-1, saved from the journal, followed by saved from the state file,
  // leaves the accepted req-1 and then the state file's "ennen".
  EXPECT_EQ(ids_of(history()), (std::vector<std::string>{"req-1", "saved"}));
  EXPECT_EQ(history()[0]["status"], "accepted");
  EXPECT_EQ(history()[1]["summary"], "ennen");

  const auto rows = core::_competition_event_rows_from_storage(std::nullopt);
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"req-1", "saved"}));
  core::persistence_hooks() = saved_hooks;
}

TEST_F(JournalTest, LoadKeepsOlderPendingRequestsBeyondTheMemoryBound) {
  const core::PersistenceHooks saved_hooks = core::persistence_hooks();
  util::ScopedEnv fast_save("RAKTO_FAST_LIVE_SAVE", "1");
  core::configure_competition_event_journal(100);

  for (int i = 0; i < 2; ++i) core::persist_competition_event(pending_request("req-" + std::to_string(i)));
  for (int i = 0; i < 100; ++i) core::persist_competition_event(json{{"id", "e" + std::to_string(i)}});
  ASSERT_EQ(history().size(), 102u);
  core::save_state();

  core::load_state();
  // Loading must spare pending requests just as persisting does; a plain cut to the limit of 100
  // would lose req-0 and req-1 at every restart.
  ASSERT_EQ(history().size(), 102u);
  EXPECT_EQ(history()[0]["id"], "req-0");
  EXPECT_EQ(history()[1]["id"], "req-1");
  EXPECT_EQ(history().back()["id"], "e99");
  core::persistence_hooks() = saved_hooks;
}

TEST_F(JournalTest, RowLimitIsDefaultedAndClamped) {
  std::string text;
  for (int i = 0; i < 10005; ++i) text += "{\"id\":\"j" + std::to_string(i) + "\"}\n";
  core_test::write_file(journal(), text);
  // Shares its id with the last journal line, so the two sources hold 10006 distinct events,
  // enough to reach the upper bound of 10000.
  history().push_back(json{{"id", "j10004"}, {"from", "memory"}});
  history().push_back(json{{"id", "m1"}});

  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t rows;
  } cases[] = {{std::nullopt, 500}, {0, 500}, {20000, 10000}, {-5, 1}, {7, 7}};
  for (const auto& c : cases) {
    const auto rows = core::_competition_event_rows_from_storage(c.limit);
    ASSERT_EQ(rows.size(), c.rows) << (c.limit ? *c.limit : -999);
    EXPECT_EQ(rows.back()["id"], "m1");
  }
  const auto seven = core::_competition_event_rows_from_storage(7);
  // The memory version of j10004 replaces the journal's and keeps its place before m1, so six
  // journal ids and m1 make up the seven.
  EXPECT_EQ(ids_of(seven), (std::vector<std::string>{"j9999", "j10000", "j10001", "j10002", "j10003", "j10004", "m1"}));
  EXPECT_EQ(seven[5]["from"], "memory");
}

TEST_F(JournalTest, UnwritableDataFolderLosesJournalLinesSilently) {
  core_test::write_file(dir_.path() / "not_a_folder", "x");
  // The data folder is now a regular file, so no audit folder can be made under it. The event must
  // still reach the history, and the rows are then served from memory alone.
  core::paths().DATA_DIR = dir_.path() / "not_a_folder";
  json event;
  EXPECT_NO_THROW(event = core::append_competition_audit_event("flow_transition", "Tauko"));
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(ids_of(core::_competition_event_rows_from_storage(10)), (std::vector<std::string>{event["id"]}));
}

}  // namespace core_store_journal_store_test
