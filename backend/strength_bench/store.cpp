/*
 * Loads, checks, changes and saves the workspace document. A command runs entirely in one locked
 * section: _read parses and validates the file, transition computes the new document, and _write
 * replaces the old one. Because the read and the write share a section, no other change can slip
 * in between them. Adding or editing an athlete, or updating the rack, also passes the setup to
 * the remembered defaults, which later fill gaps in a new athlete's payload.
 */
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "preparation/rack_defaults.hpp"
#include "strength_bench/engine/engine.hpp"
#include "strength_bench/strength_bench.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/locked_store.hpp"
#include "util/time.hpp"

namespace strength_bench {

namespace fs = std::filesystem;

namespace {

bool whole_number(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Throws on the first broken rule; a missing key also ends here, because at() throws. _read turns
// both into storage_invalid.
void check_document(Json& document) {
  ensure(document.is_object() && document.contains("schema") && whole_number(document.at("schema")) &&
             document.at("schema") == Json(1),
         "schema");
  const Json& revision = document.at("revision");
  // A parsed number may be stored signed or unsigned, so only the signed form needs the test for
  // negatives. It also makes the unsigned conversion below valid.
  ensure(whole_number(revision) && (revision.is_number_unsigned() || revision.get<std::int64_t>() >= 0), "revision");
  ensure(document.at("competitions").is_object() && document.at("audit").is_array(), "containers");
  // Each change adds one to the revision and one audit entry, so a document at revision 3 must
  // hold exactly 3 entries.
  ensure(document.at("audit").size() == revision.get<std::uint64_t>(), "audit");
  // A copy, not a reference: the projection loop below overwrites active_id and this value
  // restores it.
  const Json active = document.at("active_id");
  ensure(active.is_null() || (active.is_string() && document.at("competitions").contains(active.get<std::string>())),
         "active_id");
  validate_events(document);
  static const std::set<std::string> phases{"empty", "ready", "live", "complete"};
  for (const auto& item : document.at("competitions").items()) {
    const Json& competition = item.value();
    ensure(competition.at("id") == Json(item.key()) && whole_number(competition.at("revision")) &&
               competition.at("phase").is_string() && phases.count(competition.at("phase").get<std::string>()) &&
               is_discipline(competition.at("discipline")),
           "competition");
  }
  // Last check: every competition can be projected.
  for (const auto& item : document.at("competitions").items()) {
    // control_view works on the selected competition, so each one is selected in turn. The
    // projection itself is dropped; what counts is that it did not throw.
    document["active_id"] = item.key();
    (void)control_view(document);
  }
  document["active_id"] = active;
}

// The remembered-setup identity of a roster payload or an athlete record.
Json rack_identity(const Json& source) {
  // Absent fields are left out, not stored as null, so a payload and a record yield the same
  // identity only when they carry the same fields.
  Json athlete = Json::object();
  for (const char* key : {"name", "birth_year", "gender", "club"}) {
    if (source.contains(key)) athlete[key] = source.at(key);
  }
  return athlete;
}

}  // namespace

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(util::clock().now().time_since_epoch()).count();
}

StrengthBenchStore::StrengthBenchStore(fs::path data_dir)
    : util::LockedDocumentStore(fs::absolute(data_dir) / "strength-bench", "workspace.json", "workspace.lock"),
      data_dir_(fs::absolute(data_dir)) {}

void StrengthBenchStore::raise_busy() const { throw BenchError(util::STORE_BUSY_MESSAGE, "busy", 503); }

Json StrengthBenchStore::_read() {
  const std::optional<std::string> bytes = read_bytes(MAX_STATE_BYTES);
  // No file yet means a new installation, not an error.
  if (!bytes) return empty_workspace();
  try {
    ensure(bytes->size() <= MAX_STATE_BYTES, "size");
    Json document = util::parse_json_text(*bytes);
    check_document(document);
    return document;
  } catch (const std::system_error&) {
    // std::system_error is itself a std::exception, so this handler must come first; otherwise an
    // I/O failure would be reported as a damaged file.
    throw;
  } catch (const std::exception&) {
    throw BenchError(STORAGE_INVALID_MESSAGE, "storage_invalid", 503);
  }
}

void StrengthBenchStore::_write(const Json& document) {
  const std::string bytes = document.dump(-1, ' ', true, Json::error_handler_t::strict);
  ensure(bytes.size() <= MAX_STATE_BYTES,
         "Kilpailutiedoston enimmäiskoko ylittyi. Ota varmuuskopio ennen jatkamista.", "storage_full", 503);
  write_bytes(bytes);
}

Json StrengthBenchStore::read() {
  Json document;
  _locked([&] { document = _read(); });
  return document;
}

Json StrengthBenchStore::mutate(const Json& envelope, const Json& actor, std::optional<std::int64_t> now_ms) {
  fields(envelope, {"command", "revision", "competition_id", "payload"});
  ensure(envelope.at("command").is_string(), "Command must be text.");
  const Json& competition_id = envelope.at("competition_id");
  ensure(competition_id.is_null() || competition_id.is_string(), "Competition ID must be text or null.");
  const std::string command = envelope.at("command").get<std::string>();
  const preparation::RackDefaults rack_defaults(data_dir_);
  Json result;
  _locked([&] {
    const Json document = _read();
    // The envelope is const, so remembered setup values are added to a copy, and transition sees
    // the completed payload.
    Json payload = envelope.at("payload");
    if (command == "athlete_add" && payload.is_object()) {
      const Json remembered = rack_defaults.get(rack_identity(payload));
      for (std::string_view key : BENCH_SETUP_FIELDS) {
        const std::string name(key);
        // Only absent fields are filled. A field sent as null counts as present and is kept.
        if (!payload.contains(name) && remembered.is_object() && remembered.contains(name)) {
          payload[name] = remembered.at(name);
        }
      }
    }
    const Json now = now_ms ? *now_ms : now_unix_ms();
    result = transition(document, command, payload, envelope.at("revision"), competition_id, util::new_uuid4(), now,
                        actor);
    // The defaults are updated after this write, so a command that is refused or cannot be saved
    // leaves them as they were.
    _write(result);
    if (command == "athlete_add" || command == "athlete_edit" || command == "rack_update") {
      const Json* competition = selected(result);
      const Json* athlete = nullptr;
      // An add has no athlete_id in its payload to search by, so the last athlete in the list is
      // taken; the other two commands name theirs.
      if (competition && command == "athlete_add" && !competition->at("athletes").empty()) {
        athlete = &competition->at("athletes").back();
      } else if (competition && payload.is_object() && payload.contains("athlete_id")) {
        athlete = &_athlete(*competition, payload.at("athlete_id"));
      }
      if (athlete) {
        // The identity comes from the athlete after the change, so a renamed athlete's setup is
        // remembered under the new name.
        Json remembered = rack_identity(*athlete);
        for (std::string_view key : BENCH_SETUP_FIELDS) remembered[std::string(key)] = athlete->at(std::string(key));
        rack_defaults.remember(remembered, std::vector<std::string>(BENCH_SETUP_FIELDS.begin(), BENCH_SETUP_FIELDS.end()));
      }
    }
  });
  return result;
}

}  // namespace strength_bench
