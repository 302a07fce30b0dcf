// A full disk under a running server: every mutating route whose save fails
// answers 500 with the save-failure text and leaves the competition in
// memory and on disk exactly as it was; once the disk recovers, a retry
// makes the change once.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store/state_file.hpp"
#include "preparation/registrations_test_support.hpp"
#include "support/full_disk.hpp"
#include "util/json.hpp"

namespace app_failed_save_test {

using core_test::FullDisk;
using entries_test::EntriesServer;
using Json = nlohmann::ordered_json;

// Sends every row of mutating_routes twice to a freshly seeded server: once while a FullDisk
// object lives, expecting a 500 and no change, and once after it is gone, expecting success and a
// changed state file. SetUp makes the records through the routes and keeps their ids here. The
// table is built before any server runs, so a row's path function and body_for put those ids in at
// request time. The snapshots taken by observe before, between and after the two requests carry
// the comparison. A new mutating route is covered only once it has a row.
struct Seeded {
  std::string group_id;
  std::string registration_id;
  std::string competitor_id;
};

// Everything a client or a restart could see of the competition. The
// memory's event tail is kept apart: the request journal adds the refused
// attempt to it, as it does for any refusal.
struct Observed {
  // Kept as JSON, not text, because this list may grow and is compared entry by entry.
  Json events;
  // The answers are kept as raw text, so even a changed order of the records counts as a
  // difference.
  std::string competitors;
  std::string groups;
  std::string registrations;
  std::string memory;
  std::string state_file;
  std::string award_file;
  std::string fingerprint;

};

// The requests are made before the lock is taken, so a handler that needs the same lock cannot end
// up waiting for this function.
Observed observe(EntriesServer& server, const std::filesystem::path& data) {
  Observed seen;
  seen.competitors = server.call("GET", "/api/competitors").body;
  seen.groups = server.call("GET", "/api/groups").body;
  seen.registrations = server.call("GET", "/api/registrations").body;
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json memory = core::_serialize_state();
  // Copied out before the erase below. Left in the dump, one journal entry for the refused request
  // would make the whole memory comparison fail.
  seen.events = memory["competition_event_history"];
  memory.erase("competition_event_history");
  seen.memory = memory.dump();
  // Read under the same lock as the memory, so a save that holds the lock cannot fall between the
  // two and make them disagree.
  seen.state_file = core_test::read_file(core::get_state_file());
  seen.award_file = core_test::read_file(core::award_session_file());
  seen.fingerprint = core::state().COMPETITION_STATE_FINGERPRINT;
  return seen;
}

struct MutatingRoute {
  // Used for the printed name, for the generated test name and to pick the row whose competitors
  // are counted after the retry. Renaming "quick competitor" here alone would skip that count
  // without any failure.
  std::string name;
  std::string method;
  std::function<std::string(const Seeded&)> path;
  Json body;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside MutatingRoute. A
// failure then shows "PATCH competitor edit" instead of raw bytes.
void PrintTo(const MutatingRoute& route, std::ostream* out) { *out << route.method << " " << route.name; }

std::vector<MutatingRoute> mutating_routes() {
  // The inner lambda copies the path, because it is called long after this parameter has gone.
  auto fixed = [](std::string path) { return [path](const Seeded&) { return path; }; };
  return {
      {"competitor edit", "PATCH", [](const Seeded& s) { return "/api/competitor/" + s.competitor_id; },
       Json{{"first_name", "Muutettu"}, {"body_weight", 91.5}}},
      {"quick competitor", "POST", fixed("/api/quick_competitor"),
       Json{{"first_name", "Pekka"}, {"last_name", "Pikainen"}, {"squat_start", 120}, {"deadlift_start", 200}}},
      {"weigh-in", "POST", [](const Seeded& s) { return "/api/weigh_in_from_registration/" + s.registration_id; },
       Json{{"body_weight", 82}, {"squat_start", 150}, {"bench_start", 100}, {"deadlift_start", 200}}},
      {"group create", "POST", fixed("/api/group"), Json{{"name", "B"}, {"discipline", "powerlifting"}, {"max_size", 8}}},
      {"group edit", "PATCH", [](const Seeded& s) { return "/api/group/" + s.group_id; }, Json{{"name", "Uusi nimi"}}},
      {"group member", "POST", [](const Seeded& s) { return "/api/group/" + s.group_id + "/add_competitor"; },
       Json{{"competitor_id", ""}}},
      {"registration create", "POST", fixed("/api/registration"),
       Json{{"first_name", "Uusi"}, {"last_name", "Ilmoittautuja"}, {"gender", "female"}, {"birth_year", 1995},
            {"club_name", "Voimaseura"}, {"declared_category_id", "N_Naiset_63_PL"}}},
      {"registration edit", "PATCH", [](const Seeded& s) { return "/api/registration/" + s.registration_id; },
       Json{{"first_name", "Korjattu"}}},
      {"competitor delete", "DELETE", [](const Seeded& s) { return "/api/competitor/" + s.competitor_id; }, nullptr},
      {"results reset", "POST", fixed("/api/competitors/reset_results"), Json::object()},
      {"police profile", "POST", fixed("/api/police_championship/initialize"), Json::object()},
      {"police participations", "PATCH",
       [](const Seeded& s) { return "/api/police_championship/competitors/" + s.competitor_id; },
       Json{{"district", "Itä-Uusimaa"}, {"include_bench", true}}},
      {"lot drawing", "POST", fixed("/api/registrations/assign_lots"), Json{{"mode", "by_name"}}},
      {"group selection", "POST", fixed("/api/secretary/select_group"), Json{{"group_id", ""}}},
      {"hand-picked lifter", "POST", fixed("/api/secretary/set_active_lifter"), Json{{"competitor_id", ""}}},
      {"award session update", "POST", fixed("/api/award_session"), Json{{"headline", "Palkinnot"}}},
      {"award ceremony start", "POST", fixed("/api/award_session/control"), Json{{"action", "start"}}},
      {"close-out to the awards", "POST", fixed("/api/competition_closeout"), Json{{"action", "to_awards"}}},
      {"close-out finish", "POST", fixed("/api/competition_closeout"), Json{{"action", "finish"}}},
  };
}

class FailedSaveTest : public ::testing::TestWithParam<MutatingRoute> {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      // Written straight into the state, under the lock. The seeded registration declares this
      // category, and the "registration create" row declares the other one.
      core::state().CATEGORIES["M_Miehet_83_PL"] = Json{{"name", "Miehet 83"}, {"weight_class_kg", 83}};
      core::state().CATEGORIES["N_Naiset_63_PL"] = Json{{"name", "Naiset 63"}, {"weight_class_kg", 63}};
    }
    // Seeded through the routes, so that everything is saved.
    auto group = server_.call("POST", "/api/group", {{"name", "A"}, {"discipline", "powerlifting"}, {"max_size", 10}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no route is tried with a
    // missing id.
    ASSERT_EQ(group.status, 201) << group.body;
    seeded_.group_id = group.json()["id"];
    auto registration =
        server_.call("POST", "/api/registration",
                     {{"first_name", "Aino"}, {"last_name", "Aalto"}, {"gender", "male"}, {"birth_year", 1990},
                      {"club_name", "Voimaseura"}, {"declared_category_id", "M_Miehet_83_PL"}});
    ASSERT_EQ(registration.status, 201) << registration.body;
    seeded_.registration_id = registration.json()["registration"]["id"];
    auto competitor = server_.call("POST", "/api/quick_competitor",
                                   {{"first_name", "Eino"}, {"last_name", "Esimerkki"}, {"squat_start", 100},
                                    {"bench_start", 70}, {"deadlift_start", 150}, {"lot_no", 5}});
    ASSERT_EQ(competitor.status, 201) << competitor.body;
    seeded_.competitor_id = competitor.json()["competitor"]["id"];
    server_.take_event_names();
  }

  // The route's body with the seeded ids filled in.
  Json body_for(const MutatingRoute& route) const {
    // Works on a copy, since the row belongs to the shared parameter table. An id is written only
    // where the row already has that key, so "group selection" gets the seeded group while the
    // null body of the delete passes through untouched.
    Json body = route.body;
    if (body.is_object() && body.contains("competitor_id")) body["competitor_id"] = seeded_.competitor_id;
    if (body.is_object() && body.contains("group_id")) body["group_id"] = seeded_.group_id;
    return body;
  }

  // GoogleTest builds a new fixture for each test, so each row gets its own server and no row sees
  // the changes of another.
  EntriesServer server_;
  Seeded seeded_;
};

TEST_P(FailedSaveTest, AnswersTheSaveFailureAndChangesNothingThenARetryMakesTheChangeOnce) {
  const MutatingRoute& route = GetParam();
  const std::filesystem::path data = core::get_state_file().parent_path();
  // Taken after the seeding and before the disk fills, so that it describes a fully saved
  // competition.
  const Observed before = observe(server_, data);

  {
    // The disk counts as full only while this object lives; the closing brace ends that before the
    // retry.
    FullDisk disk;
    auto answer = server_.call(route.method, route.path(seeded_), body_for(route));
    EXPECT_EQ(answer.status, 500) << answer.body;
    // The whole body is compared, so an extra key beside the error text fails as well.
    EXPECT_EQ(answer.json(), nlohmann::json({{"error", core::STATE_SAVE_FAILED_MESSAGE}}));
  }
  const Observed after_failure = observe(server_, data);
  EXPECT_EQ(after_failure.competitors, before.competitors);
  EXPECT_EQ(after_failure.groups, before.groups);
  EXPECT_EQ(after_failure.registrations, before.registrations);
  // Catches a route that changes the state first and does not undo it when the save fails, which
  // the file comparison alone would miss.
  EXPECT_EQ(after_failure.memory, before.memory);
  EXPECT_EQ(after_failure.state_file, before.state_file);
  EXPECT_EQ(after_failure.award_file, before.award_file);
  EXPECT_EQ(after_failure.fingerprint, before.fingerprint);
  // The events of before, then only the journal's record of the refusal.
  ASSERT_GE(after_failure.events.size(), before.events.size());
  // With 4 events before and 5 after, entries 0 to 3 must be identical and entry 4 must be an
  // api_mutation with status 500.
  for (std::size_t i = 0; i < after_failure.events.size(); ++i) {
    if (i < before.events.size()) {
      EXPECT_EQ(after_failure.events[i], before.events[i]) << i;
    } else {
      EXPECT_EQ(after_failure.events[i]["event_type"], "api_mutation") << after_failure.events[i].dump();
      EXPECT_EQ(after_failure.events[i]["details"]["status_code"], 500) << after_failure.events[i].dump();
    }
  }

  // The disk has room again: the same request goes through, once.
  auto retry = server_.call(route.method, route.path(seeded_), body_for(route));
  // A range, because the routes that create something answer 201 and others may answer 200.
  EXPECT_LT(retry.status, 300) << retry.body;
  const Observed after_retry = observe(server_, data);
  // Shows that the retry reached the disk and did not change the memory alone.
  EXPECT_NE(after_retry.state_file, before.state_file);
  if (route.name == "quick competitor") {
    const auto listed = nlohmann::json::parse(after_retry.competitors);
    const auto listed_before = nlohmann::json::parse(before.competitors);
    // Exactly one more than before: had the refused attempt left its competitor behind, the list
    // would have grown by two.
    EXPECT_EQ(listed.size(), listed_before.size() + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMutatingRoute, FailedSaveTest, ::testing::ValuesIn(mutating_routes()),
                         [](const ::testing::TestParamInfo<MutatingRoute>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so
                           // "weigh-in" becomes "weigh_in". Two row names that differ only in
                           // punctuation would collide. The cast matters because isalnum is
                           // undefined for a negative char.
                           for (char c : info.param.name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           return name;
                         });

}  // namespace app_failed_save_test
