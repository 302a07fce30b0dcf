/*
 * Hands the core's views a reader of national-record statuses. Each call of the installed function
 * captures the record panel's inputs once and builds a new reader on them, so its version, status
 * and attempt answers all rest on the same capture.
 */
#include "app/record_status.hpp"

#include <exception>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/view/record_status_source.hpp"
#include "refereeing/record_attempts.hpp"

namespace app {

namespace {

using Json = nlohmann::ordered_json;

// A reference database that cannot answer shows no record status; it never
// fails a list or a queue.
void log_failure(const std::exception& error) {
  std::cerr << "[rakto] Record status failed: " << error.what() << std::endl;
}

}  // namespace

void install_record_status_source() {
  core::view_services::install_record_status_source([]() -> std::shared_ptr<const core::view_services::RecordStatusReader> {
    auto reader = std::make_shared<core::view_services::RecordStatusReader>();
    const std::shared_ptr<const refereeing::RecordPanelInputs> inputs = refereeing::capture_record_panel_inputs();
    reader->version = refereeing::record_panel_inputs_version(*inputs);
    // The lambda shares ownership of the inputs, so they last as long as the reader, or a copy of
    // this function, does.
    reader->status = [inputs](const core::Competitor& competitor) -> Json {
      try {
        return refereeing::build_competition_record_status(*inputs, competitor);
      } catch (const std::exception& error) {
        log_failure(error);
        return core::view_services::neutral_record_status();
      }
    };
    reader->attempt = [inputs](const core::Competitor& competitor, std::string_view lift_type, int attempt) -> Json {
      try {
        auto item = refereeing::get_competition_record_attempt(*inputs, competitor, lift_type, attempt);
        // An empty result and a failed lookup both answer JSON null; only the log line tells them
        // apart.
        return item ? std::move(*item) : Json(nullptr);
      } catch (const std::exception& error) {
        log_failure(error);
        return nullptr;
      }
    };
    return reader;
  });
}

}  // namespace app
