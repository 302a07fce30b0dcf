// The Kirvanesto profile provider without a server: identity rules, the
// profile address, the page parser, the bounded fetch over a scripted client
// and the cache file (name, bounds, strict reading).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "reference/kirvanesto_fixture.hpp"
#include "reference/kirvanesto_history.hpp"
#include "reference/kirvanesto_lookup.hpp"
#include "support/address_space_budget.hpp"
#include "support/app_test_support.hpp"
#include "support/encoded_pages.hpp"
#include "support/html_page_shapes.hpp"
#include "support/wrapped_rows.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"

namespace reference_kirvanesto_history_test {

namespace fs = std::filesystem;
namespace kh = reference::kirvanesto_history;
using namespace kirvanesto_test;

// Starts from an athlete that passes the identity rules and replaces fields by key, so a test
// names just what it changes. A null in changes is stored as null, which leaves the key in place
// with no usable value.
Json ann(Json changes = Json::object()) {
  Json athlete{{"id", "c1"}, {"first_name", "Ann"}, {"last_name", "Mäki"}, {"birth_year", 1992}, {"gender", "female"}};
  for (auto& item : changes.items()) athlete[item.key()] = item.value();
  return athlete;
}

// Turns a refusal into its code so that tables of cases can compare it as text. An exception of
// another type is not caught and fails the test, so a matching code also proves that a
// HistoryError was thrown.
std::string reason_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const kh::HistoryError& error) {
    return error.code();
  }
  // Reached when the action did not throw. In the tables below this differs from the expected
  // code, so an input accepted by mistake is reported under its case name.
  return "none";
}

// Same values as the athlete from ann(), and the name and year that the fixture pages carry in
// their heading. The ä matters: it takes other bytes in the address, in the digest text and in
// windows-1252.
const kh::ProfileIdentity kAnn{"c1", "Ann", "Mäki", 1992};

TEST(KirvanestoIdentity, AcceptedAndRefusedAthletes) {
  // The id is given as the number 17 and comes out as the text "17", so numeric and text ids share
  // one form from here on.
  const kh::ProfileIdentity identity = kh::profile_identity(ann({{"id", 17}}));
  EXPECT_EQ(identity.id, "17");
  EXPECT_EQ(identity.last_name, "Mäki");
  struct Case {
    const char* name;
    Json changes;
  };
  // Each entry spoils one field of a valid athlete, so the refusal can come from that field alone.
  // Two dots must be refused here because escaping keeps dots as they are, and ".." would stay a
  // parent step in the address. 1992.0 is refused although it is whole, since JSON holds it as a
  // floating-point number. 2100 is a future year for as long as the clock is before it.
  const std::vector<Case> refused{
      {"leading blank", {{"first_name", " Ann"}}},
      {"101 characters", {{"first_name", std::string(101, 'a')}}},
      {"slash", {{"first_name", "Ann/Marie"}}},
      {"backslash", {{"last_name", "M\\ki"}}},
      {"control character", {{"first_name", "An\tn"}}},
      {"two dots", {{"last_name", ".."}}},
      {"empty", {{"first_name", ""}}},
      {"not text", {{"first_name", 5}}},
      {"fraction year", {{"birth_year", 1992.5}}},
      {"whole fraction year", {{"birth_year", 1992.0}}},
      {"text year", {{"birth_year", "1992"}}},
      {"truth value year", {{"birth_year", true}}},
      {"year 1899", {{"birth_year", 1899}}},
      {"next year", {{"birth_year", 2100}}},
      {"no year", {{"birth_year", nullptr}}},
      {"no id", {{"id", nullptr}}},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(reason_of([&] { kh::profile_identity(ann(c.changes)); }), "identity_incomplete") << c.name;
  }
  // The other side of the length limit: 100 characters pass, while the 101 in the table above are
  // refused.
  EXPECT_EQ(kh::profile_identity(ann({{"first_name", std::string(100, 'a')}})).first_name.size(), 100u);
}

