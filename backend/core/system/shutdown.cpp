#include "core/system/shutdown.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/devices/companion_relay.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "core/system/runtime_info.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/socketio.hpp"

namespace core {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kChallengeKey = "system_shutdown_challenge";
constexpr const char* kNotAvailable = "Palvelimen sammutus ei ole käytettävissä tässä ajoympäristössä.";

std::mutex g_mutex;  // the start identity and the hooks
std::string g_startup_id;
std::string g_started_at;
ProcessShutdownHooks g_hooks;

std::string local_time_with_offset(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  char offset[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(offset, sizeof offset, "%z", &tm);  // +0200
  std::string zone = offset;
  if (zone.size() != 5) zone = "+0000";
  return std::string(stamp) + zone.substr(0, 3) + ":" + zone.substr(3, 2);
}

ProcessShutdownHooks current_hooks() {
  ProcessShutdownHooks hooks;
  {
    std::lock_guard lock(g_mutex);
    hooks = g_hooks;
  }
  if (!hooks.sleep) {
    hooks.sleep = [](std::chrono::duration<double> delay) { std::this_thread::sleep_for(delay); };
  }
  if (!hooks.exit) {
    hooks.exit = [](int status) {
      std::fflush(nullptr);
      ::_exit(status);
    };
  }
  if (!hooks.shutdown_relay) hooks.shutdown_relay = [] { return shutdown_relay(); };
  return hooks;
}

Json flow_phase_as_stored() {
  const Json& flow = state().COMPETITION_FLOW;
  if (flow.is_object()) {
    auto it = flow.find("competition_phase");
    if (it != flow.end()) return *it;
  }
  return "setup";
}

std::string info_text(const char* key) {
  const Json& info = state().COMPETITION_INFO;
  if (!info.is_object()) return "";
  auto it = info.find(key);
  return it == info.end() ? std::string() : value_text(*it);
}

// Caller holds STATE_IO_LOCK.
std::string current_state_filename() {
  std::string name = trim_text(info_text("state_filename"));
  if (!name.empty()) return name;
  try {
    return get_state_file().filename().string();
  } catch (const std::exception&) {
    return "";
  }
}

// Finnish label of a competition phase; other ids as they are.
std::string phase_label(const std::string& phase) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"setup", "Valmistelu"},       {"weigh_in", "Punnitus"}, {"competition_live", "Kilpailu käynnissä"},
      {"break", "Tauko"},            {"awards", "Palkintojenjako"}, {"finished", "Kilpailu päättynyt"}};
  for (const auto& [id, label] : kLabels) {
    if (phase == id) return label;
  }
  return phase;
}

// Why the relay did not stop, from its answer or the failed call.
std::string relay_refusal_reason(const Json& relay) {
  if (relay.contains("error")) return "siihen ei saatu yhteyttä (" + value_text(relay["error"]) + ")";
  const int status = relay.value("status_code", 0);
  std::string said;
  const Json& response = relay.contains("response") ? relay["response"] : Json();
  for (const char* key : {"detail", "error"}) {
    if (response.is_object() && response.contains(key) && response[key].is_string()) {
      said = response[key].get<std::string>();
      break;
    }
  }
  const std::string code = "HTTP " + std::to_string(status) + (said.empty() ? "" : ": " + said);
  if (status == 401 || status == 403) return "se ei hyväksynyt tämän palvelimen jaettua salaisuutta (" + code + ")";
  return "se vastasi " + code;
}

// What the relay's stop came to.
struct RelayStop {
  Json relay;                // the answer's "relay"
  bool not_listening = false;  // its address refused the connection
};

RelayStop stop_mobile_relay() {
  ProcessShutdownHooks hooks = current_hooks();
  RelayStop stop;
  stop.relay = Json::object();
  try {
    RelayAnswer answer;
    {
      auto io = release_request_state_lock_for_io();
      answer = hooks.shutdown_relay();
    }
    stop.relay["requested"] = answer.status_code >= 200 && answer.status_code <= 299;
    stop.relay["status_code"] = answer.status_code;
    stop.relay["response"] = *answer.body;
  } catch (const RelayNotListening& error) {
    stop.relay["requested"] = false;
    stop.relay["error"] = error.what();
    stop.not_listening = true;
  } catch (const std::exception& error) {
    stop.relay["requested"] = false;
    stop.relay["error"] = error.what();
  }
  return stop;
}

