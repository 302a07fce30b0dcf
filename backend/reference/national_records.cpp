// The national records sync: the 28 record pages of the records service,
// read into rows and stored all or nothing.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <tuple>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "reference/reference_data.hpp"
#include "reference/reference_data_support.hpp"
#include "reference/sources.hpp"
#include "util/atomic_file.hpp"
#include "util/byte_budget.hpp"
#include "util/html/html.hpp"
#include "util/html/text.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"

namespace reference {

namespace fs = std::filesystem;
using util::HtmlDocument;
using util::HtmlNode;

namespace {

constexpr auto kPageConnectTimeout = std::chrono::seconds(5);
constexpr auto kPageDeadline = std::chrono::seconds(45);
constexpr int kMaxRedirects = 5;
// Up to eight pages are fetched at once, so that each fetch's processor time
// is an eighth of what one fetch may spend by default: together they spend
// no more than one (beside 100 ns a byte received; a real page takes far less).
constexpr auto kPageProcessorTime = std::chrono::milliseconds(200);

Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Code points of a UTF-8 text (invalid bytes are skipped).
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      ++i;
      continue;
    }
    char32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) util::append_utf8(out, cp);
  return out;
}

std::string number_text(double value) {
  if (std::floor(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Pages parsed and pages failed, by every sync of the process.
std::atomic<std::size_t> g_pages_parsed{0};
std::atomic<std::size_t> g_pages_failed{0};


// A record keeps short texts, read as a browser shows them: a heading, a
// section row or a cell is read no further than kRecordTextChars
// characters, and a longer one is cut there and ends in "…". Read whole, one
// text under many tables or rows is read and kept once for each of them.
constexpr std::size_t kRecordTextChars = 512;

util::CappedText record_text(HtmlNode node) {
  util::CappedText text = util::shown_text(node, kRecordTextChars);
  const bool cut = text.cut;
  // A no-break space ends numbers as written ("82,5&nbsp").
  return {util::trim_text(util::marked_text(std::move(text))), cut};
}

// A label cut short names a lift only when its "(" came before the cut: the
// part before it is then whole.
std::optional<std::string> lift_of(const util::CappedText& label) {
  if (label.cut && label.text.find('(') == std::string::npos) return std::nullopt;
  return normalize_lift_label(label.text);
}

std::vector<NationalRecordRow> read_record_table(const RecordPageConfig& page, const util::HtmlPage& html,
                                                 const util::HtmlTokens& tokens, std::string_view scraped_at);
std::vector<NationalRecordRow> rows_of_page(const RecordPageConfig& page, const util::HtmlPage& html,
                                            const util::HtmlTokens& tokens, std::string_view scraped_at);

// ---- fetching -------------------------------------------------------------------------------

std::runtime_error no_turn_to_read(const std::string& url) {
  return std::runtime_error("Palvelin lukee juuri muita sivuja, eikä ennätyssivulle saatu lukuvuoroa ajoissa: " + url);
}

std::runtime_error sync_deadline_passed(const std::string& url) {
  return std::runtime_error("Ennätyssivujen haku ei valmistunut päivityksen aikarajassa: " + url);
}

// A turn among the process's parses for the page, waited for within `wait`.
class ParseTurn {
 public:
  ParseTurn(const std::string& url, const util::FetchDeadline& wait) {
    try {
      turn_.emplace(wait.left());
    } catch (const util::HtmlBusy&) {
      throw no_turn_to_read(url);
    }
  }

 private:
  std::optional<util::HtmlParseTurn> turn_;
};

// The page's share of the records' parsing budget, waited for within `wait`,
// in the page's turn.
util::ByteBudget::Share parsing_share(const util::HtmlTokens& tokens, const std::string& url,
                                      const util::FetchDeadline& wait) {
  std::optional<util::ByteBudget::Share> share =
      records_parsing_budget().share_within(util::html_parse_share(tokens), wait.left());
  if (!share) throw no_turn_to_read(url);
  return std::move(*share);
}

// A records page as its server answered it.
struct FetchedPage {
  std::string body;
  std::string content_type;
};

// The page, its redirects followed on the records site only, within its own
// deadline and what is left of the sync's.
FetchedPage fetch_page(const std::string& url, std::chrono::seconds timeout, util::HttpClient& client,
                       const util::FetchDeadline& sync) {
  std::vector<std::string> schemes = allowed_schemes_for(url);
  if (std::find(schemes.begin(), schemes.end(), "https") == schemes.end()) schemes.push_back("https");
  util::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(REFERENCE_USER_AGENT)}};
  request.allowed_schemes = schemes;
  request.connect_timeout = kPageConnectTimeout;
  request.read_timeout = std::max<std::chrono::seconds>(kPageConnectTimeout, timeout);
  request.max_response_bytes = RECORD_PAGE_MAX_BYTES;
  request.processor_time = kPageProcessorTime;
  util::HttpResponse response;
  try {
    sync.bound(request, kPageDeadline);
    response = util::send_following_site_redirects(client, request, kMaxRedirects);
  } catch (const util::HttpError& error) {
    // A page cut by the sync's deadline, or not asked for past it.
    if (error.kind() == util::HttpFailure::timeout && sync.passed()) throw sync_deadline_passed(url);
    throw util::HttpError(error.kind(), std::string(error.what()) + " for url: " + url, error.status());
  }
  if (response.status >= 400) {
    throw util::HttpError(util::HttpFailure::status,
                          "HTTP " + std::to_string(response.status) +
                              (response.reason.empty() ? std::string() : " (" + response.reason + ")") +
                              " for url: " + url,
                          response.status);
  }
  // The client checks the cap; a client that does not is held to it here.
  if (response.body.size() > RECORD_PAGE_MAX_BYTES) {
    throw util::HttpError(util::HttpFailure::too_large,
                          "answer larger than " + std::to_string(RECORD_PAGE_MAX_BYTES) + " bytes for url: " + url);
  }
  return {std::move(response.body), response.header_list("Content-Type").value_or("")};
}

// What the page's decoding throws, in the sync's words: a page that grows
// past the page's bound is refused as a larger answer is; a page in an
// encoding the reader does not decode is refused by name, never read as
// another encoding's cells.
template <typename Read>
auto decoding(const std::string& url, Read read) {
  try {
    return read();
  } catch (const util::HtmlPageTooLarge&) {
    throw util::HttpError(util::HttpFailure::too_large,
                          "answer larger than " + std::to_string(RECORD_PAGE_MAX_BYTES) + " bytes for url: " + url);
  } catch (const util::HtmlEncodingNotDecoded& error) {
    throw std::runtime_error("Ennätyssivun merkistöä " + error.encoding() +
                             " ei osata lukea, joten ennätyksiä ei päivitetty: " + url);
  }
}

// The page decoded as a browser decodes it.
util::HtmlPage decoded_page(const FetchedPage& fetched, const std::string& url) {
  return decoding(url, [&] {
    return util::HtmlPage(fetched.body, {.content_type = fetched.content_type, .max_bytes = RECORD_PAGE_MAX_BYTES});
  });
}

// The page's tokens, counted in its turn by its reading, which decodes it
// once more when a meta past its first bytes says it is in another encoding.
util::HtmlTokens counted_page(const util::HtmlPage& html, const std::string& url) {
  return decoding(url, [&] { return util::html_tokens(html); });
}

// ---- storing --------------------------------------------------------------------------------

std::int64_t insert_se_sync_run(SQLite::Database& db, const std::string& started_at) {
  SQLite::Statement insert(db, "INSERT INTO se_sync_runs (started_at, status, record_count) VALUES (?, 'running', 0)");
  insert.bind(1, started_at);
  insert.exec();
  return db.getLastInsertRowid();
}

void finish_se_sync_run(SQLite::Database& db, std::int64_t run_id, const std::string& status, std::int64_t record_count,
                        const std::optional<std::string>& snapshot_path, const std::optional<std::string>& notes) {
  SQLite::Statement update(db,
                           "UPDATE se_sync_runs SET finished_at = ?, status = ?, record_count = ?, snapshot_path = ?,"
                           " notes = ? WHERE id = ?");
  update.bind(1, utcnow_iso());
  update.bind(2, status);
  update.bind(3, record_count);
  if (snapshot_path) {
    update.bind(4, *snapshot_path);
  } else {
    update.bind(4);
  }
  if (notes) {
    update.bind(5, *notes);
  } else {
    update.bind(5);
  }
  update.bind(6, run_id);
  update.exec();
}

void bind_optional(SQLite::Statement& statement, int index, const std::optional<double>& value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind(index);
  }
}

