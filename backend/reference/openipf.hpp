// The OpenIPF results of the reference database: the import of an OpenIPF
// bulk ZIP (one CSV inside) for one region, and the competition reference
// pool built from the stored rows.
//
// Lock contract: nothing here takes STATE_IO_LOCK, and an import must run
// without it (it reads hundreds of megabytes). One import runs at a time in
// the process: a second one is refused at once, never queued. The import
// holds the database's write lock from its delete to its commit; readers see
// the old rows until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace reference {

// The code under which the national federation's own meets stand in the
// OpenIPF Federation column.
inline constexpr std::string_view OPENIPF_NATIONAL_FEDERATION_CODE = "SVNL";

inline constexpr std::uint64_t OPENIPF_MAX_CSV_BYTES = 1'500'000'000;
inline constexpr std::size_t OPENIPF_MAX_DATA_ROWS = 5'000'000;
inline constexpr std::size_t OPENIPF_INSERT_BATCH_ROWS = 1000;
// A longer CSV record is not an OpenIPF row (a real one is well under 2 KiB).
inline constexpr std::size_t OPENIPF_MAX_RECORD_BYTES = 1024 * 1024;
// The piece in which the CSV is read out of the ZIP.
inline constexpr std::size_t OPENIPF_READ_PIECE_BYTES = 256 * 1024;

// Why an import failed. `not_found` (no ZIP) and `busy` (another import
// runs) come before anything is written; `content` is a check of the ZIP,
// the CSV or its rows, whose text is for the user; `other` is anything else
// (not a ZIP, a database or disk failure).
class OpenIpfImportError : public std::runtime_error {
 public:
  enum class Kind { not_found, busy, content, other };
  OpenIpfImportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

inline constexpr const char* kOpenIpfBusyMessage = "OpenIPF-päivitys on jo käynnissä.";
inline constexpr const char* kOpenIpfNotFoundMessage = "openipf zip file not found";

// Whether a CSV row (by column name) belongs to the region: global admits
// every row; otherwise its trimmed Country is one of the region's countries
// or its trimmed Federation one of the region's federations.
bool openipf_row_matches_region(const std::map<std::string, std::string>& row, std::string_view region);

// The ZIP of `zip_path` (else the search of resolve_openipf_zip_path) for
// `region` (else RAKTO_OPENIPF_REGION, else the default), both normalised:
// replaces every stored OpenIPF row with the region's rows of its one CSV, in
// one transaction, and logs the run. {db_path, row_count, source_zip_path,
// source_csv_name, source_version, started_at, region}. Throws
// OpenIpfImportError; after the run row is written, every failure marks the
// run "failed" and leaves the old rows.
nlohmann::ordered_json import_openipf_zip(std::string_view zip_path = {}, std::string_view region = {});

// The run rows of the import log.
std::int64_t insert_openipf_run(const std::string& started_at, const std::string& region,
                                const std::string& source_zip_path, const std::string& source_csv_name,
                                const std::string& source_version);
void finish_openipf_run(std::int64_t run_id, const std::string& status, std::int64_t row_count,
                        const std::optional<std::string>& notes);

// ---- the competition reference pool ------------------------------------------------------

// (first name, last name): white space collapsed; trailing words that begin
// with "#" dropped while more than one word is left; the last word is the
// last name.
std::pair<std::string, std::string> split_openipf_name(std::string_view name);
// The first run of two or three digits, as a number.
std::optional<int> parse_age_range_start(std::string_view text);
// subjunior, junior, open or masters, from the division and the age class.
std::string openipf_division_bucket(std::string_view division, std::string_view age_class);
// factor × the best lift, rounded down to the 2.5 kg step, one decimal;
// nothing for a best that is not a number above 0 or a factor outside (0, 1].
std::optional<double> suggest_openipf_opener(std::optional<double> best_lift_kg, double factor = 0.85);
std::optional<double> suggest_openipf_opener(std::string_view best_lift_kg, double factor = 0.85);

// {generated_at, filters {country, competition_type, equipment_mode,
// age_scopes}, source_row_count, candidate_count, scope_counts, candidates}:
// one candidate per athlete (name and sex) among the stored rows of the
// country and equipment, with the best lifts and the latest row's division
// and weight class, ordered by last name, first name and name.
nlohmann::ordered_json build_openipf_competition_candidates(std::string_view country = "Finland",
                                                           std::string_view competition_type = "powerlifting",
                                                           std::string_view equipment_mode = "classic",
                                                           const nlohmann::ordered_json* age_scopes = nullptr);

}  // namespace reference
