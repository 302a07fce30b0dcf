// The results snapshot as the public and the final ranking see it: buckets,
// places, GL points, best lifters, the bomb-out rule, scope and key order.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/results_service.hpp"
#include "core/model/globals.hpp"
#include "core/store/state_file.hpp"
#include "core/view/club_brand_source.hpp"
#include "results/results.hpp"
#include "results/results_meet_fixture.hpp"
#include "results/snapshot_build.hpp"
#include "support/bounded_wait.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace results_test {
namespace results_results_snapshot_test {

using Names = std::vector<std::string>;

// Checks the results snapshot from its public JSON down to the cached copies behind it. The first
// tests rank the fixture's ten lifters over HTTP or by direct builds and compare places, GL
// points, scopes and key order. The later ones compare the shared snapshot and the single-lifter
// row with a fresh build of the same state, after changes that are saved, reloaded from file or
// still open. Changes go into the global core state under STATE_IO_LOCK, and a kept record is
// renewed after an invalidation, a save or a load. Lookups such as this one return null for a
// missing entry.
Json bucket_of(const Json& answer, const std::string& key) {
  for (const auto& bucket : answer["category_results"]) {
    if (bucket["key"] == key) return bucket;
  }
  return nullptr;
}

// Rounds to three decimals. A whole number divided by 1000 gives the same double as the written
// literal, so the results can be compared with ==. A null value throws here, so it suits placed
// entries only.
double rounded(const Json& value) { return std::round(value.get<double>() * 1000.0) / 1000.0; }

TEST_F(ResultsMeetTest, PublicResultsRankBucketsPlacesAndGlPoints) {
  const Json answer = get_json("/api/public/results");
  EXPECT_EQ(keys_of(answer),
            (Names{"visible", "public_display", "generated_at", "publication", "competition", "summary",
                   "active_lifter", "flat_results", "category_results", "best_lifters"}));
  EXPECT_EQ(answer["visible"], true);
  Names bucket_keys;
  // A bucket key joins category and competition mode, so lifters of one category in two modes
  // would be ranked apart.
  for (const auto& bucket : answer["category_results"]) bucket_keys.push_back(bucket["key"]);
  EXPECT_EQ(bucket_keys, (Names{"N_Naiset_63_PL::classic_pl", "N_N40_63_PL::classic_pl", "M_Miehet_83_PL::classic_pl",
                                "M_Miehet_83_BP::classic_bp"}));

  const Json men = bucket_of(answer, "M_Miehet_83_PL::classic_pl");
  // Salo, Aalto and Berg all total 590. Salo is lightest at 80.5 kg and comes first; the other two
  // both weigh 82.0 kg and go by name. Lifters without a place follow after the placed ones.
  EXPECT_EQ(last_names(men["entries"]), (Names{"Salo", "Aalto", "Berg", "Tyhjä", "Carlsson"}));
  std::vector<Json> places;
  for (const auto& entry : men["entries"]) places.push_back(entry["place"]);
  EXPECT_EQ(places, (std::vector<Json>{1, 2, 3, nullptr, nullptr}));
  EXPECT_EQ(last_names(men["podium"]), (Names{"Salo", "Aalto", "Berg"}));
  EXPECT_EQ(men["finished_count"], 3);
  EXPECT_EQ(men["official_count"], 5);
  // The same rule among the women: both total 340, and Virta at 61.5 kg goes ahead of Lahti at
  // 62.0 kg.
  EXPECT_EQ(last_names(bucket_of(answer, "N_Naiset_63_PL::classic_pl")["entries"]), (Names{"Virta", "Lahti"}));
  EXPECT_EQ(bucket_of(answer, "N_N40_63_PL::classic_pl")["entries"][0]["place"], 1);
  // entry_of gives null for a missing lifter. The guest's 620 would win the class, so he must be
  // left out of the public scope altogether.
  EXPECT_EQ(entry_of(answer, "vieras"), nullptr);

  const Json ek = entry_of(answer, "ek");
  EXPECT_EQ(ek["place"], 1);
  EXPECT_EQ(ek["result_value_label"], "Paras penkki");
  EXPECT_EQ(ek["result_value"], 180.0);
  EXPECT_EQ(ek["category_label"], "83M");
  EXPECT_EQ(ek["competition_mode_label"], "Klassinen penkkipunnerrus");
  EXPECT_EQ(rounded(ek["gl_points"]), 91.554);
  EXPECT_EQ(rounded(entry_of(answer, "salo")["gl_points"]), 82.948);
  EXPECT_EQ(rounded(entry_of(answer, "aalto")["gl_points"]), 82.174);
  EXPECT_EQ(rounded(entry_of(answer, "virta")["gl_points"]), 75.572);
  // GL points travel unrounded.
  EXPECT_NE(entry_of(answer, "salo")["gl_points"].get<double>(), 82.948);

  // Nine are the ten lifters without the guest, and seven finished, since Carlsson and Tyhjä have
  // no valid total. Json is an ordered type, so this comparison also fixes the order of the keys.
  EXPECT_EQ(answer["summary"],
            (Json{{"total_competitors", 9}, {"official_competitors", 9}, {"unofficial_competitors", 0},
                  {"finished_competitors", 7}, {"category_count", 4}, {"group_count", 1}}));
  EXPECT_EQ(answer["active_lifter"], nullptr);
  EXPECT_EQ(answer["competition"]["name"], "Testikisat");
}

// Under IPF rules a lifter who failed all three attempts of a lift has no
// total: the subtotal is shown, but it neither places nor scores.
TEST_F(ResultsMeetTest, ABombOutShowsItsSubtotalButIsNotPlaced) {
  const Json answer = get_json("/api/public/results");
  const Json carlsson = entry_of(answer, "carlsson");
  // The bench of 150 and the deadlift of 260 still add up to 410 although no squat counts.
  EXPECT_EQ(carlsson["result_value"], 410.0);
  EXPECT_EQ(carlsson["total"], 410.0);
  EXPECT_EQ(carlsson["finished"], false);
  EXPECT_EQ(carlsson["place"], nullptr);
  EXPECT_EQ(carlsson["gl_points"], nullptr);
  for (const auto& [list, entries] : answer["best_lifters"].items()) {
    for (const auto& entry : entries) EXPECT_NE(entry["id"], "carlsson") << list;
  }
  // A bench lifter who failed all three benches is out the same way; the
  // squats of a bench-only lifter are not his discipline.
  locked([](core::State& s) {
    core::Competitor& ek = s.COMPETITORS.at("ek");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      ek.attempt_weight(core::Lift::squat, attempt) = core::Number(100.0);
      for (auto& light : ek.decision_row(core::Lift::squat, attempt)) light = std::string("red");
    }
    // locked() stores what the function returns, so a function returning void would not compile;
    // the 0 has no other use.
    return 0;
  });
  EXPECT_EQ(entry_of(get_json("/api/public/results"), "ek")["place"], 1);
  locked([](core::State& s) {
    core::Competitor& ek = s.COMPETITORS.at("ek");
    // The fixture gave Ek one bench only. The second and third need a weight as well before three
    // failed attempts stand against him.
    for (int attempt = 2; attempt <= 3; ++attempt) ek.attempt_weight(core::Lift::bench, attempt) = core::Number(185.0);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      for (auto& light : ek.decision_row(core::Lift::bench, attempt)) light = std::string("red");
    }
    return 0;
  });
  const Json after = entry_of(get_json("/api/public/results"), "ek");
  EXPECT_EQ(after["place"], nullptr);
  EXPECT_EQ(after["finished"], false);
}

