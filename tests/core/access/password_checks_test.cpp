// Password checks run on a pool of their own: with it full, a login is
// answered 503 at once (and counts as no failure), the meet's other requests
// are answered as ever, and a login from an address that logged in before,
// or a session's own password change, still gets its turn first.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "core/access/password_checks.hpp"
#include "support/accounts_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/test_gate.hpp"

namespace core_access_password_checks_test {

using accounts_test::AccountServer;
using accounts_test::put_account;
using web::testing::Client;
using web::testing::HeaderList;

// Work holds a place on the pool at a gate until the test lets it end.
using Gate = core_test::CountingGate;

HeaderList from(const std::string& address) { return {{"X-Forwarded-For", address}}; }

TEST(PasswordChecks, AFullPoolRefusesLoginsAtOnceAndHoldsNothingElse) {
  AccountServer server;
  put_account("admin", "admin", "admin-salasana-1");
  put_account("sihteeri", "secretary", "sihteeri-salasana");
  Client admin("127.0.0.1", server.port());
  Client desk("127.0.0.1", server.port());
  ASSERT_EQ(admin.post_json("/api/login", {{"username", "admin"}, {"password", "admin-salasana-1"}}, from("10.0.0.1"))
                .status,
            200);
  ASSERT_EQ(desk.post_json("/api/login", {{"username", "sihteeri"}, {"password", "sihteeri-salasana"}},
                           from("10.0.0.2"))
                .status,
            200);

  // Every thread of the pool busy and every ordinary place taken.
  auto& pool = core::password_check_pool();
  const auto& options = pool.options();
  Gate gate;
  const std::function<void()> hold = [&] { gate.pass(); };
  std::vector<core_test::BoundedThread> holders;
  for (std::size_t i = 0; i < options.threads + options.queue; ++i) {
    holders.emplace_back([&] { EXPECT_TRUE(core::run_password_work(hold, core::PasswordLane::ordinary)); });
  }
  ASSERT_TRUE(core_test::wait_until([&] {
    auto counts = pool.counts();
    return counts.running == options.threads && counts.queued == options.queue;
  }));

  // A login from elsewhere is answered at once, from its header: it waits
  // neither for a worker nor for the state lock (held here by a change).
  Client stranger("127.0.0.1", server.port());
  web::testing::ClientResponse refused;
  {
    std::lock_guard change(core::STATE_IO_LOCK);
    refused = stranger.post_json("/api/login", {{"username", "admin"}, {"password", "admin-salasana-1"}},
                                 from("10.0.0.9"));
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "2");
  EXPECT_EQ(accounts_test::compact(refused),
            R"({"error":"Palvelin tarkistaa juuri muita salasanoja. Yritä hetken kuluttua uudelleen."})");

  // The meet goes on: a read, and a change under the state lock.
  EXPECT_EQ(admin.get("/api/whoami").status, 200);
  EXPECT_EQ(admin.post_json("/api/users", {{"username", "punnitus"}, {"password", "punnituksen-salasana"},
                                           {"role", "weighin"}})
                .status,
            201);

  // The secretary's computer logged in before and the administrator is
  // logged in: their checks take preferred places and run first.
  int desk_status = 0;
  int change_status = 0;
  core_test::BoundedThread desk_login([&] {
    desk_status = desk.post_json("/api/login", {{"username", "sihteeri"}, {"password", "sihteeri-salasana"}},
                                 from("10.0.0.2"))
                      .status;
  });
  core_test::BoundedThread own_change([&] {
    change_status = admin.post_json("/api/account/password", {{"current_password", "admin-salasana-1"},
                                                               {"new_password", "uusi-admin-salasana"}})
                        .status;
  });
  ASSERT_TRUE(core_test::wait_until([&] { return pool.counts().preferred_queued == 2; }));
  EXPECT_EQ(stranger.post_json("/api/login", {{"username", "admin"}, {"password", "admin-salasana-1"}},
                               from("10.0.0.9"))
                .status,
            503);
  gate.open();
  desk_login.join();
  own_change.join();
  for (auto& holder : holders) holder.join();
  EXPECT_EQ(desk_status, 200);
  EXPECT_EQ(change_status, 200);

  // The refused logins counted as no failure: the address still has its ten.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(stranger.post_json("/api/login", {{"username", "admin"}, {"password", "väärä"}}, from("10.0.0.9"))
                  .status,
              401)
        << i;
  }
  EXPECT_EQ(stranger.post_json("/api/login", {{"username", "admin"}, {"password", "väärä"}}, from("10.0.0.9"))
                .status,
            429);
}

}  // namespace core_access_password_checks_test
