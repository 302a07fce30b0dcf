// Printed and downloaded working papers of the meet: the federation's
// competition forms, the attempt cards and handout lists, and the operations
// reports (class standings across groups, third-attempt tactics, the print
// pack of work lists). None of them changes the competition.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/app.hpp"
#include "web/http.hpp"

namespace core {
class Engine;
struct Competitor;
}  // namespace core

namespace results {

using Json = nlohmann::ordered_json;

// ---- shared number and text helpers --------------------------------------------------

// A value that is a number, or a text that (trimmed, decimal comma allowed)
// converts to one.
std::optional<double> reads_as_number(const Json* value);
// Shortest form, up to six significant digits, no trailing zeros.
std::string format_number(double value, char decimal_point);
// "m", "male" or "mies" (any case): the one reading of a male lifter.
bool is_male(std::string_view gender);

// ---- competition forms ----------------------------------------------------------------

struct OfficialFormResult {
  std::filesystem::path path;
  std::string form_kind;
  std::size_t competitor_count = 0;
  std::size_t written_count = 0;
  bool truncated = false;
  std::string template_file;
};

// Fills a copy of the form kind's template ("powerlifting" or "bench_only")
// from a state document and writes it to `output`. Refusals are
// web::DomainError(400); a template the filler cannot read is unexpected.
OfficialFormResult generate_official_form(const Json& document, std::string_view form_kind,
                                          const std::filesystem::path& output);
// {forms: {<kind>: {available, filename, path}}, all_available}.
Json template_status();
// The state document to fill a form from and the state file it came from:
// the live one (copied under STATE_IO_LOCK) or a stored competition.
std::pair<Json, std::string> state_payload_for_export(const std::optional<std::string>& state_filename);
void register_official_form_routes(core::Engine& engine);

// ---- attempt cards and handout lists ---------------------------------------------------

// Positive finite numbers in their shortest form with a decimal comma; "" else.
std::string amount(const Json& value);
// The compact class label of a category, "Sarja vahvistamatta" when none.
std::string category_label(const std::string& category_id, const Json& categories);
// Called while holding STATE_IO_LOCK: what the paper needs, copied.
Json print_snapshot(core::Engine& engine);
void register_competition_print(core::Engine& engine);

// ---- operations reports ----------------------------------------------------------------

struct StandingsProposal {
  std::string competitor_id;
  double weight = 0;
};
// Class standings of official, present lifters, optionally only of the
// given (category id, mode) classes, with an optional third-attempt proposal.
Json category_standings(const std::vector<const core::Competitor*>& competitors,
                        const std::optional<std::set<std::pair<std::string, std::string>>>& keys,
                        const std::optional<StandingsProposal>& proposal);
// One cell of the print pack: null or "" gives "-", numbers their shortest
// form with a decimal comma.
std::string print_value(const Json& value);

// The route wrapper of the operations tools: runs a handler under
// STATE_IO_LOCK and answers its value and key faults as 400.
using RouteWrapper = std::function<web::Handler(web::Handler)>;
// The competition print, then related standings, tactics and the print pack.
void register_reports(core::Engine& engine, const RouteWrapper& guarded);

}  // namespace results
