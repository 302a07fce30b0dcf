// Cookie value: base64url(record JSON) "." signed-at (Unix seconds) "." flags
// "." base64url(HMAC-SHA256). The MAC covers a fixed label and the first three
// fields, so a value can be neither changed nor moved to another use of the key.
#include "web/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "util/atomic_file.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "web/http_internal.hpp"

namespace web {

namespace {

// The static object lives until the program ends, so data() can return a reference to it when a
// session holds no object of its own.
const nlohmann::json& empty_object() {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  return kEmpty;
}

// Decides by type and content: null, false, 0, 0.0, "", [] and {} are false, while the strings "0"
// and "false" are true because they are not empty. get_bool and decode_checked share this rule, so
// a record that encode_value treats as signed in is treated the same way when it comes back.
bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters; a tail of one byte becomes two characters and a tail of two
// becomes three, with no '=' padding. For example "Man" gives "TWFu", "Ma" gives "TWE" and "M"
// gives "TQ".
std::string b64url_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise sign-extend and spoil the bits of its neighbours.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Returns nullopt for a character outside the alphabet, '=' included. Empty input decodes to an
// empty string, which is not a failure.
std::optional<std::string> b64url_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character left over carries six bits, too few for a byte, so no encoder output has this
  // length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // acc is never cleared; old bits move up and drop off the unsigned value, and the mask below
    // takes just the next byte. For "TQ", bits goes 6, 12, one byte comes out (0x4D, "M"), and 4
    // remain.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Part of the MAC input, so changing this text invalidates the cookies already issued.
constexpr std::string_view kMacLabel = "web.session-cookie\n";

// Returns the raw digest bytes (32 for SHA-256), not text; encode_value encodes them, and
// decode_checked compares them with the decoded signature.
std::string mac(const std::string& key, std::string_view signed_part) {
  std::string message;
  message.reserve(kMacLabel.size() + signed_part.size());
  message += kMacLabel;
  message += signed_part;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &out_len);
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

// A clock step backwards must not end every session; a value signed far in
// the future is not ours.
constexpr std::int64_t kFutureToleranceSeconds = 300;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(util::clock().now().time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------- Session

Session::Session() : data_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}
Session::~Session() = default;
// Deep copy through data(), so copying a moved-from session gives an empty object instead of
// dereferencing a null pointer.
Session::Session(const Session& o)
    : data_(std::make_unique<nlohmann::json>(o.data())), modified_(o.modified_), permanent_(o.permanent_) {}
Session& Session::operator=(const Session& o) {
  if (this != &o) {
    data_ = std::make_unique<nlohmann::json>(o.data());
    modified_ = o.modified_;
    permanent_ = o.permanent_;
  }
  return *this;
}
// Leaves the source with a null data_. That is why the accessors test the pointer and set()
// creates the object again.
Session::Session(Session&& o) noexcept
    : data_(std::move(o.data_)), modified_(o.modified_), permanent_(o.permanent_) {}
Session& Session::operator=(Session&& o) noexcept {
  data_ = std::move(o.data_);
  modified_ = o.modified_;
  permanent_ = o.permanent_;
  return *this;
}

bool Session::empty() const { return !data_ || data_->empty(); }

bool Session::contains(std::string_view key) const { return data_ && data_->contains(key); }

// Returns a copy. A missing key and a stored null both come back as null; contains() tells them
// apart.
nlohmann::json Session::get(std::string_view key) const {
  if (!data_) return nullptr;
  auto it = data_->find(key);
  return it == data_->end() ? nlohmann::json() : *it;
}

// No conversion takes place: a stored number 5 yields the fallback, not "5".
std::string Session::get_string(std::string_view key, std::string fallback) const {
  if (!data_) return fallback;
  auto it = data_->find(key);
  if (it == data_->end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool Session::get_bool(std::string_view key) const {
  if (!data_) return false;
  auto it = data_->find(key);
  return it != data_->end() && truthy(*it);
}

// Marks the session modified even when the new value equals the old one.
void Session::set(const std::string& key, nlohmann::json value) {
  if (!data_) data_ = std::make_unique<nlohmann::json>(nlohmann::json::object());
  (*data_)[key] = std::move(value);
  modified_ = true;
}

// Erasing a key that is absent leaves the modified flag as it was.
void Session::erase(std::string_view key) {
  if (data_ && data_->erase(std::string(key)) > 0) modified_ = true;
}

void Session::clear() {
  data_ = std::make_unique<nlohmann::json>(nlohmann::json::object());
  modified_ = true;
}

bool Session::permanent() const { return permanent_; }

// The flag is carried inside the signed cookie value, so a change here counts as a modification
// just like a change of data.
void Session::set_permanent(bool value) {
  permanent_ = value;
  modified_ = true;
}

bool Session::modified() const { return modified_; }

// The reference points into data_ and dangles once clear(), replace_data() or an assignment swaps
// that object out.
const nlohmann::json& Session::data() const { return data_ ? *data_ : empty_object(); }

// Anything but an object becomes an empty object, which keeps key lookups valid. modified_ is left
// alone, so loading a record from a cookie does not count as a change.
void Session::replace_data(nlohmann::json data) {
  data_ = std::make_unique<nlohmann::json>(data.is_object() ? std::move(data) : nlohmann::json::object());
}

// ---------------------------------------------------------------- SessionRegistry

namespace {

// Ids are 32 hexadecimal characters; anything much longer is not ours.
constexpr std::size_t kLongestSessionId = 128;

// Checks length alone, before any hashing, so a huge id from a cookie costs nothing and an empty
// one never reaches the map.
bool plausible_id(std::string_view id) { return !id.empty() && id.size() <= kLongestSessionId; }

// The map and the state file hold this digest, not the id itself, so the file's contents cannot be
// used as ids. Each lookup has to hash first.
std::string id_digest(std::string_view id) { return util::sha256_hex(id); }

}  // namespace

// Two locks with separate duties: mutex guards entries and generation, write_mutex guards
// written_generation and the file write. persist() releases the first before taking the second, so
// they are never held together. The helper methods below take no lock; the caller must hold mutex.
struct SessionRegistry::State {
  struct Entry {
    std::string owner;
    std::int64_t started_at = 0;
    // Time of last use, which drives both retention and the choice of entry to evict.
    std::int64_t seen_at = 0;
  };

  std::string file;
  Limits limits;
  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;  // by SHA-256 hex of the id
  std::uint64_t generation = 0;
  std::mutex write_mutex;
  std::uint64_t written_generation = 0;

  // An entry seen exactly at the horizon is kept; is_live() draws the same line.
  void drop_unused(std::int64_t now) {
    const std::int64_t horizon = now - limits.retention.count();
    std::erase_if(entries, [&](const auto& item) { return item.second.seen_at < horizon; });
  }

  // The least recently used entry (of one owner when given) goes.
  void evict_oldest(const std::string* owner) {
    // Linear scan over the map. When nothing matches the owner, oldest stays at end() and nothing
    // is erased.
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (owner && it->second.owner != *owner) continue;
      if (oldest == entries.end() || it->second.seen_at < oldest->second.seen_at) oldest = it;
    }
    if (oldest != entries.end()) entries.erase(oldest);
  }

  std::string serialize() const {
    nlohmann::json sessions = nlohmann::json::array();
    for (const auto& [digest, entry] : entries) {
      sessions.push_back({{"id_sha256", digest},
                          {"owner", entry.owner},
                          {"started_at", entry.started_at},
                          {"seen_at", entry.seen_at}});
    }
    nlohmann::json doc = {{"version", 1}, {"sessions", std::move(sessions)}};
    // The replace handler turns invalid UTF-8 in an owner name into U+FFFD; the default handler
    // would throw and lose the whole snapshot.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }

  // A missing file, unparsable text or an unexpected top-level shape leaves the registry empty
  // instead of failing construction. A malformed item is skipped by itself, and a repeated digest
  // takes the last values read.
  void load() {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json doc;
    try {
      doc = util::parse_json_text_unordered(text);
    } catch (const util::JsonParseError&) {
      return;
    }
    if (!doc.is_object()) return;
    auto sessions = doc.find("sessions");
    if (sessions == doc.end() || !sessions->is_array()) return;
    for (const auto& item : *sessions) {
      if (!item.is_object()) continue;
      auto digest = item.find("id_sha256");
      auto owner = item.find("owner");
      auto started = item.find("started_at");
      auto seen = item.find("seen_at");
      // 64 is the length of a SHA-256 digest in hexadecimal, the form id_digest() produces.
      if (digest == item.end() || !digest->is_string() || digest->get_ref<const std::string&>().size() != 64 ||
          owner == item.end() || !owner->is_string() || started == item.end() || !started->is_number_integer() ||
          seen == item.end() || !seen->is_number_integer()) {
        continue;
      }
      entries[digest->get<std::string>()] =
          Entry{owner->get<std::string>(), started->get<std::int64_t>(), seen->get<std::int64_t>()};
    }
  }
};

SessionRegistry::SessionRegistry(std::string file) : SessionRegistry(std::move(file), Limits{}) {}

SessionRegistry::SessionRegistry(std::string file, Limits limits) : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
  state_->limits = limits;
  // Without a file name the registry lives in memory alone; persist() makes the same test.
  if (state_->file.empty()) return;
  std::lock_guard lock(state_->mutex);
  state_->load();
  // Expired entries go first, so that the size limit evicts usable ones only if there are still
  // too many. The file may have been written under larger limits.
  state_->drop_unused(now_seconds());
  while (state_->entries.size() > limits.total) state_->evict_oldest(nullptr);
}

SessionRegistry::~SessionRegistry() = default;

// Call this without holding mutex: it locks it itself, and std::mutex is not recursive.
void SessionRegistry::persist() {
  State& s = *state_;
  if (s.file.empty()) return;
  std::string text;
  std::uint64_t generation = 0;
  {
    // The text and its number are taken under one lock, so a higher generation always means a
    // later state.
    std::lock_guard lock(s.mutex);
    text = s.serialize();
    generation = ++s.generation;
  }
  // Written outside the registry's lock, so that cookie checks never wait on
  // the disk; a later snapshot already on disk is not replaced by an earlier one.
  std::lock_guard write(s.write_mutex);
  // Say one thread takes snapshot 4 and another takes 5 and writes first: the thread with 4 then
  // finds 4 < 5 and leaves the newer file in place.
  if (generation < s.written_generation) return;
  try {
    util::atomic_write_text(s.file, text, util::FileAccess::owner_only);
    // Advanced after the write succeeds; a failed write must not make an older snapshot that is
    // still waiting give up.
    s.written_generation = generation;
  } catch (const std::exception&) {
    // Memory stays authoritative for this run: an ended id is refused from
    // now on; only a restart before the next successful write could revive it.
  }
}

// Returns the id in clear, 32 characters from 16 bytes; the registry keeps just its digest, so the
// caller must store it.
std::string SessionRegistry::begin(const std::string& owner) {
  State& s = *state_;
  std::string id = util::token_hex(16);
  {
    std::lock_guard lock(s.mutex);
    const std::int64_t now = now_seconds();
    s.drop_unused(now);
    auto owned = static_cast<std::size_t>(std::count_if(
        s.entries.begin(), s.entries.end(), [&](const auto& item) { return item.second.owner == owner; }));
    // Makes room before inserting: with per_owner 3 and three entries, one goes and the new one
    // brings the count back to 3. The owned > 0 test ends the loop when the limit is 0.
    for (; owned > 0 && owned >= s.limits.per_owner; --owned) s.evict_oldest(&owner);
    while (!s.entries.empty() && s.entries.size() >= s.limits.total) s.evict_oldest(nullptr);
    s.entries[id_digest(id)] = State::Entry{owner, now, now};
  }
  persist();
  return id;
}

// A successful check also counts as use and extends the entry's life. That new time is in memory
// and reaches the file with the next persist().
bool SessionRegistry::is_live(std::string_view id) {
  if (!plausible_id(id)) return false;
  State& s = *state_;
  const std::string digest = id_digest(id);
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(digest);
  if (it == s.entries.end()) return false;
  const std::int64_t now = now_seconds();
  if (it->second.seen_at < now - s.limits.retention.count()) {
    s.entries.erase(it);
    return false;
  }
  // The maximum keeps a clock step backwards from making an entry look older than it is.
  it->second.seen_at = std::max(it->second.seen_at, now);
  return true;
}

// A plain lookup: it neither refreshes the last use nor applies retention. An unknown id gives an
// empty string.
std::string SessionRegistry::owner_of(std::string_view id) const {
  if (!plausible_id(id)) return "";
  const std::string digest = id_digest(id);
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(digest);
  return it == state_->entries.end() ? std::string() : it->second.owner;
}

bool SessionRegistry::end(std::string_view id) {
  if (!plausible_id(id)) return false;
  const std::string digest = id_digest(id);
  bool ended = false;
  {
    std::lock_guard lock(state_->mutex);
    ended = state_->entries.erase(digest) > 0;
  }
  if (ended) persist();
  return ended;
}

// Ends the owner's sessions except keep_id. If keep_id is empty or too long, keep is empty and
// equals no 64-character digest, so none is spared.
std::size_t SessionRegistry::end_owner(const std::string& owner, std::string_view keep_id) {
  const std::string keep = plausible_id(keep_id) ? id_digest(keep_id) : std::string();
  std::size_t ended = 0;
  {
    std::lock_guard lock(state_->mutex);
    ended = std::erase_if(state_->entries,
                          [&](const auto& item) { return item.second.owner == owner && item.first != keep; });
  }
  if (ended > 0) persist();
  return ended;
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

// ---------------------------------------------------------------- SessionCodec

SessionCodec::SessionCodec(std::string signing_key, CookieSettings settings)
    : key_(std::move(signing_key)), settings_(std::move(settings)) {}

SessionCodec::SessionCodec(std::string signing_key, CookieSettings settings, std::shared_ptr<SessionRegistry> registry,
                           LoginKeys keys)
    : key_(std::move(signing_key)),
      settings_(std::move(settings)),
      registry_(std::move(registry)),
      keys_(std::move(keys)) {
  // With an empty key name the checks in decode_checked would look up the wrong field, so this
  // combination is refused at construction.
  if (registry_ && (keys_.signed_in.empty() || keys_.owner.empty() || keys_.id.empty())) {
    throw std::invalid_argument("a login registry without the keys of a signed-in record");
  }
}

// A browser may send several cookies of the same name, set for different paths or domains. Trying
// each means a stale one does not hide a good one; if none verifies, the result is an empty
// session.
Session SessionCodec::decode_cookie_header(std::string_view cookie_header) const {
  // "a=1; session=...; b=2": the first of our name that verifies wins.
  while (!cookie_header.empty()) {
    auto semi = cookie_header.find(';');
    auto pair = detail::trim(cookie_header.substr(0, semi));
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && detail::trim(pair.substr(0, eq)) == settings_.name) {
      auto value = detail::trim(pair.substr(eq + 1));
      // Strips one pair of surrounding quotes; the size test keeps a lone quote from counting as
      // both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool valid = false;
      Session s = decode_checked(value, valid);
      if (valid) return s;
    }
    if (semi == std::string_view::npos) break;
    cookie_header.remove_prefix(semi + 1);
  }
  return Session();
}

Session SessionCodec::decode_value(std::string_view cookie_value) const {
  bool valid = false;
  return decode_checked(cookie_value, valid);
}

// The signature is checked before the fields are interpreted, so the JSON parser sees just
// payloads signed with this key. On each failure valid stays false and an empty session is
// returned.
Session SessionCodec::decode_checked(std::string_view value, bool& valid) const {
  valid = false;
  // The base64url alphabet has no dot, so the last one separates the signature from the signed
  // text.
  auto last_dot = value.rfind('.');
  if (last_dot == std::string_view::npos) return Session();
  std::string_view signed_part = value.substr(0, last_dot);
  auto signature = b64url_decode(value.substr(last_dot + 1));
  if (!signature) return Session();
  std::string expected = mac(key_, signed_part);
  // The lengths must match first, since CRYPTO_memcmp reads expected.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ.
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return Session();
  }
  // Signed by us: payload "." timestamp "." flags.
  auto first_dot = signed_part.find('.');
  auto second_dot = signed_part.find('.', first_dot == std::string_view::npos ? 0 : first_dot + 1);
  if (first_dot == std::string_view::npos || second_dot == std::string_view::npos) return Session();
  auto payload = b64url_decode(signed_part.substr(0, first_dot));
  auto ts_text = signed_part.substr(first_dot + 1, second_dot - first_dot - 1);
  auto flags = signed_part.substr(second_dot + 1);
  std::int64_t signed_at = 0;
  auto [ptr, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), signed_at);
  // The ptr test demands that the whole field was a number; "12x" would otherwise parse as 12.
  if (!payload || ec != std::errc() || ptr != ts_text.data() + ts_text.size()) return Session();
  std::int64_t age = now_seconds() - signed_at;
  // Both limits are inclusive: with a lifetime of 3600, an age of 3600 passes and 3601 fails; -300
  // passes and -301 fails. This also bounds cookies sent without an expiry date.
  if (age > settings_.lifetime.count() || age < -kFutureToleranceSeconds) return Session();
  nlohmann::json record;
  try {
    record = util::parse_json_text_unordered(*payload);
  } catch (const util::JsonParseError&) {
    return Session();
  }
  if (!record.is_object()) return Session();
  if (registry_) {
    // A login counts only while its id is live: logout and a new password
    // end the id, and with it every copy of the cookie.
    auto logged_in = record.find(keys_.signed_in);
    auto id = record.find(keys_.id);
    // A record that carries an id must have a live one even if it is not marked signed in, and a
    // signed-in record without an id is refused. Anonymous records with neither pass without
    // touching the registry.
    bool needs_id = id != record.end() || (logged_in != record.end() && truthy(*logged_in));
    bool live = id != record.end() && id->is_string() && registry_->is_live(id->get_ref<const std::string&>());
    if (needs_id && !live) return Session();
  }
  Session session;
  session.replace_data(std::move(record));
  session.permanent_ = flags == "p";
  valid = true;
  return session;
}

// Although const, this can add a registry entry. The new id goes into the cookie value and not
// into the session passed in, so encoding that same session again registers another id.
std::string SessionCodec::encode_value(const Session& session) const {
  const nlohmann::json* record = &session.data();
  nlohmann::json with_id;
  if (registry_ && session.get_bool(keys_.signed_in) && !session.contains(keys_.id)) {
    // Logins made through the accounts carry their id already; any other
    // signed-in record is registered here, so that none escapes the registry.
    with_id = session.data();
    with_id[keys_.id] = registry_->begin(session.get_string(keys_.owner));
    record = &with_id;
  }
  std::string signed_part = b64url_encode(record->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  signed_part += '.';
  signed_part += std::to_string(now_seconds());
  signed_part += '.';
  signed_part += session.permanent() ? "p" : "s";
  std::string signature = b64url_encode(mac(key_, signed_part));
  return signed_part + "." + signature;
}

// An empty session yields a header that deletes the cookie. Otherwise a permanent session gets an
// expiry, and any other gets none, so the browser treats it as a session cookie.
std::string SessionCodec::set_cookie_header(const Session& session) const {
  std::string header = settings_.name;
  header += '=';
  if (session.empty()) {
    header += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  } else {
    header += encode_value(session);
    if (session.permanent()) {
      header += "; Expires=";
      header += detail::http_date(util::clock().now() + settings_.lifetime);
      header += "; Max-Age=";
      header += std::to_string(settings_.lifetime.count());
    }
  }
  // Added for deletion too: a browser removes a cookie only when name, domain and path match those
  // it was set with.
  if (!settings_.domain.empty()) {
    header += "; Domain=";
    header += settings_.domain;
  }
  if (secure_cookie()) header += "; Secure";
  header += "; HttpOnly; Path=/";
  if (!settings_.same_site.empty()) {
    header += "; SameSite=";
    header += settings_.same_site;
  }
  return header;
}

}  // namespace web
