/*
 * Draws lot numbers for accepted registrations and builds the weigh-in list from them, in lot
 * order. Each list item joins a registration with its competitor, if one exists, its rack setup, a
 * reference candidate and a record preview. The list is assembled in stages: rack defaults are
 * read before the state lock, items are collected under it, and previews are calculated after it
 * is released. A registration needs a lot number to appear in the list, so the draw comes first.
 */
#include "preparation/lots.hpp"


#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "preparation/parsers.hpp"
#include "preparation/rack_defaults.hpp"
#include "preparation/registrations.hpp"
#include "reference/competition_pool.hpp"
#include "reference/reference_data.hpp"
#include "util/crypto.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation {
namespace {

using Json = nlohmann::ordered_json;

// The body as a JSON object; anything else (an empty body and null included)
// ends the request with 400.
Json strict_object_body(const web::Request& request) {
  return request.json_object(/*empty_as_object=*/false);
}

Json number_or_null(core::Number n) { return core::number_to_json(n); }

// The declared class limit in kg as a decimal; null for a missing category or
// value, and for the open-ended classes (stored with limits from 900 up).
Json declared_weight_class(const core::State& state, const std::string& category_id) {
  auto found = state.CATEGORIES.find(category_id);
  if (found == state.CATEGORIES.end() || !found->second.is_object()) return nullptr;
  const Json* value = core::json_field(found->second, "weight_class_kg");
  // weight_class_kg takes precedence; weight_limit is read only when it is missing or null.
  if (value == nullptr || value->is_null()) value = core::json_field(found->second, "weight_limit");
  if (value == nullptr || value->is_boolean()) return nullptr;
  auto number = core::number_from_json(*value);
  if (!number) return nullptr;
  double kg = number->value();
  if (!std::isfinite(kg) || kg <= 0 || kg >= 900) return nullptr;
  return kg;
}

// Produces the same keys as default_setup, so an item has one shape whether or not a competitor
// exists. Keep the two in step; unset optionals become null.
Json setup_of(const core::Competitor& c) {
  return Json{{"squat_rack", c.squat_rack ? Json(*c.squat_rack) : Json()},
              {"squat_rack_mode", c.squat_rack_mode},
              {"bench_rack", c.bench_rack ? Json(*c.bench_rack) : Json()},
              {"bench_safety", c.bench_safety ? Json(*c.bench_safety) : Json()},
              {"bench_blocks_cm", c.bench_blocks_cm},
              {"bench_handoff", c.bench_handoff}};
}

Json default_setup() {
  return Json{{"squat_rack", nullptr}, {"squat_rack_mode", "normal"}, {"bench_rack", nullptr},
              {"bench_safety", nullptr}, {"bench_blocks_cm", 0},       {"bench_handoff", false}};
}

Json openers_of(const core::Competitor& c) {
  return Json{{"squat", number_or_null(c.squat_start)},
              {"bench", number_or_null(c.bench_start)},
              {"deadlift", number_or_null(c.deadlift_start)}};
}

// Holds its own copies of what a record preview needs, because the previews are calculated after
// the lock is released, when pointers into the state may no longer be used.
struct PreviewArgs {
  std::string category_id;
  std::string gender;
  std::string mode;
  Json weights;
};

// A start weight of the preview form: null or empty text gives null; a text
// with a decimal comma reads as a decimal; anything else that does not convert
// gives null.
Json preview_weight(const Json& body, const char* key) {
  const Json* value = core::json_field(body, key);
  if (value == nullptr || value->is_null() || value->is_boolean()) return nullptr;
  auto number = core::number_from_json(*value);
  if (!number || !std::isfinite(number->value())) return nullptr;
  return number->value();
}

}  // namespace