TEST_F(ResultsMeetTest, BestLiftersAreOfficialPlacedEntriesByGlPoints) {
  const Json best = get_json("/api/public/results")["best_lifters"];
  EXPECT_EQ(keys_of(best), (Names{"overall", "women", "men", "powerlifting", "bench_only"}));
  // Ek leads with about 91.55 points from a 180 kg bench, ahead of Salo's 82.95 from 590 kg: GL
  // points compare across disciplines where kilograms cannot. Aalto and Berg have equal totals and
  // weights, hence equal points.
  EXPECT_EQ(last_names(best["overall"]), (Names{"Ek", "Salo", "Aalto", "Berg", "Virta", "Lahti", "Niemi"}));
  EXPECT_EQ(last_names(best["women"]), (Names{"Virta", "Lahti", "Niemi"}));
  EXPECT_EQ(last_names(best["men"]), (Names{"Ek", "Salo", "Aalto", "Berg"}));
  // Niemi is sixth by points among the three-lift entries. She is in the overall and women's
  // lists, but this one ends after five names.
  EXPECT_EQ(last_names(best["powerlifting"]), (Names{"Salo", "Aalto", "Berg", "Virta", "Lahti"}));
  EXPECT_EQ(last_names(best["bench_only"]), (Names{"Ek"}));
}

