// The competitor projection: the one shape of a competitor sent to clients,
// Socket.IO and extensions. The stored record plus best lifts, total, GL
// points, record status, picture addresses and club branding; referees'
// lights hidden while a row is incomplete; and, for public viewers while the
// meet asks for it, the weights of lifters whose groups have not started.
//
// Everything the projection reads of the shared state is copied under
// STATE_IO_LOCK into a CompetitorViewContext; projections are then built from
// the copy without the lock. Callers that project many competitors capture
// one context and pass it to every call. A competitor passed in is read as it
// is: pass a copy, or hold STATE_IO_LOCK while projecting a live record.
//
// The cached lists build under STATE_IO_LOCK in the thread of the first
// caller, and later callers of the same key wait for that build. A request
// that holds the pipeline's lock is known and builds on its own instead; any
// other thread that holds STATE_IO_LOCK uses build_competitor_view_snapshot,
// not the cached lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/read_model_cache.hpp"
#include "core/model/records.hpp"
#include "core/view/record_status_source.hpp"
#include "util/json.hpp"

namespace core {

// What a projection reads of the competition, copied at one moment.
struct CompetitorViewContext {
  std::string competition_type;                                      // COMPETITION_INFO
  std::unordered_map<std::string, std::string> category_disciplines;  // category id -> `discipline`
  bool hide_upcoming_enabled = false;                                 // COMPETITION_FLOW flag
  std::unordered_set<std::string> started_groups;                     // group ids (as stored)
  std::unordered_map<std::string, std::vector<std::string>> competitor_groups;  // competitor id -> group ids
  std::string media_context_id;
  // The record statuses of the moment of the capture; null: the neutral status.
  std::shared_ptr<const view_services::RecordStatusReader> record_status;
};

// Copies the context under STATE_IO_LOCK (taken here; re-entrant).
CompetitorViewContext capture_competitor_view_context();

// What every projection reads besides its own record, its category's
// discipline, its groups and whether it is hidden. A projection made on a
// context with equal inputs, from the same record, is the same projection,
// provided it was reusable.
struct CompetitorViewInputs {
  std::string competition_type;
  std::string media_context_id;
  std::string club_register_version;
  std::string record_status_version;
  friend bool operator==(const CompetitorViewInputs&, const CompetitorViewInputs&) = default;
};
CompetitorViewInputs competitor_view_inputs(const CompetitorViewContext& context);
// False when the projection's award picture comes from the award folder,
// which may change without any of the inputs.
bool competitor_projection_reusable(const Competitor& competitor, const CompetitorViewContext& context);

// The projection before masking and hiding.
nlohmann::ordered_json competitor_dict_with_gl(const Competitor& competitor, const CompetitorViewContext& context);
nlohmann::ordered_json competitor_dict_with_gl(const Competitor& competitor);

// A row cut or padded to three lights. A complete row shows as it is; in an
// incomplete one a given light shows only in the viewer's own slot and as
// "submitted" elsewhere, a missing one stays null.
nlohmann::ordered_json decision_row_for_view(const nlohmann::ordered_json& row,
                                             std::optional<int> own_slot = std::nullopt);

// A group has started when the live competition is on it, a completed phase
// names it, or any of its members has a light.
bool group_has_started(std::string_view group_id);
// In at least one group and none of them started; a lifter in no group never is.
bool competitor_is_only_in_upcoming_groups(std::string_view competitor_id);

nlohmann::ordered_json competitor_dict_for_view(const Competitor& competitor, const CompetitorViewContext& context,
                                                std::optional<int> own_slot = std::nullopt,
                                                bool hide_upcoming = false);
// Captures a context for this one call.
nlohmann::ordered_json competitor_dict_for_view(const Competitor& competitor,
                                                std::optional<int> own_slot = std::nullopt,
                                                bool hide_upcoming = false);

// ---- views of a request ------------------------------------------------------

struct CompetitorViewOptions {
  std::optional<int> own_judge_slot;
  bool hide_upcoming_sensitive_data = false;
  // Personal data that only staff need (sport-registry licence, anti-doping
  // and person id, signature, bound device) blanked, keys kept.
  bool redact_personal_data = false;
};

// The requesting user's referee slot 0, 1, 2, or nullopt (not a referee role,
// or outside a request).
std::optional<int> request_judge_slot();
// For the current request: public view (`?public=1|yes|true`) or no logged-in
// session ask for hiding; the own slot from request_judge_slot; redaction for
// a public view and for every request without a logged-in staff session.
CompetitorViewOptions competitor_request_view_options();
nlohmann::ordered_json competitor_dict_for_request(const Competitor& competitor);

// Projections of every competitor in table order.
nlohmann::ordered_json build_competitor_view_snapshot(const CompetitorViewOptions& options);
// That list for the current request through the read-model cache
// ("api_competitors" with slot, hiding and redaction; 0.25 s).
ReadModelCache::Value cached_competitors_for_request();
// The same list as its JSON text (a JSON string value holding the text),
// through the read-model cache, so that polling screens do not pay the
// serialisation. Built by build_competitor_list_text; kept until the next
// change of the competition, with what it reads from outside the competition
// looked at again once it is older than COMPETITOR_LIST_RECHECK_SECONDS.
ReadModelCache::Value cached_competitors_text_for_request();
// The list's JSON text (with a final line break), projecting again only the
// lifters whose inputs changed since the last text of the same kind of list.
// Always equal to build_competitor_list_text_in_full for the same state.
std::string build_competitor_list_text(const CompetitorViewOptions& options);
// The same text from projections of every lifter.
std::string build_competitor_list_text_in_full(const CompetitorViewOptions& options);
// How many list texts cached_competitors_text_for_request has built so far.
std::uint64_t competitor_list_text_builds();

// Blanks the personal fields of a projection (see CompetitorViewOptions).
void redact_personal_competitor_fields(nlohmann::ordered_json& view);

// Announces that competitors changed: empties the read models, raises
// COMPETITOR_UPDATE_REVISION and broadcasts "update_competitors" {changed,
// revision, competitor_count}; devices get a "state_changed" note.
void emit_competitors_update();

inline constexpr double COMPETITOR_LIST_MAX_AGE_SECONDS = 0.25;
// GET "/api/competitors": how old a list may grow before what it reads from
// outside the competition is looked at again (a change of the competition
// drops it at once).
inline constexpr double COMPETITOR_LIST_RECHECK_SECONDS = 1.0;

// ---- neighbour services ---------------------------------------------------------
// What the projection asks of other components. Until those components are in
// place these give their neutral answers (or carry the small rule the view
// relies on); each is replaced by the owner's own function when it arrives.
// The list text keeps each lifter's projection by what it reads
// (build_competitor_list_text): a service that comes to read more of the
// meet, of files or of devices adds that input to what the list compares
// before it reuses a projection.
namespace view_services {

// club_name, club_full_name, club_city, club_logo_url, club_logo_status of a
// club from the club register; an unknown club keeps the given text for both
// names, no city or logo, status "missing".
nlohmann::ordered_json club_brand(std::string_view club_name);

// Queues a "state_changed" note to every current device.
void queue_companion_state_changed(std::string_view reason);

// Referee slot of a web user: "judge1".."judge3" by name, then the three
// referee roles, then the user's seat assignments (confirmed, asked, planned).
std::optional<int> resolve_judge_slot(std::string_view username, std::string_view role);

// COMPETITION_FLOW `competition_phase` trimmed and lower-cased when known, else "setup".
std::string normalized_competition_phase(const nlohmann::ordered_json& flow);

// The clip is of this media context and competitor, and that attempt is still
// decided (complete row, not passed, a weight above 0) with the clip's weight.
bool current_clip(const nlohmann::ordered_json& clip, const Competitor& competitor, std::string_view media_context_id);

// Public picture addresses: "/api/public/profile-images/<kind>/<id>?v=<file>";
// empty for no file. Variable parts percent-encoded (core/media/profile_media.hpp).
std::string profile_media_url(std::string_view kind, std::string_view entity_id, std::string_view filename);
// The competitor's best award picture address in the media context, else its
// profile picture's; reads only the competitor and the award folder.
std::string competitor_award_image_url(const Competitor& competitor, std::string_view media_context_id);

}  // namespace view_services

}  // namespace core
