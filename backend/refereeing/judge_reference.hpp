// The judge reference: the federation's judge-list PDFs read into one record
// per judge name, the store those records live in ("judge_reference.sqlite3"
// in the data folder, a JSON snapshot per rebuild, the downloaded lists), and
// the register's routes that rebuild the store and copy it into the register.
//
// The store has no lock of its own: a rebuild runs outside the state lock and
// the database's write lock orders two rebuilds that meet.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace core {
class Engine;
}  // namespace core

namespace refereeing {

// Why a reading, a rebuild or a download failed; the register's import route
// answers 400, 502 or 500 by the kind.
class JudgeReferenceError : public std::runtime_error {
 public:
  enum class Kind { not_found, download, invalid };
  JudgeReferenceError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One row of a list, whichever grammar read it.
struct JudgeListRow {
  std::string name;
  std::string club;
  std::string level;
  std::string judge_number;
  bool current_card_ok = false;
  bool next_card_ok = false;
  std::string current_points_raw;
  double current_vn = 0.0;
  double current_pp = 0.0;
  double current_weighin = 0.0;
  double current_total = 0.0;
  std::string international_card_date;
  std::string international_upgrade_date;
  // Counts of an activity list.
  std::int64_t vn = 0;
  std::int64_t pp = 0;
  std::int64_t total = 0;
};

struct JudgeReferenceRecord {
  std::string normalized_name;
  std::string name;
  std::string club;
  std::string level;
  std::string judge_number;
  bool current_card_ok = false;
  bool next_card_ok = false;
  double current_vn = 0.0;
  double current_pp = 0.0;
  double current_weighin = 0.0;
  double current_total = 0.0;
  std::string current_points_raw;
  std::string international_card_date;
  std::string international_upgrade_date;
  std::int64_t historic_vn = 0;
  std::int64_t historic_pp = 0;
  std::int64_t historic_total = 0;
  std::int64_t recent_vn = 0;
  std::int64_t recent_pp = 0;
  std::int64_t recent_total = 0;
  std::string source_tag;
  std::string imported_at;

  nlohmann::ordered_json to_json() const;  // the 22 fields in this order
};

using JudgeReferenceRecords = std::map<std::string, JudgeReferenceRecord>;  // by normalised name

struct JudgeSourceFile {
  const char* key;
  const char* filename;
  const char* label;
};
// The current set: main list, then activity list.
extern const JudgeSourceFile CURRENT_SOURCE_FILES[2];

// Current UTC time, whole seconds, "+00:00" offset.
std::string utcnow_iso();

// --- reading ---------------------------------------------------------------

double parse_float(const std::string& value);
std::string normalize_imported_date(const std::string& text);
std::string clean_pdf_line(const std::string& line);
std::optional<JudgeListRow> parse_simple_level_row(const std::string& line, const std::string& level);
std::optional<JudgeListRow> parse_national_level_row(const std::string& line, const std::string& level);
std::optional<JudgeListRow> parse_international_row(const std::string& line, const std::string& level);
std::optional<JudgeListRow> parse_activity_row(const std::string& line);

// The text programs tried in order (existing files only, no repeats).
std::vector<std::filesystem::path> pdf_text_program_candidates();
// The PDF's text, pages separated by form feeds: the first candidate program
// that gives text, else the PDF library. Throws JudgeReferenceError.
std::string extract_pdf_text(const std::filesystem::path& path);
std::string extract_pdf_text_with(const std::filesystem::path& path,
                                  const std::vector<std::filesystem::path>& programs,
                                  std::chrono::milliseconds time_limit = std::chrono::seconds(45));
std::vector<std::string> extract_pdf_pages(const std::filesystem::path& path);

// List readers over an extracted text.
std::vector<JudgeListRow> parse_current_main_judge_text(const std::string& text);
std::vector<JudgeListRow> parse_main_judge_text(const std::string& text);
std::vector<JudgeListRow> parse_international_text(const std::string& text);
std::vector<JudgeListRow> parse_activity_text(const std::string& text);

JudgeReferenceRecords merge_current_reference_sources(const std::filesystem::path& folder);
JudgeReferenceRecords merge_reference_sources(const std::filesystem::path& folder);

// --- the store ---------------------------------------------------------------

std::filesystem::path ensure_reference_db();
std::filesystem::path discover_judge_reference_dir(const std::string& directory);
nlohmann::ordered_json current_source_metadata(const std::filesystem::path& folder);
nlohmann::ordered_json sync_judge_reference_pdfs(const std::string& directory);
nlohmann::ordered_json download_current_judge_sources();
nlohmann::ordered_json sync_judge_reference_online();
nlohmann::ordered_json load_existing_judge_reference();

// POST "/api/judges/import_reference_pdf", GET "/api/judges/reference_status".
void register_judge_reference_routes(core::Engine& engine);

}  // namespace refereeing
