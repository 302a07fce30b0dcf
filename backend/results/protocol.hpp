// The official result protocol: one row per lifter with the three attempts
// of every lift, the lift results, the total and IPF GL points, grouped by
// equipment (classic, equipped) and sex, ordered by class and, inside a
// class, by rank. One sorted row list feeds every shape: the tab-separated
// lines (two header lines, section lines, lifter lines), the printable HTML
// page made from those lines, and the item list of the workbook payload.
//
// Everything here is a pure function of a state document (the object the
// state file holds, as core::_serialize_state() builds it): nothing is
// changed, saved or emitted, and nothing throws on odd data (a missing or
// non-numeric weight is an empty attempt, a missing decision row no lights,
// an unknown category id its own class label). The caller hands over a
// document no other thread changes; the routes copy it under STATE_IO_LOCK
// and build without the lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace results {

using Json = nlohmann::ordered_json;

// Stands in a lift result cell when the lift has no good attempt: an em dash
// followed by an en dash.
inline constexpr std::string_view NO_RESULT_MARK = "\xE2\x80\x94\xE2\x80\x93";

struct AttemptInfo {
  std::optional<double> value;  // empty when the attempt has no positive weight
  bool good = false;            // at least two "good" lights (the row need not be complete)
};

struct LiftAttempts {
  std::array<AttemptInfo, 3> attempts{};
  double best = 0.0;            // heaviest good weight, 0 without one
  bool no_good_attempt = true;  // also when the lift was never attempted
};

// The three attempts of one lift from its stored weights (a list of three)
// and decision rows (three rows of three lights); anything missing is empty.
LiftAttempts build_attempts_list(const Json* weights, const Json* decisions);

struct LifterRow {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::optional<std::int64_t> birth_year;
  std::optional<std::int64_t> lot_no;
  std::string gender;
  std::string equipment;
  std::string competition_mode;  // trimmed, "classic_pl" when empty
  std::string club_name;
  std::string category_id;
  std::string age_class;  // the category's, empty for an unknown category
  double weight_class_kg = 0.0;
  std::optional<double> body_weight;
  bool is_official = true;
  double best_squat = 0.0;
  double best_bench = 0.0;
  double best_deadlift = 0.0;
  double total = 0.0;  // the lifter's result, 0 without a valid one
  std::optional<double> gl_points_total;
  std::optional<double> gl_points_bench;
  bool dsq_squat = true;
  bool dsq_bench = true;
  bool dsq_deadlift = true;
  bool dsq_overall = true;
  std::array<AttemptInfo, 3> sq_attempts{};
  std::array<AttemptInfo, 3> bp_attempts{};
  std::array<AttemptInfo, 3> dl_attempts{};
  double sortable_total = 0.0;  // the ranking result, set by the ordering
  std::optional<std::int64_t> place;
  std::optional<std::int64_t> rank;
  std::string mode_key;  // the normalised mode (rules::get_mode_key)
};

struct ProtocolFilter {
  // One or more group ids; "" and "Kaikki ryhmät" are ignored, and nothing
  // left means every competitor.
  std::vector<std::string> group_ids{};
  // Keeps lifters whose normalised mode equals the normalised filter.
  std::optional<std::string> mode{};
  // "official_only", "unofficial_only"; anything else keeps everyone.
  std::string status_filter = "official_only";
};

// Rows in the order of the document's competitors. `force_bench_only`: the
// result of every row is its best bench (a bench-only export).
std::vector<LifterRow> build_lifter_rows(const Json& document, const ProtocolFilter& filter,
                                         bool force_bench_only = false);

// Class key: mode order, sex order, age value, weight limit.
using ClassKey = std::tuple<int, int, int, double>;
ClassKey competition_sort_key(const LifterRow& row);
// The age value of an age class text (30 for the open classes, 999 unknown).
int age_class_value(std::string_view age_class);
// Rank key inside a class, ascending: a row with a ranking result by the
// result (highest first), body weight (lightest first, a missing one after
// all known), last name and first name; a row without one after every
// ranked row, by last name and first name. Names compare by code point. The
// key refers to the row's names: keep the row while the key is used.
using RankKey = std::tuple<int, double, int, double, std::string_view, std::string_view>;
RankKey class_rank_sort_key(const LifterRow& row);

// The rows of a selection sorted, placed and laid out in sections.
struct ProtocolItem {
  std::string section;  // a section label ("Klassinen", "Varuste", "Naiset", "Miehet"), or empty for a lifter
  const LifterRow* row = nullptr;
};
struct ProtocolLayout {
  bool bench_only = false;
  std::vector<LifterRow> rows;     // sorted by class and rank, places set
  std::vector<ProtocolItem> items; // sections and rows in output order
};
ProtocolLayout build_protocol_layout(const Json& document, const ProtocolFilter& filter);

// The TSV protocol: two header lines, then section and lifter lines; every
// line exactly as wide as header line 1. The category order map is accepted
// and changes nothing.
std::vector<std::string> build_tsv_lines(const Json& document, const std::map<std::string, double>& category_order,
                                         const ProtocolFilter& filter);
// The lines joined by a line feed with one after the last.
std::string join_tsv_lines(const std::vector<std::string>& lines);

// One lifter line: the place (or none), the width of header line 1, whether
// the bench GL column is there and whether the protocol is bench-only.
// Cells never hold a tab or a line break.
std::string format_lifter_row_tsv(const LifterRow& row, const Json& categories, std::optional<std::int64_t> place,
                                  std::size_t width, bool bench_gl_column = false, bool bench_only = false);

// The workbook payload without its header keys: {bench_only, items}.
Json build_poytakirja_rows(const Json& document, const ProtocolFilter& filter);

// The class label of the TSV protocol ("63", "57N18", "93M40").
std::string category_to_sarja(std::string_view category_id, const Json& categories);
// The three-letter event code ("MKV", "NKP", ...).
std::string mn_code(std::string_view gender, std::string_view equipment, std::string_view mode);
// The compact category label of the workbook ("63N", "120+M", "57N18").
std::string short_category_label(std::string_view category_id);

// Number texts with a decimal comma: rounded to nearest on the binary
// value, an exactly representable half to the even digit; "" when absent.
std::string format_float(std::optional<double> value, int decimals = 1);
std::string format_body_weight(std::optional<double> value);
// "" without a value; "102,5" when good, "(102,5)" when not.
std::string format_attempt_for_tsv(const AttemptInfo& attempt);

// ---- the printable page ---------------------------------------------------------

// "&", "<", ">", the double and the single quote as character references.
std::string html_escape(std::string_view text);
// The two tables of the page: the header table (organizer, competition,
// date and place) and the protocol table of the lines.
std::string build_html_table_from_tsv_lines(const std::vector<std::string>& lines, std::string_view organizer,
                                            std::string_view competition, std::string_view date_place);
// A stored year-month-day date as day.month.year; other texts as stored.
std::string protocol_date_text(std::string_view stored);
// The whole page of the lines for the document's competition information.
std::string build_protocol_html_page(const std::vector<std::string>& lines, const Json& competition_info);

}  // namespace results
