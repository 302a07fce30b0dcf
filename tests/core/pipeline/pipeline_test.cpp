/*
 * Runs requests through a web::App that has the real state lock hooks and error handler
 * registered, and checks when STATE_IO_LOCK is held, what a failing handler answers and logs, and
 * how a handler can give the lock up for slow work. Handlers and hooks record what they see in
 * locals of the test, and the assertions read those once call() has returned. The lock is probed
 * from a second thread, since the thread that holds it cannot tell whether others are shut out.
 */
#include "core/pipeline/request_pipeline.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/store/error_log.hpp"
#include "support/app_test_support.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace core_pipeline_pipeline_test {

using core_test::read_file;
using core_test::TempDir;
namespace fs = std::filesystem;

// True when another thread could take STATE_IO_LOCK right now.
bool lock_is_free() {
  // std::launch::async forces a new thread. A deferred task would run inside get() on the caller,
  // which may itself hold the lock and could then take it again. get() also waits, so the probe
  // has let go before its answer is used.
  return std::async(std::launch::async, [] {
           if (!core::STATE_IO_LOCK.try_lock()) return false;
           core::STATE_IO_LOCK.unlock();
           return true;
         }).get();
}

// The four mutating methods take the lock unless the endpoint or the path is exempt, and the
// reading methods do not. Rows with an empty endpoint can be exempt by path alone.
TEST(LockHook, MutatingMethodsOutsideExemptionsTakeTheLock) {
  struct Case {
    const char* method;
    const char* endpoint;
    const char* path;
    bool takes;
  } cases[] = {
      {"POST", "update_competitor", "/api/competitors/1", true},
      {"PUT", "", "/api/x", true},
      {"PATCH", "", "/anything", true},
      {"DELETE", "", "/api/groups/g1", true},
      {"POST", "", "/api/nope", true},  // no route: no endpoint to be exempt by
      {"GET", "", "/api/x", false},
      {"HEAD", "", "/api/x", false},
      {"OPTIONS", "", "/api/x", false},
      {"POST", "okpa_preview", "/api/operations/okpa/preview", false},
      {"POST", "display_heartbeat", "/api/displays/heartbeat", false},
      {"POST", "refresh_speaker_history", "/api/speaker_history/c1/refresh", false},
      {"POST", "camera_companion_heartbeat", "/api/camera_companion/heartbeat", false},
      {"POST", "", "/socket.io/?EIO=4", false},
      {"POST", "", "/api/reference/record_preview", false},
      {"POST", "", "/api/strength_bench/state", false},
      {"POST", "", "/api/strength_benchmark", false},  // prefix test only
      {"POST", "", "/api/online_results/settings", false},
      {"POST", "", "/api/federation/package", false},
      {"POST", "", "/api/federation", true},  // without the slash
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so the method and path in the message tell
    // which row failed.
    EXPECT_EQ(core::request_takes_state_lock(c.method, c.endpoint, c.path), c.takes) << c.method << " " << c.path;
  }
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // paths() is shared by the whole process. The old directory is kept so that TearDown can put
    // it back, or later tests would go on using this test's temporary directory.
    saved_data_dir_ = core::paths().DATA_DIR;
    core::paths().DATA_DIR = dir_.path();
    // The session test reads this same codec back from app_, so the cookie it builds is encoded
    // with the key the app decodes with.
    app_.set_session_codec(std::make_shared<web::SessionCodec>("test-key", web::CookieSettings{}));
    core::register_state_lock_hooks(app_);
    core::register_error_handler(app_);
  }
  void TearDown() override { core::paths().DATA_DIR = saved_data_dir_; }

  // An empty cookie sets no header at all, which is how the tests make an anonymous request.
  web::Response call(const std::string& method, const std::string& path, const std::string& cookie = "") {
    web::Request request;
    request.method = method;
    request.path = path;
    if (!cookie.empty()) request.headers.set("Cookie", cookie);
    return app_.handle(request);
  }
  // Counts entries by the line break and "=== " that open each one. The " ===" that closes a
  // heading has no line break before it and is not counted. Searching on from at + 1 keeps the
  // same match from being found twice.
  int log_entries() {
    std::string text = read_file(dir_.path() / "runtime_errors.log");
    int count = 0;
    for (std::size_t at = text.find("\n=== "); at != std::string::npos; at = text.find("\n=== ", at + 1)) ++count;
    return count;
  }

  TempDir dir_;
  fs::path saved_data_dir_;
  web::App app_;
};

