// The companion message board (short messages between athletes, referees,
// the jury, the speaker and the desk) and the competition event feed, read
// and written by phones and by officials' browser sessions.
//
// The board is COMPANION_MESSAGES, in posting order, its last 500 kept. A
// message's device ids and user names never leave the server: every answer
// carries the public form.
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/companion_routes.hpp"
#include "companion/lifter_events.hpp"
#include "companion/route_support.hpp"
#include "core/devices/companion_relay.hpp"
#include "core/engine/engine.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;
using support::no_store;

// The refusal text in post_message spells out the same 800, so the two have to change together.
constexpr std::size_t kBodyMaxChars = 800;

// The categories a post may carry. post_message turns any other value into "general" instead of
// refusing the post, and BoardViewer::sees gives "attempt_replay" an extra test, so that spelling
// is relied on in both places.
const std::vector<std::string> kCategories{"general",        "schedule",        "technical",      "jury_request",
                                           "jury_decision",  "athlete_action",  "attempt_replay", "athlete_question"};
// The plain "judge" role counts as a referee beside the three seats. The list decides who reads
// messages to "judges", where a reply to a referee goes, and whom a referee may write to.
const std::vector<std::string> kRefereeRoles{"judge", "judge_left", "judge_main", "judge_right"};

// Goes through the JSON field's text form and trims it, so stored values are compared and copied
// without stray blanks around them.
std::string text(const Json& object, const char* key) { return util::trim_blanks(core::json_field_text(object, key)); }

bool among(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Under the state lock.
std::string current_media_context() {
  // Worked out from the competition's info and the state file's name, both of which are read here,
  // hence the need for the lock. BoardViewer and FeedViewer keep the result so that one pass over
  // a board or feed asks for it at most once.
  return core::media_context(core::state().COMPETITION_INFO, core::get_state_file().filename().string());
}

// Merges the role list, the main role and the paired role into one set. Empty names are left out,
// so a missing role can never match a lookup. An actor with role "jury" and paired role
// "declaration" reads the messages of both.
std::set<std::string> role_set(const CompanionActor& actor) {
  std::set<std::string> roles;
  for (const std::string& role : actor.roles) {
    if (!role.empty()) roles.insert(role);
  }
  if (!actor.role.empty()) roles.insert(actor.role);
  if (!actor.paired_role.empty()) roles.insert(actor.paired_role);
  return roles;
}

// An empty `wanted` list gives false.
bool holds_any(const std::set<std::string>& roles, const std::vector<std::string>& wanted) {
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& r) { return roles.count(r) > 0; });
}

// The subject the actor has under one particular role, which may differ from its main subject_id.
// The actor must carry role_subjects, if only as a null JSON value, since the pointer is followed
// before the type is tested. Gives "" when there is no such entry.
std::string role_subject(const CompanionActor& actor, const char* role) {
  const Json& subjects = *actor.role_subjects;
  if (!subjects.is_object()) return "";
  return text(subjects, role);
}

// Under the state lock: the board's message of that id, or null.
const Json* board_message(const std::string& id) {
  // An empty id stands for no message at all, as in a post that answers nothing. The pointer
  // returned for a match leads into the board itself, so it must not be kept across a change to
  // the board.
  if (id.empty()) return nullptr;
  for (const Json& message : core::state().COMPANION_MESSAGES) {
    if (message.is_object() && support::field_text_is(message, "id", id)) return &message;
  }
  return nullptr;
}

