// Strength-bench competitions on the online result pages: the records of a
// max and a reps competition and of a two-part event, worked out by hand;
// the publisher's contexts, the competitions' live-results flag and a busy
// store during an upload pass.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "results/bench_competitions_fixture.hpp"
#include "results/online_results.hpp"
#include "support/busy_bench_store.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace results_online_results_bench_test {

using Json = nlohmann::ordered_json;
namespace online = results::online_results;

// A key has the form that is_key_of_form accepts: prefix, 32 lowercase hex digits, a dot, 64 more.
// The live key authorises uploads of one page, the organiser's key the provisioning of pages.
const std::string kLiveKey = "rlk_" + std::string(32, 'a') + "." + std::string(64, 'b');
const std::string kOrganiserKey = "rok_" + std::string(32, '1') + "." + std::string(64, '2');
// The scripted service acknowledges uploads with this path. It has to keep the form
// /year/month/day/slug/, because an answer without a valid path counts as a failed upload.
constexpr const char* kPath = "/2026/05/16/pelvostra-cup/";

class OnlineBenchTest : public bench_results_test::BenchCompetitionsTest {
 protected:
  // Goes through the HTTP route, so the route and the snapshot behind it are tested together. The
  // status check is an EXPECT because ASSERT cannot be used in a function that returns a value; a
  // body that is not JSON makes parse throw and ends the test.
  Json preview(const std::string& context) {
    const auto answer = get("/api/online_results/preview?context_id=" + context);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }
  // Folds status and message into one string, so a single comparison checks both. A snapshot that
  // is built gives "built", which no expected refusal equals; exceptions other than DomainError
  // pass through.
  std::string refusal(const std::string& context, bool finished = false) {
    try {
      online::public_snapshot(engine(), context, "", finished);
    } catch (const web::DomainError& refusal) {
      return std::to_string(refusal.status()) + " " + refusal.message();
    }
    return "built";
  }
  // A publisher of our own that uploads to a scripted service; the snapshot
  // and the live flag are those of the registered one.
  online::OnlinePublisher& publisher(bool automatic = false) {
    // Taking over the registered publisher's snapshot and flag functions means that the tests run
    // the real bench record and the real flag lookup; only transport, clock and folder differ.
    auto registered = engine().service<online::OnlinePublisher>(core::SERVICE_ONLINE_RESULTS);
    online::PublisherOptions options;
    // The settings go to a folder of this publisher's own, apart from those of the registered one.
    options.folder = dir_.path() / "own" / "online-results";
    options.service.service_url = "https://tulokset.example";
    options.clock = &clock_;
    options.automatic_pages = automatic;
    // Without a worker a pass runs only when a test calls tick(), on the test's thread, so
    // uploads_ needs no lock.
    options.worker = false;
    options.snapshot = registered->options().snapshot;
    options.live_flag = registered->options().live_flag;
    // The answer depends on the path: provisioning gets a 200 with a token and a page path in
    // JSON, any other request a 204 with the page path. The request is recorded first, so uploads_
    // shows the order of sending.
    options.transport = [this](const online::ServiceRequest& request) -> std::optional<online::ServiceAnswer> {
      uploads_.push_back(request);
      if (request.path == "/api/live-provision.php") {
        return online::ServiceAnswer{200, "", Json{{"token", kLiveKey}, {"path", kPath}}.dump()};
      }
      return online::ServiceAnswer{204, kPath, ""};
    };
    // A further call destroys the former publisher, so a reference from an earlier call must not
    // be used after it.
    publisher_ = std::make_unique<online::OnlinePublisher>(&engine(), std::move(options));
    return *publisher_;
  }
  // The publisher holds a pointer to the engine, so it has to go before the base class takes down
  // its own parts.
  void TearDown() override {
    publisher_.reset();
    bench_results_test::BenchCompetitionsTest::TearDown();
  }

  // Builds an attempt as the record should show it. Comparing ordered_json objects also compares
  // the order of their keys, so the order here is part of the check. Only reps attempts carry a
  // score.
  static Json attempt(int number, const std::string& weight, const std::string& verdict, const std::string& score = "") {
    return Json{{"lift", "BP"}, {"number", number},    {"weight", weight},
                {"verdict", verdict}, {"lights", Json::array()}, {"record", ""}, {"score", score}};
  }

  // A final record: nothing on the platform, no queue, the group completed.
  static void expect_final(const Json& record) {
    EXPECT_EQ(record["finished"], true);
    EXPECT_EQ(record["active"], "");
    EXPECT_EQ(record["active_athlete_id"], "");
    EXPECT_EQ(record["active_group_id"], "");
    EXPECT_EQ(record["upcoming"], Json::array());
    EXPECT_EQ(record["groups"][0]["status"], "completed");
  }