TEST_F(PipelineTest, MutatingRequestHoldsTheLockFromHookToTeardown) {
  bool held_in_handler = false;
  bool flag_in_handler = false;
  bool held_in_after_hook = false;
  // This hook runs after the handler but before the lock is given back, so it sees the lock still
  // held.
  app_.after_request([&](web::Request&, web::Response&) { held_in_after_hook = !lock_is_free(); });
  app_.route("POST", "/api/thing", web::unguarded("a test's route", [&](web::Request& request) {
    held_in_handler = !lock_is_free();
    flag_in_handler = request.has_flag(core::kStateLockAcquiredFlag);
    return web::Response::json({{"message", "ok"}});
  }));
  EXPECT_EQ(call("POST", "/api/thing").status, 200);
  EXPECT_TRUE(held_in_handler);
  EXPECT_TRUE(flag_in_handler);
  EXPECT_TRUE(held_in_after_hook);
  EXPECT_TRUE(lock_is_free());

  // A path no route serves takes the lock too and gives it back.
  EXPECT_EQ(call("POST", "/api/nope").status, 404);
  EXPECT_TRUE(lock_is_free());
  // This is an assignment: it clears what earlier requests left in the flag, so that the check
  // after the GET cannot read a stale true.
  EXPECT_FALSE(held_in_after_hook = false);
  call("GET", "/api/thing");  // 405: read methods never take it
  EXPECT_FALSE(held_in_after_hook);
}

TEST_F(PipelineTest, HandlerFailureIsLoggedAnsweredAndReleasesTheLock) {
  app_.route("POST", "/api/fail", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw std::runtime_error("kaboom"); }));
  app_.route("GET", "/page/fail", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw std::runtime_error("kaboom"); }));
  app_.route("POST", "/api/refuse", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw web::HttpError(400); }));

  // The form of the answer follows the path: a failure under /api/ gives a JSON object, the page
  // below plain text. Neither shows the exception's own text, which goes to the log.
  web::Response api = call("POST", "/api/fail");
  EXPECT_EQ(api.status, 500);
  EXPECT_EQ(nlohmann::json::parse(api.body), (nlohmann::json{{"error", "Internal server error"}}));
  EXPECT_EQ(log_entries(), 1);
  // The heading ends with the method and path, and the exception's type and message follow on the
  // next line. The search starts at the space before POST, so what stands earlier in the heading
  // is left open.
  EXPECT_NE(read_file(dir_.path() / "runtime_errors.log").find(" POST /api/fail ===\nstd::runtime_error: kaboom\n"),
            std::string::npos);
  EXPECT_TRUE(lock_is_free());

  web::Response page = call("GET", "/page/fail");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "Internal server error");
  EXPECT_EQ(page.content_type(), "text/plain");
  EXPECT_EQ(log_entries(), 2);

  // HTTP errors carry their own answer and are not logged.
  EXPECT_EQ(call("POST", "/api/refuse").status, 400);
  // No route has the first path, hence 404. The second path is served for POST only, so PUT gives
  // 405. The log stays at the two entries of the thrown runtime errors.
  EXPECT_EQ(call("POST", "/api/fail/x").status, 404);
  EXPECT_EQ(call("PUT", "/api/fail").status, 405);
  EXPECT_EQ(log_entries(), 2);
  EXPECT_TRUE(lock_is_free());
}

