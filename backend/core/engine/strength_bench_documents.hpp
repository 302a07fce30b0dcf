// The strength-bench document as readers without an edge to the variant see
// it (the online result pages, the federation panel). The strength-bench
// subsystem publishes the service; it reads through the variant's store, so
// a reader takes the same locks as the variant's own routes.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

inline constexpr std::string_view SERVICE_STRENGTH_BENCH_DOCUMENTS = "strength_bench_documents";

// Published under SERVICE_STRENGTH_BENCH_DOCUMENTS; absent on a server
// without the strength bench. Neither member takes STATE_IO_LOCK.
struct StrengthBenchDocumentsService {
  // The validated workspace document, read in the store's exclusive section.
  // A store that cannot be read (busy, invalid, an I/O failure) throws
  // web::DomainError with status 503 and the store's own text.
  std::function<nlohmann::ordered_json()> read;
  // The public view of a workspace document: its selected competition and,
  // for a part of a two-part event, the event.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& workspace)> public_view;
};

}  // namespace core