TEST(KirvanestoIdentity, ProfileAddressEscapesEverySegment) {
  // The setting ends in a slash on purpose. The expected address has a single slash before
  // "lifters", so the joining has to drop one.
  util::ScopedEnv base(std::string(kh::PROFILE_BASE_URL_SETTING), "http://127.0.0.1:9/");
  EXPECT_EQ(kh::profile_url(kAnn), "http://127.0.0.1:9/lifters/Ann/M%C3%A4ki/1992/");
  // A slash inside a name becomes %2F and cannot open a further path segment. A blank becomes %20,
  // not a plus sign, and the four marks _ ~ . - stay as they are.
  EXPECT_EQ(kh::encode_segment("Ann/Marie O'Neil_~.-"), "Ann%2FMarie%20O%27Neil_~.-");
  // Hides the value set above until the end of the test, so the address falls back to the built-in
  // base.
  util::ScopedEnv unset(std::string(kh::PROFILE_BASE_URL_SETTING), std::nullopt);
  EXPECT_EQ(kh::profile_url(kAnn), std::string(kh::BASE_URL) + "/lifters/Ann/M%C3%A4ki/1992/");
}

TEST(KirvanestoParse, BestsFromSuccessfulRowsOnly) {
  util::ScopedEnv base(std::string(kh::PROFILE_BASE_URL_SETTING), "http://127.0.0.1:9");
  const auto now = std::chrono::system_clock::now();
  // The heading has two blanks between the names and still matches, so runs of blanks are folded
  // before the comparison. Handing in the time makes fetched_at below predictable.
  const Json history = kh::parse_profile(profile_page("Ann  Mäki / 1992", standard_rows()), kAnn, now);
  EXPECT_EQ(history["competitor_id"], "c1");
  EXPECT_EQ(history["available"], true);
  EXPECT_TRUE(history["reason"].is_null());
  // Json is an ordered_json, whose objects compare equal only with their keys in the same order.
  // These literals therefore fix the order of the keys as well as their values.
  EXPECT_EQ(history["match"], (Json{{"verified", false},
                                    {"manual_verification", false},
                                    {"method", "profile_name_birth_year"},
                                    {"name", "Ann Mäki"},
                                    {"birth_year", 1992}}));
  EXPECT_EQ(history["source"]["system"], "kirvanesto");
  EXPECT_EQ(history["source"]["profile_url"], "http://127.0.0.1:9/lifters/Ann/M%C3%A4ki/1992/");
  EXPECT_EQ(history["source"]["fetched_at"], kh::iso_with_offset(now));

  // Four groups come from two kinds of equipment times full meet or bench only. The "Raw" row
  // belongs to neither kind and adds no group. The order is fixed too: both full-meet groups
  // first, then the bench ones.
  std::vector<std::string> modes;
  for (const Json& group : history["groups"]) modes.push_back(group["mode"]);
  EXPECT_EQ(modes, (std::vector<std::string>{"classic_pl", "equipped_pl", "classic_bp", "equipped_bp"}));
  const Json& classic = history["groups"][0]["pbs"];
  EXPECT_EQ(history["groups"][0]["label"], "Klassinen voimanosto");
  EXPECT_EQ(classic["squat"]["value"], 155.5);  // the struck 170 and the DQ 160 do not count
  // An unsuccessful row is dropped whole, not lift by lift: the bench of 90 beside the DQ and the
  // 95 beside the struck squat do not count. The 97,5 of row 6 goes to the bench-only group, which
  // leaves 87,5 from row 4.
  EXPECT_EQ(classic["bench"]["value"], 87.5);
  // Comes from row 1, since row 4 has 172 and the higher 185 and 190 stand in dropped rows. Bests
  // of one group may thus come from different meets.
  EXPECT_EQ(classic["deadlift"]["value"], 180.0);
  EXPECT_EQ(classic["total"]["value"], 415.0);
  // An equal later total keeps the earlier row.
  EXPECT_EQ(classic["total"]["provenance"], (Json{{"system", "kirvanesto"},
                                                  {"profile_url", "http://127.0.0.1:9/lifters/Ann/M%C3%A4ki/1992/"},
                                                  {"row_number", 1},
                                                  {"event_date", "2022-03-12"},
                                                  {"meet_name", "SM 2022"},
                                                  {"equipment", "classic"},
                                                  {"event", "SBD"}}));
  // Rows are numbered from 1 in page order and the dropped ones are counted, so the 155,5 is in
  // row 4 although rows 2 and 3 gave nothing.
  EXPECT_EQ(classic["squat"]["provenance"]["row_number"], 4);
  const Json& classic_bench = history["groups"][2]["pbs"];
  // The en dash and the em dash in the squat and deadlift cells mean no lift, not a failed one.
  // The row stays successful but holds a bench alone, so not even its total becomes a best.
  EXPECT_EQ(classic_bench.size(), 1u);  // bench only
  EXPECT_EQ(classic_bench["bench"]["value"], 97.5);
  EXPECT_EQ(classic_bench["bench"]["provenance"]["event"], "B");
  // This row writes its gaps as a hyphen and an empty cell, and its equipment as "Varusteet"
  // instead of "Varuste". Both spellings lead to the equipped groups.
  EXPECT_EQ(history["groups"][3]["pbs"]["bench"]["value"], 120.0);
  EXPECT_EQ(history["groups"][1]["pbs"]["total"]["value"], 480.0);
}

