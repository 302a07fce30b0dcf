// The reader behind the quick import: any table of lifters (CSV, TSV or text
// export, XLSX/XLSM or XLS workbook, JSON list) becomes a source table, a
// proposed column mapping and one canonical import row per table row with
// the problems found in it. The browser edits the rows and sends them back;
// validate_canonical_rows checks them again by the same rules.
//
// Everything here is pure: no competition table is read or changed, so any
// thread may call it, with or without the state lock. Refusals of a whole
// file raise ValidationError (preparation/parsers.hpp) with a Finnish text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/json.hpp"

namespace preparation {

inline constexpr std::size_t MAX_IMPORT_BYTES = 10485760;  // 10 MiB
// The body limit of an import's routes: the file with its form's framing,
// so that a file a little too large is refused in the import's own words;
// the commit's rows as JSON take no more than the file they came from.
inline constexpr std::size_t MAX_IMPORT_REQUEST_BYTES = MAX_IMPORT_BYTES + 1048576;
inline constexpr std::size_t MAX_IMPORT_ROWS = 1000;
inline constexpr std::size_t MAX_IMPORT_COLUMNS = 64;

inline constexpr std::string_view IMPORT_TOO_LARGE_MESSAGE = "Tiedosto ylittää 10 Mt kokorajan.";

// A canonical field with its Finnish label and the header aliases that map
// to it automatically. `full_name` only feeds the two name fields.
struct FieldDefinition {
  std::string_view key;
  std::string_view label;
  std::vector<std::string_view> aliases;
};
const std::vector<FieldDefinition>& field_definitions();

// One data row of a source table: its 1-based row number in the file (the
// position in the list for JSON) and header -> cell value (text, number or
// boolean; empty text for an empty cell).
struct SourceRow {
  std::int64_t number = 0;
  util::JsonBox values;  // a JSON object
};

struct SourceTable {
  std::vector<std::string> headers;  // unique, at most MAX_IMPORT_COLUMNS
  std::vector<SourceRow> rows;
  std::string source_label;  // "CSV", "JSON" or "Excel / <sheet>"
};

struct ImportIssue {
  std::string severity;  // "error" or "warning"
  std::string field;
  std::string message;
  nlohmann::ordered_json to_json() const;
};

struct ImportRow {
  std::int64_t source_row = 0;
  std::string first_name;
  std::string last_name;
  std::string gender;  // "male", "female" or empty in an invalid row
  std::optional<std::int64_t> birth_year;
  std::string club_name;
  std::string category_id;  // as written: a category key or a short class code
  std::optional<std::int64_t> lot_no;
  std::optional<double> body_weight;
  std::string group_name;  // empty: placed automatically at commit
  std::string equipment = "classic";
  std::optional<double> squat_start;
  std::optional<double> bench_start;
  std::optional<double> deadlift_start;
  std::optional<std::int64_t> squat_rack;
  std::optional<std::int64_t> bench_rack;
  std::optional<std::int64_t> bench_safety;
  bool is_official = true;
  std::vector<ImportIssue> issues;
  bool valid = true;

  nlohmann::ordered_json to_json() const;
};

// The comparison key of headers, aliases and words: trimmed, lower-cased,
// decomposed (NFKD) with the combining marks dropped, then only a-z and 0-9
// kept ("Syntymävuosi" -> "syntymavuosi", "Lot No." -> "lotno", "#" -> "").
std::string normalize_key(std::string_view value);

// The text of a cell value: null empty, a whole decimal number as its digits
// (1990 for 1990.0), booleans "true"/"false", other values their text, trimmed.
std::string import_value_text(const nlohmann::ordered_json& value);

// Reads the bytes by the file name's suffix (.csv/.tsv/.txt, .xlsx/.xlsm,
// .xls, .json). Refuses empty or oversized files, other suffixes, files
// without a header row or data rows, more than MAX_IMPORT_ROWS rows, and
// workbooks that cannot be read.
SourceTable read_tabular_file(std::string_view filename, std::string_view bytes);

// Field key -> header for the fields that an alias found (fields in table order).
nlohmann::ordered_json auto_mapping(const std::vector<std::string>& headers);

// The canonical row of a source row (header -> value) under a mapping (field
// key -> header). `row_number` when not 0 or null, else `source_number`, is
// the row's `source_row`.
ImportRow canonicalize_row(const nlohmann::ordered_json& values, const nlohmann::ordered_json& mapping,
                           std::optional<std::int64_t> row_number, std::int64_t source_number = 0);
std::vector<ImportRow> canonicalize_source_rows(const std::vector<SourceRow>& rows,
                                                const nlohmann::ordered_json& mapping);

// The preview answer: filename, source_label, headers, mapping (every field
// key), fields, rows, row_count, valid_count, error_count, warning_count.
// `requested_mapping` (an object or null) overrides the automatic mapping
// field by field where its value is not empty.
nlohmann::ordered_json preview_competition_file(std::string_view filename, std::string_view bytes,
                                                const nlohmann::ordered_json& requested_mapping);

// Rows sent back by the browser, checked again: each through
// canonicalize_row under the identity mapping; incoming issues and validity
// are recomputed. A row that is not an object reads as empty.
std::vector<ImportRow> validate_canonical_rows(const nlohmann::ordered_json& rows);

}  // namespace preparation
