// The list of revoked token ids, shared by the server (its only writer) and
// the relay through one file that is replaced whole, so a reader never sees a
// half-written list. Every token check reads it: its entries are kept, and
// read again whenever the file is not, by its inode, size and times, the one
// last read (as the installation secret is kept).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/devices/tokens/tokens.hpp"
#include "util/atomic_file.hpp"
#include "util/file_stamp.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace device_tokens {
namespace {

namespace fs = std::filesystem;

// Orders the read-modify-write of the file inside this process.
std::recursive_mutex REVOCATION_LOCK;

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::floor(util::unix_time())); }

// The entries last read from a file, and what that file was then.
struct KeptList {
  util::FileStamp file;
  std::map<std::string, std::int64_t> entries;  // expired ones included
};

std::mutex g_kept_list_lock;
std::optional<KeptList> g_kept_list;  // guarded by g_kept_list_lock
std::atomic<std::uint64_t> g_file_reads{0};

std::map<std::string, std::int64_t> current(const std::map<std::string, std::int64_t>& entries) {
  const std::int64_t now = now_seconds();
  std::map<std::string, std::int64_t> revoked;
  for (const auto& [token_id, until] : entries) {
    if (until > now) revoked.emplace_hint(revoked.end(), token_id, until);
  }
  return revoked;
}

// Every entry of the file, expired ones included (read_revocation_list's
// rules otherwise).
std::map<std::string, std::int64_t> read_entries(const fs::path& file) {
  g_file_reads.fetch_add(1, std::memory_order_relaxed);
  std::map<std::string, std::int64_t> entries;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("revocation file cannot be read: " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("revocation file cannot be read: " + file.string());
  if (util::trim_blanks(text.str()).empty()) return entries;
  nlohmann::json loaded;
  try {
    loaded = util::parse_json_text_unordered(text.str());
  } catch (const util::JsonParseError&) {
    throw std::runtime_error("revocation file is not JSON: " + file.string());
  }
  if (!loaded.is_object()) throw std::runtime_error("revocation file is not a JSON object: " + file.string());
  for (const auto& [token_id, until] : loaded.items()) {
    if (util::trim_blanks(token_id).empty() || !until.is_number() || until.is_boolean()) continue;
    double value = until.get<double>();
    if (!std::isfinite(value)) continue;
    entries[token_id] = static_cast<std::int64_t>(std::floor(std::clamp(value, -9.2e18, 9.2e18)));
  }
  return entries;
}

}  // namespace

std::uint64_t revocation_file_reads() { return g_file_reads.load(std::memory_order_relaxed); }

std::map<std::string, std::int64_t> read_revocation_list() { return read_revocation_list(companion_revocation_file()); }

std::map<std::string, std::int64_t> read_revocation_list(const fs::path& file) {
  std::map<std::string, std::int64_t> revoked;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return revoked;
  if (ec) throw std::runtime_error("revocation file cannot be reached: " + file.string());
  // A folder (or a device) in the file's place opens and reads as nothing:
  // it must not pass for an empty list.
  if (status.type() != fs::file_type::regular) {
    throw std::runtime_error("revocation file is not a regular file: " + file.string());
  }
  struct stat before {};
  const bool known = ::stat(file.c_str(), &before) == 0;
  if (known) {
    std::lock_guard lock(g_kept_list_lock);
    if (g_kept_list && g_kept_list->file.matches(file.native(), before)) return current(g_kept_list->entries);
  }
  std::map<std::string, std::int64_t> entries = read_entries(file);
  // Kept only when the file read is still the one looked at, and settled.
  struct stat after {};
  const util::FileStamp looked_at = util::FileStamp::of(file.native(), before);
  const bool unchanged = known && ::stat(file.c_str(), &after) == 0 && looked_at.matches(file.native(), after);
  {
    std::lock_guard lock(g_kept_list_lock);
    if (unchanged && util::file_settled(before)) {
      g_kept_list = KeptList{looked_at, entries};
    } else {
      g_kept_list.reset();
    }
  }
  return current(entries);
}

std::int64_t device_token_revocation_until(const nlohmann::ordered_json& expires_at) {
  std::int64_t until = now_seconds() + DEFAULT_REVOCATION_SECONDS;
  double value = NAN;
  if (expires_at.is_number() && !expires_at.is_boolean()) {
    value = expires_at.get<double>();
  } else if (expires_at.is_string()) {
    const std::string text = util::trim_blanks(expires_at.get<std::string>());
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    if (!text.empty() && end != text.c_str() && *end == '\0') value = parsed;
  }
  if (std::isfinite(value)) until = static_cast<std::int64_t>(std::floor(std::clamp(value, -9.2e18, 9.2e18)));
  return until;
}

void revoke_device_token(const std::string& token_id, const nlohmann::ordered_json& expires_at) {
  if (util::trim_blanks(token_id).empty()) return;
  revoke_device_tokens({TokenRevocation{token_id, device_token_revocation_until(expires_at)}});
}

void revoke_device_tokens(const std::vector<TokenRevocation>& tokens) {
  revoke_device_tokens(tokens, companion_revocation_file());
}

void revoke_device_tokens(const std::vector<TokenRevocation>& tokens, const fs::path& file) {
  std::vector<TokenRevocation> wanted;
  for (const TokenRevocation& token : tokens) {
    std::string id = util::trim_blanks(token.token_id);
    if (!id.empty()) wanted.push_back({std::move(id), token.until});
  }
  if (wanted.empty()) return;
  std::lock_guard lock(REVOCATION_LOCK);
  // An unreadable list throws here, before anything is written: rewriting it
  // would drop every earlier revocation.
  std::map<std::string, std::int64_t> revoked = read_revocation_list(file);
  for (const TokenRevocation& token : wanted) revoked[token.token_id] = token.until;
  nlohmann::json text = nlohmann::json::object();  // keys sorted
  for (const auto& [token_id, until] : revoked) text[token_id] = until;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  util::atomic_write_text(file, text.dump(2) + "\n");
}

}  // namespace device_tokens