// Who may be addressed by name: every competitor for the athlete scope, every
// active judge for the judge scope.
Json message_subjects(const std::vector<std::string>& scopes) {
  Json athletes = Json::array();
  Json judges = Json::array();
  auto& s = core::state();
  // A scope the actor may not use leaves its list empty, so nobody is given names they cannot
  // write to. Both keys are present in the answer either way.
  if (among(scopes, "athlete")) {
    std::vector<Json> rows;
    for (const auto& [id, c] : s.COMPETITORS) {
      rows.push_back(Json{{"id", id},
                          {"name", util::trim_blanks(c.first_name + " " + c.last_name)},
                          {"lot_no", c.lot_no ? Json(*c.lot_no) : Json(nullptr)},
                          {"category_id", c.category_id}});
    }
    // Sort key for the athletes: a missing lot number or a lot of 0 counts as 99999 and goes to
    // the end. Lots 12, none and 3 come out as 3, 12, none.
    auto lot = [](const Json& row) {
      return row["lot_no"].is_number_integer() && row["lot_no"].get<std::int64_t>() != 0
                 ? row["lot_no"].get<std::int64_t>()
                 : std::int64_t{99999};
    };
    // Equal lots, including all those without one, are ordered by name.
    std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
      return std::make_pair(lot(a), a["name"].get<std::string>()) < std::make_pair(lot(b), b["name"].get<std::string>());
    });
    athletes = Json(rows);
  }
  if (among(scopes, "judge")) {
    std::vector<std::pair<std::string, Json>> rows;
    for (const auto& [id, judge] : s.JUDGES) {
      if (!judge.active) continue;
      // The normalized name is carried beside the row only as a sort key. It is dropped when the
      // rows are moved into the answer, which shows the name as it was entered, trimmed.
      rows.emplace_back(core::normalize_name_key_text(judge.name),
                        Json{{"id", std::to_string(id)}, {"name", util::trim_blanks(judge.name)},
                             {"level", util::trim_blanks(judge.level)}, {"club", util::trim_blanks(judge.club)}});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, row] : rows) judges.push_back(std::move(row));
  }
  return Json{{"athletes", athletes}, {"judges", judges}};
}

// After a post or a resolution: the message as an answer.
web::Response message_answer(const Json& message, int status) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return web::Response::json(Json{{"message", companion_public_message(message)}}, status);
}

// ---- routes ------------------------------------------------------------------------------

web::Response list_messages(web::Request& request) {
  const CompanionActor actor = support::actor_or_refuse(request);
  // One hold of the lock covers all three parts, so the messages, the scopes and the names come
  // from the same state. The functions called below take STATE_IO_LOCK again on this thread, so it
  // has to be re-entrant.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const std::vector<std::string> scopes = companion_allowed_recipients(actor);
  Json answer = Json::object();
  answer["messages"] = companion_messages_for_actor(actor);
  answer["allowed_recipients"] = Json(scopes);
  answer["subjects"] = message_subjects(scopes);
  return no_store(web::Response::json(answer));
}

// Reads an optional text field of a request. Missing and null both give "", a number or boolean is
// taken as its text, and an object or array is refused with 400, because it has no sensible text
// form here.
std::string body_field(const Json& body, const char* key) {
  const Json* value = core::json_field(body, key);
  if (value == nullptr || value->is_null()) return "";
  if (value->is_object() || value->is_array()) throw web::DomainError(400, "Virheellinen JSON.");
  return util::trim_blanks(core::value_text(*value));
}

