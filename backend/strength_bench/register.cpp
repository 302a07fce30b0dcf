/*
 * Connects the variant to the engine at start-up. One store on the data folder is built and then
 * shared by the bench routes, the published services and the judge routes, so all of them go
 * through the same lock and file. Both refusals come before the store is built or a route is
 * added.
 */
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/engine/strength_bench_documents.hpp"
#include "strength_bench/bench_support.hpp"
#include "strength_bench/engine/engine.hpp"
#include "strength_bench/strength_bench.hpp"
#include "strength_bench/telk_judge.hpp"
#include "util/settings.hpp"
#include "web/errors.hpp"

namespace strength_bench {

namespace {

// The document for readers outside the variant: the store's failures become
// the domain refusals those readers answer (all 503).
void publish_documents(core::Engine& engine, const std::shared_ptr<StrengthBenchStore>& store) {
  auto documents = std::make_shared<core::StrengthBenchDocumentsService>();
  // The lambda holds its own shared pointer, so the store lives at least as long as this service.
  documents->read = [store]() -> Json {
    try {
      return store->read();
    } catch (const BenchError& error) {
      throw web::DomainError(error.status(), error.message());
    } catch (const std::system_error& error) {
      // The system's error text goes to the log only; the reader gets the fixed storage message.
      std::cerr << "[rakto] Strength bench storage I/O failed: " << error.what() << std::endl;
      throw web::DomainError(503, STORAGE_ERROR_MESSAGE);
    }
  };
  documents->public_view = [](const Json& workspace) { return public_view(workspace); };
  engine.publish_service(core::SERVICE_STRENGTH_BENCH_DOCUMENTS, documents);
}

}  // namespace

std::shared_ptr<StrengthBenchStore> register_strength_bench_routes(core::Engine& engine,
                                                                   JudgeConnection judge_connection) {
  if (engine.DATA_DIR().empty()) {
    throw util::StartupError("Data directory and authentication decorator factory are required.");
  }
  if (engine.has_service(core::SERVICE_STRENGTH_BENCH)) throw util::StartupError("Strength bench is already registered.");
  auto store = std::make_shared<StrengthBenchStore>(engine.DATA_DIR());
  // Must precede the judge routes, which take the guards returned here.
  const BenchGuards guards = register_bench_routes(engine, store);
  engine.publish_service(core::SERVICE_STRENGTH_BENCH, store);
  engine.publish_service(core::SERVICE_STRENGTH_BENCH_STORE, store);
  publish_documents(engine, store);
  register_telk_judge_routes(engine, store, guards, std::move(judge_connection));
  return store;
}

}  // namespace strength_bench
