// The judge administration's audit trail: reading the newest rows and
// restoring a judge or a judge assignment from a row, each restore leaving a
// row of its own that undoes it.
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/access/judge_admin.hpp"
#include "core/store/snapshot_db.hpp"
#include "officials_desk_fixture.hpp"

namespace refereeing_judge_admin_history_test {

using Json = nlohmann::ordered_json;
using refereeing_test::OfficialsDeskTest;

// The tests write audit rows straight into the trail with chosen before-states, restore them over
// HTTP, then compare the register, the trail and the state file with what they held before.
class JudgeAdminHistoryTest : public OfficialsDeskTest {
 protected:
  // Answers the new row's id, which `restore` takes. `before` is what a restore puts back; passing
  // null gives a row without a before-state, which the restore route refuses.
  std::int64_t audit_row(const std::string& type, const std::string& entity, const Json& before,
                         const Json& after = Json::object()) {
    core::JudgeAdminAuditEntry entry;
    entry.action = "edit";
    entry.entity_type = type;
    entry.entity_id = entity;
    entry.before_state = before;
    entry.after_state = after;
    entry.actor = "jadmin";
    entry.actor_role = "judge_admin";
    return core::log_judge_admin_audit(entry);
  }
  web::testing::ClientResponse restore(std::int64_t id, const std::string& user = "jadmin",
                                       const web::testing::HeaderList& headers = {}) {
    return call("POST", "/api/judge_admin/history/" + std::to_string(id) + "/restore", nullptr, user, headers);
  }
  Json history(const std::string& query = "") { return parse(call("GET", "/api/judge_admin/history" + query, nullptr)); }
  // The stored before-state of a row: null for SQL NULL.
  Json before_of(std::int64_t id) {
    // Stays JSON null both when the row is missing and when its column is SQL NULL, so a null
    // answer alone doesn't prove that the row exists.
    Json out;
    core::open_state_db([&](SQLite::Database& db) {
      SQLite::Statement q(db, "SELECT before_json FROM judge_admin_audit WHERE id = ?");
      q.bind(1, id);
      if (q.executeStep() && !q.getColumn(0).isNull()) out = Json::parse(q.getColumn(0).getString());
    });
    return out;
  }
  Json judge_json(std::int64_t id) {
    // Answers JSON null for an id the register doesn't hold, so a comparison with a missing judge
    // fails as an assertion instead of throwing from `at`.
    return locked([&](core::State& s) { return s.JUDGES.count(id) ? s.JUDGES.at(id).to_json() : Json(); });
  }
};

TEST_F(JudgeAdminHistoryTest, HistoryLimitsAndColumns) {
  // Five rows more than the default page of 200, so the default cut can be told from the whole
  // trail.
  for (int i = 0; i < 205; ++i) audit_row("user", "u" + std::to_string(i), nullptr);
  struct Case {
    std::string query;
    std::size_t rows;
  };
  // A whole number is clamped to 1..1000: 0 and -4 give one row, and the twenty-digit value, too
  // large for 64 bits, still counts as a large limit and gives all 205. An absent limit, "abc" and
  // "1.5" fall back to 200.
  for (const Case& c : std::vector<Case>{{"", 200},
                                         {"?limit=5000", 205},
                                         {"?limit=99999999999999999999", 205},
                                         {"?limit=0", 1},
                                         {"?limit=-4", 1},
                                         {"?limit=abc", 200},
                                         {"?limit=1.5", 200},
                                         {"?limit=3", 3}}) {
    EXPECT_EQ(history(c.query).size(), c.rows) << c.query;
  }
  // 205 + 800 = 1005 rows, five above the cap, so a limit of 5000 has to stop at 1000.
  for (int i = 0; i < 800; ++i) audit_row("user", "v", nullptr);
  EXPECT_EQ(history("?limit=5000").size(), 1000u);
  const Json newest = history("?limit=1")[0];
  // The ordered JSON type keeps the keys as they were sent, so this pins the order of the columns
  // too, and that the list leaves out the before- and after-states.
  std::vector<std::string> keys;
  for (auto it = newest.begin(); it != newest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "actor", "actor_role", "override_mode", "entity_type",
                                            "entity_id", "action", "summary"}));
  // The last of the 1005 rows comes first, so the list runs from the newest down.
  EXPECT_EQ(newest["id"], 1005);
  EXPECT_EQ(call("GET", "/api/judge_admin/history", nullptr, "executive").status, 403);
  // An administrator reads the trail without the override header; it is restoring that asks for
  // it.
  EXPECT_EQ(call("GET", "/api/judge_admin/history", nullptr, "admin").status, 200);
}

