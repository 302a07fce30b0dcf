// What the online results sources share (not a public header): readers of
// settings fields and the failure bookkeeping of a pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include "results/online_results.hpp"

namespace results::online_results {

// Fields never written read as 0, empty text or false.
double field_number(const Json& settings, const char* key);
std::string field_text(const Json& settings, const char* key);
bool field_flag(const Json& settings, const char* key);
// The latest of next_try, lease_until and last_attempt + 10 s.
double due_time(const Json& settings);
// last_error, failures (at most 6), lease_until 0 and next_try after
// 20, 40, 80, 160, 320, then 600 s.
void note_failure(Json& settings, const std::string& text, double now);

// The meet's live-results flag (COMPETITION_INFO live_results_enabled):
// nullopt when it was never set. Takes STATE_IO_LOCK.
std::optional<bool> context_live_flag(std::string_view context_id);

void register_online_results_routes(core::Engine& engine, const std::shared_ptr<OnlinePublisher>& publisher);

}  // namespace results::online_results