void insert_record_rows(SQLite::Database& db, std::int64_t run_id, const std::vector<NationalRecordRow>& rows) {
  SQLite::Statement insert(
      db,
      "INSERT INTO national_records (sync_run_id, federation_code, source_system, competition_mode, equipment,"
      " sex_code, age_path, age_class_code, lift_code, lift_label, weight_class_key, weight_class_sort_value,"
      " lifter_name, birth_year_suffix, club, body_weight_kg, result_kg, event_date, event_date_iso, location,"
      " source_url, scraped_at) VALUES (?, 'OKPA', 'kirvanesto', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
      " ?, ?)");
  for (const NationalRecordRow& row : rows) {
    insert.reset();
    int i = 1;
    insert.bind(i++, run_id);
    for (const std::string* text : {&row.competition_mode, &row.equipment, &row.sex_code, &row.age_path,
                                     &row.age_class_code, &row.lift_code, &row.lift_label, &row.weight_class_key}) {
      insert.bind(i++, *text);
    }
    bind_optional(insert, i++, row.weight_class_sort_value);
    insert.bind(i++, row.lifter_name);
    insert.bind(i++, row.birth_year_suffix);
    insert.bind(i++, row.club);
    bind_optional(insert, i++, row.body_weight_kg);
    bind_optional(insert, i++, row.result_kg);
    insert.bind(i++, row.event_date);
    insert.bind(i++, row.event_date_iso);
    insert.bind(i++, row.location);
    insert.bind(i++, row.source_url);
    insert.bind(i++, row.scraped_at);
    insert.exec();
  }
}

