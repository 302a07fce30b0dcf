// Which devices exist, which of them a notice reaches, how a device request
// is authenticated, and the addresses a phone is given.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/join.hpp"
#include "companion/relay/relay_protocol.hpp"
#include "companion/relay/relay_server.hpp"
#include "core/access/companion_roles.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "core/system/runtime_info.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"
#include "web/http.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

// A value of blanks alone comes back empty, so the callers' empty() tests treat blank and missing
// alike.
std::string field_text(const Json& entry, const char* key) { return util::trim_blanks(core::json_field_text(entry, key)); }

bool holds(const std::vector<std::string>& roles, std::string_view role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Shared by the "judges" and "judge" scopes below; the "officials" scope spells the same three
// roles out in its own list, so a change here has to be made there too.
constexpr std::string_view kRefereeRoles[] = {"judge_left", "judge_main", "judge_right"};

std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

// The relay's device id rule, after trimming.
bool valid_companion_device_id(const std::string& value) { return relay::is_valid_device_id(util::trim_blanks(value)); }

// Takes the state lock itself, also when the caller already holds it, as the fallback pages do
// while they build their scope. The lock therefore has to stay one that the same thread can take
// again.
std::string current_companion_competition_id() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json& info = core::state().COMPETITION_INFO;
  std::string name = field_text(info, "state_filename");
  // With a blank or missing state_filename the id is built from "state.json", so comparisons
  // against a token's competition still have a definite value.
  return core::normalize_json_filename(name.empty() ? "state.json" : name, "state.json");
}

// Works from one snapshot of the device entries. A given device_id narrows the answer to that
// device or nothing; otherwise each entry is tested against the scope. An unknown scope matches no
// branch and reaches nobody. The set gives the result in sorted order.
std::vector<std::string> companion_target_device_ids(const std::string& scope, const std::string& subject_id,
                                                     const std::string& device_id) {
  const Json entries = core::companion_current_device_entries();
  const std::string subject = util::trim_blanks(subject_id);
  const std::string wanted = util::trim_blanks(device_id);
  std::set<std::string> ids;
  auto athlete_match = [&](const Json& entry) {
    return scope == "athlete" && core::companion_role_subject_id(entry, "declaration") == subject;
  };
  if (!wanted.empty()) {
    auto it = entries.find(wanted);
    if (it == entries.end()) return {};
    // A named device that is more than an athlete's is returned whatever the scope says. An
    // athlete-only device is returned just for scope "athlete" and its own subject, so naming it
    // can't deliver another athlete's notice or an officials' one.
    if (!core::companion_is_athlete_access_only(*it) || athlete_match(*it)) return {wanted};
    return {};
  }
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const Json& entry = it.value();
    const std::vector<std::string> roles = core::companion_device_roles(entry);
    bool reached = false;
    if (scope == "public") {
      // One role besides "camera" is enough. A device with only the camera role, or with no roles,
      // is not reached, because any_of is false for an empty list.
      reached = std::any_of(roles.begin(), roles.end(), [](const std::string& r) { return r != "camera"; });
    } else if (core::companion_is_athlete_access_only(entry)) {
      // This test stands before the official scopes, so an athlete-only device never gets as far
      // as them and can only match its own athlete notices.
      reached = athlete_match(entry);
    } else if (scope == "jury") {
      reached = holds(roles, "jury");
    } else if (scope == "judges") {
      for (std::string_view r : kRefereeRoles) reached = reached || holds(roles, r);
    } else if (scope == "judge") {
      for (std::string_view r : kRefereeRoles) {
        // Role and subject have to match on the same referee role; holding one role and having the
        // subject under another is not enough.
        reached = reached || (holds(roles, r) && core::companion_role_subject_id(entry, r) == subject);
      }
    } else if (scope == "athlete") {
      // Reached by devices that hold the declaration role next to other roles, since athlete-only
      // devices were settled further up.
      reached = holds(roles, "declaration") && core::companion_role_subject_id(entry, "declaration") == subject;
    } else if (scope == "officials") {
      for (std::string_view r : {"jury", "speaker", "developer", "judge_left", "judge_main", "judge_right"}) {
        reached = reached || holds(roles, r);
      }
    }
    if (reached) ids.insert(it.key());
  }
  return {ids.begin(), ids.end()};
}