TEST(KirvanestoParse, FailedCellsByClass) {
  // The fixture passes a cell that already starts with "<td" through unchanged, which lets rows B
  // and C carry their own marks: a "failed" class on the cell and a del element inside it.
  const Json history = kh::parse_profile(
      profile_page("Ann Mäki / 1992", {{"1.1.2020", "Klassinen", "A", "100", "50", "120", "270"},
                                        {"2.1.2020", "Klassinen", "B", "<td class=\"lift failed\">110</td>", "55", "125", "290"},
                                        {"3.1.2020", "Klassinen", "C", "<td><del>115</del></td>", "55", "125", "295"}}),
      kAnn);
  EXPECT_EQ(history["groups"].size(), 1u);
  // Rows B and C have the higher totals, 290 and 295. That 270 remains shows that one failed lift
  // takes the total of its row with it.
  EXPECT_EQ(history["groups"][0]["pbs"]["total"]["value"], 270.0);
}

TEST(KirvanestoParse, RefusedPages) {
  // A row that would be accepted, placed in many of the pages below so that they cannot be refused
  // merely for having no successful result.
  const Row good{"1.1.2020", "Klassinen", "A", "100", "50", "120", "270"};
  const std::string header = "<tr><th>Pvm</th><th>Varuste</th><th>Kilpailu</th><th>SQ</th><th>BP</th><th>DL</th><th>Yht</th></tr>";
  struct Case {
    const char* name;
    std::string html;
    const char* reason;
  };
  // Each page breaks one rule. "Results" counts as a results heading next to "Tulokset", so that
  // page has two such tables; "Pvm" and "Date" name the same column, so that one has it twice. A
  // single bad date refuses the whole page even after a good row, instead of skipping its row. The
  // order of day and month in 01/02/2020 is open, and that form is not read.
  const std::vector<Case> cases{
      {"other capitals", profile_page("ann mäki / 1992", {good}), "profile_identity_mismatch"},
      {"other year", profile_page("Ann Mäki / 1993", {good}), "profile_identity_mismatch"},
      {"two h1", profile_page("Ann Mäki / 1992", {good}, "<h1>Ann Mäki / 1992</h1>"), "profile_identity_mismatch"},
      {"two results tables", profile_page("Ann Mäki / 1992", {good}, "<h3>Results</h3><table>" + header + "</table>"),
       "results_table_unavailable"},
      {"no results table", "<h1>Ann Mäki / 1992</h1><h2>Muut</h2><table>" + header + "</table>",
       "results_table_unavailable"},
      {"column missing",
       "<h1>Ann Mäki / 1992</h1><h2>Tulokset</h2><table><tr><th>Pvm</th><th>Varuste</th><th>Kilpailu</th><th>SQ</th>"
       "<th>BP</th><th>DL</th></tr></table>",
       "results_columns_unavailable"},
      {"column twice",
       "<h1>Ann Mäki / 1992</h1><h2>Tulokset</h2><table><tr><th>Pvm</th><th>Date</th><th>Varuste</th><th>Kilpailu</th>"
       "<th>SQ</th><th>BP</th><th>DL</th><th>Yht</th></tr></table>",
       "results_columns_unavailable"},
      {"short row", profile_page("Ann Mäki / 1992", {{"1.1.2020", "Klassinen", "A", "100", "50", "120"}}),
       "results_columns_unavailable"},
      {"next year", profile_page("Ann Mäki / 1992", {good, {"1.1.2100", "Klassinen", "A", "1", "1", "1", "3"}}),
       "results_date_unavailable"},
      {"before birth", profile_page("Ann Mäki / 1992", {{"1.1.1991", "Klassinen", "A", "1", "1", "1", "3"}}),
       "results_date_unavailable"},
      {"unreadable date", profile_page("Ann Mäki / 1992", {{"01/02/2020", "Klassinen", "A", "1", "1", "1", "3"}}),
       "results_date_unavailable"},
      {"nothing successful", profile_page("Ann Mäki / 1992", {{"1.1.2020", "Klassinen", "A", "x", "50", "120", "270"}}),
       "no_successful_results"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason_of([&] { kh::parse_profile(c.html, kAnn); }), c.reason) << c.name;
  }
}