// Returns registration ids in drawing order and leaves the pool as it was. Any mode other than
// "by_name" and "by_birth_year" gives a random order.
std::vector<std::string> lot_draw_order(const std::vector<const core::Registrant*>& pool, std::string_view mode) {
  std::vector<const core::Registrant*> order = pool;
  if (mode == "by_name") {
    // Lowercased keys are made once per person instead of at each comparison. They are found
    // through the pointer, since sorting moves the entries while keys stays in pool order. Last
    // name decides, then first name; full ties keep pool order.
    std::vector<std::pair<std::string, std::string>> keys;
    std::unordered_map<const core::Registrant*, std::size_t> index;
    for (std::size_t i = 0; i < order.size(); ++i) {
      keys.emplace_back(core::unicode_lower(order[i]->last_name), core::unicode_lower(order[i]->first_name));
      index[order[i]] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](const core::Registrant* a, const core::Registrant* b) {
      return keys[index[a]] < keys[index[b]];
    });
  } else if (mode == "by_birth_year") {
    // An unknown year (stored as 0) sorts after every real one.
    auto year = [](const core::Registrant* r) { return r->birth_year > 0 ? r->birth_year : std::int64_t{9999}; };
    std::stable_sort(order.begin(), order.end(),
                     [&](const core::Registrant* a, const core::Registrant* b) { return year(a) < year(b); });
  } else {
    // A Fisher-Yates shuffle from the back: with three entries, slot 2 is swapped with a drawn
    // slot, then slot 1, and slot 0 takes what remains. The drawn index has to be below i.
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[util::random_below(i)]);
  }
  std::vector<std::string> ids;
  ids.reserve(order.size());
  for (const auto* r : order) ids.push_back(r->id);
  return ids;
}

// Renames the form's "_start" keys to the lift names that openers_of also uses, so both sources
// feed the record preview in the same shape.
Json record_preview_weights(const Json& body) {
  return Json{{"squat", preview_weight(body, "squat_start")},
              {"bench", preview_weight(body, "bench_start")},
              {"deadlift", preview_weight(body, "deadlift_start")}};
}

// Numbers accepted registrations from 1 upwards, overwriting earlier lots on each run.
// Registrations that are not accepted are not touched, so a lot they already carry remains. A
// missing or non-text mode means a random draw.
web::Response assign_lots(web::Request& request) {
  Json body = strict_object_body(request);
  std::string mode = "random";
  if (const Json* value = core::json_field(body, "mode"); value != nullptr && value->is_string()) {
    mode = value->get<std::string>();
  }
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& registrations = core::state().REGISTRATIONS;
  std::vector<const core::Registrant*> pool;
  for (const auto& [id, registration] : registrations) {
    if (registration.accepted) pool.push_back(&registration);
  }
  std::vector<std::string> order = lot_draw_order(pool, mode);
  std::int64_t lot = 0;
  for (const auto& id : order) registrations[id].lot_no = ++lot;
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"count", order.size()}});
}

