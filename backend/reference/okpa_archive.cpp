/*
 * Fetches competition result pages and sitemaps from the OKPA web host over HTTPS and serves a
 * searchable, paged catalogue built from those sitemaps. Each request, redirects included, goes
 * through official_url and an address check in fetch_until, and a downloaded publication is then
 * handed to parse_publication. The catalogue is built by the first search that needs it and held
 * in memory behind a mutex, while a second mutex guards the replaceable fetch environment.
 * Refusals reach the caller as ArchiveError with a Finnish message meant for the user.
 */
#include "reference/okpa_archive.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "reference/sources.hpp"
#include "util/http_client.hpp"
#include "util/safe_xml.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"

namespace reference::okpa_archive {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxUrlChars = 2048;
// Counts the first request too, so at most three redirects can be followed.
constexpr int kMaxRequests = 4;
constexpr auto kFetchDeadline = std::chrono::seconds(45);
constexpr auto kCatalogDeadline = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(8);
constexpr auto kReadTimeout = std::chrono::seconds(12);
constexpr auto kCatalogLifetime = std::chrono::seconds(3600);
constexpr std::size_t kCatalogPageSize = 40;
constexpr std::size_t kMaxSitemaps = 10;
constexpr std::size_t kMaxSitemapElements = 2000000;

constexpr const char* kFetchFailed =
    "OKPA-julkaisua ei saatu ladattua. Tarkista verkkoyhteys ja lähdelinkki; kilpailun tila ei muuttunut.";
// The size is spelled out in the text, so it has to change together with MAX_BYTES.
constexpr const char* kTooLarge = "OKPA-julkaisu ylittää 8 Mt:n kokorajan.";
constexpr const char* kCatalogNote =
    "Hakemiston nimet ja vuosiluvut perustuvat julkaisulinkkeihin. Tarkka otsikko ja päivämäärä tarkistetaan "
    "esikatselussa.";

[[noreturn]] void refuse(const std::string& message) { throw ArchiveError(message); }

// ---- fetch environment ------------------------------------------------------------------

std::mutex g_environment_mutex;
// Fields left empty or zero stand for the defaults that environment() fills in.
FetchEnvironment g_environment;

// Hands out a copy, so no lock is held during network work and a fetch keeps the same settings
// from start to end. The client is a plain pointer: whoever installs one must keep it alive while
// fetches may use it.
FetchEnvironment environment() {
  std::lock_guard lock(g_environment_mutex);
  FetchEnvironment env = g_environment;
  if (!env.client) env.client = &util::default_http_client();
  if (!env.resolve) env.resolve = util::resolve_host;
  if (!env.address_allowed) env.address_allowed = util::is_public_address;
  if (env.port == 0) env.port = 443;
  return env;
}

// ---- the catalogue cache ----------------------------------------------------------------

struct CatalogEntry {
  std::string url;
  std::string label;
  std::string year;
};

std::mutex g_catalog_mutex;
// Empty until the first successful build and again after set_fetch_environment. Read and written,
// like g_catalog, only under g_catalog_mutex.
std::optional<std::chrono::steady_clock::time_point> g_catalog_built;
std::vector<CatalogEntry> g_catalog;

// ---- small text helpers -------------------------------------------------------------------

std::string utf8proc_map_text(std::string_view text, int options) {
  utf8proc_uint8_t* mapped = nullptr;
  // The length is passed explicitly and the options used here lack UTF8PROC_NULLTERM, so the view
  // need not end in a zero byte.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &mapped, static_cast<utf8proc_option_t>(options));
  // A negative result is a utf8proc error code, for example for invalid UTF-8; the simpler case
  // folding then stands in, so callers always get a string.
  if (n < 0 || mapped == nullptr) return util::casefold_text(text);
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  // utf8proc allocates the result with malloc, so it is released with free once the bytes have
  // been copied.
  std::free(mapped);
  return out;
}

// The last four-digit 1900-2099 number not joined to other digits.
std::string year_in(std::string_view text) {
  std::string year;
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    // Together with the test after the four digits this rejects parts of longer numbers: "12024"
    // yields nothing, while "2019 2021" yields "2021".
    if (i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]))) continue;
    const std::string_view four = text.substr(i, 4);
    if (!std::all_of(four.begin(), four.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) continue;
    if (i + 4 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 4]))) continue;
    if (four.substr(0, 2) == "19" || four.substr(0, 2) == "20") year = std::string(four);
  }
  return year;
}

}  // namespace