TEST(KirvanestoFetch, BoundedRequestAndItsFailures) {
  util::ScopedEnv base(std::string(kh::PROFILE_BASE_URL_SETTING), "http://127.0.0.1:9");
  // Answers from the reply function and records what was sent, so no network is touched and the
  // request itself can be checked.
  ScriptedHttp http;
  http.reply = [](const util::HttpRequest&) { return html_answer(profile_page("Ann Mäki / 1992", standard_rows())); };
  EXPECT_EQ(kh::fetch_profile(kAnn, &http)["groups"].size(), 4u);
  // A reference into the vector of recorded requests. It must be read before the next fetch,
  // because a further push_back may move the elements.
  const util::HttpRequest& sent = http.requests.at(0);
  EXPECT_EQ(sent.url, "http://127.0.0.1:9/lifters/Ann/M%C3%A4ki/1992/");
  EXPECT_EQ(sent.max_response_bytes, 2u * 1024 * 1024);
  EXPECT_EQ(sent.connect_timeout, std::chrono::seconds(4));
  EXPECT_EQ(sent.read_timeout, std::chrono::seconds(4));
  // The total limit stands beside the limits for connecting and for a single read. It ends an
  // answer that keeps arriving in small pieces, each of them within its 4 seconds.
  EXPECT_EQ(sent.total_timeout, std::chrono::seconds(20));
  EXPECT_EQ(sent.headers, (util::HttpHeaderList{{"User-Agent", "RAKTO/1.0 (explicit speaker profile refresh)"},
                                                {"Accept", "text/html"},
                                                {"Accept-Language", "fi,en;q=0.8"}}));

  // The reply is a function, not a stored response, so that a case can also throw as the client
  // does when a transfer fails.
  struct Case {
    const char* name;
    std::function<util::HttpResponse()> reply;
    const char* reason;
  };
  // A redirect counts as an HTTP error, and a length that is not a plain number is treated like
  // one that is too large. The return after a throw is never reached; it gives the lambda the
  // return type that std::function needs. The last case shows that a parser refusal keeps its own
  // code and does not turn into profile_fetch_failed.
  const std::vector<Case> cases{
      {"404", [] { return html_answer("", 404); }, "profile_http_error"},
      {"redirect", [] { return html_answer("", 302); }, "profile_http_error"},
      {"json", [] { auto r = html_answer("{}"); r.headers = {{"Content-Type", "application/json"}}; return r; },
       "profile_content_type"},
      {"length not a number", [] { auto r = html_answer("x"); r.headers.push_back({"Content-Length", "1e3"}); return r; },
       "profile_too_large"},
      {"declared too large", [] { throw util::HttpError(util::HttpFailure::too_large, "cap"); return html_answer(""); },
       "profile_too_large"},
      // Read as a browser shows it: "Ann M\uFFFDki".
      {"ill-formed UTF-8", [] { return html_answer("<h1>Ann M\xE4ki / 1992</h1>"); }, "profile_identity_mismatch"},
      {"too large once decoded",
       [] {
         // 1,572,864 bytes, below the 2 MiB limit as received. In windows-1252 each 0xE4 is an ä,
         // which takes two bytes in UTF-8, so the decoded text has 3,145,728 bytes and passes the
         // limit.
         auto r = html_answer(std::string(1536 * 1024, '\xE4'));
         r.headers = {{"Content-Type", "text/html; charset=windows-1252"}};
         return r;
       },
       "profile_too_large"},
      {"refused", [] { throw util::HttpError(util::HttpFailure::connection, "refused"); return html_answer(""); },
       "profile_fetch_failed"},
      {"mismatch passes through", [] { return html_answer(profile_page("Ann Maki / 1992", standard_rows())); },
       "profile_identity_mismatch"},
  };
  for (const Case& c : cases) {
    // The lambda refers to the loop variable c, so it is good for this round only. The next round,
    // or the assignment after the loop, replaces it before another fetch.
    http.reply = [&](const util::HttpRequest&) { return c.reply(); };
    EXPECT_EQ(reason_of([&] { kh::fetch_profile(kAnn, &http); }), c.reason) << c.name;
  }

  // A page in windows-1252, said by its answer, is read as its letters.
  http.reply = [](const util::HttpRequest&) {
    auto r = html_answer(test_support::windows_1252_bytes(profile_page("Ann Mäki / 1992", standard_rows())));
    // Replaces the header list instead of adding to it, because html_answer has already put in a
    // Content-Type that says UTF-8.
    r.headers = {{"Content-Type", "text/html; charset=windows-1252"}};
    return r;
  };
  EXPECT_EQ(kh::fetch_profile(kAnn, &http)["groups"].size(), 4u);
}

