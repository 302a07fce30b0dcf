// The category list of the browser application and the inference behind
// it: a category's gender, equipment and discipline from its own fields, else
// from its competitors, else from its id or name.
//
// The inference reads the tables it is given and changes nothing; callers
// hold STATE_IO_LOCK (or pass copies).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/model/state.hpp"

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace preparation {

// "F", "M" or "": the category's own `gender`, else its competitors' genders
// (women win a mix), else the id prefix ("N_"/"F_" or "M_").
std::string infer_category_gender(std::string_view category_id, const core::JsonTable& categories,
                                  const core::Table<core::Competitor>& competitors);
// "classic" or "equipped": the category's own `equipment`, else "equipped"
// only when every competitor that says something is equipped.
std::string infer_category_equipment(std::string_view category_id, const core::JsonTable& categories,
                                     const core::Table<core::Competitor>& competitors);
// "pl" or "bp": the category's own `discipline`, else "bp" only when every
// competitor with a mode lifts a "_bp" mode, else "bp" when no competitor has
// a mode and the name speaks of bench ("bp", "penkki", "bench").
std::string infer_category_discipline(std::string_view category_id, const core::JsonTable& categories,
                                      const core::Table<core::Competitor>& competitors);

// The category list of the browser application: one object per map entry of
// CATEGORIES in table order (category_id, name, age_class, weight_class_kg,
// gender, equipment, discipline, has_groups, has_lifters).
nlohmann::ordered_json export_okpa_categories();

// GET "/api/export_okpa_categories"; no login required.
web::Response api_export_okpa_categories(web::Request& request);
void register_category_list_routes(web::App& app);

}  // namespace preparation