// ---- text functions -------------------------------------------------------------------------

std::string clean(std::string_view text) { return util::collapse_whitespace(text); }

// Decomposing splits a letter from its accent, the mark is then stripped and the case folded, so
// "Jyväskylä" becomes "jyvaskyla". Text has to be folded on both sides of a comparison.
std::string folded(std::string_view text) {
  return utf8proc_map_text(clean(text), UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD |
                                            UTF8PROC_STRIPMARK);
}

// Reduces text to a comparison key of folded ASCII letters, digits and slashes, so spacing and
// punctuation stop mattering. The slash stays so that "3/10" does not become "310".
std::string key(std::string_view text) {
  std::string out;
  for (char c : folded(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/') out.push_back(c);
  }
  return out;
}

// Trailing slashes are dropped first, so "/tulosarkisto/sm-2023/" gives "sm-2023". A path of
// slashes alone gives an empty string.
std::string last_segment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Accepts a decimal comma and spaces between digits: "1 234,5" becomes "1234.5" and then 1234.5.
// Empty text, a bare trailing comma or any other character gives nullopt.
std::optional<double> numeric(std::string_view text) {
  std::string value;
  for (char c : clean(text)) {
    if (c == ' ') continue;
    value.push_back(c == ',' ? '.' : c);
  }
  // The digit limits also keep the value well within what stod can convert, so it does not throw
  // for range.
  static const std::regex kNumber(R"(^-?[0-9]{1,5}(\.[0-9]{1,4})?$)");
  if (!std::regex_match(value, kNumber)) return std::nullopt;
  return std::stod(value);
}

// ---- environment ----------------------------------------------------------------------------

void set_fetch_environment(FetchEnvironment env) {
  {
    // The two locks are taken one after the other, never nested. A catalogue rebuild holds
    // g_catalog_mutex while it takes this one, so nesting them the other way round could deadlock.
    std::lock_guard lock(g_environment_mutex);
    g_environment = std::move(env);
  }
  // Clearing comes after the new environment is in place: a rebuild still running with the old one
  // holds this mutex, so its result is stored first and then discarded here.
  std::lock_guard lock(g_catalog_mutex);
  g_catalog_built.reset();
  g_catalog.clear();
}

std::string base_url() { return "https://" + okpa_web_host(); }
std::string index_url() { return base_url() + "/kilpailut/tulosarkisto/"; }

// ---- addresses and the bounded fetch --------------------------------------------------------

std::string official_url(std::string_view url, bool publication) {
  // Covers spaces and control characters. The cast to unsigned keeps UTF-8 bytes above 127 from
  // counting as negative and being refused.
  const bool unusable = util::utf8_length(url) > kMaxUrlChars || std::any_of(url.begin(), url.end(), [](char c) {
                          return static_cast<unsigned char>(c) <= 32 || c == '\\';
                        });
  if (unusable) refuse("Anna OKPA:n tulossivun HTTPS-osoite.");
  const std::string domain = okpa_web_host();
  const std::optional<util::UrlParts> parts = util::split_url(std::string(url));
  // Hosts are compared whole, so a longer name that merely contains the domain does not pass. User
  // names, passwords and ports other than 443 are refused as well.
  const bool allowed = parts && parts->scheme == "https" && (parts->host == domain || parts->host == "www." + domain) &&
                       (parts->port.empty() || parts->port == "443") && parts->user.empty() && parts->password.empty();
  if (!allowed) refuse("Tuonti sallii vain " + domain + "-palvelun HTTPS-osoitteet.");
  // The path is judged in decoded form, so "%2e%2e" is caught just like "..".
  const std::string decoded = util::percent_decode(parts->path);
  if (decoded.find("..") != std::string::npos || decoded.find('\\') != std::string::npos ||
      std::any_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) {
    refuse("Virheellinen tulossivun polku.");
  }
  if (publication) {
    // Exactly one segment may follow /tulosarkisto/, with or without a closing slash. An encoded
    // slash counts as a separator here because the decoded path is matched.
    static const std::regex kPublicationPath(R"(^/tulosarkisto/[^/]+/?$)", std::regex::icase);
    if (!std::regex_match(decoded, kPublicationPath)) {
      refuse("Valitse yksittäisen kilpailun tulossivu, ei tulosarkiston etusivua tai liitetiedostoa.");
    }
  }
  // Rebuilt from host and undecoded path, which drops an explicit ":443". Differently written
  // links to a page can thus become the same string, which build_catalog relies on to spot
  // duplicates.
  return "https://" + parts->host + parts->path;
}

namespace {

// An answer: its body, the address it came from and its Content-Type.
struct Fetched {
  std::string body;
  std::string address;
  std::string content_type;
};

// The fetch of one address, its redirects followed, all within `deadline`.
Fetched fetch_until(const std::string& url, bool publication, const util::FetchDeadline& deadline) {
  const FetchEnvironment env = environment();
  std::string current = url;
  for (int attempt = 0; attempt < kMaxRequests; ++attempt) {
    // Redirect targets pass the same check as the first address, with the same publication flag,
    // so a result page that redirects to the archive's front page is refused.
    current = official_url(current, publication);
    const std::string host = util::split_url(current)->host;
    std::vector<std::string> addresses;
    try {
      addresses = env.resolve(host, 443);
    } catch (const std::exception&) {
      refuse(kFetchFailed);
    }
    // One disallowed address is enough to refuse the host. The empty case needs its own test
    // because all_of is true for an empty list.
    if (addresses.empty() || !std::all_of(addresses.begin(), addresses.end(), env.address_allowed)) {
      refuse("OKPA-palvelimen osoite ei ole julkinen verkko-osoite.");
    }
    // The resolver is given no deadline, so the time it used is checked here before a connection
    // is opened.
    if (deadline.passed()) refuse("OKPA-palvelun vastaus aikakatkaistiin. Yritä myöhemmin uudelleen.");

    util::HttpRequest request;
    request.url = current;
    request.headers = {{"User-Agent", user_agent("RAKTO-Archive/1.0")},
                       {"Accept", "text/html,application/xml,text/xml"}};
    request.allowed_schemes = {"https"};
    request.connect_timeout = kConnectTimeout;
    request.read_timeout = kReadTimeout;
    request.max_response_bytes = MAX_BYTES;
    // The connection goes to the checked addresses only: the client does not
    // resolve the name again, and refuses any other address it is offered.
    request.resolve = {util::pinned_resolve_entry(host, env.port, addresses)};
    // Changes only the port connected to; the URL keeps its standard HTTPS form.
    if (env.port != 443) request.connect_port = env.port;
    const std::set<std::string> checked(addresses.begin(), addresses.end());
    request.allow_address = [checked](const std::string& address) { return checked.count(address) > 0; };
    request.ca_file = env.ca_file;

    util::HttpResponse response;
    try {
      deadline.bound(request, kFetchDeadline);
      response = env.client->send(request);
    } catch (const util::HttpError& error) {
      if (error.kind() == util::HttpFailure::too_large) refuse(kTooLarge);
      // A connect or read timeout that strikes while the overall deadline still has time left gets
      // the general failure message instead.
      if (error.kind() == util::HttpFailure::timeout && deadline.passed()) {
        refuse("OKPA-palvelun vastaus aikakatkaistiin.");
      }
      refuse(kFetchFailed);
    }
    const int status = response.status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      const std::optional<std::string> location = response.header("Location");
      if (!location || location->empty()) refuse(kFetchFailed);
      // A relative Location is resolved against the current address. If that fails the raw value
      // is kept, and official_url judges it on the next round.
      current = util::resolve_url(current, *location).value_or(*location);
      continue;
    }
    if (!response.ok()) refuse(kFetchFailed);
    // Repeats the limit already set on the request, since the client can be replaced through the
    // environment.
    if (response.body.size() > MAX_BYTES) refuse(kTooLarge);
    return {std::move(response.body), current, response.header_list("Content-Type").value_or("")};
  }
  refuse("OKPA-palvelu ohjasi pyynnön liian monta kertaa uudelleen.");
}

}  // namespace