TEST_F(ResultsMeetTest, FinalResultsAreOneFlatGlRanking) {
  const Json list = get_json("/api/final_results");
  ASSERT_TRUE(list.is_array());
  // These entries have no last_name key, so last_names() falls back to the full name.
  EXPECT_EQ(last_names(list), (Names{"Pekka Ek", "Eero Salo", "Jussi Aalto", "Kalle Berg", "Anna Virta", "Bea Lahti",
                                     "Cilla Niemi", "Olli Carlsson", "Niko Tyhjä"}));
  EXPECT_EQ(keys_of(list[0]), (Names{"id", "name", "gender", "category_id", "club_name", "body_weight", "best_squat",
                                     "best_bench", "best_deadlift", "total", "is_official", "equipment",
                                     "competition_mode", "gl_points"}));
  // This list writes 0.0 for a lifter without points, where the public snapshot has null for a
  // failed lift; readers of the two cannot share one check.
  EXPECT_EQ(list[7]["gl_points"], 0.0);
  EXPECT_EQ(list[8]["gl_points"], 0.0);
  EXPECT_EQ(list[0]["equipment"], "classic");
}

TEST_F(ResultsMeetTest, EntryAndBucketKeysInTheirOrderWithTheClubRegistersBrand) {
  const Json answer = get_json("/api/public/results");
  const Json virta = entry_of(answer, "virta");
  // The keys are compared as a sequence, so a key moved within the entry fails just as a missing
  // one does.
  EXPECT_EQ(keys_of(virta),
            (Names{"id", "name", "first_name", "last_name", "lot_no", "gender", "club_name", "club_full_name",
                   "club_city", "club_logo_url", "club_logo_status", "profile_image_url", "award_image_url",
                   "body_weight", "category_id", "category_label", "category_full_name", "competition_mode",
                   "competition_mode_label", "discipline", "best_squat", "best_bench", "best_deadlift", "total",
                   "result_value", "result_value_label", "gl_points", "is_official", "record_status", "group_ids",
                   "bucket_key", "finished", "place"}));
  EXPECT_EQ(virta["name"], "Anna Virta");
  // The meet stores only the short name Rauta; the full name and the city come from the club
  // register.
  EXPECT_EQ(virta["club_full_name"], "Rauta-Veikot ry");
  EXPECT_EQ(virta["club_city"], "Tampere");
  EXPECT_EQ(virta["group_ids"], Json::array({"A"}));
  EXPECT_EQ(entry_of(answer, "lahti")["club_full_name"], "Voima");  // unknown to the register
  EXPECT_EQ(entry_of(answer, "lahti")["club_logo_status"], "missing");
  EXPECT_EQ(keys_of(answer["category_results"][0]),
            (Names{"key", "category_id", "category_label", "category_full_name", "competition_mode",
                   "competition_mode_label", "discipline", "result_value_label", "official_count", "finished_count",
                   "podium", "entries"}));
  EXPECT_EQ(keys_of(answer["publication"]), (Names{"status", "scope", "note", "updated_at", "updated_by"}));
}

TEST_F(ResultsMeetTest, ScopeAllPlacesTheGuestButNeverAmongBestLifters) {
  using results::SnapshotOptions;
  // The filter is accepted with spaces around it and in capitals.
  const Json all = results::build_results_snapshot(SnapshotOptions{.status_filter = " ALL "});
  const Json men = bucket_of(all, "M_Miehet_83_PL::classic_pl");
  // Vieras totals 620 and takes first place from Salo. He is counted in the entries but not in
  // official_count, which stays at five of six.
  EXPECT_EQ(last_names(men["entries"]), (Names{"Vieras", "Salo", "Aalto", "Berg", "Tyhjä", "Carlsson"}));
  EXPECT_EQ(men["entries"][0]["place"], 1);
  EXPECT_EQ(men["official_count"], 5);
  EXPECT_EQ(all["summary"]["unofficial_competitors"], 1);
  EXPECT_EQ(last_names(all["best_lifters"]["men"]), (Names{"Ek", "Salo", "Aalto", "Berg"}));

  const Json guests = results::build_results_snapshot(SnapshotOptions{.status_filter = "unofficial_only"});
  EXPECT_EQ(last_names(guests["flat_results"]), (Names{"Vieras"}));
  // Places are given within the scope, so the guest is first among guests, while the best lifters
  // still take official entries only.
  EXPECT_EQ(guests["flat_results"][0]["place"], 1);
  EXPECT_TRUE(guests["best_lifters"]["overall"].empty());

  // An unknown filter is official_only; groups limit the entries, not the group count.
  EXPECT_EQ(results::build_results_snapshot(SnapshotOptions{.status_filter = "julkinen"})["summary"]["total_competitors"],
            9);
  // The blank id is dropped and the unknown B matches nobody, so the result is empty. A list of
  // nothing but blanks, as below, counts as no group filter.
  const Json none = results::build_results_snapshot(SnapshotOptions{.group_ids = {"", "B"}});
  EXPECT_TRUE(none["flat_results"].empty());
  EXPECT_EQ(none["summary"]["group_count"], 1);
  EXPECT_EQ(results::build_results_snapshot(SnapshotOptions{.group_ids = {" ", ""}})["summary"]["total_competitors"], 9);
}

