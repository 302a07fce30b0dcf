// A scripted weigh-in desk session through the served routes: entry list,
// lots, groups, weigh-ins, edits, one reset and re-weigh, and then a restart
// of the core on the same data folder, which must show the same meet.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "preparation/weighin_reset.hpp"
#include "support/accounts_test_support.hpp"
#include "support/app_test_support.hpp"
#include "web/test_client.hpp"

namespace preparation_desk_session_test {

using Json = nlohmann::ordered_json;
using Body = nlohmann::json;

const std::string kPassword = "desk-session-pass-1";
const std::string kCategory = "M_Miehet_83_PL";

// Parses into the ordered type, so fields keep the order in which they were sent.
Json body_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }

// The competition as the state file would hold it, in the parts the desk touches.
Json desk_view() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json state = core::_serialize_state();
  Json competitors = Json::object();
  // Keys the competitors by id, so a test can look one up without knowing its position in the
  // saved list.
  for (const Json& competitor : state["competitors"]) competitors[competitor["id"].get<std::string>()] = competitor;
  // value() gives null when no reset has stored identities yet, where a plain lookup on the const
  // object would not be valid.
  return Json{{"registrations", state["registrations"]},
              {"competitors", competitors},
              {"groups", state["groups"]},
              {"identities", state["competition_flow"].value(preparation::WEIGHIN_RESET_IDENTITIES_KEY, Json())}};
}

// One run of the core on a data folder owned by the caller. Two instances in turn on the same
// folder stand for a restart, and a single logged-in client carries the session through the calls.
class DeskSession {
 public:
  explicit DeskSession(const std::filesystem::path& dir) {
    server_ = std::make_unique<core_test::InProcessServer>(
        dir, core_test::InProcessServer::Options{.env = accounts_test::cleared_account_settings()});
    // The account has to exist before the login below, and each new session puts it in place
    // again.
    accounts_test::put_account("chief", "admin", kPassword);
    client_ = std::make_unique<web::testing::Client>("127.0.0.1", server_->port());
    auto login = accounts_test::login(*client_, "chief", kPassword);
    // A non-fatal check, because the fatal gtest assertions cannot be used in a constructor.
    EXPECT_EQ(login.status, 200) << login.body;
  }
  // Client, server and then memory are taken down in that order. Clearing the global state is what
  // makes the restart real: the next session can get the meet only from the folder.
  ~DeskSession() {
    client_.reset();
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }
  // A wrong status is reported with the method, target and answer, but the script goes on. An
  // empty answer becomes null instead of a parse error.
  Json call(const std::string& method, const std::string& target, const Body& body, int status) {
    auto answer = client_->request(method, target, body.is_null() ? "" : body.dump(),
                                   {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, status) << method << " " << target << " " << answer.body;
    return answer.body.empty() ? Json() : body_of(answer);
  }

 private:
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<web::testing::Client> client_;
};

TEST(DeskSession, AWholeWeighinDeskSurvivesARestart) {
  core_test::TempDir dir;
  // These three outlive the inner scope, whose end destroys the first session before the second
  // one is made.
  Json before;
  std::string fingerprint;
  std::string reset_id;
  {
    DeskSession desk(dir.path());
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      core::state().CATEGORIES[kCategory] = Json{{"name", "Miehet 83"}, {"weight_class_kg", 83}};
    }
    // Several names are close or contain ä, such as Mäkinen and Mäkelä. The lot assignment by name
    // is checked here by its count, not by its order.
    const std::vector<std::string> last_names = {"Virtanen", "Korhonen", "Mäkinen", "Nieminen", "Mäkelä", "Hämäläinen",
                                                 "Laine",    "Heikkinen", "Koskinen", "Järvinen", "Lehtonen", "Lehtinen"};
    std::vector<std::string> rids;
    for (std::size_t i = 0; i < last_names.size(); ++i) {
      // group_hint alternates between 1 and 2, six entries each, and the birth years run from 1980
      // to 1991.
      Json created = desk.call("POST", "/api/registration",
                               {{"first_name", "Nostaja"}, {"last_name", last_names[i]}, {"gender", "male"},
                                {"birth_year", 1980 + static_cast<int>(i)}, {"club_name", "Voimaseura"},
                                {"declared_category_id", kCategory}, {"group_hint", i % 2 + 1}},
                               201);
      rids.push_back(created["registration"]["id"]);
    }
    EXPECT_EQ(desk.call("POST", "/api/registrations/assign_lots", {{"mode", "by_name"}}, 200)["count"], 12);
    for (const char* name : {"B", "A"}) {
      desk.call("POST", "/api/group", {{"name", name}, {"discipline", "powerlifting"}, {"max_size", 14}}, 201);
    }

    std::vector<std::string> ids;
    for (std::size_t i = 0; i < rids.size(); ++i) {
      // Body weights run from 80 to 82.75, within the 83 kg class, and the racks cycle through 6,
      // 7 and 8. The bench opener is text with a decimal comma, while the other weights are
      // numbers.
      Json weighed = desk.call("POST", "/api/weigh_in_from_registration/" + rids[i],
                               {{"body_weight", 80 + static_cast<double>(i) / 4}, {"squat_start", 150 + 5 * i},
                                {"bench_start", "100,5"}, {"deadlift_start", 200}, {"squat_rack", 6 + i % 3}},
                               201);
      // ids[i] is the competitor made from rids[i]. The edits below rely on the two lists staying
      // in step.
      ids.push_back(weighed["id"]);
    }
    const Json list = desk.call("GET", "/api/weigh_in_list", nullptr, 200);
    ASSERT_EQ(list.size(), 12u);
    for (const Json& item : list) EXPECT_EQ(item["is_weighed"], true);

    // Edits at the desk: a rack change, a repeated weigh-in with a new opener,
    // and a name correction in the entry list.
    Json seen;
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      // Read just before the rack change, so the expected_setup sent with it matches what is
      // stored.
      seen = preparation::stored_setup(core::state().COMPETITORS.at(ids[1]));
    }
    desk.call("POST", "/api/competitor/" + ids[1] + "/set_racks",
              {{"bench_rack", 5}, {"expected_setup", Body::parse(seen.dump())}}, 200);
    // The same registration is weighed in a second time. The later count of 12 competitors shows
    // that this updates the lifter and adds no new one.
    desk.call("POST", "/api/weigh_in_from_registration/" + rids[2],
              {{"body_weight", 82}, {"squat_start", 170}, {"bench_start", 100}, {"deadlift_start", 200}}, 201);
    // The correction goes to the registration alone, yet the competitor is expected to carry the
    // new name below.
    desk.call("PATCH", "/api/registration/" + rids[3], {{"first_name", "Korjattu"}}, 200);