std::pair<std::string, std::string> fetch_public(const std::string& url, bool publication) {
  Fetched fetched = fetch_until(url, publication, util::FetchDeadline(kFetchDeadline));
  return {std::move(fetched.body), std::move(fetched.address)};
}

// ---- sitemaps and the catalogue -------------------------------------------------------------

namespace {

// Collects the text of loc elements by tracking nesting depth: open_ holds the depths of the loc
// elements now open, and text counts only when the innermost of them is the current element. Text
// inside a child of loc is therefore skipped.
class LocCollector : public util::XmlHandler {
 public:
  void start_element(const std::string& name, util::XmlAttributes) override {
    ++depth_;
    if (util::xml_local_name(name) == "loc") {
      open_.push_back(depth_);
      texts_.emplace_back();
    }
  }
  void end_element(const std::string&) override {
    // Compared before depth_ goes down, because start_element recorded the depth after raising it.
    if (!open_.empty() && open_.back() == depth_) open_.pop_back();
    --depth_;
  }
  void text(std::string_view data) override {
    // The text directly in a loc element.
    if (!open_.empty() && open_.back() == depth_) texts_.back().append(data);
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto& text : texts_) {
      std::string trimmed = util::trim_text(text);
      if (!trimmed.empty()) out.push_back(std::move(trimmed));
    }
    return out;
  }

