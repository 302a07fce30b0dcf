// The competitions a phone can join, as other subsystems read them: the
// public part of the join service's contexts (the meet when this server runs
// a meet sport, the active strength-bench competition), recomputed at every
// call.
#include "core/engine/competition_contexts.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/join.hpp"
#include "core/engine/engine.hpp"

namespace companion {

std::vector<nlohmann::ordered_json> competition_public_contexts() {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& context : join_contexts(core::current_engine())) out.push_back(join_public_context(context));
  return out;
}

void publish_competition_contexts(core::Engine& engine) {
  auto service = std::make_shared<core::CompetitionContextsService>();
  service->public_contexts = [] { return competition_public_contexts(); };
  service->public_context = [](std::string_view id) -> std::optional<nlohmann::ordered_json> {
    for (auto& context : competition_public_contexts()) {
      if (context["context_id"].get<std::string>() == id) return std::move(context);
    }
    return std::nullopt;
  };
  engine.publish_service(core::SERVICE_COMPETITION_CONTEXTS, service);
}

}  // namespace companion