// GoogleTest builds this object anew for each test, so every test starts with its own cache
// directory and with the base address set before a page is parsed.
class KirvanestoCacheTest : public ::testing::Test {
 protected:
  core_test::TempDir dir_;
  util::ScopedEnv base_{std::string(kh::PROFILE_BASE_URL_SETTING), "http://127.0.0.1:9"};
  // The histories differ in nothing but their fetch time. That is the value the reader measures
  // age from, so a test makes an entry old or future by moving it.
  Json history(std::chrono::system_clock::time_point at) {
    return kh::parse_profile(profile_page("Ann Mäki / 1992", standard_rows()), kAnn, at);
  }
};

TEST_F(KirvanestoCacheTest, FileNameIsTheDigestOfTheSortedAsciiIdentity) {
  const std::string text = kh::identity_digest_text(kAnn);
  EXPECT_EQ(text, R"({"birth_year": 1992, "first_name": "Ann", "id": "c1", "last_name": "M\u00e4ki"})");
  EXPECT_EQ(kh::cache_path(dir_.path(), kAnn),
            dir_.path() / "speaker_history" / ("kirvanesto-" + util::sha256_hex(text) + ".json"));
}

TEST_F(KirvanestoCacheTest, RoundTripStalenessAndStrictReading) {
  const auto now = std::chrono::system_clock::now();
  kh::write_cache(dir_.path(), kAnn, history(now - std::chrono::hours(1)), std::nullopt);
  const fs::path file = kh::cache_path(dir_.path(), kAnn);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The loop variable is unsigned on purpose. Where char is signed, bytes from 0x80 up would be
  // negative and pass the comparison.
  for (unsigned char c : bytes) ASSERT_LT(c, 0x80);  // ASCII only
  EXPECT_EQ(util::parse_json_text(bytes)["schema"], 1);
  EXPECT_EQ(util::parse_json_text(bytes)["identity"], kAnn.to_json());
  // Readable and writable by the owner alone, and the directory below is open to its owner alone.
  // The mask leaves out bits such as set-group-ID, which a directory can inherit from its parent.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path(), file);  // no temporary file stays
  }

  auto read = kh::read_cache(dir_.path(), kAnn, now);
  ASSERT_TRUE(read);
  // The entry was fetched an hour ago and counts as fresh; the 25 hours further down do not.
  EXPECT_EQ((*read)["stale"], false);
  EXPECT_TRUE((*read)["refresh_error"].is_null());
  EXPECT_EQ((*read)["groups"], history(now)["groups"]);

  // Fetched 25 hours ago: stale; a stored error: stale at once.
  kh::write_cache(dir_.path(), kAnn, history(now - std::chrono::hours(25)), std::nullopt);
  EXPECT_EQ((*kh::read_cache(dir_.path(), kAnn, now))["stale"], true);
  // These two flags describe an answer at the moment it is read. The test stores them on purpose
  // to see what the writer and the reader make of them.
  Json with_flags = history(now);
  with_flags["stale"] = true;
  with_flags["can_refresh"] = true;
  kh::write_cache(dir_.path(), kAnn, with_flags, std::string("profile_timeout"));
  read = kh::read_cache(dir_.path(), kAnn, now);
  // The fetch time is now, so age cannot be what makes this entry stale.
  EXPECT_EQ((*read)["stale"], true);
  EXPECT_EQ((*read)["refresh_error"], "profile_timeout");
  EXPECT_FALSE(util::parse_json_text(core_test::read_file(file))["payload"].contains("can_refresh"));

  // Ignored: another identity, a future fetch time, an oversized or damaged file.
  EXPECT_FALSE(kh::read_cache(dir_.path(), kh::ProfileIdentity{"c2", "Ann", "Mäki", 1992}, now));
  kh::write_cache(dir_.path(), kAnn, history(now + std::chrono::hours(1)), std::nullopt);
  EXPECT_FALSE(kh::read_cache(dir_.path(), kAnn, now));
  // Puts a good entry back, because the one before it was refused for its fetch time. The changes
  // below all start from this text.
  kh::write_cache(dir_.path(), kAnn, history(now), std::nullopt);
  std::string text = core_test::read_file(file);
  // Has to hold before the padding is worked out: the sizes are unsigned, and a longer text would
  // wrap the count of blanks round to a huge number.
  ASSERT_LT(text.size(), kh::MAX_CACHE_BYTES);
  // Blanks before the closing brace keep the JSON valid, so size is the one reason left to refuse
  // it. With n bytes of text the sum is (n - 1) + (limit + 1 - n) + 1, one byte over the limit.
  const std::string padded = text.substr(0, text.size() - 1) + std::string(kh::MAX_CACHE_BYTES + 1 - text.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), kh::MAX_CACHE_BYTES + 1);
  core_test::write_file(file, padded);
  EXPECT_FALSE(kh::read_cache(dir_.path(), kAnn, now));
  core_test::write_file(file, padded.substr(1));  // 131,072 bytes are still read
  EXPECT_FALSE(kh::read_cache(dir_.path(), kAnn, now));  // (no longer JSON)
  // The same padding with one blank less gives exactly the limit and is still valid JSON. The
  // entry is read, so the limit itself is allowed.
  core_test::write_file(file, text.substr(0, text.size() - 1) + std::string(kh::MAX_CACHE_BYTES - text.size(), ' ') + "}");
  EXPECT_TRUE(kh::read_cache(dir_.path(), kAnn, now));
  Json tampered = util::parse_json_text(text);
  // The provider writes false here. An entry that claims a verified match is refused although its
  // JSON, size and identity are all in order.
  tampered["payload"]["match"]["verified"] = true;
  core_test::write_file(file, util::dump_spaced_ascii(tampered));
  EXPECT_FALSE(kh::read_cache(dir_.path(), kAnn, now));
  // Undoes the first change, so the refusal below can come from the fetch time alone.
  tampered["payload"]["match"]["verified"] = false;
  tampered["payload"]["source"]["fetched_at"] = "3000-01-01T00:00:00+00:00";  // beyond the clock's range
  core_test::write_file(file, util::dump_spaced_ascii(tampered));
  EXPECT_FALSE(kh::read_cache(dir_.path(), kAnn, now));
  // An empty directory path means there is no cache: the answer is empty, with no exception.
  EXPECT_FALSE(kh::read_cache(fs::path(), kAnn, now));
}