 private:
  int depth_ = 0;
  std::vector<int> open_;
  std::vector<std::string> texts_;
};

std::vector<CatalogEntry> build_catalog() {
  // Each fetch has its deadline, and the index with its sitemaps one in all.
  const util::FetchDeadline whole(kCatalogDeadline);
  auto fetch = [&](const std::string& url) {
    // Each fetch gets the smaller of its own 45 seconds and what is left of the shared 60: after
    // 30 seconds the next one has 30.
    return fetch_until(url, false,
                       util::FetchDeadline(std::min<std::chrono::milliseconds>(kFetchDeadline, whole.left())))
        .body;
  };
  const std::string index = fetch(base_url() + "/sitemap_index.xml");
  std::vector<std::string> sitemaps;
  static const std::regex kPortfolio(R"(^/us_portfolio-sitemap[0-9]*\.xml$)");
  for (const std::string& loc : sitemap_urls(index)) {
    const auto parts = util::split_url(loc);
    // Only the path is matched here, for example "/us_portfolio-sitemap2.xml"; the host is checked
    // when the sitemap is fetched.
    if (parts && std::regex_match(parts->path, kPortfolio)) sitemaps.push_back(loc);
  }
  if (sitemaps.empty() || sitemaps.size() > kMaxSitemaps) {
    refuse("OKPA:n kilpailuhakemistoa ei tunnistettu. Voit tuoda kilpailun suoran tuloslinkin avulla.");
  }
  std::vector<CatalogEntry> entries;
  std::map<std::string, std::size_t> by_url;
  for (const std::string& sitemap : sitemaps) {
    const std::string xml = fetch(sitemap);
    for (const std::string& loc : sitemap_urls(xml)) {
      std::string normalised;
      try {
        normalised = official_url(loc, true);
      } catch (const ArchiveError&) {
        // Links that are not single result pages are left out without failing the build, whereas a
        // sitemap that cannot be fetched or read ends it.
        continue;
      }
      // The title comes from the link alone: "sm-kilpailu-2023" gives the label "sm kilpailu 2023"
      // and the year "2023".
      std::string label = util::percent_decode(last_segment(util::split_url(normalised)->path));
      std::replace(label.begin(), label.end(), '-', ' ');
      CatalogEntry entry{normalised, label, year_in(label)};
      // A repeated address replaces the earlier entry in place. The map stores positions, not
      // pointers, because the vector may move its elements as it grows.
      if (auto found = by_url.find(normalised); found != by_url.end()) {
        entries[found->second] = std::move(entry);
      } else {
        by_url.emplace(normalised, entries.size());
        entries.push_back(std::move(entry));
      }
    }
  }
  // Newest year first, then label, both descending; entries without a year last.
  std::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
    // Years compare correctly as strings because they are either four digits or empty, and an
    // empty string sorts below any year.
    if (a.year != b.year) return a.year > b.year;
    return a.label > b.label;
  });
  return entries;
}

}  // namespace

