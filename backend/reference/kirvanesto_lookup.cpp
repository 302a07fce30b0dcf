/*
 * Turns a name and birth year from an administrator's request into personal bests and a club name
 * read from the lifter's public page. The request body is checked first, then one bounded fetch is
 * made with the state lock given up, and the decoded page goes through up to three readings.
 * Record tables under known headings come first, rows of an older layout are read when no such
 * heading stands over a table, and labelled values in the plain text serve when both totals are
 * still zero. Every reading fills the same result, where 0 means that nothing was found.
 */
#include "reference/kirvanesto_lookup.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "reference/kirvanesto_history.hpp"
#include "reference/kirvanesto_support.hpp"
#include "reference/reference_data.hpp"
#include "reference/sources.hpp"
#include "util/html/html.hpp"
#include "util/html/references.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace reference {

namespace {

using Json = nlohmann::ordered_json;
using kirvanesto_history::node_text;

// Used twice: as the cap on the bytes received and as the cap on the page once decoded, since
// decoding can make a page larger than what was sent.
constexpr std::size_t kLookupMaxBytes = 2 * 1024 * 1024;
constexpr std::chrono::seconds kLookupConnect{5};
constexpr std::chrono::seconds kLookupRead{20};
constexpr std::chrono::seconds kLookupWhole{20};

// Text that is no number becomes 0, which changes nothing in raise because the bests start at 0.
double number_or_zero(const std::string& text) {
  return kirvanesto_history::plain_number(util::trim_text(text)).value_or(0.0);
}

// Keeps the larger of the stored and the new value, so the order of rows and repeated tables do
// not matter. Any name other than the three lifts lands in total, so callers must pass only known
// names.
void raise(LiftBests& bests, const std::string& lift, double value) {
  double* slot = lift == "squat" ? &bests.squat : lift == "bench" ? &bests.bench : lift == "deadlift" ? &bests.deadlift
                                                                                                      : &bests.total;
  *slot = std::max(*slot, value);
}

// Counts club names and remembers the order in which they first appeared, which the sorted map
// alone would lose and which settles ties.
class ClubCounts {
 public:
  void add(const std::string& club) {
    if (club.empty()) return;
    if (counts_.find(club) == counts_.end()) order_.push_back(club);
    ++counts_[club];
  }
  // The strict comparison lets the club seen first win a tie: with A, B, B, A both count 2 and A
  // is returned. Without any club the result is empty.
  std::string most_frequent() const {
    std::string best;
    int best_count = 0;
    for (const std::string& club : order_) {
      if (counts_.at(club) > best_count) {
        best = club;
        best_count = counts_.at(club);
      }
    }
    return best;
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, int> counts_;
};

// ---- the older layout, read from the raw text ----------------------------------------------------

std::string lower_ascii(std::string_view text) { return util::ascii_lower(text); }

// Drops everything from a "<" to the next ">", so "<b>200</b>" gives "200". A ">" outside a tag is
// kept as text, and a "<" that is never closed swallows the rest.
std::string strip_tags(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>' && in_tag) {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

// Whether a start tag `name` begins at `at`: "<name" followed by ">", "/"
// or white space.
bool start_tag_at(std::string_view lower, std::size_t at, std::string_view name) {
  // Index of the character after the name; the bound on it also covers the reads before it. For
  // "td", "<td>" and "<td class" match, while "<tdx>" does not.
  const std::size_t next = at + 1 + name.size();
  if (next >= lower.size() || lower[at] != '<' || lower.compare(at + 1, name.size(), name) != 0) return false;
  const char c = lower[next];
  return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/';
}

// The next start tag of one of `names` (any case) in [from, to), or npos.
std::size_t next_start_tag(std::string_view lower, std::initializer_list<std::string_view> names, std::size_t from,
                           std::size_t to) {
  // A failed find gives npos, the largest value, so the comparison with `to` ends the loop in that
  // case too.
  for (std::size_t at = lower.find('<', from); at < to; at = lower.find('<', at + 1)) {
    for (std::string_view name : names) {
      if (start_tag_at(lower, at, name)) return at;
    }
  }
  return std::string_view::npos;
}

// The cells of each row. Every search stays inside the row it reads, so the
// page is read in one pass whatever end tags are missing from it.
std::vector<std::vector<std::string>> older_layout_rows(const std::string& html) {
  // Tags are searched in a lower-cased copy while cell text is cut from the original. This relies
  // on both having the same length, so that an offset in one holds in the other.
  const std::string lower = lower_ascii(html);
  const std::string_view text(lower);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t at = next_start_tag(text, {"tr"}, 0, text.size()); at != std::string_view::npos;) {
    const std::size_t end = text.find("</tr>", at);
    // Without a closing tag the row has no known end, so reading stops and the rows found so far
    // are kept.
    if (end == std::string_view::npos) break;
    // The view begins at 0, not at the row, so that its offsets remain offsets into the whole
    // page; only its end is cut.
    const std::string_view row = text.substr(0, end);
    std::vector<std::string> cells;
    for (std::size_t start = next_start_tag(row, {"td", "th"}, at, end); start != std::string_view::npos;) {
      // The second letter of the matched name tells td from th, so a cell is closed only by its
      // own kind of end tag.
      const std::string_view close = row[start + 2] == 'd' ? "</td>" : "</th>";
      const std::size_t content = row.find('>', start);
      const std::size_t stop = content == std::string_view::npos ? content : row.find(close, content);
      // An unfinished cell ends this row only; the cells before it are kept.
      if (stop == std::string_view::npos) break;
      // In "<td>200</td>" at offset 0, content is 3 and stop is 7, so three characters from offset
      // 4 are taken. Tags are stripped before references are decoded, so that an escaped "&lt;" in
      // the text is not mistaken for a tag.
      cells.push_back(util::trim_text(util::decode_html_references(strip_tags(html.substr(content + 1, stop - content - 1)))));
      start = next_start_tag(row, {"td", "th"}, stop + close.size(), end);
    }
    rows.push_back(std::move(cells));
    at = next_start_tag(text, {"tr"}, end + 5, text.size());
  }
  return rows;
}

// "Squat: 200": the first occurrence of the label (as written) followed by a
// colon, optional white space and a number.
double labelled_value(const std::string& text, const std::string& label) {
  const std::string key = label + ":";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    std::size_t i = at + key.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v')) {
      ++i;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // A label without a digit after it does not end the search; a later occurrence may still carry
    // the number.
    if (j == i) continue;
    // A point belongs to the number only when a digit follows: "512.5" is read whole, while "200."
    // at the end of a sentence gives 200.
    if (j + 1 < text.size() && text[j] == '.' && text[j + 1] >= '0' && text[j + 1] <= '9') {
      ++j;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    }
    return std::strtod(text.substr(i, j - i).c_str(), nullptr);
  }
  return 0.0;
}

// Both styles and the top level of the answer use these same keys, which lets the chosen style be
// copied up key by key.
Json bests_json(const LiftBests& bests) {
  return Json{{"pr_squat", bests.squat}, {"pr_bench", bests.bench}, {"pr_deadlift", bests.deadlift}, {"pr_total", bests.total}};
}

// A missing key and a value that is not text both read as empty, so the caller's check for empty
// fields covers them as well.
std::string body_text(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return "";
  return util::trim_text(found->get_ref<const std::string&>());
}

// birth_year, else birth_date: a whole number as it is, else the first run
// of four digits of its text.
std::string birth_year_text(const Json& body) {
  const Json* value = nullptr;
  for (const char* key : {"birth_year", "birth_date"}) {
    const auto found = body.find(key);
    // Null or empty text counts as not given and lets birth_date be tried; any other birth_year is
    // final, even if no year can be read from it.
    if (found == body.end() || found->is_null() || (found->is_string() && found->get_ref<const std::string&>().empty())) {
      continue;
    }
    value = &*found;
    break;
  }
  if (value == nullptr || value->is_boolean()) return "";
  // A whole number is passed on without a range check or a search for four digits.
  if (value->is_number_integer()) return value->dump();
  const std::string text = value->is_string() ? value->get<std::string>() : value->dump();
  // Slides a window of four characters over the text: "12.3.1985" first matches at index 5 and
  // gives "1985".
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    if (std::all_of(text.begin() + static_cast<long>(i), text.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '9'; })) {
      return text.substr(i, 4);
    }
  }
  return "";
}