TEST_F(KirvanestoCacheTest, TooLargeEntryWritesNothing) {
  const auto now = std::chrono::system_clock::now();
  kh::write_cache(dir_.path(), kAnn, history(now), std::nullopt);
  const std::string before = core_test::read_file(kh::cache_path(dir_.path(), kAnn));
  Json big = history(now);
  // The label alone fills the limit, so the JSON around it is certain to take the entry over.
  big["groups"][0]["label"] = std::string(kh::MAX_CACHE_BYTES, 'x');
  EXPECT_EQ(reason_of([&] { kh::write_cache(dir_.path(), kAnn, big, std::nullopt); }), "cache_too_large");
  // The old entry is still there byte for byte, so the size must be checked before the file is
  // replaced.
  EXPECT_EQ(core_test::read_file(kh::cache_path(dir_.path(), kAnn)), before);
}

TEST(KirvanestoLookupParse, RecordTablesClubsAndTheOlderLayout) {
  // The second records heading differs in level, capitals and blanks and is still recognised. In
  // the results table rows 2 and 3 give the same club, once with blanks around it, and row 4 has
  // no club cell at all.
  const std::string current =
      "<h1>Ann Mäki</h1><h2>Ennätykset (klassinen)</h2><table><tr><th>Jalkakyykky</th><td>170,5</td></tr>"
      "<tr><td>Penkkipunnerrus</td><td>95</td></tr><tr><td>Maastanosto</td><td>ei</td></tr>"
      "<tr><td>Yhteistulos</td><td>450</td></tr></table>"
      "<h3>Ennätykset  (VARUSTE)</h3><table><tr><td>Jalkakyykky</td><td>200</td></tr></table>"
      "<h2>Tulokset</h2><table><tr><th>Pvm</th><th>Seura</th></tr><tr><td>1</td><td>Voima</td></tr>"
      "<tr><td>2</td><td> Kunto </td></tr><tr><td>3</td><td>Kunto</td></tr><tr><td>4</td></tr></table>";
  const auto parsed = reference::parse_hvx_results(current);
  EXPECT_EQ(parsed.classic.squat, 170.5);
  EXPECT_EQ(parsed.classic.bench, 95.0);
  // "ei" is not a number. The lookup reports 0.0 for it and keeps the other lifts, where the
  // profile reader would drop the row.
  EXPECT_EQ(parsed.classic.deadlift, 0.0);
  EXPECT_EQ(parsed.classic.total, 450.0);
  EXPECT_EQ(parsed.equipped.squat, 200.0);
  EXPECT_EQ(parsed.club_name, "Kunto");

  // This layout has no headings, so the lifts are found by their place in the row. The row with a
  // star after the town ends up in classic, the other in equipped. Capital tags, an unquoted
  // attribute and a row with too few cells must not disturb the reading.
  const std::string older =
      "<table><TR><td>Date</td><td>Club</td></TR>\n<tr class=x><td>1.1.2019</td><td>Voima &amp; Kunto</td><td>150</td>"
      "<td>80</td><td>170,5</td><td>400,5</td><td>Tampere *</td></tr><tr><td>2.2.2019</td><td>Voima &amp; Kunto</td>"
      "<td>160</td><td>90</td><td>180</td><td>430</td><td>Turku</td></tr><tr><td>short</td></tr></table>";
  const auto old = reference::parse_hvx_results(older);
  EXPECT_EQ(old.classic.deadlift, 170.5);
  EXPECT_EQ(old.classic.total, 400.5);
  EXPECT_EQ(old.equipped.total, 430.0);
  EXPECT_EQ(old.club_name, "Voima & Kunto");
}

