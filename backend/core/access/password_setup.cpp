/*
 * Turns an ask for access into a mailed link. send_password_setup_email looks up the account,
 * takes its mail slot, stores a link record and hands the text to SMTP or the preview log; if a
 * step after the slot throws, the slot is given back. password_setup_token_status later finds the
 * record by the token's digest and judges it by its used and expiry times. Accounts and link
 * records sit in the shared state under STATE_IO_LOCK, while the mail slots and the mail settings
 * have a mutex each. The slots live in memory only, so a restart forgets them.
 */
#include "core/access/password_setup.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/snapshot_db.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kSetupSubject = "RAKTO – aseta salasanasi tuomaritietojen hallintaan";
constexpr const char* kDefaultSender = "rakto@localhost";
constexpr const char* kDefaultPublicBaseUrl = "https://localhost:5000";

const Json* field(const Json& object, const char* key) { return json_field(object, key); }
std::string field_text(const Json& object, const char* key) { return json_field_text(object, key); }

// The link path is appended with its own "/", so a kept slash would be doubled. A setting made
// only of slashes becomes empty and counts as unset.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Percent-encodes each byte outside letters, digits and "-_.~". It works on bytes, so "ä" in UTF-8
// (C3 A4) becomes "%C3%A4"; unsigned char keeps the table index from going negative.
std::string url_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ISO 8601 date and time ("Z" or an offset; none: UTC); nullopt when unreadable.
std::optional<std::chrono::sys_seconds> parse_iso_time(std::string_view text) {
  std::string s = trim_text(text);
  // Reads exactly `count` digits, with no sign or blank allowed, and refuses to run past the end
  // of the text.
  auto digits = [&](std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes before the first direct index, and || stops at the first failure, so a
  // short text is refused without reading beyond it.
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != ' ') || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A fraction needs at least one digit and is then dropped: "12:00:00.75" counts as 12:00:00.
    if (pos == start) return std::nullopt;
  }
  int offset_seconds = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos = s.size();
    } else if (s[pos] == '+' || s[pos] == '-') {
      int sign = s[pos] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!digits(pos + 1, 2, oh)) return std::nullopt;
      std::size_t next = pos + 3;
      // Both "+02:00" and "+0200" are accepted, but nothing may follow the minutes.
      if (next < s.size() && s[next] == ':') ++next;
      if (!digits(next, 2, om) || next + 2 != s.size() || oh > 23 || om > 59) return std::nullopt;
      // The sign covers hours and minutes alike: "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
      offset_seconds = sign * (oh * 3600 + om * 60);
      pos = s.size();
    } else {
      return std::nullopt;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Month and day were only read as digits so far; this refuses month 13 or 30 February.
  if (!date.ok()) return std::nullopt;
  auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               std::chrono::seconds(second);
  // Subtracting the offset gives UTC: 12:00:00+02:00 becomes 10:00:00.
  return std::chrono::sys_seconds(local - std::chrono::seconds(offset_seconds));
}

std::chrono::sys_seconds now_seconds() {
  return std::chrono::time_point_cast<std::chrono::seconds>(util::clock().now());
}

// ---- mail state ----

std::mutex g_mail_mutex;  // trust anchors and the preview log
fs::path g_trust_anchors;

std::mutex g_throttle_mutex;
struct SetupMailSent {
  std::chrono::steady_clock::time_point at;
  std::string delivery;  // how that mail went: "smtp" or "preview_log"
};
// Keyed by the normalised user name. Only names found in USERS get this far, so made-up names
// cannot grow the map.
std::unordered_map<std::string, SetupMailSent> g_last_setup_mail;

// Takes the account's mail slot; false when a mail went out within the
// interval, with `sent_delivery` set to the way that mail went.
bool take_setup_mail_slot(const std::string& username, std::optional<SetupMailSent>& previous,
                          std::string& sent_delivery) {
  // Monotonic time, so setting the wall clock neither shortens nor stretches the interval.
  const auto now = util::clock().monotonic();
  std::lock_guard lock(g_throttle_mutex);
  auto it = g_last_setup_mail.find(username);
  if (it != g_last_setup_mail.end()) {
    if (now - it->second.at < kPasswordSetupMailInterval) {
      sent_delivery = it->second.delivery;
      return false;
    }
    previous = it->second;
  }
  // The slot is taken before the mail goes out and under the same lock as the test, so two asks at
  // once cannot both send. The delivery is provisional until note_setup_mail_delivery sets the
  // real one.
  g_last_setup_mail[username] = SetupMailSent{now, "preview_log"};
  return true;
}

