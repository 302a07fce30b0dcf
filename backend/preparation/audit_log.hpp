// The competition's event log for the secretary and administrators: the
// newest events on a page, and the whole log as a JSON, CSV, TSV or text file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace web {
class App;
}

namespace preparation {

// The newest events of journal and memory together, oldest first (0 gives
// 500; otherwise clamped to 1..10000); with an `event_type`, the newest
// events of that type (the limit counts them alone).
std::vector<nlohmann::ordered_json> competition_audit_rows(std::int64_t limit = 500, const std::string& event_type = "");

// The export body of the rows in a supported format ("json", "csv", "tsv", "txt").
std::string competition_audit_export_text(const std::vector<nlohmann::ordered_json>& rows, const std::string& format);

// GET "/api/competition_audit" and "/api/competition_audit/export".
void register_audit_log_routes(web::App& app);

}  // namespace preparation