[[noreturn]] void fetch_failed(const std::string& reason) {
  throw web::DomainError(502, "Haku epäonnistui: " + reason);
}

}  // namespace

// The temporary page lives until the call returns, and the result owns its strings, so nothing
// refers to the page afterwards.
HvxResults parse_hvx_results(std::string_view html) { return parse_hvx_results(util::HtmlPage(html)); }

// Walks the tables in document order, adding record values to the bests and counting clubs from
// the results tables. The club is chosen only at the end, when every row has been counted.
HvxResults parse_hvx_results(const util::HtmlPage& html) {
  HvxResults results;
  ClubCounts clubs;
  bool record_heading = false;
  const util::HtmlDocument document(html);
  const kirvanesto_history::HeadedTables page = kirvanesto_history::tables_with_headings(document.root());
  for (const auto& headed : page.tables) {
    const std::string* found = page.heading_of(headed);
    if (found == nullptr) continue;
    const std::string& heading = *found;
    const auto rows = util::HtmlDocument::own_rows(headed.table);
    // Headings arrive case-folded, so these literals must stay in lower case to match.
    if (heading == "ennätykset (klassinen)" || heading == "ennätykset (varuste)") {
      // Set by the heading over a table, not by values found: a record table with no readable rows
      // still rules out the older layout.
      record_heading = true;
      LiftBests& bests = heading == "ennätykset (klassinen)" ? results.classic : results.equipped;
      for (util::HtmlNode row : rows) {
        const auto cells = util::HtmlDocument::own_cells(row);
        if (cells.size() < 2) continue;
        const std::string name = util::casefold_text(node_text(cells[0]));
        const std::string lift = name == "jalkakyykky"     ? "squat"
                                 : name == "penkkipunnerrus" ? "bench"
                                 : name == "maastanosto"     ? "deadlift"
                                 : name == "yhteistulos"     ? "total"
                                                             : "";
        // Unknown row names must be dropped here, because raise would count them as a total.
        if (!lift.empty()) raise(bests, lift, number_or_zero(node_text(cells[1])));
      }
    } else if (heading == "tulokset" && !rows.empty()) {
      // The first row serves as the header that locates the club column; its position may differ
      // from table to table, so it is looked up anew for each.
      const auto header = util::HtmlDocument::own_cells(rows.front());
      std::optional<std::size_t> club_column;
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (util::casefold_text(node_text(header[i])) == "seura") {
          club_column = i;
          break;
        }
      }
      if (!club_column) continue;
      for (std::size_t r = 1; r < rows.size(); ++r) {
        const auto cells = util::HtmlDocument::own_cells(rows[r]);
        // Rows too short to reach the club column are passed over, and ClubCounts ignores empty
        // names.
        if (*club_column < cells.size()) clubs.add(util::trim_text(node_text(cells[*club_column])));
      }
    }
  }
  if (!record_heading) {
    for (const auto& cells : older_layout_rows(std::string(html.text()))) {
      // Skips header rows, whose first cell starts with "date" in any case, and rows too short for
      // the fixed columns read below.
      if (cells.empty() || lower_ascii(cells[0]).rfind("date", 0) == 0 || cells.size() < 6) continue;
      clubs.add(cells[1]);
      // One star anywhere in the row's last cell makes the whole row classic; otherwise all four
      // values go to equipped.
      LiftBests& bests = cells.back().find('*') != std::string::npos ? results.classic : results.equipped;
      raise(bests, "squat", number_or_zero(cells[2]));
      raise(bests, "bench", number_or_zero(cells[3]));
      raise(bests, "deadlift", number_or_zero(cells[4]));
      raise(bests, "total", number_or_zero(cells[5]));
    }
  }
  results.club_name = clubs.most_frequent();
  return results;
}

