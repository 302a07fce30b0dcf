// Where the competitor view takes the national-record status of a lifter
// from: the refereeing subsystem's record attempts, installed by the
// application at start-up. Without an installed source every lifter shows
// the neutral status (empty attempt lists, every flag false).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {
struct Competitor;
}

namespace core::view_services {

// The record statuses of one moment: a copy of what they read of the meet
// besides the lifter (referee panels, assignments, paired phones, groups),
// usable after STATE_IO_LOCK is given up.
struct RecordStatusReader {
  // Changes whenever a status may change while the lifters stay the same
  // (the reference database, the panels, the judges register).
  std::string version;
  std::function<nlohmann::ordered_json(const Competitor& competitor)> status;
  // The record-attempt item of one attempt (a discipline or total record
  // attempt), null when the attempt is none.
  std::function<nlohmann::ordered_json(const Competitor& competitor, std::string_view lift_type, int attempt)>
      attempt;
};

// Called under STATE_IO_LOCK. An empty function puts the neutral status back.
using RecordStatusSource = std::function<std::shared_ptr<const RecordStatusReader>()>;
void install_record_status_source(RecordStatusSource source);

// A reader of this moment (takes STATE_IO_LOCK); null without a source.
std::shared_ptr<const RecordStatusReader> capture_record_status_reader();

// The record-attempt item through a captured reader; null without one.
nlohmann::ordered_json record_attempt_of(const RecordStatusReader* reader, const Competitor& competitor,
                                         std::string_view lift_type, int attempt);

// The neutral status.
nlohmann::ordered_json neutral_record_status();

// The status of a lifter through a captured reader, the neutral one without.
nlohmann::ordered_json record_status_of(const RecordStatusReader* reader, const Competitor& competitor);

}  // namespace core::view_services
