// The current companion devices: stored entries less joined ones, then the
// join service's, as a copy and visited in place.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/emit_recorder.hpp"

namespace core_devices_current_devices_test {

using Json = nlohmann::ordered_json;

// Merges entries stored in the process-wide state with those an installed callback returns, and
// checks that the copied result and the in-place visit agree. The callback is replaced twice along
// the way while the stored entries stay, so each step depends on the ones before it.
TEST(CurrentCompanionDevices, TheJoinServiceEntryStandsForAStoredOneOfTheSameId) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& devices = core::state().COMPANION_DEVICES;
    devices["d1"] = Json{{"role", "jury"}};
    devices["d2"] = Json{{"role", "speaker"}};
    devices["join-old"] = Json{{"role", "declaration"}};  // joined phones live in the join store
    devices["d3"] = Json{{"role", "declaration"}, {"join_scope", "athlete"}};
    devices["d4"] = "not an entry";
  }
  core::install_join_device_entries(
      [] { return Json{{"join-a", {{"role", "declaration"}}}, {"d2", {{"role", "judge_main"}}}}; });

  const Json entries = core::companion_current_device_entries();
  // Of the five stored entries, join-old and d3 drop out, d2 takes the callback's role, and join-a
  // is added, which leaves four. Comparing dumps also checks the order, since ordered_json keeps
  // insertion order.
  EXPECT_EQ(entries.dump(), Json({{"d1", {{"role", "jury"}}},
                                  {"d2", {{"role", "judge_main"}}},
                                  {"d4", "not an entry"},
                                  {"join-a", {{"role", "declaration"}}}})
                                .dump());

  std::map<std::string, Json> visited;
  // Counted apart from the map, where a second visit to the same id would go unnoticed.
  int visits = 0;
  core::visit_companion_current_devices([&](const std::string& id, const Json& entry) {
    visited[id] = entry;
    ++visits;
  });
  EXPECT_EQ(visits, 4);
  for (auto it = entries.begin(); it != entries.end(); ++it) EXPECT_EQ(visited[it.key()], it.value()) << it.key();

  // A join service that fails leaves the stored entries.
  core::install_join_device_entries([]() -> Json { throw std::runtime_error("store closed"); });
  // What remains is d1, d2 and d4; join-old and d3 stay out even though the callback threw.
  EXPECT_EQ(core::companion_current_device_entries().size(), 3u);
  visits = 0;
  core::visit_companion_current_devices([&](const std::string&, const Json&) { ++visits; });
  EXPECT_EQ(visits, 3);

  // Both the callback and the state outlive this test, so later tests in the process would see
  // them.
  core::install_join_device_entries(nullptr);
  core_test::clear_core_state();
}

}  // namespace core_devices_current_devices_test