// Checks the input before any network use, then fetches, parses and builds the answer. Missing
// fields give 400, a failed fetch or a page refused by the reader 502, and any final status other
// than 200 gives 404 with the address tried.
Json kirvanesto_fetch_prs_answer(const Json& body, util::HttpClient* client) {
  const std::string first = body_text(body, "first_name");
  const std::string last = body_text(body, "last_name");
  std::string style = body_text(body, "style");
  if (style.empty()) style = body_text(body, "discipline");
  style = util::ascii_lower(style);
  // Any style other than "equipped", including none, is answered as classic rather than refused.
  if (style != "equipped") style = "classic";
  const std::string year = birth_year_text(body);
  if (first.empty() || last.empty() || year.empty()) {
    throw web::DomainError(400, "first_name, last_name ja syntymävuosi vaaditaan");
  }
  const std::string base = reference_data_settings().kirvanesto_base_url;
  const std::string url = kirvanesto_history::lifter_address(base, first, last, year);

  // Redirects only on the lifter page's own site, three at most; the whole
  // exchange within one deadline and one byte cap.
  util::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(LOOKUP_USER_AGENT)}};
  request.allowed_schemes = allowed_schemes_for(base);
  request.connect_timeout = kLookupConnect;
  request.read_timeout = kLookupRead;
  request.total_timeout = kLookupWhole;
  request.max_response_bytes = kLookupMaxBytes;
  util::HttpResponse response;
  try {
    response = util::send_following_site_redirects(client != nullptr ? *client : util::default_http_client(),
                                                   request, LOOKUP_MAX_REDIRECTS);
  } catch (const util::HttpError& error) {
    fetch_failed(error.what());
  }
  if (response.status != 200) {
    throw web::DomainError(404, "Nostajasivua ei löytynyt (HTTP " + std::to_string(response.status) + ")",
                           Json{{"url", url}});
  }
  std::optional<util::HtmlPage> page;
  HvxResults results;
  try {
    // The Content-Type header is handed over because it can name the encoding of the page.
    page.emplace(response.body, util::HtmlSource{.content_type = response.header_list("Content-Type").value_or(""),
                                                 .max_bytes = kLookupMaxBytes});
    results = parse_hvx_results(*page);
  } catch (const util::HtmlPageTooLarge&) {
    // Decoded, the page grew past the bound its answer is held to.
    fetch_failed("answer larger than " + std::to_string(kLookupMaxBytes) + " bytes");
  } catch (const util::HtmlTooComplex& error) {
    fetch_failed(error.what());
  }
  // Only the totals decide this. The labelled values replace the classic bests as a whole, with 0
  // for a label not found, while equipped and the club name stay as parsed.
  if (results.classic.total == 0 && results.equipped.total == 0) {
    const std::string text(page->text());
    results.classic = LiftBests{labelled_value(text, "Squat"), labelled_value(text, "Benchpress"),
                                labelled_value(text, "Deadlift"), labelled_value(text, "Total")};
  }
  const LiftBests& chosen = style == "equipped" ? results.equipped : results.classic;
  Json answer{{"url", url},
              {"club_name", results.club_name},
              {"style", style},
              {"classic", bests_json(results.classic)},
              {"equipped", bests_json(results.equipped)}};
  const Json chosen_bests = bests_json(chosen);
  // The chosen style's four values are repeated at the top level, beside the full classic and
  // equipped objects.
  for (const auto& item : chosen_bests.items()) answer[item.key()] = item.value();
  return answer;
}

namespace {

// The body is read before the lock is given up and the response is built after the block, so the
// guard `io` lives only as long as the lookup.
web::Response kirvanesto_fetch_prs(web::Request& request) {
  // An empty body reads as {}; JSON that is not an object is refused.
  const Json body = request.json_object(/*empty_as_object=*/true);
  Json answer;
  {
    auto io = core::release_request_state_lock_for_io();
    answer = kirvanesto_fetch_prs_answer(body);
  }
  return web::Response::json(answer);
}

}  // namespace

// Both addresses share one handler behind the same admin check, so they cannot differ in access or
// answer; only their route names do.
void register_personal_best_lookup(core::Engine& engine) {
  web::App& app = engine.app();
  const auto handler = core::login_required(kirvanesto_fetch_prs, {"admin"});
  app.route("POST", "/api/kirvanesto_fetch_prs", handler, web::RouteOptions{"kirvanesto_fetch_prs"});
  app.route("POST", "/api/hvx_fetch_prs", handler, web::RouteOptions{"hvx_fetch_prs"});
}

}  // namespace reference