web::Response post_message(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const CompanionActor actor = support::actor_or_refuse(request);
  const Json* raw_text = core::json_field(body, "body");
  // Only a real JSON string counts as a message; a number or a list is treated as no text and
  // refused just below. Whitespace is collapsed before the length is measured, so long runs of
  // blanks do not use up the limit.
  const std::string message_text =
      raw_text != nullptr && raw_text->is_string() ? util::collapse_whitespace(raw_text->get<std::string>()) : "";
  if (message_text.empty()) throw web::DomainError(400, "Kirjoita viesti ennen lähettämistä.");
  // The text is cut at the limit and the sizes compared: if nothing was cut off, the text fits.
  // This counts characters through cut_chars, where comparing the byte size with 800 would refuse
  // shorter texts with many ä and ö.
  if (util::cut_chars(message_text, kBodyMaxChars).size() != message_text.size()) {
    throw web::DomainError(400, "Viesti saa olla enintään 800 merkkiä.");
  }
  const std::string reply_to_id = body_field(body, "reply_to_id");
  std::string category = body_field(body, "category");
  if (!among(kCategories, category)) category = "general";

  std::string scope;
  std::string subject;
  std::string recipient_device;
  std::string recipient_user;
  std::string thread_id;
  // A reply takes its recipient from the stored parent and ignores any recipient_scope or
  // recipient_subject_id in the request. A new message takes them from the request and is checked
  // against the actor's allowed scopes.
  if (!reply_to_id.empty()) {
    const Json* parent = board_message(reply_to_id);
    // An unknown parent and one the actor may not see get the same 404, so the answer does not
    // tell which of the two it was.
    if (parent == nullptr || !companion_message_visible_to_actor(*parent, actor)) {
      throw web::DomainError(404, "Vastattavaa viestiä ei löytynyt tai siihen ei ole oikeutta.");
    }
    // A reply goes back to whoever wrote the message.
    subject = text(*parent, "sender_subject_id");
    // The parent's sender becomes the recipient. These two fields are what BoardViewer::sees
    // matches for a "direct" message, whose scope opens it to no role.
    recipient_device = text(*parent, "sender_device_id");
    recipient_user = text(*parent, "sender_username");
    const std::string sender_role = text(*parent, "sender_role");
    // A known device or user name is the most exact address and wins over the role. Only a parent
    // with neither is answered by role, for example to "jury" for a jury sender.
    if (!recipient_device.empty() || !recipient_user.empty()) {
      scope = "direct";
    } else if (sender_role == "jury") {
      scope = "jury";
    } else if (among({"admin", "executive", "secretary", "judge_admin"}, sender_role)) {
      scope = "secretary";
    } else if (among(kRefereeRoles, sender_role)) {
      // Without a subject no single referee can be named, so the reply goes to all of them.
      scope = subject.empty() ? "judges" : "judge";
    } else if (sender_role == "declaration") {
      scope = "athlete";
    } else {
      throw web::DomainError(409, "Viestin alkuperäistä lähettäjää ei voida tavoittaa.");
    }
    // A reply joins its parent's thread. A parent without a thread id becomes the start of one: a
    // reply to "msg-a" then gets thread "msg-a", and later replies to that reply inherit it.
    thread_id = text(*parent, "thread_id");
    if (thread_id.empty()) thread_id = reply_to_id;
  } else {
    scope = body_field(body, "recipient_scope");
    // The check also refuses a missing scope, and "direct", which is in none of the allowed lists:
    // a direct message comes about only by replying.
    if (!among(companion_allowed_recipients(actor), scope)) {
      throw web::DomainError(403, "Valittu vastaanottaja ei ole sallittu tälle roolille.");
    }
    subject = body_field(body, "recipient_subject_id");
    // These two scopes address one person, and BoardViewer::sees matches them by subject, so
    // without one the message would have no reader besides its sender.
    if ((scope == "judge" || scope == "athlete") && subject.empty()) {
      throw web::DomainError(400, "Valitse viestin vastaanottaja.");
    }
    thread_id = "thread-" + core::new_uuid4();
  }

  Json message = Json::object();
  message["id"] = "msg-" + core::new_uuid4();
  message["created_at"] = util::current_iso_timestamp();
  message["competition_id"] = current_companion_competition_id();
  message["category"] = category;
  message["body"] = message_text;
  // The sender is recorded from the resolved actor and never from the request body, so a client
  // cannot post under another name or role.
  message["sender_kind"] = actor.kind;
  message["sender_role"] = actor.role;
  message["sender_subject_id"] = actor.subject_id;
  message["sender_device_id"] = actor.device_id;
  message["sender_username"] = actor.username;
  message["sender_name"] = actor.name;
  message["recipient_scope"] = scope;
  message["recipient_subject_id"] = subject;
  message["recipient_device_id"] = recipient_device;
  message["recipient_username"] = recipient_user;
  message["reply_to_id"] = reply_to_id.empty() ? Json(nullptr) : Json(reply_to_id);
  message["thread_id"] = thread_id;
  message["resolved"] = false;
  message["resolved_at"] = nullptr;
  message["resolved_by"] = "";
  core::append_companion_message(message);
  // Saved before anyone is notified, so that a phone woken by the events below and asking for the
  // board at once finds the message there.
  core::save_state();

  std::vector<std::string> devices = core::companion_target_device_ids(scope, subject, recipient_device);
  // The sender's own device is told as well, not just the recipients'.
  if (!actor.device_id.empty()) devices.push_back(actor.device_id);
  // The event carries the id and time but not the text. A receiver has to ask for the board, where
  // the visibility rules and the public form apply.
  core::queue_companion_event("companion_message",
                              Json{{"messageId", message["id"]}, {"createdAt", message["created_at"]}}, devices);
  core::emit_socket_event("companion_message_updated",
                          Json{{"message_id", message["id"]}, {"created_at", message["created_at"]}});
  return message_answer(message, 201);
}