void note_setup_mail_delivery(const std::string& username, const std::string& delivery) {
  std::lock_guard lock(g_throttle_mutex);
  auto it = g_last_setup_mail.find(username);
  // The entry may be gone if the throttle was cleared during the sending; then there is nothing to
  // note.
  if (it != g_last_setup_mail.end()) it->second.delivery = delivery;
}

// A sending that failed does not count against the account.
void give_back_setup_mail_slot(const std::string& username, const std::optional<SetupMailSent>& previous) {
  std::lock_guard lock(g_throttle_mutex);
  // `previous` is set only from an entry already past the interval, so after either branch the
  // next ask may send at once.
  if (previous) {
    g_last_setup_mail[username] = *previous;
  } else {
    g_last_setup_mail.erase(username);
  }
}

}  // namespace

// ---- mail ------------------------------------------------------------------------

util::SmtpSettings smtp_settings() {
  util::SmtpSettings settings;
  settings.host = util::env_trimmed("RAKTO_SMTP_HOST", "");
  auto port = util::parse_whole_number(util::env_text("RAKTO_SMTP_PORT", "587"));
  // The range is tested before narrowing to int: 0 or 70000 falls back to 587.
  settings.port = port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : 587;
  settings.username = util::env_trimmed("RAKTO_SMTP_USERNAME", "");
  settings.password = util::env_trimmed("RAKTO_SMTP_PASSWORD", "");
  settings.sender = util::env_trimmed("RAKTO_SMTP_FROM", "");
  if (settings.sender.empty()) settings.sender = kDefaultSender;
  settings.starttls = util::env_flag("RAKTO_SMTP_STARTTLS", true);
  settings.implicit_tls = util::env_flag("RAKTO_SMTP_SSL", false);
  {
    std::lock_guard lock(g_mail_mutex);
    settings.ca_file = g_trust_anchors.string();
  }
  return settings;
}

void set_mail_trust_anchors(fs::path ca_file) {
  std::lock_guard lock(g_mail_mutex);
  g_trust_anchors = std::move(ca_file);
}

std::string external_base_url() {
  std::string external = without_trailing_slashes(util::env_trimmed("RAKTO_EXTERNAL_BASE_URL", ""));
  if (!external.empty()) return external;
  std::string configured = without_trailing_slashes(util::env_trimmed("RAKTO_PUBLIC_BASE_URL", ""));
  return configured.empty() ? kDefaultPublicBaseUrl : configured;
}

Json send_or_preview_email(const std::string& to_email, const std::string& subject, const std::string& text_body) {
  // This locks g_mail_mutex itself, so it must run before the lock taken below for the log;
  // std::mutex is not recursive.
  util::SmtpSettings settings = smtp_settings();
  if (!settings.host.empty()) {
    util::MailMessage message{to_email, subject, text_body};
    {
      // Named so that it lasts until the sending ends; an unnamed temporary would be destroyed
      // before the mail is sent.
      auto io = release_request_state_lock_for_io();
      util::send_smtp_mail(settings, message);
    }
    return Json{{"delivery", "smtp"}};
  }
  const fs::path folder = paths().DATA_DIR;
  const fs::path log = folder / kMailPreviewLogName;
  // Keeps the entries of simultaneous mails from mixing in the log.
  std::lock_guard lock(g_mail_mutex);
  fs::create_directories(folder);
  // The log carries live setup links: readable by the owner only.
  ensure_owner_only_file(log);
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << "\n=== " << util::current_iso_timestamp() << " ===\n"
      << "TO: " << to_email << "\n"
      << "SUBJECT: " << subject << "\n\n"
      << text_body << "\n";
  // Flushing first brings out errors such as a full disk, which would otherwise surface only in
  // the destructor and be lost. The throw then lets the caller give the mail slot back.
  out.flush();
  if (!out) throw std::runtime_error("mail preview log could not be written: " + log.string());
  std::error_code ec;
  // The mail is already logged here, so a path that cannot be resolved is reported as it is
  // instead of failing the call.
  fs::path absolute = fs::absolute(log, ec);
  return Json{{"delivery", "preview_log"}, {"preview_path", (ec ? log : absolute).string()}};
}

// ---- password-setup links ------------------------------------------------------------

