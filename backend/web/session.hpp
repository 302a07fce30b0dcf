// Signed, timestamped cookie session. The client can read the session record
// but cannot change it: the cookie carries the record, the time of signing
// and an HMAC-SHA256 over both keyed by the session signing key.
#pragma once

#include <chrono>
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

struct CookieSettings {
  std::string name = "session";
  std::string same_site = "Lax";  // Lax, Strict or None
  bool secure = false;
  std::string domain;             // empty: host-only cookie
  std::chrono::seconds lifetime{12 * 3600};
};

// Encodes and decodes the session cookie. Thread-safe after construction.
class SessionCodec {
 public:
  SessionCodec(std::string signing_key, CookieSettings settings);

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

 private:
  Session decode_checked(std::string_view value, bool& valid) const;
  std::string key_;
  CookieSettings settings_;
};

}  // namespace web