// The answer says which services stop: the relay only when it accepted. No
// relay listening is nothing left to stop; one that did not accept is
// stopped by ending the process on its port.
std::string shutdown_message(const RelayStop& stop) {
  if (stop.relay.value("requested", false)) return "Palvelut sammutetaan. Kilpailutila on tallennettu.";
  const std::string address = mobile_relay_config().relay_base_url;
  const std::string saved = "Palvelin sammutetaan. Kilpailutila on tallennettu. ";
  if (stop.not_listening) {
    return saved + "Tolvari -rele ei ollut käynnissä: " + (address.empty() ? std::string("sen osoite") : address) +
           " ei ottanut yhteyttä vastaan.";
  }
  std::string text = saved + "Tolvari -relettä" + (address.empty() ? std::string() : " (" + address + ")") +
                     " ei voitu sammuttaa: " + relay_refusal_reason(stop.relay) + ". Sammuta rele erikseen";
  if (const int port = util::url_port(address); port > 0) {
    const std::string n = std::to_string(port);
    text += ": lopeta portissa " + n + " toimiva prosessi, esim. komennolla fuser -k " + n + "/tcp";
  }
  return text + ".";
}

}  // namespace

// ---- start identity ------------------------------------------------------------

void take_system_startup_context() {
  std::string id = util::token_urlsafe(18);
  std::string at = local_time_with_offset(util::clock().now());
  std::lock_guard lock(g_mutex);
  g_startup_id = std::move(id);
  g_started_at = std::move(at);
}

std::string SYSTEM_STARTUP_ID() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_startup_id.empty()) return g_startup_id;
  }
  // Loading takes it first; a process that skipped that step still gets one.
  take_system_startup_context();
  std::lock_guard lock(g_mutex);
  return g_startup_id;
}

std::string SYSTEM_STARTED_AT() {
  SYSTEM_STARTUP_ID();
  std::lock_guard lock(g_mutex);
  return g_started_at;
}

bool system_shutdown_available() { return util::env_flag("RAKTO_ALLOW_SYSTEM_SHUTDOWN", false); }

bool competition_has_recoverable_data() {
  std::lock_guard lock(STATE_IO_LOCK);
  const State& s = state();
  if (!s.REGISTRATIONS.empty() || !s.COMPETITORS.empty() || !s.GROUPS.empty()) return true;
  if (!trim_text(info_text("name")).empty() || !trim_text(info_text("date")).empty()) return true;
  const std::string phase = ascii_lower(trim_text(value_text(flow_phase_as_stored())));
  return !phase.empty() && phase != "setup";
}

void set_process_shutdown_hooks(ProcessShutdownHooks hooks) {
  std::lock_guard lock(g_mutex);
  g_hooks = std::move(hooks);
}

Json request_mobile_relay_shutdown() { return stop_mobile_relay().relay; }

void schedule_process_shutdown(double delay_seconds) {
  ProcessShutdownHooks hooks = current_hooks();
  const double delay = std::max(delay_seconds, SYSTEM_SHUTDOWN_MINIMUM_DELAY_SECONDS);
  std::thread([hooks, delay] {
    pthread_setname_np(pthread_self(), "rakto-shutdown");
    hooks.sleep(std::chrono::duration<double>(delay));
    // A request saving at this moment finishes its file before the process ends.
    std::lock_guard lock(STATE_IO_LOCK);
    hooks.exit(0);
  }).detach();
}

// ---- routes ----------------------------------------------------------------------

web::Response system_runtime_info(web::Request&) {
  web::Response response = web::Response::json(runtime_status());
  response.headers.set("Cache-Control", "no-store");
  return response;
}

web::Response system_startup_context(web::Request&) {
  const bool recoverable = competition_has_recoverable_data();
  const bool prompt_setting = util::env_flag("RAKTO_STARTUP_RECOVERY_PROMPT", false);
  Json competition = Json::object();
  {
    std::lock_guard lock(STATE_IO_LOCK);
    const State& s = state();
    const Json phase = flow_phase_as_stored();
    competition["name"] = info_text("name");
    competition["date"] = info_text("date");
    competition["state_filename"] = current_state_filename();
    competition["phase"] = phase;
    competition["phase_label"] = phase_label(value_text(phase));
    competition["registrations"] = s.REGISTRATIONS.size();
    competition["competitors"] = s.COMPETITORS.size();
    competition["groups"] = s.GROUPS.size();
  }
  Json answer = Json::object();
  answer["startup_id"] = SYSTEM_STARTUP_ID();
  answer["started_at"] = SYSTEM_STARTED_AT();
  answer["prompt_required"] = prompt_setting && recoverable;
  answer["has_recoverable_data"] = recoverable;
  answer["shutdown_available"] = system_shutdown_available();
  answer["competition"] = std::move(competition);
  return web::Response::json(answer);
}