TEST_F(ResultsMeetTest, EqualResultsAndWeightsArePlacedByLastThenFirstName) {
  // Aalto and Berg: 590 at 82.0 kg. With the same last name the first name decides.
  locked([](core::State& s) {
    s.COMPETITORS.at("berg").last_name = "Aalto";
    s.COMPETITORS.at("berg").first_name = "Jukka";
    return 0;
  });
  const Json men = bucket_of(get_json("/api/public/results"), "M_Miehet_83_PL::classic_pl");
  Names names;
  for (const auto& entry : men["entries"]) names.push_back(entry["name"]);
  // Jukka sorts before Jussi, so the former Berg now goes ahead. The two get places 2 and 3, not a
  // shared place.
  EXPECT_EQ(names, (Names{"Eero Salo", "Jukka Aalto", "Jussi Aalto", "Niko Tyhjä", "Olli Carlsson"}));
  EXPECT_EQ(men["entries"][1]["place"], 2);
  EXPECT_EQ(men["entries"][2]["place"], 3);
}

TEST_F(ResultsMeetTest, TheActiveLifterIsSummarisedEvenOutsideTheScope) {
  locked([](core::State& s) {
    s.ACTIVE_LIFTER_ID = "vieras";
    s.ACTIVE_GROUP_ID = "A";
    s.CURRENT_LIFT_TYPE = "bench";
    s.CURRENT_ATTEMPT = 1;
    return 0;
  });
  // The default scope leaves the guest out of the rankings, yet while he is on the platform his
  // name and his 150 kg bench must be shown.
  const Json answer = get_json("/api/public/results");
  const Json active = answer["active_lifter"];
  EXPECT_EQ(keys_of(active), (Names{"id", "name", "lot_no", "club_name", "club_full_name", "club_city",
                                    "club_logo_url", "club_logo_status", "profile_image_url", "category_label",
                                    "lift_type", "attempt", "weight", "record_status"}));
  EXPECT_EQ(active["name"], "Urho Vieras");
  EXPECT_EQ(active["weight"], 150.0);
  EXPECT_EQ(answer["competition"]["active_group_name"], "Ryhmä A");
}

TEST_F(ResultsMeetTest, AServiceInTheEngineBuildsTheSameSnapshot) {
  auto* engine = core::current_engine();
  ASSERT_NE(engine, nullptr);
  auto service = engine->service<core::ResultsService>(core::SERVICE_RESULTS);
  ASSERT_NE(service, nullptr);
  const Json all = service->build_results_snapshot(std::string("all"));
  // Ten and not nine: the filter passed through the service reaches the builder and lets the guest
  // in.
  EXPECT_EQ(all["summary"]["total_competitors"], 10);
  EXPECT_EQ(service->public_results()["visible"], true);
}

}  // namespace results_results_snapshot_test
}  // namespace results_test