// Merges two sources: the device stored on each competitor, and joined devices whose entry holds
// the declaration role. A null subject_id means every competitor; otherwise both passes keep to
// that one.
std::vector<std::string> companion_declaration_device_ids(const std::string* subject_id) {
  const Json entries = core::companion_current_device_entries();
  std::set<std::string> ids;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [id, competitor] : core::state().COMPETITORS) {
      if (subject_id != nullptr && id != *subject_id) continue;
      const std::string device = util::trim_blanks(competitor.mobile_device_id);
      if (device.empty()) continue;
      // An id without the "join-" prefix is taken as stored. A joined id may be left over from an
      // earlier binding, so it counts only while its current entry still names this competitor as
      // subject.
      if (device.rfind("join-", 0) != 0) {
        ids.insert(device);
      } else if (auto it = entries.find(device); it != entries.end() && field_text(*it, "subject_id") == id) {
        ids.insert(device);
      }
    }
  }
  // Finds joined devices that no competitor's mobile_device_id mentions. A device found in both
  // passes is kept once by the set.
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const Json& entry = it.value();
    if (field_text(entry, "join_scope").empty() || !core::companion_device_has_role(entry, "declaration")) continue;
    if (subject_id == nullptr || core::companion_role_subject_id(entry, "declaration") == *subject_id) ids.insert(it.key());
  }
  return {ids.begin(), ids.end()};
}

// Collects the device ids a callback names, at the top level and inside "context", and requires
// each of them to pass. With a plain id on top and a joined id in the context, the joined one
// decides. A callback that names no device passes, as all_of is true for an empty set.
bool companion_join_callback_allowed(const Json& data, const std::string& subject_id, const std::string& role) {
  std::set<std::string> named;
  const std::string own = field_text(data, "deviceId");
  if (!own.empty()) named.insert(own);
  if (data.is_object() && data.contains("context")) {
    // The contains() test must come first: operator[] on a const JSON object must not be used with
    // a key that is absent.
    const std::string context = field_text(data["context"], "deviceId");
    if (!context.empty()) named.insert(context);
  }
  // A joined device answers only for a role (and person) its current binding holds.
  const auto join = companion_join_service();
  return std::all_of(named.begin(), named.end(), [&](const std::string& id) {
    if (id.rfind("join-", 0) != 0) return true;
    // Without a join service no binding can be confirmed, so joined ids are refused.
    return join != nullptr && join->callback_role_allowed(id, role, subject_id);
  });
}

// Builds both addresses from the host the request came in on, because that is one the client could
// reach. A loopback host would point a phone at itself, so it is swapped for one of this machine's
// own IPv4 addresses.
ConnectionUrls companion_connection_urls(const web::Request& request) {
  std::string host = util::trim_blanks(request.host);
  // Brackets come off first, so that "[::1]" is recognised as loopback below and bracketed()
  // doesn't wrap an IPv6 host twice.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "::1" || host == "127.0.0.1" || host == "localhost") {
    const std::vector<std::string> own = core::local_ipv4s();
    // With no IPv4 address to offer, a loopback host is kept as it came and only an empty one
    // becomes "localhost".
    if (!own.empty()) {
      host = own.front();
    } else if (host.empty()) {
      host = "localhost";
    }
  }
  const std::string scheme = request.scheme.empty() ? "http" : request.scheme;
  const int port = request.port > 0 ? request.port : (scheme == "https" ? 443 : 80);
  ConnectionUrls urls;
  urls.backend_url = scheme + "://" + bracketed(host) + (port == 80 || port == 443 ? "" : ":" + std::to_string(port));
  // A configured base replaces the derived relay address completely, host and scheme included.
  // Trailing slashes are cut off so that a path can be appended with its own.
  std::string relay = util::env_trimmed("RAKTO_RELAY_PUBLIC_BASE_URL", "");
  while (!relay.empty() && relay.back() == '/') relay.pop_back();
  if (relay.empty()) {
    // A relay that serves TLS must be reached over TLS.
    relay = std::string(relay::relay_uses_tls() ? "https" : "http") + "://" + bracketed(host) + ":" +
            util::env_trimmed("RAKTO_RELAY_PORT", "8787");
  }
  urls.relay_url = relay;
  return urls;
}

