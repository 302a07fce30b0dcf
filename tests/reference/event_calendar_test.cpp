// The federation calendar: description fields, clocks, prefill, the fetch
// limits (its wait for a turn to read among them) and the listing filters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "reference/event_calendar.hpp"
#include "support/app_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/held_parse_turns.hpp"
#include "util/html/html.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace reference_event_calendar_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Stands in for the network: the test puts a function in answer, and send() counts the call and
// returns or throws what that function does. Set answer before the first send(), as calling an
// empty std::function throws std::bad_function_call.
class ScriptedHttp : public util::HttpClient {
 public:
  std::function<util::HttpResponse(const util::HttpRequest&)> answer;
  int calls = 0;
  util::HttpResponse send(const util::HttpRequest& request) override {
    ++calls;
    return answer(request);
  }
};

util::HttpResponse json_answer(const Json& body) {
  util::HttpResponse r;
  r.status = 200;
  r.body = body.dump();
  return r;
}

// Takes the text between the first "page=" and the next "&". Without an "&" the length becomes
// very large and substr stops at the end of the URL. The URL must contain "page=".
std::string page_of(const std::string& url) {
  const auto at = url.find("page=");
  return url.substr(at + 5, url.find('&', at) - at - 5);
}

TEST(CalendarTextTest, FieldsClocksAndDurations) {
  // The paragraphs vary how a label is written: inside strong, with a space before the colon, with
  // a line break after it and with a double space within it. The script repeats the label
  // Osanottomaksu with the value "piilo", which must not win over "40 €".
  const std::string html =
      "<div><p><strong>Kilpailujen järjestäjä:</strong> Kaarnaniemen Voimailijat</p>"
      "<p>Kilpailupäivä : la 13.3.2027 (2027-03-13)</p><p>Mikä kilpailu on kyseessä: Klassinen penkkipunnerrus</p>"
      "<script>Osanottomaksu: piilo</script>"
      "<p>Punnitusaikataulu:\nklo 22.00-00.30</p><p>1.  luokan tuomarit: Tuomari A</p>"
      "<p>Muut huomiot:</p><p>Osanottomaksu: 40 €</p></div>";
  const Json fields = reference::extract_competition_fields(html);
  EXPECT_EQ(fields["organizer"], "Kaarnaniemen Voimailijat");
  EXPECT_EQ(fields["competition_date"], "la 13.3.2027 (2027-03-13)");
  EXPECT_EQ(fields["discipline"], "Klassinen penkkipunnerrus");
  EXPECT_EQ(fields["weigh_in"], "klo 22.00-00.30");
  EXPECT_EQ(fields["first_class_judges"], "Tuomari A");
  EXPECT_EQ(fields["entry_fee"], "40 €");
  EXPECT_FALSE(fields.contains("notes"));  // empty values are left out
  // A description nested past the reader's bounds gives no text and no fields.
  std::string deep;
  // The calls below append a valid date field to these 80,000 open tags, so the empty results come
  // from the depth and not from a text without fields.
  for (int i = 0; i < 80'000; ++i) deep += "<div>";
  EXPECT_EQ(reference::html_to_plain_text(deep + "Kilpailupäivä: la 13.3.2027"), "");
  EXPECT_EQ(reference::extract_competition_fields(deep + "Kilpailupäivä: la 13.3.2027"), Json::object());

  // Dots and colons both separate hours from minutes, and hours are padded to two digits. The
  // later 8:00 equals the first 8.00, so it is listed once.
  EXPECT_EQ(reference::clock_values("klo 8.00–9.30 ja 8:00"), (std::vector<std::string>{"08:00", "09:30"}));
  // The start of a date reads as a clock, 12.05 as 12:05, while "05.2025" gives none. The next
  // line has an hour out of range, an hour of three digits and minutes out of range.
  EXPECT_EQ(reference::clock_values("12.05.2025"), (std::vector<std::string>{"12:05"}));
  EXPECT_TRUE(reference::clock_values("24:00, 123:45, 9.60").empty());
  EXPECT_EQ(reference::weigh_in_duration_minutes("08:00", "09:30"), 90);
  // An end earlier than the start is taken to be on the next day: 24:30 minus 22:00 is 150
  // minutes. The ten-minute period below gives no duration at all.
  EXPECT_EQ(reference::weigh_in_duration_minutes("22:00", "00:30"), 150);
  EXPECT_FALSE(reference::weigh_in_duration_minutes("09:00", "09:10"));
  // 10:00 in Helsinki on 13 March 2027 (UTC+2) and on 2 October 2027 (UTC+3).
  EXPECT_EQ(reference::helsinki_timestamp("2027-03-13", "10:00"), 1804924800);
  EXPECT_EQ(reference::helsinki_timestamp("2027-10-02", "10:00"), 1822460400);
  // A date that does not exist and an empty clock both give 0, the value that stands for no time.
  EXPECT_EQ(reference::helsinki_timestamp("2027-02-30", "10:00"), 0);
  EXPECT_EQ(reference::helsinki_timestamp("2027-03-13", ""), 0);
}

TEST(CalendarEventTest, NormalisedEventAndPrefill) {
  // The raw event has its clocks in two places that disagree: start_date says 09:00 and the
  // description says klo 10.00. It also has a numeric id, one category given twice with slugs that
  // differ only in case, and two organizers.
  const Json raw{{"id", 42},
                 {"title", "Klassisen ja varustevoimanoston kisat"},
                 {"description", "<p>Punnitusaikataulu: 8:00 - 9:30</p><p>Kilpailujen alkamisaika: klo 10.00</p>"},
                 {"start_date", "2027-03-13 09:00:00"},
                 {"end_date", "2027-03-14 17:00:00"},
                 {"all_day", false},
                 {"categories", Json::array({Json{{"name", "Kilpailut"}, {"slug", "Kilpailut"}},
                                             Json{{"name", "Kilpailut"}, {"slug", "kilpailut"}}})},
                 {"venue", Json{{"venue", "Urheilutalo"}, {"address", "Satamatie 4"}, {"zip", "00990"},
                                {"city", "Kaarnaniemi"}}},
                 {"organizer", Json::array({Json{{"organizer", "Seura A"}}, Json{{"organizer", "Seura B"}}})}};
  const Json event = reference::normalize_okpa_event(raw);
  EXPECT_EQ(event["id"], "42");
  EXPECT_EQ(event["date"], "2027-03-13");
  EXPECT_EQ(event["end_date"], "2027-03-14");
  // The two entries collapse into one name and one slug, and the slug is in lower case.
  EXPECT_EQ(event["categories"], Json::array({"Kilpailut"}));
  EXPECT_EQ(event["category_slugs"], Json::array({"kilpailut"}));
  EXPECT_EQ(event["is_competition"], true);
  EXPECT_EQ(event["organizer"], "Seura A, Seura B");
  EXPECT_EQ(event["venue_address"], "Satamatie 4, 00990 Kaarnaniemi");
  EXPECT_EQ(event["location"], "Urheilutalo, Satamatie 4, 00990 Kaarnaniemi");
  // The title names both classic and equipped lifting. The result is "classic", but with the
  // confidence "check" to mark that the choice is not certain.
  EXPECT_EQ(event["equipment_mode"], "classic");
  EXPECT_EQ(event["equipment_mode_confidence"], "check");
  // The clock in the description wins over the 09:00 of start_date, and the prefill's start_time
  // below is that same 10:00 in Helsinki time.
  EXPECT_EQ(event["competition_start_time"], "10:00");
  const Json prefill = event["prefill"];
  EXPECT_EQ(prefill["start_time"], 1804924800);
  EXPECT_EQ(prefill["weigh_in_end_time"], reference::helsinki_timestamp("2027-03-13", "09:30"));
  // The schedule "8:00 - 9:30" becomes one session: it starts at the first clock and lasts the 90
  // minutes up to the second.
  EXPECT_EQ(prefill["day_plan"]["weigh_in_sessions"][0],
            (Json{{"id", "weigh_in_1"}, {"label", "Punnitus 1"}, {"start_time", "08:00"}, {"duration_minutes", 90},
                  {"group_ids", Json::array()}}));
  EXPECT_EQ(prefill["okpa_event_details"], (Json{{"weigh_in_schedule", "8:00 - 9:30"}, {"competition_start", "klo 10.00"}}));

  // One clock: a 90-minute period and no end time; an all-day event takes
  // no clock from its start.
  const Json one = reference::normalize_okpa_event(
      Json{{"id", "1"}, {"title", "Penkkipunnerrus"}, {"description", "<p>Punnitusaikataulu: klo 9</p><p>Punnitusaikataulu: 9.15</p>"},
           {"start_date", "2027-05-01 10:00:00"}, {"all_day", true}});
  EXPECT_EQ(one["competition_type"], "bench_only");
  EXPECT_EQ(one["weigh_in_start"], "09:15");
  EXPECT_EQ(one["prefill"]["weigh_in_end_time"], 0);
  EXPECT_EQ(one["prefill"]["start_time"], 0);
  EXPECT_EQ(one["prefill"]["day_plan"]["weigh_in_sessions"][0]["duration_minutes"], 90);
}

// Keeps the calendar's files in a temporary directory and gives the fetch a fixed address. The
// tests pass in a ScriptedHttp, so nothing is sent to that address.
class CalendarFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = core::paths();
    core::paths().BASE_DIR = dir_.path() / "backend";
    core::paths().DATA_DIR = dir_.path() / "data";
  }
  void TearDown() override { core::paths() = saved_; }
  core_test::TempDir dir_;
  core::Paths saved_;
  util::ScopedEnv api_{"RAKTO_OKPA_EVENTS_API_URL", "https://okpa.example/events"};
};

