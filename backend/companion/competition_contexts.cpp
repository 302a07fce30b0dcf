// The competitions a phone can join: the meet when this server runs a meet
// sport. Each context's id is keyed with the installation secret over the
// sport and the competition, so it stays while neither changes.
#include "core/engine/competition_contexts.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kContextPurpose = "rakto-companion-join-context-v1";

bool meet_sport(const std::string& sport) { return sport == "powerlifting" || sport == "bench_only"; }

std::string info_text(const Json& info, const char* key, const std::string& fallback) {
  std::string value = util::trim_blanks(core::json_field_text(info, key));
  return value.empty() ? fallback : value;
}

std::string context_id(const std::string& sport, const Json& competition) {
  // The identity is [sport, competition] with the competition's keys sorted,
  // in the spaced form with non-ASCII escaped.
  Json sorted = Json::object();
  for (const char* key : {"date", "id", "name"}) sorted[key] = competition.at(key);
  const std::string identity = util::dump_spaced_ascii(Json::array({sport, sorted}));
  return util::hmac_sha256_hex(device_tokens::load_or_create_companion_secret(),
                               std::string(kContextPurpose) + identity);
}

}  // namespace

std::vector<Json> competition_public_contexts() {
  std::vector<Json> contexts;
  if (!meet_sport(util::env_text("RAKTO_SPORT_PROFILE", "powerlifting"))) return contexts;
  Json competition;
  std::string sport;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const Json& info = core::state().COMPETITION_INFO;
    sport = info_text(info, "competition_type", "powerlifting");
    if (!meet_sport(sport)) return contexts;
    competition = Json{{"id", current_companion_competition_id()},
                       {"name", info_text(info, "name", "RAKTO")},
                       {"date", info_text(info, "date", "")}};
  }
  Json context;
  context["context_id"] = context_id(sport, competition);
  context["competition"] = std::move(competition);
  context["sport"] = sport;
  context["read_only"] = false;
  contexts.push_back(std::move(context));
  return contexts;
}

void publish_competition_contexts(core::Engine& engine) {
  auto service = std::make_shared<core::CompetitionContextsService>();
  service->public_contexts = [] { return competition_public_contexts(); };
  service->public_context = [](std::string_view id) -> std::optional<Json> {
    for (Json& context : competition_public_contexts()) {
      if (context["context_id"].get<std::string>() == id) return std::move(context);
    }
    return std::nullopt;
  };
  engine.publish_service(core::SERVICE_COMPETITION_CONTEXTS, service);
}

}  // namespace companion