PasswordSetupLink create_password_setup_token(const std::string& username, const std::string& actor) {
  const std::string token = util::token_urlsafe(32);
  // The digest is also the map key, so a presented token is looked up by hashing it again.
  const std::string digest = util::sha256_hex(token);
  auto settings = account_settings();
  const auto now = now_seconds();
  // At least one hour: a setting of 0 or -5 would otherwise make a link that has expired at birth.
  const auto expires = now + std::chrono::hours(std::max<std::int64_t>(1, settings->password_setup_ttl_hours));
  Json record = Json::object();
  record["token_hash"] = digest;
  record["username"] = normalize_email_text(username);
  record["requested_at"] = util::iso_timestamp(now);
  record["expires_at"] = util::iso_timestamp(expires);
  // Empty means unused; the status check takes any non-blank text here as used.
  record["used_at"] = "";
  record["requested_by"] = actor;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    // Adds a record and leaves the account's earlier links as they are, each valid until its own
    // expiry or use.
    state().PASSWORD_SETUP_TOKENS[digest] = record;
  }
  return PasswordSetupLink{token, record};
}

PasswordSetupStatus password_setup_token_status(std::string_view token) {
  // Trimmed before hashing, since one blank picked up in pasting would give another digest and the
  // answer "missing".
  const std::string digest = util::sha256_hex(trim_text(token));
  Json record;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().PASSWORD_SETUP_TOKENS.find(digest);
    if (it == state().PASSWORD_SETUP_TOKENS.end()) return {std::nullopt, "missing"};
    // Copied so that the checks below can run without the lock.
    record = it->second;
  }
  // Tested before the expiry, so a used link still answers "used" after its time has run out.
  if (!trim_text(field_text(record, "used_at")).empty()) return {record, "used"};
  auto expires = parse_iso_time(field_text(record, "expires_at"));
  // A link whose expiry cannot be read would otherwise never expire.
  if (!expires || *expires < now_seconds()) return {record, "expired"};
  return {record, "ok"};
}

void clear_password_setup_mail_throttle() {
  std::lock_guard lock(g_throttle_mutex);
  g_last_setup_mail.clear();
}

Json send_password_setup_email(const std::string& raw_username, const std::string& actor) {
  const std::string username = normalize_email_text(raw_username);
  std::string to;
  std::string display_name;
  {
    // Address and name are copied out here, so the lock is free before create_password_setup_token
    // takes it again and before any mail is sent.
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().USERS.find(username);
    if (username.empty() || it == state().USERS.end()) throw std::runtime_error("Tuntematon käyttäjä.");
    to = normalize_email(field(it->second, "email") ? it->second["email"] : Json());
    display_name = trim_text(field_text(it->second, "display_name"));
  }
  // Accounts are keyed by normalised email text, so the user name serves as the address when none
  // is stored.
  if (to.empty()) to = username;
  if (display_name.empty()) display_name = username;

  // A repeated ask within the interval sends nothing; it answers the way the
  // mail already sent went, which is what the pages that ask know to show.
  std::optional<SetupMailSent> previous;
  std::string sent_delivery;
  // Comes after the account lookup, so an unknown name throws without using a slot.
  if (!take_setup_mail_slot(username, previous, sent_delivery)) {
    return Json{{"delivery", sent_delivery}, {"throttled", true}};
  }

  // Starts right after the slot is taken, so a failure in making the link or in mailing it gives
  // the slot back. A link record already stored stays.
  try {
    PasswordSetupLink link = create_password_setup_token(username, actor);
    const std::string url = external_base_url() + "/?id=judge_admin_access&token=" + url_quote(link.token);
    std::string body;
    body += "Hei " + display_name + ",\n";
    body += "\n";
    body += "RAKTO tuomaritietojen hallintapaneeli pyytää asettamaan salasanan.\n";
    body += "Avaa tämä linkki: " + url + "\n";
    body += "\n";
    body += "Linkki vanhenee " + field_text(*link.record, "expires_at") + ".\n";
    body += "Jos et pyytänyt tätä linkkiä, voit jättää viestin huomiotta.\n";
    Json delivery = send_or_preview_email(to, kSetupSubject, body);
    Json result = Json::object();
    result["token"] = link.token;
    result["setup_url"] = url;
    // Copies whatever the mail step reported, so `preview_path` appears only when the preview log
    // was used.
    for (auto it = delivery.begin(); it != delivery.end(); ++it) result[it.key()] = it.value();
    // Reached only after a successful sending; later asks within the interval answer with this
    // value.
    note_setup_mail_delivery(username, value_text(delivery.value("delivery", Json("preview_log"))));
    return result;
  } catch (...) {
    give_back_setup_mail_slot(username, previous);
    throw;
  }
}

}  // namespace core