web::Response resolve_message(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const CompanionActor actor = support::actor_or_refuse(request);
  // Tests the main role alone, not the role list or the paired role. A speaker or a referee may
  // see a message and still not resolve it.
  if (!among({"jury", "admin", "executive", "secretary"}, actor.role)) {
    throw web::DomainError(403, "Vain sihteeri tai jury voi ratkaista viestin.");
  }
  const std::string id = util::trim_blanks(request.route_params["message_id"]);
  auto& board = core::state().COMPANION_MESSAGES;
  // The non-empty test keeps a blank id from matching a stored message that has no id.
  auto found = std::find_if(board.begin(), board.end(),
                            [&](const Json& m) { return m.is_object() && !id.empty() && text(m, "id") == id; });
  // Holding the right role is not enough: the message must also be visible to this actor. Hidden
  // and unknown messages give the same 404.
  if (found == board.end() || !companion_message_visible_to_actor(*found, actor)) {
    throw web::DomainError(404, "Viestiä ei löytynyt.");
  }
  const Json* given = core::json_field(body, "resolved");
  // Leaving "resolved" out, or sending null, means resolve. An explicit false opens the message
  // again and clears resolved_at.
  const bool resolved = given == nullptr || given->is_null() || core::value_truthy(*given);
  Json& message = *found;
  message["resolved"] = resolved;
  message["resolved_at"] = resolved ? Json(util::current_iso_timestamp()) : Json(nullptr);
  // Written in both directions, so after a reopening it names whoever reopened the message. The
  // user name stands in when the actor has no display name.
  message["resolved_by"] = util::trim_blanks(actor.name.empty() ? actor.username : actor.name);
  // `message` refers into the live board, so the answer is made from a copy taken before the save
  // and the notifications.
  const Json stored = message;
  core::save_state();
  core::emit_socket_event("companion_message_updated", Json{{"message_id", id}, {"resolved", resolved}});
  core::queue_companion_state_changed("message_resolved");
  return message_answer(stored, 200);
}

web::Response list_events(web::Request& request) {
  const CompanionActor actor = support::actor_or_refuse(request);
  // The default is 100; competition_events_for_actor brings whatever number comes through into its
  // own range.
  const std::int64_t limit = support::query_number(request, "limit", 100);
  const std::string event_type = util::trim_blanks(request.arg("event_type").value_or(""));
  const std::string status = util::trim_blanks(request.arg("status").value_or(""));
  Json events = competition_events_for_actor(actor, limit, event_type, status);
  return no_store(web::Response::json(Json{{"events", std::move(events)}}));
}

}  // namespace

// ---- the board's rules ---------------------------------------------------------------------