namespace results_test {
namespace results_shared_snapshot_test {

using results::SnapshotOptions;

// Two builds of one state differ in their build time, so it is removed before comparing. The
// snapshot is taken by value, which leaves the shared record untouched.
Json without_build_time(Json snapshot) {
  snapshot.erase("generated_at");
  return snapshot;
}

// The option sets that the staleness tests run through: scope, hidden upcoming data, a group
// filter and the public display. A new option that changes the record belongs here too, or no
// staleness test covers it.
const std::vector<SnapshotOptions>& kinds() {
  static const std::vector<SnapshotOptions> options{
      {.status_filter = "all"},
      {.hide_upcoming_sensitive_data = true},
      {.status_filter = "official_only", .group_ids = {"A"}},
      {.hide_upcoming_sensitive_data = true, .with_public_display = true}};
  return options;
}

// Readers share one snapshot per state: eight at once get the same record,
// and those after them the very one kept, until a save.
TEST_F(ResultsMeetTest, OneSharedSnapshotPerStateForEveryReader) {
  core::save_state();
  // Sized before the threads start, so each reader writes its own slot and no lock is needed; the
  // slots are read only after every join.
  std::vector<std::shared_ptr<const Json>> seen(8);
  std::vector<core_test::BoundedThread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&seen, i] { seen[i] = results::shared_results_snapshot({.status_filter = "all"}); });
  }
  for (auto& reader : readers) reader.join();
  for (const auto& value : seen) EXPECT_EQ(without_build_time(*value), without_build_time(*seen.front()));
  const auto kept = results::shared_results_snapshot({.status_filter = "all"});
  // Compares pointers, not contents: a second reader must get the very same object.
  EXPECT_EQ(results::shared_results_snapshot({.status_filter = "all"}), kept);
  locked([](core::State& s) {
    s.COMPETITION_INFO["name"] = "Toiset kisat";
    return 0;
  });
  const auto after = results::shared_results_snapshot({.status_filter = "all"});
  // kept still holds the old record, so its address cannot be reused and a different pointer does
  // mean a new record.
  EXPECT_NE(after, kept);
  EXPECT_EQ((*after)["competition"]["name"], "Toiset kisat");
}

// A named edit of the state. The caller holds STATE_IO_LOCK and does the saving; the name goes
// into the failure trace.
struct ResultsChange {
  const char* name;
  std::function<void(core::State&)> change;
};

// Every kind of change that matters to results.
const std::vector<ResultsChange>& results_changes() {
  static const std::vector<ResultsChange> changes{
      {"a light", [](core::State& s) { s.COMPETITORS.at("lahti").decision_row(core::Lift::bench, 1)[0] = "red"; }},
      {"a weigh-in edit", [](core::State& s) { s.COMPETITORS.at("virta").body_weight = core::Number(62.5); }},
      {"a category edit",
       [](core::State& s) { s.COMPETITORS.at("niemi").category_id = "N_Naiset_63_PL"; }},
      {"a category renamed",
       [](core::State& s) { s.CATEGORIES["M_Miehet_83_PL"] = Json{{"name", "Miehet 83"}, {"discipline", "powerlifting"}}; }},
      {"a lifter deleted",
       [](core::State& s) {
         // The group's member list holds the id as well, so both go, and no member is left
         // pointing at a deleted lifter. The erase below needs the id to be in the list, so this
         // change can run only once per meet.
         s.COMPETITORS.erase("salo");
         auto& members = s.GROUPS.at("A").competitors;
         members.erase(std::find(members.begin(), members.end(), "salo"));
       }},
      {"the upcoming data hidden", [](core::State& s) { s.COMPETITION_FLOW["hide_upcoming_sensitive_data"] = true; }},
      {"the live position", [](core::State& s) { s.ACTIVE_LIFTER_ID = "aalto"; s.CURRENT_LIFT_TYPE = "squat"; }},
  };
  return changes;
}

// Each change ending with its save as a route's does: the shared record
// equals a fresh build of the same state, and its text, written from its
// lifters' texts, is the record as an answer writes it.
TEST_F(ResultsMeetTest, TheSharedSnapshotIsNeverStale) {
  core::save_state();
  // The file as it was before any change, to be written back at the end.
  const std::string replaced_file = state_file_text();
  for (const auto& kind : kinds()) (void)results::shared_results_snapshot(kind);  // kept before every change
  for (const auto& change : results_changes()) {
    SCOPED_TRACE(change.name);
    {
      // The lock covers the change and its save, so no other holder of it sees the one without the
      // other.
      std::lock_guard lock(core::STATE_IO_LOCK);
      change.change(core::state());
      core::save_state();
    }
    for (const auto& kind : kinds()) {
      EXPECT_EQ(without_build_time(*results::shared_results_snapshot(kind)),
                without_build_time(results::build_results_snapshot(kind)));
      const auto shared = results::shared_snapshot(kind);
      // The text is put together from the lifters' own texts and not dumped from the record, so
      // the two could drift apart; they must match to the byte.
      EXPECT_EQ(shared->text().text, util::dump_compact(shared->record()));
    }
  }
  // The competition replaced from its file (a checkpoint restore, a switch).
  core_test::write_file(core::get_state_file(), replaced_file);
  core::load_state();
  for (const auto& kind : kinds()) {
    const Json shared = without_build_time(*results::shared_results_snapshot(kind));
    EXPECT_EQ(shared, without_build_time(results::build_results_snapshot(kind)));
    // The records kept just before the load had no Salo. Finding him shows that the load replaced
    // them.
    EXPECT_NE(entry_of(shared, "salo"), nullptr);
  }
}