    // One reset and re-weigh gives back the same competitor.
    Json snapshot;
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      snapshot = preparation::weighin_snapshot(core::state().COMPETITORS.at(ids[0]));
    }
    // The request names both the competitor and the weigh-in it means to undo, taken from the
    // current state.
    desk.call("POST", "/api/registration/" + rids[0] + "/reset_weigh_in",
              {{"confirm", true}, {"expected_competitor_id", ids[0]}, {"expected_weigh_in", Body::parse(snapshot.dump())}},
              200);
    reset_id = desk.call("POST", "/api/weigh_in_from_registration/" + rids[0],
                         {{"body_weight", 81}, {"squat_start", 155}}, 201)["id"];
    // The competitor had been reset, so getting the same id back depends on what the reset kept
    // about it.
    EXPECT_EQ(reset_id, ids[0]);

    before = desk_view();
    EXPECT_EQ(before["competitors"].size(), 12u);
    EXPECT_EQ(before["competitors"][ids[3]]["first_name"], "Korjattu");
    EXPECT_EQ(before["competitors"][ids[1]]["bench_rack"], 5);
    std::size_t placed = 0;
    for (const auto& group : before["groups"]) placed += group["competitors"].size();
    // The sum runs over both groups. If the re-weighed lifter had lost its place, it would be 11.
    EXPECT_EQ(placed, 12u);
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Taken while the first session still lives, since its destructor clears the state.
    fingerprint = core::competition_state_fingerprint();
  }

  DeskSession restarted(dir.path());
  // Comparing the text is stricter than comparing values: 82 and 82.0 are equal as JSON numbers
  // but differ here, and so does a changed field order.
  EXPECT_EQ(desk_view().dump(), before.dump());
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::competition_state_fingerprint(), fingerprint);
}

}  // namespace preparation_desk_session_test