namespace {

// The device id and user name trimmed.
bool sent_by(const Json& message, const std::string& device_id, const std::string& username) {
  // Either identity is enough. Each is tried only when the actor has it, so an actor without a
  // device does not become the sender of every message that lacks a device id.
  return (!device_id.empty() && support::field_text_is(message, "sender_device_id", device_id)) ||
         (!username.empty() && support::field_text_is(message, "sender_username", username));
}

// What decides which messages an actor sees, worked out once for a whole board.
struct BoardViewer {
  // A reference, not a copy: the actor must outlive the viewer. The same holds for FeedViewer.
  const CompanionActor& actor;
  std::set<std::string> roles;
  std::string athlete;  // the actor's declaration subject
  std::string competition_id;
  std::string device_id;  // trimmed
  std::string username;   // trimmed
  std::optional<std::string> media_context{};  // read on first need

  // Under the state lock.
  explicit BoardViewer(const CompanionActor& viewer)
      : actor(viewer),
        roles(role_set(viewer)),
        athlete(role_subject(viewer, "declaration")),
        competition_id(current_companion_competition_id()),
        device_id(util::trim_blanks(viewer.device_id)),
        username(util::trim_blanks(viewer.username)) {
    // The subject under the "declaration" role comes first, then the actor's athlete subject, then
    // its main subject. A device paired for two roles thus gets its athlete's messages even when
    // its main subject is someone else.
    if (athlete.empty()) athlete = viewer.athlete_subject_id;
    if (athlete.empty()) athlete = viewer.subject_id;
  }

  bool sent(const Json& message) const { return sent_by(message, device_id, username); }

  // The order matters. Competition and replay context are tested first and bind even the sender;
  // then sender and direct recipient pass regardless of role; last the scope is weighed against
  // the actor's roles.
  bool sees(const Json& message) {
    if (!message.is_object()) return false;
    if (support::field_text_is(message, "category", "attempt_replay")) {
      if (!media_context) media_context = current_media_context();
      // A replay message from another media context is hidden from everybody, its sender included.
      if (!support::field_text_is(message, "media_context_id", *media_context)) return false;
    }
    if (!support::field_text_is(message, "competition_id", competition_id)) return false;
    if (sent(message)) return true;
    if (!actor.device_id.empty() && text(message, "recipient_device_id") == actor.device_id) return true;
    if (!actor.username.empty() && text(message, "recipient_username") == actor.username) return true;
    const std::string scope = text(message, "recipient_scope");
    if (scope == "public") return true;
    // A desk message is read by "admin" and "secretary" holders. Other desk roles, such as
    // "executive", do not see it through this scope.
    if (scope == "secretary") return holds_any(roles, {"admin", "secretary"});
    if (scope == "jury") return roles.count("jury") > 0;
    if (scope == "judges") return holds_any(roles, kRefereeRoles);
    const std::string subject = text(message, "recipient_subject_id");
    if (scope == "judge") {
      // A message to one referee without a subject names nobody and is shown to no referee.
      if (!holds_any(roles, kRefereeRoles) || subject.empty()) return false;
      // A referee may be known by a different subject under each seat, so all three are tried
      // before the main subject_id.
      for (const char* role : {"judge_left", "judge_main", "judge_right"}) {
        if (role_subject(actor, role) == subject) return true;
      }
      return actor.subject_id == subject;
    }
    if (scope == "athlete") return roles.count("declaration") > 0 && !athlete.empty() && athlete == subject;
    if (scope == "officials") return holds_any(roles, COMPANION_OFFICIAL_ROLES);
    // Reached by unknown scopes and by "direct": a direct message is visible through the sender
    // and recipient matches above or not at all.
    return false;
  }
};

// What decides which events an actor sees.
struct FeedViewer {
  const CompanionActor& actor;
  bool developer = false;  // sees developer events
  bool official = false;   // sees every other event
  bool athlete = false;    // sees the events of its lifter
  std::string subject;     // trimmed
  std::optional<std::string> media_context{};  // read on first need

  // Goes by the actor's main role only, unlike BoardViewer, which also weighs the role list and
  // the paired role.
  explicit FeedViewer(const CompanionActor& viewer)
      : actor(viewer),
        developer(viewer.role == "admin" || viewer.role == "developer"),
        official(among(COMPANION_OFFICIAL_ROLES, viewer.role)),
        athlete(viewer.role == "declaration" && !viewer.subject_id.empty()),
        subject(util::trim_blanks(viewer.subject_id)) {}