// A phone's row of its lifter: after each change, saved or not yet, every
// lifter's row equals its entry in a full build of every lifter.
TEST_F(ResultsMeetTest, ALiftersRowEqualsItsEntryInAFullBuild) {
  core::save_state();
  // Returns nothing because ASSERT_FALSE needs a void function; when it fails it leaves this
  // lambda only, not the test.
  const auto rows_equal_full_build = [] {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const Json full = results::build_results_snapshot({.status_filter = "all"});
    ASSERT_FALSE(full["flat_results"].empty());
    for (const auto& entry : full["flat_results"]) {
      // An entry carries its place, so a row also depends on the other lifters in its class: with
      // the guest counted, deleting Salo moves Aalto from third to second although nothing of his
      // own changed.
      EXPECT_EQ(results::results_row_locked(entry["id"].get<std::string>()), entry) << entry["id"];
    }
    EXPECT_TRUE(results::results_row_locked("nobody").is_null());
  };
  rows_equal_full_build();  // kept before every change
  for (const auto& change : results_changes()) {
    SCOPED_TRACE(change.name);
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      change.change(core::state());
      core::save_state();
    }
    rows_equal_full_build();
  }

  // The club register changes outside the meet: a row is looked at again
  // once it is older than a second.
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  std::string version = "0";
  // The source has two parts, the brand of a club and a version text. The version appears in each
  // full name, as in Voima 1, so a row kept from an older version is noticed.
  core::view_services::install_club_brand_source(
      {[&version](std::string_view club) {
         return Json{{"club_name", club}, {"club_full_name", std::string(club) + " " + version}, {"club_city", ""},
                     {"club_logo_url", ""}, {"club_logo_status", "missing"}};
       },
       [&version] { return version; }});
  // Takes the source and the clock out again when the test ends. Both lambdas refer to the local
  // version, and restore is declared after it, so it is destroyed first, while version still
  // exists.
  struct Restore {
    ~Restore() {
      core::view_services::install_club_brand_source({});
      util::set_clock(nullptr);
    }
  } restore;
  for (const char* next : {"1", "2"}) {
    version = next;
    // 1100 ms takes the kept rows just past the one second. Nothing in the meet changes here, so
    // age is the only reason to look again.
    clock->advance(std::chrono::milliseconds(1100));
    rows_equal_full_build();
  }

  // Inside a change, before its save: what memory holds, never the kept rows.
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Declared after the lock, so the change ends before the lock is released. The check below takes
  // the lock again on this thread, which works only because the lock is recursive.
  core::StateChangeScope change;
  core::state().COMPETITORS.at("aalto").decision_row(core::Lift::deadlift, 1)[0] = "red";
  core::state().COMPETITORS.at("aalto").decision_row(core::Lift::deadlift, 1)[1] = "red";
  rows_equal_full_build();
  // Two red lights out of three fail his only deadlift of 250 kg, and no other attempt is left to
  // count.
  EXPECT_EQ(results::results_row_locked("aalto")["best_deadlift"], 0.0);
}

// The builders that copy the meet themselves read, inside a change before its
// save, what memory holds: never the shared snapshot of the same generation.
TEST_F(ResultsMeetTest, BuildsInsideAChangeReadWhatMemoryHolds) {
  // The save and the build after it leave a shared record with the old club name, which a wrong
  // reuse would return below.
  core::save_state();
  (void)results::shared_results_snapshot({.status_filter = "official_only"});
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::StateChangeScope change;
  // Neither saved nor followed by an invalidation, so nothing but the open change scope tells the
  // builders that the kept record is out of date.
  core::state().COMPETITORS.at("salo").club_name = "Muutettu";
  const Json report = results::build_club_points_report();
  bool found = false;
  for (const auto& club : report["clubs"]) found = found || club["club_name"] == "Muutettu";
  EXPECT_TRUE(found);
  // The same scope as the record kept above, so returning that record would show the old club
  // name.
  const Json official = results::build_results_snapshot({.status_filter = "official_only"});
  EXPECT_EQ(entry_of(official, "salo")["club_name"], "Muutettu");
}

}  // namespace results_shared_snapshot_test
}  // namespace results_test
