// The reference database over HTTP: the status and sync routes of the
// administrators, the record preview, and what a restart keeps.
#include <gtest/gtest.h>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/error_log.hpp"
#include "reference/reference_data_fixture.hpp"
#include "support/emit_recorder.hpp"
#include "web/test_client.hpp"

namespace reference_reference_routes_test {

using namespace reference_test;

// Runs the application in-process on a temporary folder, with a RecordsSite in place of the real
// record pages, and talks to it as an HTTP client. The sync route reads the site's pages into the
// database, and the preview route then compares an attempt with the stored records. A call first
// registers a user for the wanted role and signs a cookie for it, so one test can change roles
// between requests. start can run again within a test: it replaces the server but keeps dir_, so
// what survives has come from disk.
class ReferenceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    // The server goes first, so that no request is still using the core state while it is cleared.
    server_.reset();
    core_test::clear_core_state();
  }

  void start() {
    // Ends the old server before the new one is built. The assignment below would otherwise create
    // the second while the first still held the same folder and core state.
    server_.reset();
    core_test::InProcessServer::Options options;
    // The entries without a value keep settings of the machine out of the test, so the defaults
    // checked below, such as finland and an empty zip path, are the program's own.
    options.env = {{"RAKTO_OKPA_RECORDS_BASE_URL", site_.base() + "/"},
                   {"RAKTO_REFERENCE_DATA_DIR", std::nullopt},
                   {"RAKTO_KIRVANESTO_BASE_URL", std::nullopt},
                   {"RAKTO_OPENIPF_DEFAULT_REGION", std::nullopt},
                   {"RAKTO_OPENIPF_ZIP_PATH", std::nullopt},
                   {"RAKTO_OPENIPF_REGION", std::nullopt}};
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), options);
  }

  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                                    const std::string& role = "admin") {
    {
      // The server's threads share this state, so the user is written under the lock. The block
      // ends before the request goes out, because a handler that needs the lock would otherwise
      // wait for this thread.
      std::lock_guard lock(core::STATE_IO_LOCK);
      core::state().USERS["test-" + role] = Json{{"password_hash", ""}, {"role", role}, {"active", true}};
    }
    web::testing::Client client("127.0.0.1", server_->port());
    // A null body is sent as no content, not as the JSON text "null".
    return client.request(method, target, body.is_null() ? std::string() : body.dump(),
                          {{"Cookie", server_->session_cookie("test-" + role, role)},
                           {"Content-Type", "application/json"}});
  }
  static Json body_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }
  fs::path db() const { return dir_.path() / "data" / "reference_data.sqlite3"; }
  // Takes Json because a weight may come as a number, 300, or as typed text, "300,5".
  Json preview(const Json& deadlift) {
    auto answer = call("POST", "/api/reference/record_preview",
                       Json{{"category_id", "M_Miehet_999_PL"}, {"gender", "male"},
                            {"competition_mode", "classic_pl"}, {"deadlift_start", deadlift}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return body_of(answer);
  }

  core_test::TempDir dir_;
  RecordsSite site_;
  // Declared last and so destroyed first, before the site and the folder that it uses.
  std::unique_ptr<core_test::InProcessServer> server_;
};

TEST_F(ReferenceRoutesTest, StatusForManagersOnly) {
  for (const char* role : {"admin", "executive"}) {
    auto answer = call("GET", "/api/reference/status", nullptr, role);
    ASSERT_EQ(answer.status, 200) << role << answer.body;
    const Json status = body_of(answer);
    EXPECT_EQ(status["db_path"], db().string());
    EXPECT_EQ(status["exists"], true);
    EXPECT_EQ(status["se_records_count"], 0);
    EXPECT_EQ(status["default_openipf_region"], "finland");
    EXPECT_EQ(status["default_openipf_zip_path"], "");
  }
  // The secretary has a valid session, so the refusal comes from the role and not from a missing
  // login.
  auto refused = call("GET", "/api/reference/status", nullptr, "secretary");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused)["error"], "Insufficient privileges");
  EXPECT_EQ(call("POST", "/api/reference/sync_se_records", nullptr, "secretary").status, 403);
}