// Cells inside a wrapper the parser keeps in a row (<tr><form><td>…) are
// the row's cells, for the profile reader and the lookup alike.
TEST(KirvanestoParse, WrappedCellsAreTheRowsCells) {
  // One fixed time for all the parses, since fetched_at is part of the history and would otherwise
  // make equal pages differ.
  const auto now = std::chrono::system_clock::now();
  const std::string profile = profile_page("Ann Mäki / 1992", standard_rows());
  const Json history = kh::parse_profile(profile, kAnn, now);
  const std::string lookup =
      "<h1>Ann Mäki</h1><h2>Ennätykset (klassinen)</h2><table><tr><th>Jalkakyykky</th><td>170,5</td></tr>"
      "<tr><td>Yhteistulos</td><td>450</td></tr></table>"
      "<h2>Tulokset</h2><table><tr><th>Pvm</th><th>Seura</th></tr><tr><td>1</td><td>Voima</td></tr>"
      "<tr><td>2</td><td>Kunto</td></tr><tr><td>3</td><td>Kunto</td></tr></table>";
  for (const auto& wrappers : test_support::row_wrappers()) {
    const std::string name = test_support::wrapper_name(wrappers);
    // Compares the complete history, so a wrapper that shifted a column or a row number would show
    // up as well as a wrong best.
    EXPECT_EQ(kh::parse_profile(test_support::wrap_row_cells(profile, wrappers), kAnn, now), history) << name;
    const auto bests = reference::parse_hvx_results(test_support::wrap_row_cells(lookup, wrappers));
    EXPECT_EQ(bests.classic.squat, 170.5) << name;
    EXPECT_EQ(bests.classic.total, 450.0) << name;
    EXPECT_EQ(bests.club_name, "Kunto") << name;
  }
}