TEST_F(JudgeAdminHistoryTest, RefusalsChangeNothing) {
  const Json matti = judge_json(1);
  Json renamed = matti;
  renamed["name"] = "Vanha Nimi";
  Json unknown_key = matti;
  unknown_key["shoe_size"] = 44;
  Json no_level = matti;
  no_level.erase("level");
  // This row has an after-state but no before-state, so it is refused as not restorable before its
  // type matters. The later user row with a before-state reaches the answer about the type
  // instead.
  const std::int64_t user_row = audit_row("user", "matti", nullptr, {{"username", "matti"}});
  // A row that could be restored, so the two administrator cases below can fail on access rights
  // alone.
  const std::int64_t judge_row = audit_row("judge", "1", renamed);
  struct Case {
    const char* name;
    std::int64_t row;
    int status;
    std::string error;
    std::string user = "jadmin";
    web::testing::HeaderList headers = {};
  };
  // The `audit_row` calls inside the list write their rows while it is built, so these rows
  // already belong to the counts taken further down.
  const std::vector<Case> cases{
      {"user row", user_row, 400, "Tätä audit-riviä ei voi palauttaa."},
      {"unknown row", 999999, 404, "Audit-riviä ei löytynyt."},
      {"admin without override", judge_row, 403, "Judge admin write access required", "admin"},
      {"admin with another header value", judge_row, 403, "Judge admin write access required", "admin",
       {{"X-RAKTO-ADMIN-OVERRIDE", "0"}}},
      {"no before-state", audit_row("judge", "1", nullptr), 400, "Tätä audit-riviä ei voi palauttaa."},
      {"user row with a before-state", audit_row("user", "matti", {{"username", "matti"}}), 400,
       "Tämän tietotyypin palautusta ei ole vielä toteutettu."},
      // Stored fields that do not fit the register record, or another judge's id.
      {"unknown judge field", audit_row("judge", "1", unknown_key), 400, "Audit-rivin palautusdata on virheellinen."},
      {"missing judge field", audit_row("judge", "1", no_level), 400, "Audit-rivin palautusdata on virheellinen."},
      {"judge is a list", audit_row("judge", "1", Json::array({1})), 400, "Audit-rivin palautusdata on virheellinen."},
      {"other judge's id", audit_row("judge", "2", renamed), 400, "Audit-rivin palautusdata on virheellinen."},
      {"entity id not a number", audit_row("judge", "yksi", renamed), 400,
       "Audit-rivin palautusdata on virheellinen."},
      {"assignment of another id", audit_row("judge_assignment", "a-1", {{"id", "a-2"}}), 400,
       "Audit-rivin palautusdata on virheellinen."},
      {"assignment without id", audit_row("judge_assignment", "a-1", {{"status", "asked"}}), 400,
       "Audit-rivin palautusdata on virheellinen."},
  };
  // A row whose before-state is no JSON text at all.
  std::int64_t broken = 0;
  // `audit_row` can store nothing but valid JSON, so the broken text goes in by plain SQL.
  core::open_state_db([&](SQLite::Database& db) {
    db.exec("INSERT INTO judge_admin_audit (created_at, actor, entity_type, entity_id, action, before_json) "
            "VALUES ('2026-01-01T00:00:00Z', 'x', 'judge', '1', 'edit', '{not json')");
    // The last row id belongs to the connection that did the insert, so it is read inside the same
    // callback.
    broken = db.getLastInsertRowid();
  });
  // Both baselines are taken after the last row is written; from here on a change in the file or
  // the row count can come from the refused restores alone.
  const std::string before = state_file_text();
  const std::size_t rows = history("?limit=1000").size();
  for (const Case& c : cases) {
    auto r = restore(c.row, c.user, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.name;
  }
  auto r = restore(broken);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "Audit-rivin palautusdata on virheellinen.");
  EXPECT_EQ(state_file_text(), before);
  EXPECT_EQ(history("?limit=1000").size(), rows);
  EXPECT_EQ(judge_json(1), matti);
}