  // The publisher keeps a pointer to the clock and its transport writes to uploads_. Members are
  // destroyed in reverse order, so both must stay declared before publisher_.
  util::ManualClock clock_;
  std::deque<online::ServiceRequest> uploads_;
  std::unique_ptr<online::OnlinePublisher> publisher_;
};

// The publisher lists the competition; its record is worked out by hand:
// results by class (women first), the undecided loads of a stand-alone
// competition hidden, the call first in the queue.
TEST_F(OnlineBenchTest, MaxCompetitionIsListedAndItsRecordHidesUndecidedLoads) {
  build_max();
  const auto status = get("/api/online_results");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json contexts = Json::parse(status.body)["contexts"];
  const std::string context = bench_context();
  ASSERT_EQ(contexts.size(), 2u) << contexts;  // the meet's, then the strength bench's
  EXPECT_EQ(contexts[1]["context_id"], context);
  // The context list and the record name the same competition's sport differently: telk_max here,
  // MB in the record below.
  EXPECT_EQ(contexts[1]["sport"], "telk_max");
  EXPECT_EQ(contexts[1]["competition"], (Json{{"id", competition_id()}, {"name", "Pelvostra Cup"}, {"date", "2026-05-16"}}));

  // Athletes appear under an identifier derived from the context and the source id, so the
  // expected value must be computed with the same context as the record.
  const auto id = [&](const std::string& name) { return online::public_identifier(context, "athlete", athlete_id(name)); };
  // A bench competition has a single group, whose identifier is made from the fixed word
  // "competition".
  const std::string group = online::public_identifier(context, "group", "competition");
  // The whole record is written out and compared at once, so an additional field or a changed key
  // order fails the test too.
  Json expected = Json::object();
  expected["schema"] = 3;
  expected["competition"] = Json{{"name", "Pelvostra Cup"}, {"date", "2026-05-16"}, {"sport", "MB"},
                                 {"location", ""}, {"organizer", "Penkkiseura"}};
  expected["columns"] = Json::array({Json{{"key", "place"}, {"label", "Sija"}}, Json{{"key", "name"}, {"label", "Nimi"}},
                                     Json{{"key", "affiliation"}, {"label", "Paikkakunta"}},
                                     Json{{"key", "result"}, {"label", "Tulos kg"}}});
  // The name "=cmd|x" must come out unchanged although a spreadsheet would read it as a formula. A
  // lifter without a result still has a row, with place and result empty.
  expected["rows"] = Json::array(
      {Json{{"group", "63N20"}, {"athlete_id", id("=cmd|x")},
            {"cells", {{"place", "1"}, {"name", "=cmd|x / 07"}, {"affiliation", "Oulu"}, {"result", "60"}}}},
       Json{{"group", "83M"}, {"athlete_id", id("Eka Nostaja")},
            {"cells", {{"place", ""}, {"name", "Eka Nostaja / 80"}, {"affiliation", "Tampere"}, {"result", ""}}}}});
  // The town serves as both affiliation and club_full_name, and body_weight and points are empty
  // for both lifters.
  auto athlete = [&](const std::string& name, const std::string& sv, const std::string& town, const std::string& category,
                     const std::string& place, const std::string& result, const std::string& lot, Json attempts) {
    return Json{{"id", id(name)},          {"name", name},       {"sv", sv},           {"affiliation", town},
                {"club_full_name", town},  {"category", category}, {"body_weight", ""}, {"place", place},
                {"result", result},        {"points", ""},       {"lot_no", lot},      {"group_ids", Json::array({group})},
                {"attempts", attempts},    {"benchmark", nullptr}};
  };
  // The first lifter's judged 60 is shown. Her second attempt and his first are still pending, so
  // both have an empty weight.
  expected["athletes"] = Json::array(
      {athlete("=cmd|x", "07", "Oulu", "63N20", "1", "60", "1", Json::array({attempt(1, "60", "good"), attempt(2, "", "pending")})),
       athlete("Eka Nostaja", "80", "Tampere", "83M", "", "", "2", Json::array({attempt(1, "", "pending")}))});
  expected["groups"] = Json::array({Json{{"id", group}, {"name", "Kilpailu"}, {"status", "active"}}});
  expected["active"] = "Eka Nostaja";
  expected["active_athlete_id"] = id("Eka Nostaja");
  expected["active_group_id"] = group;
  // The load is hidden in the queue as well, or it would give away what the attempts conceal. Only
  // the called lifter has is_active set.
  expected["upcoming"] = Json::array(
      {Json{{"athlete_id", id("Eka Nostaja")}, {"name", "Eka Nostaja"}, {"affiliation", "Tampere"}, {"category", "83M"},
            {"lift", "BP"}, {"attempt", 1}, {"weight", ""}, {"is_active", true}},
       Json{{"athlete_id", id("=cmd|x")}, {"name", "=cmd|x"}, {"affiliation", "Oulu"}, {"category", "63N20"},
            {"lift", "BP"}, {"attempt", 2}, {"weight", ""}, {"is_active", false}}});
  expected["finished"] = false;
  expected["video_url"] = "";
  EXPECT_EQ(preview(context), expected);

  // The stored competition still has pending attempts; the argument alone makes the record final
  // and empties the call and the queue.
  expect_final(online::public_snapshot(engine(), context, "", /*finished=*/true));
}