// A heading of a megabyte before a thousand tables: held once and read only
// as far as a heading is compared, by the profile reader and the lookup
// alike. A copy per table would pass the bound at once.
TEST(KirvanestoParse, ALargeHeadingBeforeManyTablesIsReadOnce) {
  std::string tables = "<h2>" + std::string(1'000'000, 'x') + "</h2>";
  for (int i = 0; i < 1000; ++i) tables += "<table><tr><td>Jalkakyykky</td><td>300</td></tr></table>";
  // The extra text stands between the records table and the results heading, so the reader passes
  // the long heading and all thousand tables before it reaches the rows it needs.
  const std::string page = profile_page("Ann Mäki / 1992", standard_rows(), tables);
  // Several hundred blanks and a line break follow the word. The heading must still count as
  // "Tulokset", so a cut at a fixed length may not change what it is compared as.
  const std::string tulokset = "<h2>Tulokset " + std::string(600, ' ') + "\n</h2>";
  // 64 MiB, set up after the profile page is built and in force to the end of the test, so it
  // covers both parsers. A copy of the heading for each table would need about 1 GB.
  core_test::AddressSpaceBudget budget(64 << 20);
  const Json history = kh::parse_profile(page, kAnn);
  EXPECT_EQ(history["groups"][0]["pbs"]["total"]["value"], 415.0);
  const auto bests = reference::parse_hvx_results(
      "<h2>Ennätykset (klassinen)</h2><table><tr><td>Jalkakyykky</td><td>170</td></tr></table>" + tables +
      tulokset + "<table><tr><th>Seura</th></tr><tr><td>Voima</td></tr></table>");
  // The thousand tables under the long heading name a squat of 300. It stays at 170, so a records
  // row counts only under a records heading.
  EXPECT_EQ(bests.classic.squat, 170.0);
  EXPECT_EQ(bests.club_name, "Voima");
}

// A lifter's page in the shapes sites write tables: the results table read
// as from the plain page by the profile reader, its club table by the
// lookup; a template row, a row a script writes, script and style in cells
// and a select's other options are none of it.
TEST(KirvanestoParse, EveryPageShapeReadsTheSameHistory) {
  const auto now = std::chrono::system_clock::now();
  // The plain page gives the expected value. The loop compares complete histories including row
  // numbers, so a template or script row that was merely counted would already fail.
  const Json history = kh::parse_profile(profile_page("Ann Mäki / 1992", standard_rows()), kAnn, now);
  const std::vector<std::vector<std::string>> clubs = {{"1.1.2020", "Kuopion Voima"}, {"2.2.2021", "Oulun Kunto"},
                                                       {"3.3.2022", "Oulun Kunto"}};
  for (const test_support::RowShape& shape : test_support::row_shapes()) {
    const std::string profile =
        "<!doctype html><html><head><title>Profiili</title></head><body><h1>Ann Mäki / 1992</h1><h2>Ennätykset</h2>"
        "<table><tr><td>Jalkakyykky</td><td>1</td></tr></table><h2>Tulokset</h2><table><thead><tr><th>Pvm</th>"
        "<th>Varuste</th><th>Kilpailu</th><th>SQ</th><th>BP</th><th>DL</th><th>Yht</th></tr></thead><tbody>" +
        test_support::shaped_rows(standard_rows(), shape) + "</tbody></table></body></html>";
    EXPECT_EQ(kh::parse_profile(profile, kAnn, now), history) << shape.name;
    // For the lookup the column names go through the same shaping as the rows, so the club column
    // has to be found in a header written in that shape too.
    const std::string lookup = "<h1>Ann Mäki</h1><h2>Tulokset</h2><table>" +
                               test_support::shaped_rows(clubs, shape, {"Pvm", "Seura"}) + "</table>";
    EXPECT_EQ(reference::parse_hvx_results(lookup).club_name, "Oulun Kunto") << shape.name;
  }
}

}  // namespace reference_kirvanesto_history_test
