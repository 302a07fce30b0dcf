// Shared pieces of the strength-bench routes (private to this folder).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {
class Engine;
}  // namespace core

namespace strength_bench {

class StrengthBenchStore;

// The five routes under "/api/strength_bench" on the given store.
void register_bench_routes(core::Engine& engine, std::shared_ptr<StrengthBenchStore> store);

// The clock's time in whole Unix milliseconds (util::clock(), so tests can
// set it).
std::int64_t now_unix_ms();

// A JSON body read strictly: an object holding a key twice at any depth is
// refused with BenchError "Duplicate JSON field." (400 invalid_json); any other
// failure (malformed text, bad UTF-8, nesting too deep, a number without a
// finite value) with "Invalid JSON." (400 invalid_json).
nlohmann::ordered_json parse_strict_json(std::string_view text);

}  // namespace strength_bench
