// Signed, timestamped cookie session. The client can read the session record
// but cannot change it: the cookie carries the record, the time of signing
// and an HMAC-SHA256 over both keyed by the session signing key.
//
// A signed cookie alone cannot be taken back, so a logged-in record also
// carries a random session id that must be live in a server-side registry:
// ending the id (logout, a new password) ends every copy of the cookie.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace web {

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&);
  Session& operator=(const Session&);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  bool empty() const;
  bool contains(std::string_view key) const;
  nlohmann::json get(std::string_view key) const;  // null when absent
  std::string get_string(std::string_view key, std::string fallback = "") const;
  bool get_bool(std::string_view key) const;  // truth value; false when absent

  void set(const std::string& key, nlohmann::json value);  // marks modified
  void erase(std::string_view key);                         // marks modified when present
  void clear();                                             // marks modified

  bool permanent() const;
  void set_permanent(bool value);  // marks modified
  bool modified() const;

  const nlohmann::json& data() const;  // the record (an object)
  void replace_data(nlohmann::json data);  // used by the codec; does not mark modified

 private:
  friend class SessionCodec;
  std::unique_ptr<nlohmann::json> data_;
  bool modified_ = false;
  bool permanent_ = false;
};

// Live session ids, each with its owner (the user name), kept in a file so
// that they survive a restart. Only SHA-256 digests of the ids are stored.
// Memory is bounded: an owner keeps at most `per_owner` sessions and the
// registry at most `total` (the least recently used go first), and a session
// unused for `retention` is forgotten. Thread-safe.
class SessionRegistry {
 public:
  struct Limits {
    std::size_t per_owner = 200;
    std::size_t total = 20000;
    std::chrono::seconds retention{7 * 24 * 3600};
  };

  // Reads `file` when it exists (an unreadable or malformed file gives an
  // empty registry); an empty path keeps the registry in memory only.
  explicit SessionRegistry(std::string file = {});
  SessionRegistry(std::string file, Limits limits);
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // A new random id, live from now on.
  std::string begin(const std::string& owner);
  // True when the id is live; notes its use.
  bool is_live(std::string_view id);
  // The owner of a live id ("" when not live).
  std::string owner_of(std::string_view id) const;
  // Ends one id; true when it was live.
  bool end(std::string_view id);
  // Ends every id of the owner except `keep_id`; the number ended.
  std::size_t end_owner(const std::string& owner, std::string_view keep_id = {});
  std::size_t size() const;

 private:
  struct State;
  void persist();  // the file follows memory; a failed write leaves memory in charge
  std::unique_ptr<State> state_;
};

struct CookieSettings {
  std::string name = "session";
  std::string same_site = "Lax";  // Lax, Strict or None
  // Secure attribute; unset: set exactly when the server serves TLS.
  std::optional<bool> secure;
  std::string domain;             // empty: host-only cookie
  std::chrono::seconds lifetime{12 * 3600};
};

// The keys of a signed-in session record, as the application names them:
// with a registry, a record whose `signed_in` key is true, or that names an
// `id`, counts only while that id is live, and one signed in without an id
// is registered for its `owner` when it is encoded.
struct LoginKeys {
  std::string signed_in;
  std::string owner;
  std::string id;
};

// Encodes and decodes the session cookie. Thread-safe after construction.
class SessionCodec {
 public:
  SessionCodec(std::string signing_key, CookieSettings settings);
  // With a registry of the logins, read by `keys` (see LoginKeys).
  SessionCodec(std::string signing_key, CookieSettings settings, std::shared_ptr<SessionRegistry> registry,
               LoginKeys keys);

  // Session from a request's Cookie header value(s); empty when the cookie is
  // absent, malformed, tampered with or signed longer ago than the lifetime.
  Session decode_cookie_header(std::string_view cookie_header) const;
  Session decode_value(std::string_view cookie_value) const;
  // Cookie value for a session record, signed now.
  std::string encode_value(const Session& session) const;
  // Full Set-Cookie header value for a session (an expiring deletion cookie
  // when the session is empty).
  std::string set_cookie_header(const Session& session) const;

  const std::string& signing_key() const { return key_; }
  const CookieSettings& settings() const { return settings_; }
  const std::shared_ptr<SessionRegistry>& registry() const { return registry_; }

  // Whether the server serves TLS; the Secure attribute follows it when the
  // settings leave it open. Set when serving starts.
  void set_serving_tls(bool tls) const { serving_tls_.store(tls); }
  bool secure_cookie() const { return settings_.secure.value_or(serving_tls_.load()); }

 private:
  Session decode_checked(std::string_view value, bool& valid) const;
  std::string key_;
  CookieSettings settings_;
  std::shared_ptr<SessionRegistry> registry_;
  LoginKeys keys_;
  mutable std::atomic<bool> serving_tls_{false};
};

}  // namespace web