TEST_F(CalendarFetchTest, RangeAndPageLimits) {
  ScriptedHttp http;
  // The site claims 80 pages and sends no events. The fetch must stop after 50 calls, and an empty
  // page does not end it earlier.
  http.answer = [&](const util::HttpRequest&) { return json_answer(Json{{"events", Json::array()}, {"total_pages", 80}}); };
  // The longest range allowed: 365 days for 2026, 365 for 2027 and 366 for the leap year 2028 make
  // 1096. The first refused range is one day longer.
  EXPECT_EQ(reference::fetch_official_okpa_events("2026-01-01", "2029-01-01", &http)["event_count"], 0);  // 1096 days
  EXPECT_EQ(http.calls, 50);
  const std::pair<std::pair<const char*, const char*>, const char*> refused[] = {
      {{"2026-01-01", "2029-01-02"}, "Kalenterin päivitysväli voi olla enintään kolme vuotta."},
      {{"2026-01-02", "2026-01-01"}, "Kalenterin loppupäivä ei voi olla alkupäivää ennen."},
      {{"2025-02-30", "2026-01-01"}, "Kalenterin päivämääräväli on virheellinen."},
  };
  // A call that returns normally is reported by ADD_FAILURE. An exception of another type leaves
  // the loop and fails the test.
  for (const auto& [range, message] : refused) {
    try {
      reference::fetch_official_okpa_events(range.first, range.second, &http);
      ADD_FAILURE() << message;
    } catch (const reference::OkpaCalendarError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }

  http.calls = 0;
  http.answer = [&](const util::HttpRequest& request) {
    const std::string page = page_of(request.url);
    // Of these three entries only the first is an event: the second is a string and the third has
    // no id. They are skipped and do not fail the fetch. With the event added for page 1 that
    // leaves two.
    Json events = Json::array({Json{{"id", 1}, {"title", "Kisa"}, {"start_date", "2026-05-01"}}, "not an event",
                               Json{{"title", "no id"}}});
    if (page == "1") events.push_back(Json{{"id", 2}, {"title", "Aamu"}, {"start_date", "2026-04-01"}});
    return json_answer(Json{{"events", events}, {"total_pages", page == "1" ? Json("x") : Json(5)}});
  };
  const Json document = reference::fetch_official_okpa_events("2026-01-01", "2026-12-31", &http);
  EXPECT_EQ(http.calls, 1);  // "x" counts as one page
  EXPECT_EQ(document["event_count"], 2);
  // "Aamu" was last in the answer but starts in April, before "Kisa" in May, so the events are
  // sorted by their start.
  EXPECT_EQ(document["events"][0]["title"], "Aamu");
  EXPECT_EQ(document["range"], (Json{{"start", "2026-01-01"}, {"end", "2026-12-31"}}));
  // The first 19 characters are the date and time down to the second. The UTC offset must follow
  // at once, so there are no fractions of a second.
  EXPECT_EQ(document["fetched_at"].get<std::string>().substr(19), "+00:00");
}

TEST_F(CalendarFetchTest, FailuresKeepTheCache) {
  ScriptedHttp http;
  // This answer has no total_pages and is still accepted. The sync fills the cache that the
  // failures below must leave alone.
  http.answer = [&](const util::HttpRequest&) {
    return json_answer(Json{{"events", Json::array({Json{{"id", "a"}, {"title", "Vanha"}, {"start_date", "2099-01-01"}}})}});
  };
  const fs::path data = core::paths().DATA_DIR;
  reference::sync_okpa_calendar(data, "2099-01-01", "2099-12-31", &http);
  const std::string cached = core_test::read_file(reference::calendar_cache_path(data));
  EXPECT_EQ(cached.back(), '\n');

  // Each entry pairs a way to fail with the message expected for it: an oversized answer, an HTTP
  // error, a body that is not JSON, JSON of the wrong form and too many events. The first fails
  // inside the client, the others after an answer has arrived.
  const std::pair<std::function<util::HttpResponse(const util::HttpRequest&)>, std::string> failures[] = {
      {[](const util::HttpRequest&) -> util::HttpResponse {
         throw util::HttpError(util::HttpFailure::too_large, "big");
       },
       "OKPA-kalenterin vastaus ylitti kokorajan."},
      {[](const util::HttpRequest&) {
         util::HttpResponse r;
         r.status = 500;
         return r;
       },
       "OKPA-kalenterin haku epäonnistui: HTTP 500"},
      {[](const util::HttpRequest&) {
         util::HttpResponse r;
         r.status = 200;
         r.body = "<html>";
         return r;
       },
       "OKPA-kalenterin haku epäonnistui: "},
      {[](const util::HttpRequest&) { return json_answer(Json::array()); }, "OKPA-kalenterin vastausmuoto oli virheellinen."},
      {[](const util::HttpRequest&) {
         Json events = Json::array();
         // One page with 2501 events is enough to pass the limit on their number.
         for (int i = 0; i < 2501; ++i) events.push_back(Json{{"id", i}});
         return json_answer(Json{{"events", events}});
       },
       "OKPA-kalenterin tapahtumamäärä ylitti turvarajan."},
  };
  for (const auto& [answer, message] : failures) {
    http.answer = answer;
    try {
      reference::sync_okpa_calendar(data, "2099-01-01", "2099-12-31", &http);
      ADD_FAILURE() << message;
    } catch (const reference::OkpaCalendarError& error) {
      // rfind(message, 0) looks only at position 0, so this tests the start of the text. The parse
      // error's own details may follow the message.
      EXPECT_EQ(std::string(error.what()).rfind(message, 0), 0u) << error.what();
    }
    EXPECT_EQ(core_test::read_file(reference::calendar_cache_path(data)), cached);
  }
  // The cache is not only unchanged on disk but still loads, and it is used as the runtime copy.
  EXPECT_EQ(reference::load_okpa_calendar(data)["storage"], "runtime_cache");
}

// The events of a page of the given number, `per_page` of them, each with a
// description of `description_bytes` that names its weigh-in.
Json events_page(int page, int total_pages, int per_page, std::size_t description_bytes) {
  Json events = Json::array();
  for (int i = 0; i < per_page; ++i) {
    std::string description = "<p>Punnitusaikataulu: klo 8.00-9.30</p><p>";
    // Pads the description to exactly description_bytes. For 200, the text before the padding
    // takes 42 bytes and the closing tag 4, so 154 x's are added. A size below 46 would wrap
    // around, as the subtraction is unsigned.
    description += std::string(description_bytes - description.size() - 4, 'x') + "</p>";
    // The id joins the page and the index, as in "2-0", so events from different pages do not
    // replace one another.
    events.push_back(Json{{"id", std::to_string(page) + "-" + std::to_string(i)},
                          {"title", "Voimanoston kisat " + std::to_string(page)},
                          {"description", description},
                          {"start_date", "2099-05-03 10:00:00"}});
  }
  return Json{{"events", events}, {"total_pages", total_pages}};
}

// A calendar synced before, which every failed sync below must leave as it is.
class CalendarBoundsTest : public CalendarFetchTest {
 protected:
  // The first sync runs before a test sets a manual clock or tighter limits, so it succeeds under
  // the ordinary ones. Its file's text is what refusal() compares with.
  void SetUp() override {
    CalendarFetchTest::SetUp();
    ScriptedHttp http;
    http.answer = [](const util::HttpRequest&) { return json_answer(events_page(1, 1, 1, 200)); };
    reference::sync_okpa_calendar(core::paths().DATA_DIR, "2099-01-01", "2099-12-31", &http);
    cached_ = core_test::read_file(cache());
  }
  // The limits and the clock are process-wide, so they are reset here even when a test stops early
  // at a failed assertion.
  void TearDown() override {
    reference::set_calendar_sync_limits_for_tests(std::nullopt);
    util::set_clock(nullptr);
    CalendarFetchTest::TearDown();
  }
  fs::path cache() const { return reference::calendar_cache_path(core::paths().DATA_DIR); }
  // The sync's refusal; the cache file must be as it was.
  std::string refusal(ScriptedHttp& http) {
    // Returns the message of the expected error. If the sync succeeds, the failure is recorded and
    // the message stays empty, so the caller's comparison fails as well.
    std::string message;
    try {
      reference::sync_okpa_calendar(core::paths().DATA_DIR, "2099-01-01", "2099-12-31", &http);
      ADD_FAILURE() << "the sync was not refused";
    } catch (const reference::OkpaCalendarError& error) {
      message = error.what();
    }
    EXPECT_EQ(core_test::read_file(cache()), cached_);
    return message;
  }
  std::string cached_;
};

TEST_F(CalendarBoundsTest, EachPageAndTheWholeSyncHaveADeadline) {
  // With a manual clock the deadlines are tested without real waiting: the scripted answer alone
  // moves the time.
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  ScriptedHttp http;
  std::vector<std::chrono::milliseconds> page_deadlines;
  http.answer = [&](const util::HttpRequest& request) {
    // A request without a total timeout is recorded as the largest value, which then shows up as a
    // wrong entry in the list of deadlines.
    page_deadlines.push_back(request.total_timeout.value_or(std::chrono::milliseconds::max()));
    EXPECT_LE(request.read_timeout, page_deadlines.back());
    clock->advance(std::chrono::seconds(15));  // a slow site: each page takes 15 s
    return json_answer(events_page(std::stoi(page_of(request.url)), 5, 1, 200));
  };
  // After two pages 30 of the 40 seconds are gone. The third page gets 10 seconds, but the
  // scripted answer takes 15, which passes the deadline, and the remaining two pages are not asked
  // for.
  EXPECT_EQ(refusal(http), "OKPA-kalenterin haku ei valmistunut aikarajassa. Kalenteri säilyi ennallaan.");
  // 25 s a page, 40 s in all: the third page gets what is left.
  EXPECT_EQ(page_deadlines, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(25), std::chrono::seconds(25),
                                                                     std::chrono::seconds(10)}));

  // A page the client gives up on at its deadline ends the sync the same way.
  http.answer = [](const util::HttpRequest&) -> util::HttpResponse {
    throw util::HttpError(util::HttpFailure::timeout, "timed out");
  };
  EXPECT_EQ(refusal(http), "OKPA-kalenterin haku ei valmistunut aikarajassa. Kalenteri säilyi ennallaan.");
}

