// The federation's public result archive: a catalogue of its publications
// (from the web site's sitemaps) and the reading of one publication page into
// a read-only archive document. Fetches are bounded: HTTPS on the federation's
// two host names only, every resolved address public and pinned for the
// connection, at most 3 redirects (each target checked before it is asked
// for), 8 MiB, 45 s. Published results are kept as published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace util {
class HttpClient;
}

namespace reference::okpa_archive {

inline constexpr std::size_t MAX_BYTES = 8388608;
inline constexpr std::size_t MAX_CELLS = 100000;

// Every refusal of this module; its message is shown to the user as it is.
class ArchiveError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// How fetches reach the network. The defaults are the process's HTTP client,
// the system's resolver, public addresses only and port 443; tests hand in a
// loopback server's port and trust anchors and a policy admitting loopback.
struct FetchEnvironment {
  util::HttpClient* client = nullptr;
  std::function<std::vector<std::string>(const std::string& host, std::uint16_t port)> resolve;
  std::function<bool(const std::string& address)> address_allowed;
  std::uint16_t port = 443;
  std::string ca_file;
};
// Replaces the environment of every later fetch (a default-made one restores
// the defaults); also empties the catalogue cache.
void set_fetch_environment(FetchEnvironment environment);

// "https://<federation host>" and its result-archive page.
std::string base_url();
std::string index_url();

// The checked, normalised address ("https://" + host + path).
std::string official_url(std::string_view url, bool publication = false);
// The body and the address it came from.
std::pair<std::string, std::string> fetch_public(const std::string& url, bool publication = false);
// The `loc` texts of a sitemap.
std::vector<std::string> sitemap_urls(std::string_view xml);
// One page of the catalogue (40 entries a page).
nlohmann::ordered_json search_catalog(const std::string& year = "", const std::string& query = "", long long page = 1);
// The archive document of a fetched publication page, decoded as a browser
// decodes it with its answer's Content-Type.
nlohmann::ordered_json parse_publication(std::string_view content, const std::string& url,
                                         std::string_view content_type = {});
// official_url + fetch_public + parse_publication.
nlohmann::ordered_json load_publication(const std::string& url);

// Text rules of the reader.
std::string clean(std::string_view text);
std::string folded(std::string_view text);
std::string key(std::string_view text);
std::optional<double> numeric(std::string_view text);
// The last part of a path, trailing slashes left out: the name a link is
// known by when it has no text.
std::string last_segment(std::string_view path);

}  // namespace reference::okpa_archive
