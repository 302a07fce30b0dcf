// Camera source addresses: what staff and cameras may name as the picture of
// an angle, and what kind of player the renderer needs for it.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/stream_output.hpp"
#include "core/model/values.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"

namespace broadcast {
namespace {

// Decides which text may stand as a camera source and which kind of player it needs.
// sanitize_stream_source_url is the gate: it trims, tries replay clip, local lens, webrtc device
// and web address in turn, and answers "" for what fits none. Its web branch asks
// is_disallowed_stream_source_url, which refuses only when host and page shape both match, and
// infer_stream_source_kind sends its input through the same gate before judging the address. No
// state is kept; the blocked hosts are read from the setting at each host check.
constexpr std::size_t kMaxSourceChars = 2048;
constexpr std::string_view kReplayClipPrefix = "/api/public/replay_clips/";
constexpr std::string_view kLocalPrefix = "local://";
constexpr std::string_view kWebrtcPrefix = "webrtc://";

// This server on its default loopback address, and the online publishing
// service (its domain, www and every other subdomain: a leading "." is a
// suffix rule).
constexpr const char* kBlockedHostsSetting = "RAKTO_STREAM_BLOCKED_SOURCE_HOSTS";
constexpr const char* kDefaultBlockedHosts =
    "127.0.0.1:5000,localhost:5000,tulokset.rakto.fi,www.tulokset.rakto.fi,.tulokset.rakto.fi";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
// The size test has to come first: for a shorter text the subtraction would wrap around and substr
// would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool replay_clip_path(std::string_view value) {
  if (!starts_with(value, kReplayClipPrefix)) return false;
  const std::string_view id = value.substr(kReplayClipPrefix.size());
  // Length and alphabet are tested, not where the dashes stand. As the alphabet has no "/", "." or
  // "?", neither a further path segment nor a query can follow the id.
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

bool local_source(std::string_view rest) {
  if (rest == "user" || rest == "default" || rest == "environment") return true;
  if (!starts_with(rest, "device:")) return false;
  // 7 is the length of "device:". The limit counts characters, so an id of 512 two-byte letters
  // still passes.
  const std::size_t chars = util::utf8_length(std::string(rest.substr(7)));
  return chars >= 1 && chars <= 512;
}

// The host part with its port, lower-cased, as the blocked-host setting names it.
std::string host_with_port(const util::UrlParts& parts) {
  // A colon inside the host means an IPv6 address, which gets its brackets back so that the port
  // stays distinguishable: "::1" with port 5000 becomes "[::1]:5000".
  std::string host = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
  if (!parts.port.empty()) host += ":" + parts.port;
  return util::ascii_lower(host);
}

bool looks_like_application_page(const util::UrlParts& parts) {
  const std::string& path = parts.path;
  if (path.empty() || path == "/" || path == "/index.php" || path == "/index.html" || ends_with(path, ".php")) {
    return true;
  }
  // These are substring tests and deliberately broad in effect: "/live" also hits "/livecam/1",
  // and "id=" below hits "camid=3". An address on an unlisted host is unaffected, since
  // blocked_host must agree.
  const std::string lower = util::ascii_lower(path);
  for (const char* word : {"/login", "/admin", "/live", "/rakto"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return util::ascii_lower(parts.query).find("id=") != std::string::npos;
}

// A rule without a leading dot must equal host and port together: "localhost:5000" leaves
// "localhost:8080" alone. ".tulokset.rakto.fi" does not match the bare domain, which therefore has
// its own entry in the default.
bool blocked_host(const std::string& host) {
  const util::EnvList hosts = util::env_list(kBlockedHostsSetting, kDefaultBlockedHosts);
  for (const std::string& raw : hosts.items) {
    const std::string rule = util::ascii_lower(raw);
    // front() on an empty string is undefined, so an empty rule must be skipped before the next
    // line.
    if (rule.empty()) continue;
    if (rule.front() == '.' ? ends_with(host, rule) : host == rule) return true;
  }
  return false;
}

bool is_web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

bool valid_camera_companion_device_id(std::string_view value) {
  const std::string id = util::trim_text(value);
  if (id.size() < 12 || id.size() > 160) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

bool is_disallowed_stream_source_url(std::string_view raw) {
  const std::string value = util::trim_text(raw);
  if (value.empty() || starts_with(value, kLocalPrefix)) return false;
  const auto parts = util::split_url(value);
  // False here means "not blocked", not "acceptable": sanitize_stream_source_url repeats these
  // tests itself and refuses such addresses.
  if (!parts || !is_web_scheme(parts->scheme) || parts->host.empty()) return false;
  return looks_like_application_page(*parts) && blocked_host(host_with_port(*parts));
}

std::string sanitize_stream_source_url(std::string_view raw) {
  const std::string value = util::trim_text(raw);
  if (value.empty() || util::utf8_length(value) > kMaxSourceChars) return "";
  // The fixed forms go before split_url because a clip path has no scheme and would fail the web
  // address test.
  if (replay_clip_path(value)) return value;
  if (starts_with(value, kLocalPrefix)) return local_source(std::string_view(value).substr(kLocalPrefix.size())) ? value : "";
  if (starts_with(value, kWebrtcPrefix)) {
    return valid_camera_companion_device_id(std::string_view(value).substr(kWebrtcPrefix.size())) ? value : "";
  }
  const auto parts = util::split_url(value);
  if (!parts || !is_web_scheme(parts->scheme) || parts->host.empty()) return "";
  if (!parts->user.empty() || !parts->password.empty()) return "";
  if (is_disallowed_stream_source_url(value)) return "";
  return value;
}


std::string infer_stream_source_kind(std::string_view address) {
  // Going through the gate again means an address stored earlier turns into "placeholder" once the
  // blocked hosts cover it. Lower-casing lets ".MP4" match below.
  const std::string lower = util::ascii_lower(sanitize_stream_source_url(address));
  if (lower.empty()) return "placeholder";
  if (starts_with(lower, kWebrtcPrefix)) return "webrtc";
  for (const char* host : {"youtube.com/", "youtube-nocookie.com/", "youtu.be/", "vimeo.com/"}) {
    // Local sources are left out because a device id is free text and could contain one of these
    // names.
    if (!starts_with(lower, kLocalPrefix) && lower.find(host) != std::string::npos) return "iframe";
  }
  for (const char* end : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
    if (ends_with(lower, end)) return "image";
  }
  for (const char* end : {".mp4", ".webm", ".ogg", ".m3u8"}) {
    if (ends_with(lower, end)) return "video";
  }
  return "iframe";
}

}  // namespace broadcast