// A stand-alone reps competition: a called set's load hidden, a judged set
// shown with its accepted repetitions; finished by its own phase.
TEST_F(OnlineBenchTest, RepsCompetitionCountsRepetitionsAndFinishesWithItsPhase) {
  build_reps();
  const std::string context = bench_context();
  Json record = preview(context);
  EXPECT_EQ(record["competition"]["sport"], "RB");
  // The column keeps the key "result" and changes only its label, from kilograms to repetitions.
  EXPECT_EQ(record["columns"][3], (Json{{"key", "result"}, {"label", "Toistot"}}));
  const auto id = [&](const std::string& name) { return online::public_identifier(context, "athlete", athlete_id(name)); };
  ASSERT_EQ(record["rows"].size(), 2u);
  EXPECT_EQ(record["rows"][0], (Json{{"group", "70N50"}, {"athlete_id", id("Toisto Nainen")},
                                     {"cells", {{"place", "1"}, {"name", "Toisto Nainen / 70"}, {"affiliation", "Kuopio"},
                                                {"result", "18"}}}}));
  // The 18 accepted repetitions are the attempt's score and also the row's result; the load of
  // 42.5 appears only in the attempt.
  EXPECT_EQ(record["athletes"][0]["attempts"], Json::array({attempt(1, "42.5", "good", "18")}));
  EXPECT_EQ(record["athletes"][1]["attempts"], Json::array({attempt(1, "", "pending")}));
  EXPECT_EQ(record["upcoming"], Json::array({Json{{"athlete_id", id("Toisto Mies")}, {"name", "Toisto Mies"},
                                                  {"affiliation", "Lahti"}, {"category", "90M"}, {"lift", "BP"},
                                                  {"attempt", 1}, {"weight", ""}, {"is_active", true}}}));

  // preview() passes no finished flag, so the final record after this call can only come from the
  // competition's phase.
  finish_reps();
  record = preview(context);
  expect_final(record);
  EXPECT_EQ(record["rows"][1]["cells"]["result"], "12");
  // The load of 85 was an empty string while the set was pending and shows once the set is judged.
  EXPECT_EQ(record["athletes"][1]["attempts"], Json::array({attempt(1, "85", "good", "12")}));
}