  // Sees no event but those of its lifter.
  bool lifter_only() const { return !official && !developer && athlete && !subject.empty(); }
  // Lets competition_events_for_actor skip the feed altogether, since the first test in sees would
  // refuse every event.
  bool sees_nothing() const { return !official && !developer && !athlete; }

  // Under the state lock.
  bool sees(const Json& event) {
    if (!event.is_object()) return false;
    // Anyone else sees only the events of its own lifter, most of the feed
    // being other lifters': asked first.
    if (!official && !developer && !(athlete && support::field_text_is(event, "competitor_id", subject))) return false;
    if (support::field_text_is(event, "event_type", "attempt_replay_clip") ||
        support::field_text_is(event, "event_type", "replay_capture_ready")) {
      // Kept after the first replay event, so a feed with many of them works the context out once.
      if (!media_context) media_context = current_media_context();
      if (!support::field_text_is(event, "media_context_id", *media_context)) return false;
    }
    // Comes before the official test, so an event marked for developers stays hidden from
    // officials who are neither "admin" nor "developer".
    if (support::field_text_is(event, "visibility", "developer")) return developer;
    if (official) return true;
    // Left here are the lifter's own phone and a developer who is not among the official roles.
    // The latter gets false, since `athlete` requires the "declaration" role.
    return athlete && support::field_text_is(event, "competitor_id", subject);
  }
};

}  // namespace

bool companion_message_visible_to_actor(const Json& message, const CompanionActor& actor) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Works out a whole viewer for one message. For a list, build one BoardViewer and reuse it, as
  // companion_messages_for_actor does.
  return BoardViewer(actor).sees(message);
}

Json companion_public_message(const Json& message) {
  // Works on a copy, so erasing the private fields leaves the board untouched. Anything that is
  // not an object becomes an empty one.
  Json out = message.is_object() ? message : Json::object();
  for (const char* key : {"sender_username", "sender_device_id", "recipient_username", "recipient_device_id"}) {
    out.erase(key);
  }
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The quoted parent is looked up at each read and not stored with the reply. When the parent is
  // no longer on the board, the reply simply has no "reply_to".
  if (const Json* parent = board_message(text(out, "reply_to_id"))) {
    std::string sender = text(*parent, "sender_name");
    if (sender.empty()) sender = text(*parent, "sender_role");
    if (sender.empty()) sender = "Companion";
    const Json* parent_body = core::json_field(*parent, "body");
    const std::string parent_text = parent_body != nullptr && parent_body->is_string() ? parent_body->get<std::string>() : "";
    out["reply_to"] = Json{{"id", text(*parent, "id")}, {"sender_name", sender}, {"body", util::cut_chars(parent_text, 180)}};
  }
  return out;
}

bool companion_message_sent_by_actor(const Json& message, const CompanionActor& actor) {
  // Needs no state lock, as it looks at nothing but its two arguments.
  return sent_by(message, util::trim_blanks(actor.device_id), util::trim_blanks(actor.username));
}

Json companion_messages_for_actor(const CompanionActor& actor, std::int64_t limit) {
  // Zero means the default of 100; other values are held between 1 and 200, so -5 gives 1 and 500
  // gives 200.
  const std::size_t wanted = static_cast<std::size_t>(limit == 0 ? 100 : std::clamp<std::int64_t>(limit, 1, 200));
  std::lock_guard lock(core::STATE_IO_LOCK);
  BoardViewer viewer(actor);
  // Pointers into the board, good because the lock is held until the answer is built.
  std::vector<const Json*> visible;
  for (const Json& message : core::state().COMPANION_MESSAGES) {
    if (viewer.sees(message)) visible.push_back(&message);
  }
  Json out = Json::array();
  // Keeps the newest: of 250 visible messages with 100 wanted, it starts at 150. The size test
  // prevents the unsigned subtraction from wrapping when there are fewer than wanted.
  const std::size_t start = visible.size() > wanted ? visible.size() - wanted : 0;
  for (std::size_t i = start; i < visible.size(); ++i) {
    Json shown = companion_public_message(*visible[i]);
    // Asked of the stored message, because the public copy has already lost the sender's device id
    // and user name.
    shown["is_outgoing"] = viewer.sent(*visible[i]);
    out.push_back(std::move(shown));
  }
  return out;
}

