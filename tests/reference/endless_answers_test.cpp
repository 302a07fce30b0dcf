// The club register, calendar and records syncs against a site whose answer's
// framing never ends: each is refused with its own error as soon as the bytes
// received pass the page's cap, and keeps what it had.
#include <gtest/gtest.h>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "preparation/meet_setup_test_support.hpp"
#include "reference/reference_data_fixture.hpp"
#include "support/raw_answer_site.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "web/test_client.hpp"

namespace reference_endless_answers_test {

using namespace reference_test;

class EndlessAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::InProcessServer::Options options;
    options.env = outside_.settings();
    // These variables are unset for the server, so that values from the surrounding environment do
    // not change where it reads its data.
    for (const char* name : {"RAKTO_OKPA_CLUB_SOURCE_HTML", "RAKTO_MAKER_WEB_ADDRESS", "RAKTO_REFERENCE_DATA_DIR",
                             "RAKTO_KIRVANESTO_BASE_URL", "RAKTO_OPENIPF_DEFAULT_REGION"}) {
      options.env.emplace_back(name, std::nullopt);
    }
    options.env.emplace_back("RAKTO_OKPA_RECORDS_BASE_URL", records_.base() + "/");
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), options);
  }
  void TearDown() override {
    // The server is stopped before the shared state is cleared, since its handlers use that state.
    server_.reset();
    core_test::clear_core_state();
  }

  // A null body makes a GET, and any other value, an empty object included, makes a POST. The
  // admin user is written again before each request, so the session cookie has a matching user
  // even if the state has changed in between.
  web::testing::ClientResponse call(const std::string& target, const Json& body = nullptr) {
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      core::state().USERS["test-admin"] = Json{{"password_hash", ""}, {"role", "admin"}, {"active", true}};
    }
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(body.is_null() ? "GET" : "POST", target, body.is_null() ? std::string() : body.dump(),
                          {{"Cookie", server_->session_cookie("test-admin", "admin")},
                           {"Content-Type", "application/json"}});
  }

  // What the three syncs keep: the register, the calendar file and the records.
  Json kept() {
    // The calendar is compared as the raw text of its file, so even a rewrite with equal content
    // but another timestamp would count as a change.
    return Json{{"clubs", Json::parse(call("/api/clubs").body)},
                {"calendar", core_test::read_file(dir_.path() / "data" / "okpa_event_calendar.json")},
                {"records", Json::parse(call("/api/reference/status").body)["se_records_count"]}};
  }

  core_test::TempDir dir_;
  meet_setup_test::FakeOutside outside_;
  RecordsSite records_;
  std::unique_ptr<core_test::InProcessServer> server_;
};

const Json kRange{{"start_date", "2099-01-01"}, {"end_date", "2099-12-31"}};

TEST_F(EndlessAnswersTest, EachSyncIsRefusedWithItsErrorAndKeepsItsData) {
  outside_.on_events([](web::Request&) {
    return web::Response::json(Json{{"events", Json::array({Json{{"id", 7},
                                                                  {"title", "Voimanoston SM-kilpailut"},
                                                                  {"start_date", "2099-05-03 10:00:00"}}})},
                                    {"total_pages", 1}});
  });
  ASSERT_EQ(call("/api/clubs/sync", Json::object()).status, 200);
  ASSERT_EQ(call("/api/okpa/calendar/sync", kRange).status, 200);
  ASSERT_EQ(call("/api/reference/sync_se_records", Json::object()).status, 200);
  const Json before = kept();
  // The counts guard the snapshot itself: if it were empty, the later comparison with it would
  // prove little.
  ASSERT_EQ(before["clubs"].size(), 120u);
  ASSERT_EQ(before["records"], 84);

  struct Sync {
    const char* target;
    Json body;
    int status;
    std::string error;  // the whole error, or its start where the client's reason follows
    bool says_why;      // the client's reason, a cap passed, is in the answer
  };
  const std::vector<Sync> syncs = {
      {"/api/clubs/sync", Json::object(), 502, "OKPA:n jäsenseuraluettelon verkkopäivitys epäonnistui.", true},
      {"/api/okpa/calendar/sync", kRange, 502, "OKPA-kalenterin vastaus ylitti kokorajan.", false},
      {"/api/reference/sync_se_records", Json::object(), 500, "SE-tulosten paivitys epaonnistui: ", true},
  };
  // Every page of the three is fetched with an 8 MiB cap on its body.
  util::HttpRequest page;
  // This request is not sent. It only lets received_bytes_cap() work out how many raw bytes,
  // framing included, the client accepts for a page with this body cap.
  page.max_response_bytes = 8 * 1024 * 1024;
  // The site counts what it has sent, which can be more than the client has taken in when it hangs
  // up. This allowance covers bytes still in the connection's buffers.
  const std::uint64_t in_flight = 8 * 1024 * 1024;
  const reference::ReferenceDataSettings records_settings = reference::reference_data_settings();
  for (const auto& shape : core_test::RawAnswerSite::endless_framings()) {
    core_test::RawAnswerSite site(shape);
    util::ScopedEnv club_page("RAKTO_OKPA_CLUB_SOURCE_URL", site.base() + "/liitto/jasenseurat/");
    util::ScopedEnv events("RAKTO_OKPA_EVENTS_API_URL", site.base() + "/events");
    // The club and calendar addresses are changed through the environment, but the records address
    // is part of the configured settings. A copy is changed, so the original can be put back at
    // the end.
    reference::ReferenceDataSettings flooded = records_settings;
    flooded.records_base_url = site.base();
    reference::configure_reference_data(flooded);
    for (const Sync& sync : syncs) {
      const auto answer = call(sync.target, sync.body);
      EXPECT_EQ(answer.status, sync.status) << shape.name << " " << sync.target << ": " << answer.body;
      const Json body = Json::parse(answer.body);
      EXPECT_TRUE(body.value("error", std::string()).starts_with(sync.error))
          << shape.name << " " << sync.target << ": " << answer.body;
      if (sync.says_why) {
        EXPECT_NE(answer.body.find(" past "), std::string::npos) << shape.name << ": " << answer.body;
      }
    }
    // Release the site before reading its counters. At least three requests must have arrived, one
    // for each sync, which shows that the errors came from this site and not from an earlier
    // check.
    site.release();
    EXPECT_GE(site.requests(), 3) << shape.name;
    EXPECT_LT(site.largest_answer(), util::received_bytes_cap(page) + in_flight) << shape.name;
    // Checked once for each framing, after the three syncs have failed, so a framing that damages
    // the stored data is named in the message.
    EXPECT_EQ(kept(), before) << shape.name;
  }
  // The settings are process-wide, and the last flooded copy points at a site that no longer
  // exists.
  reference::configure_reference_data(records_settings);
}

}  // namespace reference_endless_answers_test