// A two-part event is published as the event: listed first in place of its
// competition, a schema-4 record whose parts show every load.
TEST_F(OnlineBenchTest, TwoPartEventIsPublishedAsTheEvent) {
  build_event();
  // The event's context is a prefix and the competition's id, so the event and its competition
  // share that id.
  const std::string event = "sb-event:" + competition_id();
  const auto status = get("/api/online_results");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json contexts = Json::parse(status.body)["contexts"];
  ASSERT_EQ(contexts.size(), 2u) << contexts;  // the event first, then the meet's
  EXPECT_EQ(contexts[0], (Json{{"context_id", event},
                               {"competition", {{"id", competition_id()}, {"name", "Pelvostra Tapahtuma"}, {"date", "2026-06-01"}}},
                               {"sport", "telk_event"}}));
  EXPECT_EQ(contexts[1]["sport"], "powerlifting");

  const Json record = preview(event);
  EXPECT_EQ(record["schema"], 4);
  EXPECT_EQ(record["competition"], (Json{{"name", "Pelvostra Tapahtuma"}, {"date", "2026-06-01"}, {"sport", "SB"},
                                         {"location", ""}, {"organizer", ""}}));
  // The top level has no sequence until the publisher adds one before an upload, while the parts
  // carry their own.
  EXPECT_FALSE(record.contains("sequence"));
  EXPECT_EQ(record["finished"], false);
  EXPECT_EQ(record["bench_event"]["active_index"], 0);
  const Json& parts = record["bench_event"]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  // Each part has a context of its own, the event's with a suffix, and its athlete identifiers are
  // made from that. The top's active_athlete_id equals the part's identifier because the top
  // repeats the current part.
  const std::string first = event + ":max";
  const std::string eka = online::public_identifier(first, "athlete", athlete_id("Tapahtuma Eka"));
  EXPECT_EQ(parts[0]["sequence"], 1);
  EXPECT_EQ(parts[0]["competition"]["sport"], "MB");
  EXPECT_EQ(parts[0]["athletes"][0]["id"], eka);
  // The pending 120 is visible here, whereas a stand-alone competition shows an empty weight at
  // this point.
  EXPECT_EQ(parts[0]["athletes"][0]["attempts"], Json::array({attempt(1, "120", "pending")}));
  EXPECT_EQ(parts[0]["upcoming"][0]["weight"], "120");
  EXPECT_EQ(parts[1]["sequence"], 1);
  EXPECT_EQ(parts[1]["competition"]["sport"], "RB");
  EXPECT_EQ(parts[1]["rows"], Json::array());
  // The top is the current part's record.
  EXPECT_EQ(record["rows"], parts[0]["rows"]);
  EXPECT_EQ(record["active_athlete_id"], eka);

  // Asking for a final event is refused while a part is open; a stand-alone max competition
  // accepts the same argument with attempts pending.
  EXPECT_EQ(refusal(event, /*finished=*/true), "400 Paata molemmat osat ennen tapahtuman merkitsemista lopulliseksi.");
  EXPECT_EQ(refusal("sb-event:" + std::string(36, '0')),
            "400 Julkaistava tapahtuma on vaihtunut. Tarkista julkaisuasetukset.");

  // With the organiser's connection the event gets an automatic page of its
  // own (its flag is on from the creation), and the page's upload is the
  // event's record.
  auto& own = publisher(/*automatic=*/true);
  own.automatic()->connect(Json(kOrganiserKey));
  // One pass does both steps: it fetches a page key and path, then uploads with them. Hence two
  // requests.
  own.automatic()->tick();
  ASSERT_EQ(uploads_.size(), 2u);
  EXPECT_EQ(uploads_[0].path, "/api/live-provision.php");
  // The service gets a SHA-256 of the context id, not the id itself.
  EXPECT_EQ(Json::parse(uploads_[0].body),
            (Json{{"context_id", util::sha256_hex(event)}, {"date", "2026-06-01"}, {"name", "Pelvostra Tapahtuma"}}));
  EXPECT_EQ(uploads_[1].path, "/api/live-publish.php");
  Json expected = online::public_snapshot(engine(), event);
  // The publisher numbers its uploads from 1. The snapshot has no number, so it is added before
  // the canonical texts are compared byte by byte.
  expected["sequence"] = 1;
  EXPECT_EQ(uploads_[1].body, online::canonical(expected));
}

// A competition's own flag pauses a publication of it; a busy store during
// a pass is a failure with back-off, never a switch-off.
TEST_F(OnlineBenchTest, LiveFlagPausesAndABusyStoreBacksOff) {
  build_max();
  const std::string context = bench_context();
  auto& own = publisher();
  own.configure(Json{{"enabled", true}, {"privacy_confirm", true}, {"key", kLiveKey}, {"context_id", context}});
  // tick() returns true only for a pass that uploaded successfully; a paused, failed or unchanged
  // pass gives false.
  ASSERT_TRUE(own.tick());
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(Json::parse(uploads_[0].body)["competition"]["sport"], "MB");

  ok("live_results", Json{{"enabled", false}});
  EXPECT_EQ(own.status()["paused_by_competition"], true);
  // Eleven seconds make the next pass due, so the false below comes from the pause and not from
  // the wait between uploads.
  clock_.advance(std::chrono::seconds(11));
  EXPECT_FALSE(own.tick());
  EXPECT_EQ(uploads_.size(), 1u);
  ok("live_results", Json{{"enabled", true}});
  EXPECT_EQ(own.status()["paused_by_competition"], false);

  // Another process holds the store's lock file through the pass.
  {
    core_test::BusyBenchStore busy(engine());
    EXPECT_FALSE(own.tick());
  }
  // The settings lie in the publisher's own store, which the busy bench store does not block, so
  // the failure could be recorded.
  const Json settings = own.store().read();
  EXPECT_EQ(settings["enabled"], true);
  EXPECT_EQ(settings["last_error"], "Pilot workspace is busy. Retry after reloading.");
  EXPECT_EQ(settings["failures"], 1);
  EXPECT_DOUBLE_EQ(settings["next_try"].get<double>(), own.now() + 20.0);
  clock_.advance(std::chrono::seconds(20));
  // The pass runs after its 20 seconds and finds the record's content already uploaded. It sends
  // nothing, yet clears the error of the busy pass.
  EXPECT_FALSE(own.tick()) << "unchanged since the last upload";
  EXPECT_EQ(own.store().read()["last_error"], "");
}

}  // namespace results_online_results_bench_test
