// Shared pieces of the strength-bench routes (private to this folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "web/app.hpp"

namespace core {
class Engine;
}  // namespace core

namespace strength_bench {

class StrengthBenchStore;

// What a storage input or output failure answers (503 storage_error).
inline constexpr const char* STORAGE_ERROR_MESSAGE =
    "Kilpailun tallennustila ei ole käytettävissä. Tallennusta ei vahvistettu.";

// The largest command body; the transport reads one byte more, so a handler
// can refuse a body that came without a declared length.
inline constexpr std::size_t MAX_REQUEST_BYTES = 16384;

// What the panel's routes hand to the judge-device routes beside them.
struct BenchGuards {
  // Every BenchError and storage failure as a JSON answer; every answer
  // uncacheable. Outermost around every route of the variant.
  std::function<web::Guarded(web::Guarded)> guarded;
  // Staff of secretary, admin and executive; a POST also needs the session's
  // write token and, when the browser names one, the server's own origin.
  std::function<web::Guarded(web::Guarded)> protect;
  // The session's write token (BenchError csrf_session or auth_config).
  std::function<std::string(const web::Request&)> csrf_token;
  // After every change (and every replay): mark online publishing dirty and
  // broadcast "strength_bench_updated" with the value's revision and
  // competition (a whole document's `active_id`, else its `competition_id`).
  std::function<void(const nlohmann::ordered_json&)> notify_updated;
};

// The five routes under "/api/strength_bench" on the given store.
BenchGuards register_bench_routes(core::Engine& engine, std::shared_ptr<StrengthBenchStore> store);

// A POST body as the variant reads it: a JSON content type (415), at most
// MAX_REQUEST_BYTES by the declared length and by the bytes read (413), then
// `parse_strict_json`.
nlohmann::ordered_json read_json_body(const web::Request& request);

// The clock's time in whole Unix milliseconds (util::clock(), so tests can
// set it).
std::int64_t now_unix_ms();

// A JSON body read strictly: an object holding a key twice at any depth is
// refused with BenchError "Duplicate JSON field." (400 invalid_json); any other
// failure (malformed text, bad UTF-8, nesting too deep, a number without a
// finite value) with "Invalid JSON." (400 invalid_json).
nlohmann::ordered_json parse_strict_json(std::string_view text);

}  // namespace strength_bench