std::vector<std::string> companion_allowed_recipients(const CompanionActor& actor) {
  // The right to coordinate officials is tested before any role and gives the widest list,
  // whatever the actor's role is.
  if (actor.can_coordinate_officials) return {"jury", "judge", "judges", "public", "athlete", "officials", "secretary"};
  const std::string& role = actor.role;
  if (role == "declaration") return {"jury", "public", "secretary"};
  if (among(kRefereeRoles, role)) return {"jury", "public", "secretary"};
  if (role == "jury") return {"judge", "judges", "public", "athlete", "secretary"};
  if (among({"admin", "developer", "executive", "secretary", "judge_admin"}, role)) {
    return {"jury", "judge", "judges", "public", "athlete", "officials"};
  }
  if (role == "speaker") return {"secretary", "public"};
  // A role not named above may address nobody, so post_message refuses its new messages; replies
  // do not pass through this list.
  return {};
}

bool competition_event_visible_to_actor(const Json& event, const CompanionActor& actor) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return FeedViewer(actor).sees(event);
}

Json competition_events_for_actor(const CompanionActor& actor, std::int64_t limit, const std::string& event_type,
                                  const std::string& status) {
  // Zero gives 100, and other values are held between 1 and 1000.
  const std::size_t wanted = static_cast<std::size_t>(limit == 0 ? 100 : std::clamp<std::int64_t>(limit, 1, 1000));
  std::lock_guard lock(core::STATE_IO_LOCK);
  FeedViewer viewer(actor);
  std::vector<const Json*> kept;
  // Visibility and both filters are applied before the cut below, so the limit counts matching
  // events and not events looked at. An empty filter lets everything through.
  const auto keep = [&](const Json& event) {
    if (!viewer.sees(event)) return;
    if (!event_type.empty() && !support::field_text_is(event, "event_type", event_type)) return;
    if (!status.empty() && !support::field_text_is(event, "status", status)) return;
    kept.push_back(&event);
  };
  const core::JsonList& tail = core::state().COMPETITION_EVENT_HISTORY;
  // The index saves a pass over other lifters' events. Its positions fit this tail only while the
  // lock taken above is held, and `keep` still tests each event for replay context and developer
  // visibility.
  if (viewer.lifter_only()) {
    // Only its own lifter's events can pass.
    for (const std::size_t position : lifter_event_positions(viewer.subject)) keep(tail[position]);
  } else if (!viewer.sees_nothing()) {
    for (const Json& event : tail) keep(event);
  }
  Json out = Json::array();
  // The last `wanted` events in tail order: of 130 kept with 100 wanted, the first 30 are left
  // out.
  const std::size_t start = kept.size() > wanted ? kept.size() - wanted : 0;
  for (std::size_t i = start; i < kept.size(); ++i) out.push_back(*kept[i]);
  return out;
}

void register_message_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("GET", "/api/companion/messages", support::actor_required(list_messages), web::RouteOptions{"companion_messages"});
  app.route("POST", "/api/companion/messages", support::actor_required(post_message), web::RouteOptions{"post_companion_message"});
  // The name in angle brackets is the key under which resolve_message looks up the id in
  // route_params.
  app.route("PATCH", "/api/companion/messages/<message_id>", support::actor_required(resolve_message),
            web::RouteOptions{"resolve_companion_message"});
  app.route("GET", "/api/competition_events", support::actor_required(list_events), web::RouteOptions{"competition_events"});
}

}  // namespace companion