// The wait for a turn to read the descriptions is the sync's too: with
// every turn held, the sync ends at its whole deadline (here 50 ms after its
// page came), not after a request's 15 s wait for a turn.
TEST_F(CalendarBoundsTest, TheWaitForATurnEndsAtTheWholeDeadline) {
  // Takes the parse turns before the sync starts, so reading the description has to wait. The
  // object must live until refusal() has returned.
  core_test::HeldParseTurns held;
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  ScriptedHttp http;
  http.answer = [&](const util::HttpRequest&) {
    // Moves the clock almost to the end of the sync's time while the page is being fetched. The
    // fetch itself is still in time, so the refusal must come from the wait for a turn.
    clock->advance(reference::CalendarSyncLimits{}.sync_deadline - std::chrono::milliseconds(50));
    return json_answer(events_page(1, 1, 1, 200));
  };
  EXPECT_EQ(refusal(http), "OKPA-kalenterin haku ei valmistunut aikarajassa. Kalenteri säilyi ennallaan.");
  // A sync that gives up must also leave the queue, or its place would stay taken for later
  // readers.
  EXPECT_EQ(util::HtmlParseTurn::queued_now(), 0u);
}

TEST_F(CalendarBoundsTest, ByteAndProcessorBudgetsOfTheWholeSync) {
  ScriptedHttp http;
  std::vector<std::size_t> caps;
  http.answer = [&](const util::HttpRequest& request) {
    caps.push_back(request.max_response_bytes);
    // The site claims 50 pages, so the byte budget and not the last page is what ends the sync.
    return json_answer(events_page(std::stoi(page_of(request.url)), 50, 1, 100'000));
  };
  // The sizes match for the pages asked for here, because the page numbers 1 to 3 each take one
  // digit. One measured page can therefore stand for the others.
  const std::size_t page_bytes = events_page(1, 50, 1, 100'000).dump().size();
  reference::CalendarSyncLimits limits;
  // Room for two and a half pages. Two pages fit, and the third is offered the remaining half.
  limits.sync_bytes = 2 * page_bytes + page_bytes / 2;
  reference::set_calendar_sync_limits_for_tests(limits);
  // The scripted client ignores the cap it is given and returns the whole page. The refusal
  // therefore comes from the sync's own count of the bytes received.
  EXPECT_EQ(refusal(http), "OKPA-kalenterin vastaukset ylittivät päivityksen kokorajan. Kalenteri säilyi ennallaan.");
  // Each page may take what the sync has left, and the third has half a page.
  EXPECT_EQ(caps, (std::vector<std::size_t>{limits.sync_bytes, limits.sync_bytes - page_bytes, page_bytes / 2}));

  limits = {};
  // With no processor time at all, the work on the first page is already too much. The limits are
  // first reset to their defaults, so the byte budget above plays no part.
  limits.processor_time = std::chrono::milliseconds(0);
  reference::set_calendar_sync_limits_for_tests(limits);
  EXPECT_EQ(refusal(http), "OKPA-kalenterin käsittely ylitti päivityksen laskenta-aikarajan. Kalenteri säilyi ennallaan.");
  // The calls add up over both syncs: three from the byte budget and one from this one.
  EXPECT_EQ(http.calls, 4);  // refused after its first page
}

TEST_F(CalendarBoundsTest, ADescriptionFarPastARealOneIsNotRead) {
  ScriptedHttp http;
  const std::size_t limit = reference::CalendarSyncLimits{}.description_bytes;
  http.answer = [&](const util::HttpRequest&) {
    // One page holds two events on either side of the limit: "1-0" has a description of exactly
    // the limit, and "2-0" one byte more. Both descriptions name the same weigh-in, so only the
    // size can make the results differ.
    Json page = events_page(1, 1, 1, limit);
    page["events"].push_back(events_page(2, 1, 1, limit + 1)["events"][0]);
    return json_answer(page);
  };
  const Json calendar = reference::sync_okpa_calendar(core::paths().DATA_DIR, "2099-01-01", "2099-12-31", &http);
  ASSERT_EQ(calendar["event_count"], 2);
  // Both events start at the same time, so they are looked up by id and the test does not depend
  // on their order.
  std::map<std::string, Json> by_id;
  for (const Json& event : calendar["events"]) by_id[event["id"]] = event;
  // A description of exactly the limit is still read.
  EXPECT_EQ(by_id["1-0"]["weigh_in_start"], "08:00");
  // The event stays with what its other keys say.
  EXPECT_EQ(by_id["2-0"]["weigh_in_start"], "");
  EXPECT_EQ(by_id["2-0"]["title"], "Voimanoston kisat 2");
  EXPECT_EQ(by_id["2-0"]["date"], "2099-05-03");
}

TEST_F(CalendarFetchTest, LoadingFallsBackAndTheViewFilters) {
  const fs::path data = core::paths().DATA_DIR;
  // Neither a runtime cache nor a packaged calendar exists yet. The packaged file written next is
  // valid JSON, but its events are not a list, and it counts as no calendar too.
  EXPECT_EQ(reference::load_okpa_calendar(data)["storage"], "empty");
  core_test::write_file(reference::packaged_calendar_path(), "{\"events\": \"not a list\"}");
  EXPECT_EQ(reference::load_okpa_calendar(data)["storage"], "empty");
  // Each event differs in what the filters look at: one ended on 12 June, one runs on to 13 June,
  // one is no competition and one has no date.
  const Json calendar{
      {"range", Json::object()},
      {"events", Json::array({Json{{"title", "Eilen"}, {"date", "2026-06-12"}, {"is_competition", true}},
                              Json{{"title", "Tänään"}, {"date", "2026-06-12"}, {"end_date", "2026-06-13"},
                                   {"is_competition", true}, {"location", "Kaarnaniemi"}},
                              Json{{"title", "Kokous"}, {"date", "2026-07-01"}, {"is_competition", false}},
                              Json{{"title", "Ei päivää"}, {"is_competition", true}}})}};
  core_test::write_file(reference::packaged_calendar_path(), calendar.dump());
  EXPECT_EQ(reference::load_okpa_calendar(data)["storage"], "packaged_snapshot");

  // 13 June 2026 at 00:30 in Helsinki is still 12 June in UTC.
  util::set_clock(std::make_shared<util::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1781299800))));
  EXPECT_EQ(reference::helsinki_today(), "2026-06-13");
  auto titles = [](const Json& view) {
    std::vector<std::string> out;
    for (const auto& e : view["events"]) out.push_back(e["title"]);
    return out;
  };
  // The default view goes by the end date, so "Tänään" stays though it began the day before. It
  // leaves out what is past, what is no competition and what has no date.
  EXPECT_EQ(titles(reference::calendar_view(calendar)), std::vector<std::string>{"Tänään"});
  // The third argument lets in events that are no competitions, which adds the meeting "Kokous".
  EXPECT_EQ(titles(reference::calendar_view(calendar, false, true)), (std::vector<std::string>{"Tänään", "Kokous"}));
  // The second argument lifts the date filter: the past and the undated competition come in beside
  // "Tänään", which makes three. "Kokous" stays out, being no competition.
  EXPECT_EQ(reference::calendar_view(calendar, true, false)["filtered_count"], 3);
  // The search text is trimmed and compared without regard to case. It is found in the location
  // "Kaarnaniemi", as the title does not contain it.
  EXPECT_EQ(titles(reference::calendar_view(calendar, false, false, "  KAARNA ")), std::vector<std::string>{"Tänään"});
  // This fixture's TearDown restores only the paths, so the process-wide clock has to be put back
  // here.
  util::set_clock(nullptr);
}

}  // namespace reference_event_calendar_test
