// The federation exchange (not a public header): the interchange codes and
// field lists, the preview of a result table downloaded from the
// federation's results system (Tallimo) or written as CSV, and the review
// package that staff check before handing results to the federation.
//
// Everything here is pure and in memory: nothing is stored, sent or read
// from disk, and no lock is taken. Every refusal carries a fixed text that
// names fields and limits, never a value, so an error answer cannot leak an
// athlete's data.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace core {
class Engine;
struct Competitor;
}  // namespace core

namespace util {
class ByteBudget;
}  // namespace util

namespace results::federation {

using Json = nlohmann::ordered_json;

// ---- interchange codes and field lists (tallimo_compat) -------------------------

inline constexpr std::array<std::string_view, 9> COMPETITION_FIELDS{
    "name", "date", "location", "organizer", "sport", "phase", "revision", "generated_at", "prepared_by"};
inline constexpr std::array<std::string_view, 17> RESULT_FIELDS{
    "sport",    "rank", "name",       "birth_year", "gender", "category",      "age_class",     "weight_class", "hometown",
    "club",     "bodyweight", "load", "result",     "status", "accepted_reps", "rejected_reps", "result_unit"};
inline constexpr std::array<std::string_view, 3> ATTEMPT_LIFTS{"squat", "bench", "deadlift"};
inline constexpr std::array<std::string_view, 4> ATTEMPT_COLUMN_PARTS{"load", "status", "accepted_reps",
                                                                      "rejected_reps"};
// "<lift>_<number>_<part>" for squat, bench, deadlift, attempts 1-3 (36).
const std::vector<std::string>& attempt_columns();
// "competition_" + each competition field, the result fields, the attempt columns (62).
const std::vector<std::string>& csv_columns();

// The preview's refusal: one of its fixed texts.
class CompatibilityError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The code (PL, BP, MB, RB) of a sport alias, trimmed and lower-cased;
// anything else, or a value that is not text, is refused.
std::string normalize_sport(const Json& value);
// The code of an alias, nullopt when it is none.
std::optional<std::string> sport_code(std::string_view alias);

// The preview document ("rakto.archive-preview.v1") of an uploaded table:
// `format` "csv" or "html"; `sport` a given alias (nullopt: none). A page is
// decoded as a browser decodes it, with its part's `content_type`; a CSV
// table must be UTF-8.
Json preview_archive(std::string_view content, std::string_view format, const std::optional<std::string>& sport,
                     std::string_view source_name = "manual upload", std::string_view content_type = {});
// The budget that previews of HTML pages read at once share, one of the
// largest parses the reader takes: each holds as much of it as its page's
// parse is estimated to take, from before its turn to parse until its
// document is made.
util::ByteBudget& preview_parsing_budget();

// ---- the review package (federation_exports) -------------------------------------

inline constexpr std::string_view REVIEW_SCHEMA = "rakto.federation-review.v1";
inline constexpr std::string_view REVIEW_NOTICE =
    "REVIEW REQUIRED: this is a reviewable TELK package for MB/RB, or generic interchange for PL/BP. It is NOT a "
    "verified official machine schema or proven native Tallimo import. Nothing has been sent or submitted.";
// The association's contact for manual review named in README.txt.
inline constexpr std::string_view REVIEW_CONTACT_SETTING = "RAKTO_FEDERATION_REVIEW_CONTACT";
inline constexpr std::string_view REVIEW_CONTACT_DEFAULT = "TELK competition secretary";

class FederationExportError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The MIME type of a package file's extension (csv, html, xlsx, pdf, zip).
std::string mime_type(std::string_view extension);

// The review snapshot: schema, competition (nine texts), results (17 texts
// and attempts each), warnings, review_required true.
Json normalize_submission_snapshot(const Json& snapshot);

// {competition, results} of a strength-bench competition record and its
// ranked result rows, normalised.
Json snapshot_from_strength_bench(const Json& competition, const Json& results);

struct ReviewPackage {
  std::string schema;
  bool review_required = true;
  std::string label;
  std::vector<std::string> warnings;
  std::vector<std::pair<std::string, std::string>> files;  // name -> bytes, in build order
  const std::string* file(std::string_view name) const;
};

// The package of the formats (csv, xlsx, html, pdf; distinct, non-empty) in
// their order, then README.txt.
ReviewPackage build_submission_package(const Json& snapshot,
                                       const std::vector<std::string>& formats = {"csv", "xlsx", "html"});

// The package's files as a ZIP archive, each deflated, in the package's order.
std::string package_zip(const ReviewPackage& package);

// The renderers (exposed for their tests).
std::string review_csv(const Json& review);
std::string review_xlsx(const Json& review);
std::string review_html(const Json& review);
std::string review_pdf(const Json& review);
std::string review_readme(const Json& review);

// ---- the panel's routes (federation_routes) ----------------------------------------

// A route's refusal with its status.
class FederationRouteError : public std::runtime_error {
 public:
  explicit FederationRouteError(const std::string& message, int status = 400)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The detail of one lifter the capture copies under the lock.
struct LifterDetail {
  Json birth_year;  // number or null
  std::string hometown;
  std::string age_class;
  Json weight_class;  // as stored, or null
  bool withdrawn = false;
  bool is_absent = false;
  // [lift][attempt-1]
  std::array<std::array<Json, 3>, 3> loads{};              // weight or null
  std::array<std::array<std::vector<Json>, 3>, 3> lights{};  // the decision row's given lights
  std::array<std::array<bool, 3>, 3> skipped{};
};

// The detail of a lifter as the capture copies it; the caller holds
// STATE_IO_LOCK (the category table is read).
LifterDetail lifter_detail_of(const core::Competitor& competitor);

// {competition, results} of the flat rows of a results snapshot for the
// context's sport (PL or BP), with the competition block given.
Json snapshot_from_powerlifting(const Json& results_snapshot, const std::map<std::string, LifterDetail>& details,
                                std::string_view sport, const Json& competition);

// The group "/api/federation"; a second call throws.
void register_federation_routes(core::Engine& engine);

}  // namespace results::federation