TEST_F(PipelineTest, ScopedReleaseGivesUpExactlyThePipelineHold) {
  // Each default is the opposite of what is expected below, so a handler that never ran fails the
  // test.
  struct Seen {
    bool free_inside = false;
    bool flag_inside = true;
    bool held_after = false;
    bool flag_after = false;
  } seen;
  app_.route("POST", "/api/fetch", web::unguarded("a test's route", [&](web::Request& request) {
    {
      // The release lasts as long as this object lives. At the closing brace the lock is taken
      // back and the request's flag is set again, which held_after and flag_after confirm.
      auto io = core::release_request_state_lock_for_io();
      seen.free_inside = lock_is_free();
      seen.flag_inside = request.has_flag(core::kStateLockAcquiredFlag);
      // The inner object must not take the lock on its way out either: that would add a hold which
      // the teardown does not give back, and the last check would find the lock taken.
      auto nested = core::release_request_state_lock_for_io();  // already given up: nothing
      EXPECT_FALSE(nested.released());
    }
    seen.held_after = !lock_is_free();
    seen.flag_after = request.has_flag(core::kStateLockAcquiredFlag);
    return web::Response::json({{"message", "ok"}});
  }));
  EXPECT_EQ(call("POST", "/api/fetch").status, 200);
  EXPECT_TRUE(seen.free_inside);
  EXPECT_FALSE(seen.flag_inside);
  EXPECT_TRUE(seen.held_after);
  EXPECT_TRUE(seen.flag_after);
  EXPECT_TRUE(lock_is_free());
}

TEST_F(PipelineTest, ScopedReleaseTakesTheLockBackWhenTheWorkFails) {
  bool held_after_failure = false;
  app_.route("POST", "/api/fetch", web::unguarded("a test's route", [&](web::Request&) -> web::Response {
    try {
      auto io = core::release_request_state_lock_for_io();
      // Unwinding destroys io before the catch block is entered, so the lock is already held again
      // there. The rethrow then lets the pipeline make its usual 500 answer.
      throw std::runtime_error("outside fetch failed");
    } catch (const std::runtime_error&) {
      held_after_failure = !lock_is_free();
      throw;
    }
  }));
  EXPECT_EQ(call("POST", "/api/fetch").status, 500);
  EXPECT_TRUE(held_after_failure);
  EXPECT_TRUE(lock_is_free());  // the teardown's single release matched
}

TEST_F(PipelineTest, ScopedReleaseChangesNothingWhereThePipelineHoldsNoLock) {
  // A handler inside its own locked block keeps the lock through the work.
  bool free_in_own_block = true;
  app_.route("POST", "/api/own", web::unguarded("a test's route", [&](web::Request&) {
    // The pipeline already holds the lock for this POST, so this is a second hold by the same
    // thread. The release must leave the lock held, or the block would lose its protection halfway
    // through.
    std::lock_guard own(core::STATE_IO_LOCK);
    auto io = core::release_request_state_lock_for_io();
    free_in_own_block = lock_is_free();
    return web::Response::json({{"message", "ok"}});
  }));
  // A reading request holds nothing to give up.
  bool released_in_get = true;
  app_.route("GET", "/api/read", web::unguarded("a test's route", [&](web::Request&) {
    // The temporary lives to the end of the statement, so released() is read before it goes.
    released_in_get = core::release_request_state_lock_for_io().released();
    return web::Response::json({{"message", "ok"}});
  }));
  call("POST", "/api/own");
  call("GET", "/api/read");
  EXPECT_FALSE(free_in_own_block);
  EXPECT_FALSE(released_in_get);
  // A background thread outside any request.
  EXPECT_FALSE(std::async(std::launch::async, [] { return core::release_request_state_lock_for_io().released(); })
                   .get());
  EXPECT_TRUE(lock_is_free());
}

TEST_F(PipelineTest, LoggedInSessionIsRenewedOnEveryAnswer) {
  app_.route("GET", "/api/me", web::unguarded("a test's route", [](web::Request&) { return web::Response::json({{"message", "ok"}}); }));
  auto codec = app_.session_codec();
  web::Session logged_in;
  logged_in.set("logged_in", true);
  logged_in.set("username", "sihteeri");
  // Builds the name=value pair a browser would send back. The name comes from the codec's
  // settings, so it follows the fixture's cookie settings.
  std::string cookie = codec->settings().name + "=" + codec->encode_value(logged_in);

  web::Response renewed = call("GET", "/api/me", cookie);
  auto set_cookie = renewed.headers.get("Set-Cookie");
  // ASSERT stops the test here, because the next line dereferences the result. The handler does
  // not touch the session, so the new cookie comes from the renewal alone.
  ASSERT_TRUE(set_cookie);
  EXPECT_NE(set_cookie->find("Expires="), std::string::npos);
  EXPECT_FALSE(call("GET", "/api/me").headers.get("Set-Cookie"));  // anonymous: no cookie
}

}  // namespace core_pipeline_pipeline_test