std::string snapshot_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d_%H%M%S", &utc);
  return out;
}

// The rows of every page in page order; the first failure (in order of
// completion) is raised once the fetches under way have ended, and no page
// is started after it.
std::vector<NationalRecordRow> fetch_all_pages(const std::vector<RecordPageConfig>& pages,
                                               const RecordsSyncOptions& options, const std::string& scraped_at,
                                               util::HttpClient& client) {
  const int wanted = options.max_workers <= 0 ? 1 : options.max_workers;
  const int workers = std::max(1, std::min<int>(wanted, static_cast<int>(pages.size())));
  std::vector<std::vector<NationalRecordRow>> page_rows(pages.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  std::exception_ptr first_error;
  // A page has a deadline of its own; the sync as a whole has one too, so
  // that slow pages, each within its own, cannot add up past it.
  const util::FetchDeadline deadline(options.sync_deadline);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      const auto note_failure = [&] {
        std::lock_guard lock(error_lock);
        if (!first_error) first_error = std::current_exception();
        failed.store(true);
        ++g_pages_failed;
      };
      for (;;) {
        if (failed.load()) return;
        const std::size_t index = next.fetch_add(1);
        if (index >= pages.size()) return;
        try {
          const FetchedPage fetched = fetch_page(pages[index].url, options.timeout, client, deadline);
          const util::HtmlPage html = decoded_page(fetched, pages[index].url);
          // The turn first: the page is counted in it, and its share of the
          // budget waited for in it, which its count sizes (no thread holds
          // a share but in its turn, so none holding one waits for a turn).
          // The sync's readers are its own few threads: they wait for a turn
          // however many others wait, within the sync's bound.
          const util::FetchDeadline wait(std::min(options.parse_wait, deadline.left()));
          const ParseTurn turn(pages[index].url, wait);
          // A sync that has failed keeps no rows: the pages waiting to be
          // read are not read, and a failure is noted before the next page
          // may start.
          if (failed.load()) return;
          const util::HtmlTokens tokens = counted_page(html, pages[index].url);
          const util::ByteBudget::Share parsing = parsing_share(tokens, pages[index].url, wait);
          if (failed.load()) return;
          ++g_pages_parsed;
          try {
            page_rows[index] = rows_of_page(pages[index], html, tokens, scraped_at);
          } catch (...) {
            note_failure();
          }
        } catch (...) {
          note_failure();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (first_error) std::rethrow_exception(first_error);
  std::vector<NationalRecordRow> rows;
  for (auto& part : page_rows) {
    for (auto& row : part) rows.push_back(std::move(row));
  }
  return rows;
}

std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ---- pages and their rows ---------------------------------------------------------------------

Json NationalRecordRow::to_json() const {
  return Json{{"federation_code", "OKPA"},
              {"source_system", "kirvanesto"},
              {"competition_mode", competition_mode},
              {"equipment", equipment},
              {"sex_code", sex_code},
              {"age_path", age_path},
              {"age_class_code", age_class_code},
              {"lift_code", lift_code},
              {"lift_label", lift_label},
              {"weight_class_key", weight_class_key},
              {"weight_class_sort_value", optional_number(weight_class_sort_value)},
              {"lifter_name", lifter_name},
              {"birth_year_suffix", birth_year_suffix},
              {"club", club},
              {"body_weight_kg", optional_number(body_weight_kg)},
              {"result_kg", optional_number(result_kg)},
              {"event_date", event_date},
              {"event_date_iso", event_date_iso},
              {"location", location},
              {"source_url", source_url},
              {"scraped_at", scraped_at}};
}

std::vector<RecordPageConfig> get_record_page_configs() {
  struct Mode {
    const char *mode, *equipment, *flag;
  };
  static constexpr Mode kModes[] = {{"classic_pl", "classic", "1"}, {"equipped_pl", "equipped", "0"}};
  static constexpr std::pair<const char*, const char*> kSexes[] = {{"M", "M"}, {"N", "F"}};
  static constexpr std::pair<const char*, const char*> kAges[] = {{"18", "18"}, {"23", "23"}, {"0", ""},  {"40", "40"},
                                                                  {"50", "50"}, {"60", "60"}, {"70", "70"}};
  const std::string base = reference_data_settings().records_base_url;
  std::vector<RecordPageConfig> pages;
  for (const auto& mode : kModes) {
    for (const auto& [sex_code, sex_in_address] : kSexes) {
      for (const auto& [age_path, age_suffix] : kAges) {
        RecordPageConfig page;
        page.competition_mode = mode.mode;
        page.equipment = mode.equipment;
        page.sex_code = sex_code;
        page.age_path = age_path;
        page.age_class_code = std::string(sex_code) + age_suffix;
        page.url = base + "/records/1/" + mode.flag + "/" + sex_in_address + "/" + age_path + "/";
        pages.push_back(std::move(page));
      }
    }
  }
  return pages;
}

std::optional<std::string> normalize_lift_label(std::string_view label) {
  std::string text = util::collapse_whitespace(label);
  if (text.empty()) return std::nullopt;
  if (const auto paren = text.find('('); paren != std::string::npos) text.resize(paren);
  std::u32string kept;
  for (char32_t cp : code_points(util::unicode_lower(util::trim_text(text)))) {
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || cp == U'\u00e5' || cp == U'\u00e4' ||
        cp == U'\u00f6') {
      kept.push_back(cp);
    }
  }
  const std::string key = to_utf8(kept);
  static const std::pair<const char*, const char*> kLifts[] = {
      {"squat", "squat"},     {"jalkakyykky", "squat"},  {"benchpress", "bench"}, {"penkkipunnerrus", "bench"},
      {"deadlift", "deadlift"}, {"maastanosto", "deadlift"}, {"total", "total"},   {"yhteistulos", "total"}};
  for (const auto& [name, code] : kLifts) {
    if (key == name) return std::string(code);
  }
  return std::nullopt;
}

std::string normalize_weight_class_key(std::string_view text) {
  std::string cleaned;
  for (char c : text) {
    if (!is_blank(static_cast<unsigned char>(c))) cleaned += c;
  }
  // Non-breaking spaces are white space too.
  for (std::size_t at; (at = cleaned.find("\xC2\xA0")) != std::string::npos;) cleaned.erase(at, 2);
  cleaned = util::ascii_lower(cleaned);
  for (std::size_t at; (at = cleaned.find("kg")) != std::string::npos;) cleaned.erase(at, 2);
  if (cleaned.empty()) return "";
  const bool open_ended = cleaned.back() == '+';
  const std::string rest = open_ended ? cleaned.substr(0, cleaned.size() - 1) : cleaned;
  const auto number = parse_float(rest);
  if (!number) return cleaned;
  return number_text(*number) + (open_ended ? "+" : "");
}

std::optional<double> weight_class_sort_value(std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (key.back() == '+') {
    return parse_float(key.substr(0, key.size() - 1)) ? std::optional<double>(999.0) : std::nullopt;
  }
  return parse_float(key);
}

std::pair<std::string, std::string> split_lifter_cell(std::string_view text) {
  const std::string cell = util::collapse_whitespace(text);
  const auto at = cell.rfind(" / ");
  if (at == std::string::npos) return {cell, ""};
  return {util::trim_text(cell.substr(0, at)), util::trim_text(cell.substr(at + 3))};
}

namespace {

std::vector<NationalRecordRow> read_record_table(const RecordPageConfig& page, const util::HtmlPage& html,
                                                 const util::HtmlTokens& tokens, std::string_view scraped_at) {
  const HtmlDocument document(html, tokens);
  // Each table with the nearest h2 or h3 before it, in one walk in document
  // order; a heading's text is read once, when a table follows it.
  std::vector<std::pair<HtmlNode, std::size_t>> tables;
  std::vector<util::CappedText> headings{util::CappedText{}};  // [0]: no heading
  HtmlNode heading;
  std::size_t heading_index = 0;
  HtmlDocument::walk(document.root(), [&](HtmlNode node) {
    const std::string_view tag = node.name();
    if (tag == "h2" || tag == "h3") {
      heading = node;
      heading_index = 0;
    }
    if (tag == "table") {
      if (heading && heading_index == 0) {
        heading_index = headings.size();
        headings.push_back(record_text(heading));
      }
      tables.emplace_back(node, heading_index);
    }
    return true;
  });

  std::vector<NationalRecordRow> rows;
  for (const auto& [table, table_heading] : tables) {
    const std::vector<HtmlNode> table_rows = HtmlDocument::own_rows(table);
    std::string label = headings[table_heading].text;
    std::optional<std::string> lift = lift_of(headings[table_heading]);
    for (HtmlNode tr : table_rows) {
      // Records and section labels stand in td cells; a row of th is a header.
      const auto cells = HtmlDocument::own_cells(tr, 7, [](HtmlNode cell) { return cell.is("th"); });
      if (cells.size() == 1) {
        util::CappedText text = record_text(cells[0]);
        if (auto code = lift_of(text)) {
          label = std::move(text.text);
          lift = std::move(code);
        }
        continue;
      }
      if (cells.size() < 7 || !lift) continue;
      std::string texts[7];
      for (int i = 0; i < 7; ++i) texts[i] = record_text(cells[i]).text;
      NationalRecordRow row;
      row.competition_mode = page.competition_mode;
      row.equipment = page.equipment;
      row.sex_code = page.sex_code;
      row.age_path = page.age_path;
      row.age_class_code = page.age_class_code;
      row.lift_code = *lift;
      row.lift_label = label;
      row.weight_class_key = normalize_weight_class_key(texts[0]);
      row.weight_class_sort_value = weight_class_sort_value(row.weight_class_key);
      std::tie(row.lifter_name, row.birth_year_suffix) = split_lifter_cell(texts[1]);
      row.club = texts[2];
      row.body_weight_kg = parse_float(texts[3]);
      row.result_kg = parse_float(texts[4]);
      row.event_date = texts[5];
      row.event_date_iso = parse_date_iso(texts[5]).value_or("");
      row.location = texts[6];
      row.source_url = page.url;
      row.scraped_at = scraped_at;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<NationalRecordRow> rows_of_page(const RecordPageConfig& page, const util::HtmlPage& html,
                                            const util::HtmlTokens& tokens, std::string_view scraped_at) {
  std::vector<NationalRecordRow> rows;
  try {
    rows = read_record_table(page, html, tokens, scraped_at);
  } catch (const util::HtmlTooComplex& error) {
    throw std::runtime_error("Records page refused (" + std::string(error.what()) + "): " + page.url);
  }
  if (rows.empty()) throw std::runtime_error("Records page returned no rows: " + page.url);
  return rows;
}

}  // namespace

// Pages parsed at once hold their trees at once, and a tree takes many times
// its page's bytes. Parsing a real page takes milliseconds and fetching it most
// of a second, so the sync keeps its eight fetches but parses at most two
// largest parses' estimated memory at once: eight real pages together (some
// megabytes each), the largest page the reader takes with one other.
util::ByteBudget& records_parsing_budget() {
  static util::ByteBudget budget(2 * util::HtmlLimits{}.max_tree_bytes);
  return budget;
}

RecordsParseCounts records_parse_counts() { return {g_pages_parsed.load(), g_pages_failed.load()}; }

std::vector<NationalRecordRow> parse_record_table(const RecordPageConfig& page, std::string_view html,
                                                  std::string_view scraped_at) {
  const util::FetchDeadline wait(RecordsSyncOptions{}.parse_wait);
  const ParseTurn turn(page.url, wait);
  const util::HtmlPage decoded = decoding(page.url, [&] { return util::HtmlPage(html); });
  const util::HtmlTokens tokens = counted_page(decoded, page.url);
  const util::ByteBudget::Share parsing = parsing_share(tokens, page.url, wait);
  return read_record_table(page, decoded, tokens, scraped_at);
}

std::vector<NationalRecordRow> fetch_record_page(const RecordPageConfig& page, std::chrono::seconds timeout,
                                                 std::string_view scraped_at, util::HttpClient& client) {
  const FetchedPage fetched = fetch_page(page.url, timeout, client, util::FetchDeadline(kPageDeadline));
  const util::HtmlPage html = decoded_page(fetched, page.url);
  const util::FetchDeadline wait(RecordsSyncOptions{}.parse_wait);
  const ParseTurn turn(page.url, wait);
  const util::HtmlTokens tokens = counted_page(html, page.url);
  const util::ByteBudget::Share parsing = parsing_share(tokens, page.url, wait);
  return rows_of_page(page, html, tokens, scraped_at);
}

// ---- the sync ------------------------------------------------------------------------------------

Json sync_okpa_records(const RecordsSyncOptions& options) {
  const fs::path db_path = ensure_reference_db();
  const std::string started_at = utcnow_iso();
  std::int64_t run_id = 0;
  {
    auto db = open_reference_db();
    run_id = insert_se_sync_run(*db, started_at);  // committed on its own (autocommit)
  }
  util::HttpClient& client = options.client != nullptr ? *options.client : util::default_http_client();
  try {
    const std::vector<NationalRecordRow> rows =
        fetch_all_pages(get_record_page_configs(), options, started_at, client);

    Json records = Json::array();
    for (const auto& row : rows) records.push_back(row.to_json());
    const fs::path snapshot = reference_data_settings().reference_dir / REFERENCE_SNAPSHOT_DIR_NAME /
                              ("okpa_records_" + snapshot_stamp() + ".json");
    Json document{{"synced_at", started_at}, {"record_count", rows.size()}, {"records", std::move(records)}};
    util::atomic_write_text(snapshot, util::dump_indent2(document));

    {
      auto db = open_reference_db();
      SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
      db->exec("DELETE FROM national_records");
      insert_record_rows(*db, run_id, rows);
      finish_se_sync_run(*db, run_id, "completed", static_cast<std::int64_t>(rows.size()), snapshot.string(),
                         std::nullopt);
      tx.commit();
    }
    invalidate_record_cache();
    return Json{{"db_path", db_path.string()},
                {"record_count", rows.size()},
                {"snapshot_path", snapshot.string()},
                {"started_at", started_at}};
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    try {
      auto db = open_reference_db();
      finish_se_sync_run(*db, run_id, "failed", 0, std::nullopt, error_text(error));
    } catch (const std::exception&) {
      // The run stays "running"; the sync's own failure is what the caller hears.
    }
    std::rethrow_exception(error);
  }
}

}  // namespace reference
