#include "core/engine/engine.hpp"
#include "strength_bench/bench_support.hpp"
#include "strength_bench/strength_bench.hpp"
#include "strength_bench/telk_judge.hpp"
#include "util/settings.hpp"

namespace strength_bench {

std::shared_ptr<StrengthBenchStore> register_strength_bench_routes(core::Engine& engine,
                                                                   JudgeConnection judge_connection) {
  if (engine.DATA_DIR().empty()) {
    throw util::StartupError("Data directory and authentication decorator factory are required.");
  }
  if (engine.has_service(core::SERVICE_STRENGTH_BENCH)) throw util::StartupError("Strength bench is already registered.");
  auto store = std::make_shared<StrengthBenchStore>(engine.DATA_DIR());
  const BenchGuards guards = register_bench_routes(engine, store);
  engine.publish_service(core::SERVICE_STRENGTH_BENCH, store);
  engine.publish_service(core::SERVICE_STRENGTH_BENCH_STORE, store);
  register_telk_judge_routes(engine, store, guards, std::move(judge_connection));
  return store;
}

}  // namespace strength_bench