// Hashes the certificate's DER bytes rather than the PEM text, so line breaks or notes in the file
// don't alter the fingerprint. A file that can't be opened or parsed gives an empty string. When
// the file holds a chain, the first certificate counts.
std::string companion_certificate_sha256() {
  std::string file = util::env_trimmed("RAKTO_SSL_CERT_FILE", "");
  if (file.empty()) file = (core::paths().PROGRAM_ROOT / "certs" / "rakto-local.pem").string();
  std::FILE* handle = std::fopen(file.c_str(), "rb");
  if (handle == nullptr) return "";
  X509* cert = PEM_read_X509(handle, nullptr, nullptr, nullptr);
  std::fclose(handle);
  if (cert == nullptr) return "";
  // Has to start as null: i2d_X509 then allocates the buffer itself, and OPENSSL_free releases it
  // below. If encoding fails, the digest stays empty.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::string digest;
  if (length > 0) digest = util::sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  X509_free(cert);
  return digest;
}

// Verifies the bearer token first and then checks it against stored data, by one of two routes:
// the join store for a token with a join_scope, the competition's device table for the others.
// Each refusal made here is a CompanionTokenError. The request gets its audit actor only after the
// checks have passed.
AuthenticatedDevice companion_device_from_request(web::Request& request) {
  using device_tokens::CompanionTokenError;
  const std::string header = util::trim_blanks(request.headers.get("Authorization").value_or(""));
  // The scheme is compared without regard to case. The header was trimmed, so "Bearer" with
  // nothing after it is six characters long, lacks the space and is refused.
  std::string scheme = header.substr(0, 7);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "bearer ") throw CompanionTokenError("Laitevaltuutus puuttuu.");
  const std::string token = util::trim_blanks(header.substr(header.find(' ') + 1));
  Json payload = device_tokens::verify_device_token(token);
  const std::string device_id = field_text(payload, "device_id");
  if (!field_text(payload, "join_scope").empty()) {
    // A joined phone counts only while its binding in the join store is current.
    const auto join = companion_join_service();
    if (join == nullptr) throw CompanionTokenError("Liittymispalvelu ei ole käytettävissä.");
    Json joined = join->valid_binding(payload);
    auto actor = std::make_shared<const CompanionActor>(companion_actor_from_device(payload, joined));
    core::attach_request_device_actor(request, actor->audit_json());
    return AuthenticatedDevice{std::move(payload), std::move(joined), std::move(actor)};
  }
  // A joined device's token must carry its join_scope. Without this stop, such an id would be
  // looked up in the paired devices and miss the binding check above.
  if (device_id.rfind("join-", 0) == 0) throw CompanionTokenError("Liittymisen laitevaltuutus puuttuu.");
  Json entry;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const auto& devices = core::state().COMPANION_DEVICES;
    auto it = devices.find(device_id);
    if (it == devices.end() || !it->second.is_object()) {
      throw CompanionTokenError("Laitetta ei ole rekisteröity tähän kilpailuun.");
    }
    // Copied while the lock is held, because the iterator must not be used once another thread can
    // change the table.
    entry = it->second;
  }
  // The entry names the one token id in force. As soon as it holds another id, earlier tokens for
  // the same device stop working even though their signatures still verify.
  if (field_text(entry, "token_id") != field_text(payload, "jti")) {
    throw CompanionTokenError("Laitevaltuutus ei ole enää voimassa.");
  }
  if (field_text(payload, "competition_id") != current_companion_competition_id()) {
    throw CompanionTokenError("Laite on paritettu toiseen kilpailuun.");
  }
  // The actor has to be built before the return statement moves payload and entry away.
  auto actor = std::make_shared<const CompanionActor>(companion_actor_from_device(payload, entry));
  core::attach_request_device_actor(request, actor->audit_json());
  return AuthenticatedDevice{std::move(payload), std::move(entry), std::move(actor)};
}

}  // namespace companion
