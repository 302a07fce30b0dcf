/*
 * Keeps one entry per venue screen, created and refreshed by the screen's heartbeats and steered
 * by staff commands. A first heartbeat creates an unapproved entry with a new key; `command`
 * approves it and later stores one pending order in it, which the answers to following heartbeats
 * repeat until the screen sends back that order's id. Entries unseen for too long are dropped
 * during heartbeats, and with them the key and the approval.
 */
#include "preparation/operations/displays.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/records.hpp"
#include "preparation/operations/plan.hpp"
#include "util/crypto.hpp"
#include "web/errors.hpp"
#include "util/text_encoding.hpp"

namespace preparation::operations {

using Json = nlohmann::ordered_json;

namespace {

// The result refers either into `object` or to a shared static null, so it must not be kept longer
// than `object` lives.
const Json& field(const Json& object, const char* key) {
  static const Json null_value;
  const Json* found = core::json_field(object, key);
  return found ? *found : null_value;
}

std::string new_command_id() {
  std::string id = core::new_uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

Json command_json(const std::optional<DisplayCommand>& command) {
  if (!command) return nullptr;
  return Json{{"id", command->id}, {"action", command->action}, {"panel", command->panel.get()}};
}

}  // namespace

// A value that is not a string fails before get_ref, which would throw on it.
bool is_display_panel(const Json& value) {
  return value.is_string() && std::find(DISPLAY_PANELS.begin(), DISPLAY_PANELS.end(),
                                        value.get_ref<const std::string&>()) != DISPLAY_PANELS.end();
}

Json DisplayRegistry::heartbeat(const Json& body, double now, const std::string& server_version) {
  const std::string id = core::value_text(field(body, "id"));
  // The id's length is counted in characters, not bytes: 80 letters "ä" take 160 bytes and still
  // pass.
  if (id.empty() || util::utf8_length(id) > MAX_DISPLAY_ID_CHARS || !is_display_panel(field(body, "panel"))) {
    throw InvalidOperation("Virheellinen näyttötunniste tai näkymä.");
  }
  // Old keys are collected first because erasing inside the loop would invalidate its iterator. A
  // screen silent for over 86400 seconds, a day, is removed even when this heartbeat is its own,
  // and so starts again with a new key and no approval.
  std::vector<std::string> stale;
  for (const auto& [key, entry] : entries_) {
    if (now - entry.seen > DISPLAY_FORGET_SECONDS) stale.push_back(key);
  }
  for (const auto& key : stale) entries_.erase(key);

  // Looked up only after the erasures, which may move entries. The limit stops new screens only:
  // with 200 entries a 201st id is refused, while the known ones keep reporting.
  auto known = entries_.find(id);
  if (known == entries_.end() && entries_.size() >= MAX_DISPLAYS) throw InvalidOperation("Näyttörekisteri on täynnä.");
  std::string token;
  if (known != entries_.end()) {
    // A screen that does not hold its key is refused without refreshing the
    // entry, so it shows as offline until it uses the key again.
    if (!util::constant_time_equals(core::value_text(field(body, "token")), known->second.token)) {
      throw web::DomainError(403, std::string(DISPLAY_KEY_MISMATCH_MESSAGE));
    }
    token = known->second.token;
  } else {
    token = util::token_urlsafe(32);
  }

  // Works on a copy that carries over the approval and the pending command; the registry is
  // written at the end, so an exception on the way leaves the old entry intact.
  DisplayEntry entry = known != entries_.end() ? known->second : DisplayEntry{};
  entry.id = id;
  entry.token = token;
  entry.panel = field(body, "panel").get<std::string>();
  std::string name = core::value_text(field(body, "name"));
  entry.name = core::cut_chars(name.empty() ? entry.panel : name, MAX_DISPLAY_TEXT_CHARS);
  entry.seen = now;
  entry.version = core::cut_chars(core::value_text(field(body, "version")), MAX_DISPLAY_TEXT_CHARS);
  const Json& ack = field(body, "ack");
  // Only the id of the pending command clears it. A late acknowledgement of an earlier command,
  // since replaced, leaves the newer one waiting.
  if (entry.command && !ack.is_null() && core::value_text(ack) == entry.command->id) entry.command.reset();
  if (known != entries_.end()) {
    // The map's iterators give read-only access through `second`; value() is the way to overwrite
    // an entry in its place.
    known.value() = entry;
  } else {
    entries_.emplace(id, entry);
  }

  Json answer = Json::object();
  answer["token"] = token;
  answer["server_version"] = server_version;
  answer["approved"] = entry.approved;
  answer["command"] = entry.approved ? command_json(entry.command) : Json(nullptr);
  return answer;
}

Json DisplayRegistry::list(double now, const std::string& server_version) const {
  Json rows = Json::array();
  for (const auto& [id, entry] : entries_) {
    Json row = Json::object();
    row["id"] = entry.id;
    row["panel"] = entry.panel;
    row["name"] = entry.name;
    row["seen"] = entry.seen;
    row["version"] = entry.version;
    row["approved"] = entry.approved;
    row["command"] = command_json(entry.command);
    // The bound is strict: a screen last seen 19.9 seconds ago is online, one seen 20 seconds ago
    // is not. Nothing is forgotten here, so a silent screen stays listed until some heartbeat
    // sweeps it out.
    row["online"] = now - entry.seen < DISPLAY_ONLINE_SECONDS;
    row["synchronized"] = entry.version == server_version;
    rows.push_back(std::move(row));
  }
  return rows;
}

void DisplayRegistry::command(const std::string& id, const Json& body) {
  auto found = entries_.find(id);
  if (found == entries_.end()) throw InvalidOperation("Näyttöä ei löytynyt.");
  DisplayEntry& entry = found.value();
  const std::string action = core::value_text(field(body, "action"));
  if (action == "approve") {
    entry.approved = true;
    return;
  }
  if ((action == "view" || action == "reload") && entry.approved) {
    const Json& panel = field(body, "panel");
    if (action == "view" && !is_display_panel(panel)) {
      throw InvalidOperation("Etäohjaukseen sallitaan vain kilpailunäytöt.");
    }
    // There is one slot, not a queue: a new command replaces one the screen has not acknowledged
    // yet, and its fresh id tells the two apart.
    entry.command = DisplayCommand{new_command_id(), action, panel};
    return;
  }
  throw InvalidOperation("Hyväksy näyttö ennen ohjausta.");
}

// The pointer leads into the map, so it must not be kept past a heartbeat, which may erase
// entries.
const DisplayEntry* DisplayRegistry::find(const std::string& id) const {
  auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace preparation::operations