std::vector<std::string> sitemap_urls(std::string_view xml) {
  // Tested before the parser sees the text. A declaration the parser itself reports ends in the
  // same message.
  if (xml.size() > MAX_BYTES || util::mentions_xml_declaration(xml)) refuse("OKPA:n hakemiston rakenne ei ole turvallinen.");
  LocCollector collector;
  try {
    util::read_xml(xml, collector, kMaxSitemapElements);
  } catch (const util::XmlError& error) {
    if (error.kind() == util::XmlFailure::declaration) refuse("OKPA:n hakemiston rakenne ei ole turvallinen.");
    refuse("OKPA:n hakemiston muotoa ei tunnistettu.");
  }
  return collector.take();
}

Json search_catalog(const std::string& year, const std::string& query, long long page) {
  static const std::regex kYear(R"(^(19|20)[0-9]{2}$)");
  if (!year.empty() && !std::regex_match(year, kYear)) refuse("Valitse nelinumeroinen vuosiluku.");
  // The page bounds also protect the arithmetic below: page 0 would wrap around when cast to an
  // unsigned type, and page 200 starts at 7960.
  if (util::utf8_length(query) > 120 || page < 1 || page > 200) refuse("Hakuehto tai sivunumero ei kelpaa.");
  std::vector<CatalogEntry> catalog;
  {
    // One rebuild at a time; a search arriving meanwhile waits for it.
    std::lock_guard lock(g_catalog_mutex);
    const auto now = util::clock().monotonic();
    // The monotonic clock keeps the one-hour lifetime independent of changes to the system time.
    // An empty catalogue is never treated as fresh.
    if (!g_catalog_built || g_catalog.empty() || now - *g_catalog_built > kCatalogLifetime) {
      std::vector<CatalogEntry> rebuilt = build_catalog();  // a failure keeps the old cache
      g_catalog = std::move(rebuilt);
      g_catalog_built = now;
    }
    // Copied so that matching runs without the lock. The pointers in matches refer to this local
    // copy, which must stay unchanged until the answer is built.
    catalog = g_catalog;
  }
  const std::vector<std::string> words = util::split_blanks(folded(query));
  std::vector<const CatalogEntry*> matches;
  std::vector<std::string> years;
  for (const CatalogEntry& entry : catalog) {
    // Gathered before the filters apply, so the answer lists all the years in the catalogue
    // whatever the search was.
    if (!entry.year.empty() && std::find(years.begin(), years.end(), entry.year) == years.end()) {
      years.push_back(entry.year);
    }
    if (!year.empty() && entry.year != year) continue;
    const std::string label = folded(entry.label);
    // Each word must occur somewhere in the folded label, in any order and also inside longer
    // words. A blank query has no words and so matches every entry.
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return label.find(w) != std::string::npos; })) {
      matches.push_back(&entry);
    }
  }
  std::sort(years.begin(), years.end(), std::greater<>());
  const std::size_t start = static_cast<std::size_t>(page - 1) * kCatalogPageSize;
  Json items = Json::array();
  // Page 2 covers positions 40 to 79. A page past the end gives an empty list, with the total
  // still correct.
  for (std::size_t i = start; i < matches.size() && i < start + kCatalogPageSize; ++i) {
    items.push_back(Json{{"url", matches[i]->url}, {"label", matches[i]->label}, {"year", matches[i]->year}});
  }
  Json answer = Json::object();
  answer["items"] = std::move(items);
  answer["total"] = matches.size();
  answer["page"] = page;
  // With 80 matches page 2 is the last; with 81 it reports more.
  answer["has_more"] = matches.size() > start + kCatalogPageSize;
  answer["years"] = years;
  answer["note"] = kCatalogNote;
  answer["source"] = index_url();
  return answer;
}

// The parser receives the address reached after redirects, not the one asked for, along with the
// Content-Type, which is empty if the server sent none.
Json load_publication(const std::string& url) {
  const std::string address = official_url(url, true);
  const Fetched fetched = fetch_until(address, true, util::FetchDeadline(kFetchDeadline));
  return parse_publication(fetched.body, fetched.address, fetched.content_type);
}

}  // namespace reference::okpa_archive