Json build_weigh_in_list() {
  // The store is read before the state lock is taken: its file may be busy
  // for a moment and the competition need not wait for it.
  const RackDefaults store(core::paths().DATA_DIR);
  const RackSnapshot snapshot = store.snapshot();

  Json items = Json::array();
  // Runs parallel to items: entry i belongs to item i, so both must be appended together.
  std::vector<PreviewArgs> previews;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const core::State& state = core::state();

    std::vector<const core::Registrant*> listed;
    for (const auto& [id, registration] : state.REGISTRATIONS) {
      // Requiring a lot number here is what allows the sort below to dereference lot_no unchecked.
      if (registration.accepted && registration.lot_no) listed.push_back(&registration);
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const core::Registrant* a, const core::Registrant* b) { return *a->lot_no < *b->lot_no; });

    // The first competitor of a registration is its linked one, as for the
    // weigh-in itself.
    std::unordered_map<std::string, const core::Competitor*> weighed;
    for (const auto& [id, competitor] : state.COMPETITORS) {
      if (competitor.registration_id) weighed.emplace(*competitor.registration_id, &competitor);
    }

    for (const core::Registrant* registration : listed) {
      auto found = weighed.find(registration->id);
      const core::Competitor* competitor = found == weighed.end() ? nullptr : found->second;

      Json item = registration_dict_with_media(*registration);
      item["is_weighed"] = competitor != nullptr;
      item["competitor_id"] = competitor ? Json(competitor->id) : Json();
      item["existing_body_weight"] = competitor ? number_or_null(competitor->body_weight) : Json();
      item["declared_weight_class_kg"] = declared_weight_class(state, registration->declared_category_id);
      item["existing_openers"] =
          competitor ? openers_of(*competitor) : Json{{"squat", nullptr}, {"bench", nullptr}, {"deadlift", nullptr}};
      item["existing_equipment"] = competitor ? Json(competitor->equipment) : Json();
      bool suggested = false;
      if (competitor) {
        item["existing_setup"] = setup_of(*competitor);
      } else {
        Json setup = default_setup();
        // Remembered values replace the defaults key by key, so a remembered squat_rack alone
        // leaves the other fields at their defaults. The item is flagged as suggested only if
        // something was remembered.
        Json remembered = store.get(rack_athlete(*registration), &snapshot);
        for (auto it = remembered.begin(); it != remembered.end(); ++it) setup[it.key()] = it.value();
        suggested = !remembered.empty();
        item["existing_setup"] = std::move(setup);
      }
      item["rack_defaults_suggested"] = suggested;
      // This call takes STATE_IO_LOCK again on the same thread, which relies on the mutex being
      // recursive.
      Json candidate = find_reference_candidate_for_registration(*registration);
      const Json* suggested_openers = core::json_field(candidate, "suggested_openers");
      // Copied before the candidate is moved on the next line, because suggested_openers points
      // into it.
      Json openers = suggested_openers != nullptr && suggested_openers->is_object() ? *suggested_openers : Json();
      item["reference_candidate"] = std::move(candidate);
      item["suggested_openers"] = openers;
      item["record_preview"] = nullptr;  // filled below, outside the lock

      PreviewArgs args;
      args.category_id = registration->declared_category_id;
      args.gender = registration->gender;
      // Equipment recorded on the competitor wins over what the registration declared.
      args.mode = competition_mode_from_context(registration->declared_category_id,
                                                competitor ? competitor->equipment : registration->equipment);
      // Weights come from the competitor's openers if there is one, else from the reference
      // suggestion, else from an empty object.
      args.weights = competitor ? openers_of(*competitor) : (openers.is_object() ? openers : Json::object());
      previews.push_back(std::move(args));
      items.push_back(std::move(item));
    }
  }
  // Record previews read only the reference data, never the competition.
  for (std::size_t i = 0; i < previews.size(); ++i) {
    const auto& args = previews[i];
    items[i]["record_preview"] = reference::build_record_preview(args.category_id, args.gender, args.mode, args.weights);
  }
  return items;
}

web::Response weigh_in_list(web::Request& /*request*/) { return web::Response::json(build_weigh_in_list()); }

// Previews records for values typed into a form, without reading the competition state. Category,
// gender and mode must be non-blank after trimming; start weights may be missing and then count as
// null.
web::Response reference_record_preview(web::Request& request) {
  Json body = strict_object_body(request);
  auto field = [&](const char* key) {
    const Json* value = core::json_field(body, key);
    return value == nullptr ? std::string() : core::trim_text(core::value_text(*value));
  };
  std::string category_id = field("category_id");
  std::string gender = field("gender");
  std::string mode = field("competition_mode");
  if (category_id.empty() || gender.empty() || mode.empty()) {
    throw web::DomainError(400, "category_id, gender ja competition_mode ovat pakollisia.");
  }
  return web::Response::json(reference::build_record_preview(category_id, gender, mode, record_preview_weights(body)));
}

// Locks for itself, so it can be called with or without the lock already held by the same thread.
// No match is answered as JSON null.
Json find_reference_candidate_for_registration(const core::Registrant& registration) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto candidate = reference::find_reference_candidate_for_registration(core::state(), registration);
  return candidate ? std::move(*candidate) : Json(nullptr);
}

// Secretaries may read the weigh-in list, while drawing lots and the record preview are limited to
// admins.
void register_lot_routes(web::App& app) {
  app.route("POST", "/api/registrations/assign_lots", core::login_required(assign_lots, {"admin"}),
            web::RouteOptions{"assign_lots"});
  app.route("GET", "/api/weigh_in_list", core::login_required(weigh_in_list, {"admin", "secretary"}),
            web::RouteOptions{"weigh_in_list"});
  app.route("POST", "/api/reference/record_preview", core::login_required(reference_record_preview, {"admin"}),
            web::RouteOptions{"reference_record_preview"});
}

}  // namespace preparation