TEST_F(JudgeAdminHistoryTest, RestoresJudgesAndTheirUndo) {
  // Over an existing judge, by the administrator through the override.
  const Json matti = judge_json(1);
  Json old = matti;
  old["name"] = "Matti Vanha";
  old["level"] = "K2";
  const std::int64_t row = audit_row("judge", "1", old);
  // The administrator may restore with the header value "1"; the value "0" is refused in the test
  // above. The use of the override is recorded in the new row's `override_mode`.
  auto restored = restore(row, "admin", {{"X-RAKTO-ADMIN-OVERRIDE", "1"}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(parse(restored), (Json{{"message", "ok"}}));
  EXPECT_EQ(judge_json(1), old);
  const Json written = history("?limit=1")[0];
  EXPECT_EQ(written["action"], "restore");
  EXPECT_EQ(written["entity_type"], "judge");
  EXPECT_EQ(written["entity_id"], "1");
  EXPECT_EQ(written["override_mode"], 1);
  EXPECT_EQ(written["actor"], "admin");
  EXPECT_EQ(written["summary"], "Tuomarin 1 tila palautettu audit-riviltä " + std::to_string(row) + ".");
  // The restore's row keeps the judge as he was just before it, which is what makes the restore
  // itself restorable.
  EXPECT_EQ(before_of(written["id"]), matti);
  // Restoring the restore's row undoes it.
  ASSERT_EQ(restore(written["id"]).status, 200);
  EXPECT_EQ(judge_json(1), matti);
  // The judge administrator writes by his own right, so his restore isn't marked as an override.
  EXPECT_EQ(history("?limit=1")[0]["override_mode"], 0);

  // A deleted judge comes back under its id; that restore's row has no
  // before-state and cannot be restored; the register never hands the id out again.
  const Json liisa = judge_json(2);
  const std::int64_t liisa_row = audit_row("judge", "2", liisa);
  ASSERT_EQ(call("DELETE", "/api/judges/2", nullptr).status, 200);
  Json high = liisa;
  // An id far above those in use, to see whether a restore moves the register's next id.
  high["id"] = 40;
  const std::int64_t high_row = audit_row("judge", "40", high);
  ASSERT_EQ(restore(liisa_row).status, 200);
  EXPECT_EQ(judge_json(2), liisa);
  // Judge 2 was absent when restored, so there was no earlier state to store, and restoring this
  // row would have nothing to put back.
  const std::int64_t revived = history("?limit=1")[0]["id"];
  EXPECT_TRUE(before_of(revived).is_null());
  auto again = restore(revived);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again), "Tätä audit-riviä ei voi palauttaa.");
  // A judge restored above every id issued, then gone from the register
  // another way than its deletion (another competition's register loaded).
  ASSERT_EQ(restore(high_row).status, 200);
  // Erasing from the state directly goes round the delete route. The next judge must still get 40
  // + 1 = 41, so the next id can't be worked out from the judges now present.
  locked([](core::State& s) { return s.JUDGES.erase(40); });
  auto added = call("POST", "/api/judges", {{"name", "Uusi"}, {"level", "K1"}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(parse(added)["judge"]["id"], 41);

  // The judges survive a restart, and so do the rows.
  const std::size_t rows = history("?limit=1000").size();
  restart();
  EXPECT_EQ(judge_json(2), liisa);
  EXPECT_EQ(history("?limit=1000").size(), rows);
}

TEST_F(JudgeAdminHistoryTest, ARestoredAssignmentGoesToTheEndAndCanBeUndone) {
  for (const char* task : {"jury", "judge_left"}) {
    // Two assignments are needed for a change of place in the list to show.
    ASSERT_EQ(call("POST", "/api/judge_assignments", {{"judge_id", 1}, {"task_role", task}}).status, 200);
  }
  const Json list = locked([](core::State& s) { return Json(s.JUDGE_ASSIGNMENTS); });
  const std::string first = list[0]["id"];
  Json old = list[0];
  old["status"] = "declined";
  old["decline_reason"] = "Ei pääse";
  const std::int64_t row = audit_row("judge_assignment", first, old);
  ASSERT_EQ(restore(row).status, 200);
  Json now = locked([](core::State& s) { return Json(s.JUDGE_ASSIGNMENTS); });
  ASSERT_EQ(now.size(), 2u);
  // The restored assignment is taken out of its old place and appended: the list [first, second]
  // becomes [second, restored first].
  EXPECT_EQ(now[0], list[1]);
  EXPECT_EQ(now[1], old);
  const Json written = history("?limit=1")[0];
  EXPECT_EQ(written["entity_type"], "judge_assignment");
  EXPECT_EQ(written["summary"], "Tuomaritehtävä " + first + " palautettu audit-riviltä " + std::to_string(row) + ".");
  EXPECT_EQ(before_of(written["id"]), list[0]);
  ASSERT_EQ(restore(written["id"]).status, 200);
  now = locked([](core::State& s) { return Json(s.JUDGE_ASSIGNMENTS); });
  // The undo brings back the content, not the old place: the assignment stays last, at index 1.
  EXPECT_EQ(now[1], list[0]);
}

}  // namespace refereeing_judge_admin_history_test