web::Response system_shutdown_prepare(web::Request& request) {
  if (!system_shutdown_available()) throw web::DomainError(409, kNotAvailable);
  const std::string token = util::token_urlsafe(32);
  nlohmann::json challenge = {{"token_hash", util::sha256_hex(token)},
                              {"expires_at", util::unix_time() + SYSTEM_SHUTDOWN_CHALLENGE_TTL_SECONDS}};
  request.session.set(kChallengeKey, std::move(challenge));
  Json answer = Json::object();
  answer["challenge_token"] = token;
  answer["confirmation_phrase"] = SYSTEM_SHUTDOWN_CONFIRMATION_PHRASE;
  answer["expires_in_seconds"] = SYSTEM_SHUTDOWN_CHALLENGE_TTL_SECONDS;
  answer["services"] = Json::array({"RAKTO Hirsolatu", "Tolvari -rele"});
  return web::Response::json(answer);
}

web::Response system_shutdown_confirm(web::Request& request) {
  if (!system_shutdown_available()) throw web::DomainError(409, kNotAvailable);
  Json body = request.json_object(/*empty_as_object=*/true);
  const nlohmann::json challenge = request.session.get(kChallengeKey);
  if (!challenge.is_object() || !challenge.contains("token_hash") || !challenge["token_hash"].is_string()) {
    throw web::DomainError(400, "Sammutuksen vahvistus on aloitettava uudelleen.");
  }
  const auto expires = challenge.find("expires_at");
  if (expires == challenge.end() || !expires->is_number() || expires->get<double>() < util::unix_time()) {
    request.session.erase(kChallengeKey);
    throw web::DomainError(400, "Sammutuksen vahvistus vanheni. Aloita uudelleen.");
  }
  const std::string supplied = body.contains("challenge_token") ? value_text(body["challenge_token"]) : "";
  if (!util::constant_time_equals(util::sha256_hex(supplied), challenge["token_hash"].get<std::string>())) {
    throw web::DomainError(400, "Sammutuksen kertakäyttöinen vahvistus ei täsmää.");
  }
  const std::string phrase = body.contains("confirmation_phrase") ? value_text(body["confirmation_phrase"]) : "";
  if (ascii_lower(trim_text(phrase)) != ascii_lower(SYSTEM_SHUTDOWN_CONFIRMATION_PHRASE)) {
    throw web::DomainError(400, "Kirjoitettu vahvistuslause ei täsmää.");
  }
  request.session.erase(kChallengeKey);

  {
    std::lock_guard lock(STATE_IO_LOCK);
    AuditEventOptions options;
    options.details = Json{{"state_filename", current_state_filename()},
                           {"competition_phase", flow_phase_as_stored()}};
    append_competition_audit_event("system_shutdown", "Pääkäyttäjä käynnisti RAKTO-palvelujen hallitun sammutuksen.",
                                   options);
  }
  save_state();
  RelayStop relay = stop_mobile_relay();
  emit_socket_event("system_shutdown", nlohmann::ordered_json{{"message", "RAKTO-palvelin sammutetaan hallitusti."},
                                                      {"at", util::current_iso_timestamp()}});
  schedule_process_shutdown();
  Json answer = Json::object();
  answer["message"] = shutdown_message(relay);
  answer["state_saved"] = true;
  answer["relay"] = std::move(relay.relay);
  return web::Response::json(answer, 202);
}

void register_system_routes(web::App& app) {
  app.route("GET", "/api/system/runtime-info", login_required(system_runtime_info), {"system_runtime_info"});
  app.route("GET", "/api/system/startup-context", login_required(system_startup_context, {"admin"}, false),
            {"system_startup_context"});
  app.route("POST", "/api/system/shutdown/prepare", login_required(system_shutdown_prepare, {"admin"}, false),
            {"system_shutdown_prepare"});
  app.route("POST", "/api/system/shutdown/confirm", login_required(system_shutdown_confirm, {"admin"}, false),
            {"system_shutdown_confirm"});
}

}  // namespace core
