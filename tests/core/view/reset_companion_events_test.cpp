// Companion notes the reset and the competitor broadcast rely on: "state_changed"
// to the current devices, and revocation of many tokens in one write.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_view.hpp"
#include "support/app_test_support.hpp"
#include "util/atomic_file.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core_view_reset_companion_events_test {

using json = nlohmann::ordered_json;

// Of the four devices stored here only the two with a role are expected to hear the change; the
// one holding a join_scope and the one with an empty record are left out. The ids are expected in
// sorted order although dev-b is stored first.
TEST(CompanionStateChanged, GoesToEveryCurrentDeviceButTheJoinDesksOwn) {
  std::mutex mutex;
  std::vector<core::RelayEvent> sent;
  // The hook holds references to the local mutex and vector, so it has to be uninstalled before
  // they go out of scope.
  core::install_companion_hooks({[&](const core::RelayEvent& event) {
                                   std::lock_guard lock(mutex);
                                   sent.push_back(event);
                                   return true;
                                 },
                                 nullptr});
  // A fixed clock makes the "at" field predictable: 1'800'000'000 seconds after the epoch is
  // 2027-01-15T08:00:00Z.
  auto clock = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(1'800'000'000));
  util::set_clock(clock);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::State& s = core::state();
    s.COMPANION_DEVICES.clear();
    s.COMPANION_DEVICES["dev-b"] = json{{"role", "jury"}};
    s.COMPANION_DEVICES["dev-a"] = json{{"role", "declaration"}};
    s.COMPANION_DEVICES["join-desk-1"] = json::object();
    s.COMPANION_DEVICES["dev-c"] = json{{"join_scope", "athlete"}};
  }

  core::view_services::queue_companion_state_changed("competitors_updated");
  // The id list is tidied before sending: " dev-b " is trimmed, the empty id dropped and the
  // repeated dev-b merged, which leaves dev-a and dev-b.
  core::queue_companion_event("message", json{{"text", "x"}}, {" dev-b ", "", "dev-a", "dev-b"});
  core::queue_companion_event("message", json::object(), {});  // nobody: nothing queued

  // Hooks, clock and devices are global, so they are put back before the assertions; a failing
  // ASSERT_EQ returns at once and would skip any cleanup below it.
  core::install_companion_hooks({});
  util::set_clock(nullptr);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPANION_DEVICES.clear();
  }

  std::lock_guard lock(mutex);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event_type, "state_changed");
  EXPECT_EQ(sent[0].device_ids, (std::vector<std::string>{"dev-a", "dev-b"}));
  EXPECT_EQ(json::parse(sent[0].payload), json({{"reason", "competitors_updated"}, {"at", "2027-01-15T08:00:00Z"}}));
  EXPECT_EQ(sent[1].device_ids, (std::vector<std::string>{"dev-a", "dev-b"}));
}

TEST(RevokeDeviceTokens, AllInOneWriteOrNone) {
  core_test::TempDir dir;
  const auto file = dir.path() / "revoked.json";
  util::ScopedEnv env("RAKTO_COMPANION_REVOCATION_FILE", file.string());
  // One revocation is stored first, so that the failed write has earlier content to preserve.
  core::revoke_device_token("old", 4000000001);

  // The failure is raised at the rename step, before the new content can take the place of the old
  // file.
  util::set_atomic_write_seams({[](util::AtomicWriteStep step, const std::filesystem::path&) {
                                  if (step == util::AtomicWriteStep::rename) throw std::runtime_error("disk full");
                                },
                                nullptr, nullptr});
  EXPECT_THROW(core::revoke_device_tokens({{"a", 4000000010}, {"b", 4000000020}}), std::runtime_error);
  util::set_atomic_write_seams({});
  EXPECT_EQ(json::parse(core_test::read_file(file)), json({{"old", 4000000001}}));

  // The empty token is skipped without spoiling the rest of the batch, and "old" is merged in, not
  // overwritten. Ordered JSON compares key order too, so the file must list a, b, old.
  core::revoke_device_tokens({{"a", 4000000010}, {"", 5}, {"b", 4000000020}});
  EXPECT_EQ(json::parse(core_test::read_file(file)),
            json::parse(R"({"a": 4000000010, "b": 4000000020, "old": 4000000001})"));
}

}  // namespace core_view_reset_companion_events_test