TEST_F(ReferenceRoutesTest, SyncPreviewFailureAndRestart) {
  auto synced = call("POST", "/api/reference/sync_se_records");
  ASSERT_EQ(synced.status, 200) << synced.body;
  const Json result = body_of(synced);
  std::vector<std::string> keys;
  // The expected keys are not in alphabetical order, so the comparison also fixes the order in
  // which the answer is written.
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "db_path", "record_count", "snapshot_path", "started_at"}));
  EXPECT_EQ(result["message"], "ok");
  EXPECT_EQ(result["record_count"], 84);

  // Every page holds deadlift 300 in class 120+ (999); the men's open
  // classic page's holder is known by its address.
  const Json equal = preview(300);
  // The 999 in the category id comes back as the class key 120+, and the gender male as the code
  // M.
  EXPECT_EQ(equal["context"], Json::parse(R"({"competition_mode":"classic_pl","sex_code":"M","age_class_code":"M",)"
                                          R"("weight_class_key":"120+"})"));
  // A record has to be beaten, not equalled: 300 against 300 is no attempt, while 300,5 below is
  // one.
  EXPECT_EQ(equal["lifts"]["deadlift"]["is_record_attempt"], false);
  EXPECT_EQ(equal["lifts"]["deadlift"]["record_holder_name"], "Matti Meikäläinen 1/1/M/0/");
  EXPECT_EQ(preview("300,5")["lifts"]["deadlift"]["is_record_attempt"], true);
  std::vector<std::string> lifts;
  for (auto it = equal["lifts"].begin(); it != equal["lifts"].end(); ++it) lifts.push_back(it.key());
  EXPECT_EQ(lifts, (std::vector<std::string>{"squat", "bench", "deadlift"}));

  // A failed sync answers 500 with what failed, writes no entry in the
  // runtime error log and keeps the records.
  site_.on("/records/1/0/M/50/", [](web::Request&) { return web::Response::html("ei", 404); });
  // One page that answers 404 is enough to fail the whole sync.
  auto failed = call("POST", "/api/reference/sync_se_records");
  EXPECT_EQ(failed.status, 500);
  const std::string error = body_of(failed)["error"];
  EXPECT_EQ(error.rfind("SE-tulosten paivitys epaonnistui: HTTP 404", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(core::runtime_error_log_path()));
  EXPECT_EQ(preview(301)["lifts"]["deadlift"]["is_record_attempt"], true);

  // A page within its byte cap nested past the reader's bounds fails the
  // sync the same way.
  site_.on("/records/1/0/M/50/", [](web::Request&) {
    std::string page;
    // A thousand open tags are just 3,000 bytes, so the nesting is what gets refused and not the
    // size.
    for (int i = 0; i < 1'000; ++i) page += "<b>";
    return web::Response::html(page);
  });
  auto deep = call("POST", "/api/reference/sync_se_records");
  EXPECT_EQ(deep.status, 500);
  const std::string refused = body_of(deep)["error"];
  EXPECT_EQ(refused.rfind("SE-tulosten paivitys epaonnistui: Records page refused (HTML page nested deeper than 256 "
                          "elements): " + site_.base(), 0),
            0u)
      << refused;
  EXPECT_TRUE(refused.ends_with("/records/1/0/M/50/")) << refused;
  EXPECT_EQ(preview(301)["lifts"]["deadlift"]["is_record_attempt"], true);

  // A restart keeps records and runs.
  start();
  const Json status = body_of(call("GET", "/api/reference/status"));
  // Still the count of the first sync: neither failure removed or doubled a row.
  EXPECT_EQ(status["se_records_count"], 84);
  // Failed runs are stored too. The good sync took id 1 and the two failures 2 and 3, so the
  // latest run is a failed one although the records are complete.
  EXPECT_EQ(status["last_se_sync"]["id"], 3);
  EXPECT_EQ(status["last_se_sync"]["status"], "failed");
  EXPECT_EQ(preview(300)["lifts"]["deadlift"]["record_result_kg"], 300.0);
}

}  // namespace reference_reference_routes_test
