// The federation panel over HTTP: its guards, the review package of the
// meet's context read back with zipfile and openpyxl, the JSON and single
// files, and the preview upload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/competition_contexts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "results/bench_competitions_fixture.hpp"
#include "support/app_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/busy_bench_store.hpp"
#include "support/emit_recorder.hpp"
#include "support/held_parse_turns.hpp"
#include "util/child_process.hpp"
#include "util/crypto.hpp"
#include "results/federation_exchange.hpp"
#include "util/byte_budget.hpp"
#include "util/html/html.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "results/results.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace results_federation_routes_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// One attempt: "g" three good lights, "r" three red, "b" good, red,
// red+yellow, "2" good, good, red, "-" declared and undecided, "" none.
struct Lifter {
  // Doubles as the key of the competitor in the state, as SetUp stores each lifter under
  // `s.COMPETITORS[l.id]`. Two rows with the same id would leave one competitor.
  std::string id;
  std::string first_name;
  std::string last_name;
  std::string gender;
  double body_weight;
  // Names a class that SetUp puts in place, either through the category route or straight into the
  // state. A new id here needs its class there as well.
  std::string category_id;
  std::string club;
  // Must hold nine marks, since make_competitor reads indexes 0 to 8 without looking at the size.
  // A lift that is not contested still takes its three places as "", as in Ek's row.
  std::vector<std::string> attempts;  // squat 1-3, bench 1-3, deadlift 1-3
  std::string mode = "classic_pl";
  // Passed on as is_official. Vieras is the one lifter with false here, and the export is expected
  // to leave him out.
  bool official = true;
  bool absent = false;
};

// A vector of nine copies of "g", for lifters whose lights do not matter to a test.
const std::vector<std::string> kAllGood(9, "g");

// Each lifter stands for a case the export tests look up by name: split lights (Virta), a lift
// without a good attempt (Carlsson), an undecided last attempt (Kesken), a name that starts like a
// formula with an ampersand in the club (Kaava), an absentee (Poissa), another sport (Ek) and an
// unofficial lifter (Vieras). Adding or removing an official powerlifter changes the expected
// count of six rows.
std::vector<Lifter> meet_lifters() {
  return {
      {"virta", "Anna", "Virta", "female", 61.5, "N_Naiset_63_PL", "Rauta", {"g", "g", "b", "g", "2", "g", "g", "g", "g"}},
      {"aalto", "Jussi", "Aalto", "male", 82.5, "M_Miehet_83_PL", "Kuula", kAllGood},
      {"carlsson", "Olli", "Carlsson", "male", 83.0, "M_Miehet_83_PL", "Voima",
       {"r", "r", "r", "g", "g", "g", "g", "g", "g"}},
      {"kesken", "Kalle", "Kesken", "male", 80.0, "M_Miehet_83_PL", "Voima",
       {"g", "g", "g", "g", "g", "g", "g", "g", "-"}},
      {"kaava", "=1+2", "Kaava", "male", 90.0, "M_Kasin_93_PL", "A&B", kAllGood},
      {"poissa", "Paavo", "Poissa", "male", 79.0, "M_Miehet_83_PL", "Voima", std::vector<std::string>(9, ""),
       "classic_pl", true, true},
      {"ek", "Pekka", "Ek", "male", 81.0, "M_Miehet_83_BP", "Kuula", {"", "", "", "g", "g", "g", "", "", ""},
       "classic_bp"},
      {"vieras", "Urho", "Vieras", "male", 82.0, "M_Miehet_83_PL", "Kuula", kAllGood, "classic_pl", false},
  };
}

// Builds the competitor from JSON first and then sets the mode, the two flags, the birth year and
// the attempts on the object. The birth year is 1990 for all, and the starting weights are the
// same for everyone.
core::Competitor make_competitor(const Lifter& l) {
  core::Competitor c = core::Competitor::from_json(Json{{"id", l.id},
                                                        {"first_name", l.first_name},
                                                        {"last_name", l.last_name},
                                                        {"gender", l.gender},
                                                        {"body_weight", l.body_weight},
                                                        {"squat_start", 100.0},
                                                        {"bench_start", 60.0},
                                                        {"deadlift_start", 120.0},
                                                        {"club_name", l.club},
                                                        {"category_id", l.category_id}});
  c.competition_mode = l.mode;
  c.is_official = l.official;
  c.is_absent = l.absent;
  c.birth_year = 1990;
  // The flat index gives the lift by division and the attempt by remainder. Index 7 is 7 / 3 = 2,
  // the third lift, and 7 % 3 + 1 = 2, its second attempt.
  for (std::size_t i = 0; i < 9; ++i) {
    const std::string& mark = l.attempts[i];
    // Skipping leaves the attempt without a weight and without lights, which is how an undeclared
    // attempt differs from the declared "-".
    if (mark.empty()) continue;
    const core::Lift lift = core::LIFTS[i / 3];
    const int attempt = static_cast<int>(i % 3) + 1;
    // The weight depends on the attempt number alone: 105, 110 and 115 in all three lifts. It is
    // set for "-" too, so that attempt is declared but has no decision.
    c.attempt_weight(lift, attempt) = core::Number(100.0 + 5.0 * attempt);
    // A mark that is none of the four letters ends in the empty list, so a mistyped letter behaves
    // like "-" and makes the attempt pending rather than failing the test.
    const std::vector<std::string> lights = mark == "g"   ? std::vector<std::string>{"good", "good", "good"}
                                            : mark == "r" ? std::vector<std::string>{"red", "red", "red"}
                                            : mark == "b" ? std::vector<std::string>{"good", "red", "red+yellow"}
                                            : mark == "2" ? std::vector<std::string>{"good", "good", "red"}
                                                          : std::vector<std::string>{};
    // Runs over the lights given, so for "-" the decision row stays as the competitor was made.
    for (std::size_t k = 0; k < lights.size(); ++k) c.decision_row(lift, attempt)[k] = lights[k];
  }
  return c;
}

// Runs a program to its end and returns its result, with its output as text. The limit of 90
// seconds keeps a hanging Python or Chromium from hanging the test; callers check succeeded()
// themselves.
util::ChildProcessResult run(std::vector<std::string> argv) {
  util::ChildProcessOptions options;
  options.argv = std::move(argv);
  options.time_limit = std::chrono::seconds(90);
  return util::run_child_process(options);
}

// The package read back with Python's zipfile and openpyxl.
Json read_back(const fs::path& file) {
  // RAKTO_TEST_SOURCE_DIR has to be set in the environment of the test, because a std::string
  // cannot be made from a null pointer.
  const std::string script = std::string(std::getenv("RAKTO_TEST_SOURCE_DIR")) + "/tests/results/read_federation_package.py";
  const auto result = run({"/usr/bin/python3", script, file.string()});
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
  // function returns one.
  EXPECT_TRUE(result.succeeded()) << result.error << result.stderr_text;
  // Empty output is parsed as an empty object. Json::parse would throw on an empty text and hide
  // the message of the failed script above.
  return Json::parse(result.stdout_text.empty() ? "{}" : result.stdout_text);
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", a text that ends in the separator gives a last
// empty piece, and an empty text gives one empty piece. The separator must not be empty, or the
// search would find it at the same place forever. Quotes mean nothing here, so a CSV cell with a
// comma inside would count as two cells.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    // The last piece runs to the end of the text, so the length is npos there instead of a
    // difference.
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + separator.size();
  }
}

// The operations nonce that cookie() puts into a session unless told otherwise. preview() derives
// its header from the same value, which is why the two match by default.
constexpr const char* kOperationsNonce = "0123456789abcdef0123456789abcdef";

class FederationRoutesTest : public ::testing::Test {
 protected:
  // Starts a server on an empty directory and fills the core's global state with users, four
  // classes, the lifters and the details of the meet. One class goes through the HTTP route and
  // the rest is written directly, under the state's lock.
  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    server_->runtime().stop_competition_automation();
    {
      // The block lets the lock go before the POST below. That request is handled by the server,
      // which may need the same lock while this thread waits for the answer.
      std::lock_guard lock(core::STATE_IO_LOCK);
      // The username equals the role, since cookie() uses one word for both. A test that asks with
      // another role needs a user added here.
      for (const char* role : {"admin", "executive", "secretary", "weighin"}) {
        core::state().USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
      }
    }
    // A hand-made class carries only `weight_limit`.
    ASSERT_EQ(request("POST", "/api/category",
                      Json{{"category_id", "M_Kasin_93_PL"}, {"name", "Kasin 93"}, {"gender", "male"}, {"weight_limit", 93}}
                          .dump(),
                      {{"Content-Type", "application/json"}})
                  .status,
              201);
    // Taken again for the direct writes and held to the end of SetUp, so a request sees the meet
    // either before or after all of them.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // Classes of the packaged table name their limit in `weight_class_kg`.
    for (const auto& [id, age, limit] : std::vector<std::tuple<const char*, const char*, int>>{
             {"N_Naiset_63_PL", "Naiset", 63}, {"M_Miehet_83_PL", "Miehet", 83}, {"M_Miehet_83_BP", "Miehet", 83}}) {
      // The id serves as the name as well. The age class given here is what the CSV shows,
      // "Miehet" for Aalto.
      s.CATEGORIES[id] = Json{{"name", id}, {"age_class", age}, {"weight_class_kg", limit}};
    }
    for (const auto& l : meet_lifters()) s.COMPETITORS[l.id] = make_competitor(l);
    // The letter ä is there on purpose for the tests: the CSV must carry it as UTF-8 and the JSON
    // export as an escape.
    s.COMPETITION_INFO["name"] = "Kevät SM 2025";
    s.COMPETITION_INFO["date"] = "2025-04-12";
    s.COMPETITION_INFO["location"] = "Tampere";
    s.COMPETITION_INFO["organizer"] = "Rauta-Veikot ry";
  }
  // The server goes first, so no request can still be reading the global state when it is cleared.
  // Clearing it keeps the lifters of one test out of the next one.
  void TearDown() override {
    server_.reset();
    core_test::clear_core_state();
  }

  // Makes a logged-in session without the login page: the server's own codec encodes it, so the
  // server accepts it as its own. The result is the whole "name=value" text of a Cookie header.
  std::string cookie(const std::string& role, const std::string& nonce = kOperationsNonce) {
    auto codec = server_->runtime().app().session_codec();
    web::Session session;
    session.set("logged_in", true);
    session.set("username", role);
    session.set("role", role);
    session.set("operations_nonce", nonce);
    return codec->settings().name + "=" + codec->encode_value(session);
  }
  // Has to match what the server takes for its own origin, port included. The port belongs to the
  // running server, so the text is built at each call.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Computes the panel's nonce as the server does: an HMAC-SHA-256 over a fixed prefix and the
  // session's operations nonce, keyed with the session signing key. The first test checks it
  // against the nonce the panel hands out, and the upload tests send it back.
  std::string nonce_of(const std::string& operations) const {
    return util::hmac_sha256_hex(server_->runtime().app().session_codec()->signing_key(),
                                 std::string("rakto-federation-panel:") + operations);
  }

  // Sends one request with the session cookie of the given role. An empty role sends no cookie at
  // all, which is how a visitor without a login is played.
  web::testing::ClientResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                                       web::testing::HeaderList headers = {}, const std::string& role = "admin") {
    // A client of its own for each call, so that the tests with several uploading threads can call
    // this at the same time without sharing a connection.
    web::testing::Client client("127.0.0.1", server_->port());
    if (!role.empty()) headers.emplace_back("Cookie", cookie(role));
    return client.request(method, target, body, headers);
  }
  web::testing::ClientResponse get(const std::string& target, web::testing::HeaderList headers = {},
                                   const std::string& role = "admin") {
    return request("GET", target, "", std::move(headers), role);
  }
  // Takes the first context listed, which is the meet's. The id is valid only while that
  // competition stays current, so tests fetch it before they change anything.
  std::string context_id() {
    const auto answer = get("/api/federation/contexts");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body)["contexts"][0]["context_id"].get<std::string>();
  }
  // The body has to be on disk, because the Python reader takes a path. The name lands in the
  // test's temporary directory.
  Json read_download(const web::testing::ClientResponse& answer, const std::string& name) {
    const fs::path file = dir_.path() / name;
    core_test::write_file(file, answer.body);
    return read_back(file);
  }

  // A multipart form of the given parts (name, filename or "", content).
  static std::string form(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
    // The boundary XyZzy is written out here and in the default content type of preview(); the two
    // must stay the same. Names and contents go in unescaped, so a test may not use the boundary
    // line inside a file.
    std::string body;
    for (const auto& [name, filename, content] : parts) {
      body += "--XyZzy\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      // A part with a file name is a file upload and gets a content type, one without is a plain
      // field. {"sport", "", "PL"} thus becomes a field with the value PL.
      if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: text/plain";
      body += "\r\n\r\n" + content + "\r\n";
    }
    // The closing boundary has two more dashes at its end; without them the form counts as cut
    // off.
    return body + "--XyZzy--\r\n";
  }
  // Posts an upload that passes the guards unless a test says otherwise: own origin, matching
  // nonce and the admin's cookie. The extra headers change that set, so a refusal test names just
  // the header it breaks.
  web::testing::ClientResponse preview(const std::string& body, web::testing::HeaderList extra = {},
                                       const std::string& content_type = "multipart/form-data; boundary=XyZzy") {
    web::testing::HeaderList headers{{"Content-Type", content_type},
                                     {"Origin", origin()},
                                     {"X-RAKTO-Federation-Nonce", nonce_of(kOperationsNonce)}};
    // An extra header replaces the default of the same name, and an empty value only removes it:
    // {"Origin", ""} sends no Origin. Names are compared letter by letter, so they must be spelled
    // as above, capitals included.
    for (auto& [name, value] : extra) {
      // Removed before the new value is added, as otherwise the request would carry the header
      // twice.
      headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }),
                    headers.end());
      if (!value.empty()) headers.emplace_back(name, value);
    }
    return request("POST", "/api/federation/preview", body, headers);
  }

  // Declared before the server, so it is destroyed after it: the directory outlives the server
  // that keeps its data there, even if TearDown did not run.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
};

// Called for refusals as well as for good answers, since an error page must be kept out of caches
// just as the results are. The body is printed with the first check to show which answer failed.
void expect_panel_headers(const web::testing::ClientResponse& answer) {
  EXPECT_EQ(answer.header("Cache-Control").value_or(""), "no-store") << answer.body;
  EXPECT_EQ(answer.header("Referrer-Policy").value_or(""), "no-referrer");
  EXPECT_EQ(answer.header("X-Content-Type-Options").value_or(""), "nosniff");
}

// The refusals go from login to role to origin, and each case passes the guards before the one it
// fails at. "weighin" is a real active user, so its 403 comes from the role and not from an
// unknown name.
TEST_F(FederationRoutesTest, GuardsComeInTheirOrderAndEveryAnswerIsUncacheable) {
  struct Case {
    const char* name;
    std::string role;
    web::testing::HeaderList headers;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no login", "", {}, 401, "Login required."},
      {"weighin", "weighin", {}, 403, "Insufficient privileges."},
      {"foreign origin", "admin", {{"Origin", "https://evil.example"}}, 403, "Open this panel from the server's own origin."},
      {"cross-site fetch", "admin", {{"Sec-Fetch-Site", "cross-site"}}, 403, "Open this panel from the server's own origin."},
  };
  for (const Case& c : cases) {
    const auto answer = get("/api/federation/contexts", c.headers, c.role);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(Json::parse(answer.body), (Json{{"error", c.error}})) << c.name;
    expect_panel_headers(answer);
  }
  // The nonce is the same for the three roles, because it is derived from the operations nonce of
  // the session and not from the user.
  for (const std::string& role : {"admin", "secretary", "executive"}) {
    const auto answer = get("/api/federation/contexts", {{"Origin", origin()}}, role);
    ASSERT_EQ(answer.status, 200) << role << answer.body;
    expect_panel_headers(answer);
    const Json body = Json::parse(answer.body);
    EXPECT_EQ(body["nonce"], nonce_of(kOperationsNonce));
    EXPECT_EQ(body["formats"], Json::array({"zip", "csv", "xlsx", "html", "json"}));
    // One context, although the state also holds a bench-press class with Ek in it.
    ASSERT_EQ(body["contexts"].size(), 1u);
    EXPECT_EQ(body["contexts"][0]["competition"]["name"], "Kevät SM 2025");
    EXPECT_EQ(body["contexts"][0]["sport"], "powerlifting");
  }
}

// Checks the export's parameters one fault at a time, then shows that an id stops working once its
// competition has been replaced.
TEST_F(FederationRoutesTest, ExportRefusalsAndAReplacedCompetition) {
  const std::string id = context_id();
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // A repeated context_id is refused even when both values are equal and valid. "ABC" does not
  // have the form of an id and is a bad request, while 64 letters "a" have the form but match no
  // current competition, which is a conflict (409) and tells the panel to load its list again.
  const std::vector<Case> cases = {
      {"context_id=" + id + "&format=pdf", 400, "Choose zip, csv, xlsx, html or json."},
      {"context_id=" + id + "&context_id=" + id, 400, "Unsupported or duplicate export parameter."},
      {"context_id=" + id + "&download=1", 400, "Unsupported or duplicate export parameter."},
      {"context_id=ABC", 400, "Select a current competition context."},
      {"context_id=" + std::string(64, 'a'), 409, std::string(core::COMPETITION_CONTEXT_CHANGED)},
  };
  for (const Case& c : cases) {
    const auto answer = get("/api/federation/export?" + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(Json::parse(answer.body), (Json{{"error", c.error}})) << c.query;
    expect_panel_headers(answer);
  }
  // Starting a new competition makes the id fetched at the top of the test outdated.
  const auto replaced = request("POST", "/api/competition/new", Json{{"name", "Syyskisat"}}.dump(),
                                {{"Content-Type", "application/json"}, {"Origin", origin()}});
  ASSERT_EQ(replaced.status, 201) << replaced.body;
  // The same id would have been exported before the POST. Now it gets the answer of an unknown id,
  // and not the results of the new competition.
  const auto answer = get("/api/federation/export?context_id=" + id);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(Json::parse(answer.body), (Json{{"error", std::string(core::COMPETITION_CONTEXT_CHANGED)}}));
}

// Follows one package through its four parts: the README, the CSV, the workbook and the page. The
// reader script returns them in one JSON document, with the plain files under "texts" and the
// workbook under "xlsx".
TEST_F(FederationRoutesTest, TheZipHoldsTheReviewFilesOfTheMeet) {
  // No format is named in the query, and the zip is what comes back.
  const auto answer = get("/api/federation/export?context_id=" + context_id());
  ASSERT_EQ(answer.status, 200) << answer.body;
  expect_panel_headers(answer);
  EXPECT_EQ(answer.header("Content-Type").value_or(""), "application/zip");
  EXPECT_NE(answer.header("Content-Disposition").value_or("").find("federation-review.zip"), std::string::npos);
  const Json zip = read_download(answer, "federation-review.zip");
  EXPECT_EQ(zip["names"], Json::array({"results.csv", "results.xlsx", "results.html", "README.txt"}));
  EXPECT_EQ(zip["compress_types"], Json::array({8, 8, 8, 8}));  // deflate

  const std::string readme = zip["texts"]["README.txt"];
  // The checks below use fixed places up to lines[8], so the length is asserted first; a shorter
  // README fails here instead of reading past the end.
  const auto lines = split(readme, "\n");
  ASSERT_GE(lines.size(), 10u);
  EXPECT_TRUE(lines[0].starts_with("REVIEW REQUIRED: "));
  EXPECT_EQ(lines[2], "Schema: rakto.federation-review.v1");
  EXPECT_EQ(lines[4], "No private contacts, audit entries or judge identities are included.");
  EXPECT_EQ(lines[5], "Blank means not supplied, not zero. kg applies to loads/bodyweight; RB result is repetitions.");
  EXPECT_EQ(lines[6], "CSV uses UTF-8 BOM and formula-prefix quoting; XLSX numeric fields are typed.");
  // The warning that a review is required stands at the top and again further down, word for word.
  EXPECT_EQ(lines[8], lines[0]);
  // The meet still has Kesken's undecided attempt and was not closed, so the note about
  // provisional results has to appear. The finished reps competition further down checks the
  // opposite.
  EXPECT_NE(readme.find("Snapshot is not marked complete; results may be provisional."), std::string::npos);
  EXPECT_NE(readme.back(), '\n');

  // The CSV: byte-order mark, CR LF, 62 columns, the statuses of the Part.
  const std::string csv = zip["texts"]["results.csv"];
  ASSERT_TRUE(csv.starts_with("\xEF\xBB\xBF"));
  // The text after the three bytes of the mark is cut at CR LF. The file's last line end leaves an
  // empty record, which the loop below skips.
  const auto records = split(csv.substr(3), "\r\n");
  const auto header = split(records[0], ",");
  ASSERT_EQ(header.size(), 62u);
  std::map<std::string, std::map<std::string, std::string>> rows;
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (records[r].empty()) continue;
    const auto cells = split(records[r], ",");
    // Also catches a cell with a comma in it, since split() would then count 63 cells.
    ASSERT_EQ(cells.size(), 62u) << records[r];
    std::map<std::string, std::string> row;
    for (std::size_t c = 0; c < 62; ++c) row[header[c]] = cells[c];
    // Keyed by the name as the CSV writes it, so the formula-like name is found under "'=1+2
    // Kaava" with its apostrophe. Two lifters of the same name would fall together and lower the
    // count.
    rows[row["name"]] = row;
  }
  EXPECT_EQ(rows.size(), 6u);  // no Ek (bench press), no Vieras (unofficial)
  // The lookups with [] add an empty row for a name that is missing, so a lost lifter shows as a
  // status of "" in the message and does not crash the test.
  EXPECT_EQ(rows["Anna Virta"]["status"], "result");
  // His three squats are all red, so there is no good squat to build a total on, and the row is
  // marked for a person to look at instead of being given as a result.
  EXPECT_EQ(rows["Olli Carlsson"]["status"], "requires_review");
  EXPECT_EQ(rows["Kalle Kesken"]["status"], "provisional");
  EXPECT_EQ(rows["Paavo Poissa"]["status"], "dns");
  EXPECT_EQ(rows["'=1+2 Kaava"]["status"], "result");
  EXPECT_EQ(rows["Jussi Aalto"]["bodyweight"], "82.5");
  // The mark "b" has one good light and two reds, the mark "2" below has two good and one red: the
  // majority decides. The yellow card shown with a red counts as part of that red.
  EXPECT_EQ(rows["Anna Virta"]["squat_3_status"], "bad");
  EXPECT_EQ(rows["Anna Virta"]["bench_2_status"], "good");
  // Declared with a weight but without lights, and this one open attempt makes the whole row
  // provisional.
  EXPECT_EQ(rows["Kalle Kesken"]["deadlift_3_status"], "pending");
  EXPECT_EQ(rows["Jussi Aalto"]["competition_name"], "Kevät SM 2025");
  EXPECT_EQ(rows["Jussi Aalto"]["competition_sport"], "PL");
  EXPECT_EQ(rows["Jussi Aalto"]["weight_class"], "83");
  EXPECT_EQ(rows["Jussi Aalto"]["age_class"], "Miehet");
  // A class made by hand names its limit in `weight_limit` only.
  EXPECT_EQ(rows["'=1+2 Kaava"]["weight_class"], "93.0");

  // The workbook.
  const Json& book = zip["xlsx"];
  EXPECT_EQ(book["sheet_names"], Json::array({"Review", "Results", "Attempts"}));
  // The three sheets share their print and header layout, so they are checked in one loop and the
  // sheet's name goes into the message.
  for (const char* name : {"Review", "Results", "Attempts"}) {
    const Json& sheet = book["sheets"][name];
    EXPECT_EQ(sheet["freeze_panes"], "A2") << name;
    EXPECT_FALSE(sheet["auto_filter"].is_null()) << name;
    EXPECT_TRUE(sheet["fit_to_page"].get<bool>()) << name;
    // Zero leaves the number of pages in height open: the sheet is fitted to the page in width and
    // runs on downwards.
    EXPECT_EQ(sheet["fit_to_height"], 0) << name;
    // One page wide is the default of the format. A writer may leave a default out, and the reader
    // then gives null, so both are accepted.
    EXPECT_TRUE(sheet["fit_to_width"] == 1 || sheet["fit_to_width"].is_null()) << name;
    EXPECT_EQ(sheet["orientation"], "landscape") << name;
    EXPECT_EQ(sheet["paper_size"], 9) << name;
    EXPECT_EQ(sheet["print_title_rows"], "$1:$1") << name;
    EXPECT_EQ(sheet["header_fill"], "FF173D46") << name;
    EXPECT_TRUE(sheet["header_bold"].get<bool>()) << name;
  }
  // The first row of the sheet holds the headings. Cells are found by position: 2 is the name, 9
  // the club and 10 the bodyweight, so a new column before them shifts these checks.
  const Json& results = book["sheets"]["Results"]["rows"];
  // Without the flag, a sheet that lacks Aalto would pass, because the check inside the loop would
  // not run.
  bool found_aalto = false;
  for (const Json& row : results) {
    if (row[2] == "Jussi Aalto") {
      found_aalto = true;
      EXPECT_EQ(row[10], 82.5);  // bodyweight, a number
    }
    if (row[2] == "'=1+2 Kaava") EXPECT_EQ(row[9], "A&B");
  }
  EXPECT_TRUE(found_aalto);
  EXPECT_EQ(book["sheets"]["Review"]["rows"][1], Json::array({"schema", "rakto.federation-review.v1"}));
  // Widths in characters as the writer stores them (with Excel's padding).
  const auto width = [&](const char* sheet, const char* column) {
    // The cast drops the fraction that the padding adds, so a stored width of 14.7 would compare
    // as 14.
    return static_cast<int>(book["sheets"][sheet]["widths"][column].get<double>());
  };
  EXPECT_EQ(width("Review", "B"), 100);
  EXPECT_EQ(width("Review", "A"), 14);  // "generated_at" and 2
  EXPECT_EQ(book["sheets"]["Review"]["row_heights"]["2"], 45);
  EXPECT_EQ(width("Results", "A"), 12);  // at least 12
  EXPECT_EQ(book["sheets"]["Results"]["body_alignment"], Json::array({"top", true}));

  // The page must escape the club's ampersand as "A&amp;B", and it carries a content policy that
  // allows inline styles and nothing else.
  const std::string html = zip["texts"]["results.html"];
  for (const char* expected : {"<html lang=\"en\">", "content=\"default-src 'none'; style-src 'unsafe-inline'\"",
                               "<title>Federation review package</title>", "A&amp;B", "=1+2 Kaava"}) {
    EXPECT_NE(html.find(expected), std::string::npos) << expected;
  }
}

// Asks for each format by name. The parameters come in both orders, format first for the JSON and
// last for the others, and either order is accepted.
TEST_F(FederationRoutesTest, SingleFilesAndTheJsonPreview) {
  const std::string id = context_id();
  const auto json = get("/api/federation/export?format=json&context_id=" + id);
  ASSERT_EQ(json.status, 200) << json.body;
  expect_panel_headers(json);
  EXPECT_EQ(json.header("Content-Type").value_or(""), "application/json");
  EXPECT_NE(json.header("Content-Disposition").value_or("").find("federation-preview.json"), std::string::npos);
  EXPECT_TRUE(std::all_of(json.body.begin(), json.body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  // The spaces after the colon and the comma are part of what is checked, so the text of the file
  // is fixed and not just its parsed content.
  EXPECT_NE(json.body.find("\"schema\": \"rakto.federation-review.v1\", "), std::string::npos);
  EXPECT_NE(json.body.find("Kev\\u00e4t SM 2025"), std::string::npos);
  const Json review = Json::parse(json.body);
  // The same six lifters as the rows of the CSV.
  EXPECT_EQ(review["results"].size(), 6u);
  EXPECT_EQ(review["review_required"], true);

  struct Case {
    const char* format;
    const char* type;
    const char* name;
  };
  for (const Case& c : {Case{"csv", "text/csv; charset=utf-8", "results.csv"},
                        Case{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "results.xlsx"},
                        Case{"html", "text/html; charset=utf-8", "results.html"}}) {
    const auto answer = get("/api/federation/export?context_id=" + id + "&format=" + c.format);
    ASSERT_EQ(answer.status, 200) << c.format << answer.body;
    EXPECT_EQ(answer.header("Content-Type").value_or(""), c.type);
    EXPECT_NE(answer.header("Content-Disposition").value_or("").find(c.name), std::string::npos);
    expect_panel_headers(answer);
  }
}

// Each case starts from an upload that would be accepted and changes one thing, so the message
// shows which check answered.
TEST_F(FederationRoutesTest, PreviewRefusals) {
  // A valid form. The cases that use it can fail only for their headers.
  const std::string csv_form = form({{"format", "", "csv"}, {"sport", "", "PL"}, {"file", "t.csv", "name;result\nA;1\n"}});
  struct Case {
    const char* name;
    std::string body;
    web::testing::HeaderList headers;
    std::string content_type;
    int status;
    const char* error;
  };
  const std::string multipart = "multipart/form-data; boundary=XyZzy";
  // The limits meet here. 2,097,153 bytes is 2 MiB and one byte: the file is too large, but the
  // request as a whole still fits. The last case has 2,097,152 + 65,536 + 1 = 2,162,689 bytes, one
  // above the request limit, and is answered 413 although it is no form at all, so the size is
  // judged before the form is read. Four parts with two files are a wrong choice of fields (400),
  // while five parts exceed the limit (413) however small they are.
  const std::vector<Case> cases = {
      {"no origin", csv_form, {{"Origin", ""}}, multipart, 403, "Reload the panel and retry with its session nonce."},
      {"nonce of another login", csv_form, {{"X-RAKTO-Federation-Nonce", nonce_of("ffffffffffffffffffffffffffffffff")}},
       multipart, 403, "Reload the panel and retry with its session nonce."},
      {"json body", "{}", {}, "application/json", 415, "Use a multipart HTML or CSV file upload."},
      {"two files",
       form({{"format", "", "csv"}, {"sport", "", "PL"}, {"file", "a.csv", "name;result\n"}, {"file", "b.csv", "x"}}), {},
       multipart, 400, "Supply one file, one format and one sport."},
      {"five parts",
       form({{"format", "", "csv"}, {"sport", "", "PL"}, {"file", "a.csv", "x"}, {"a", "", "1"}, {"b", "", "2"}}), {},
       multipart, 413, "Upload exceeds the size limit."},
      {"pdf format", form({{"format", "", "pdf"}, {"sport", "", "PL"}, {"file", "a.pdf", "x"}}), {}, multipart, 400,
       "Explicit HTML/CSV format and PL/BP/MB/RB sport are required."},
      {"lower-case sport", form({{"format", "", "csv"}, {"sport", "", "pl"}, {"file", "a.csv", "x"}}), {}, multipart, 400,
       "Explicit HTML/CSV format and PL/BP/MB/RB sport are required."},
      {"2 MiB and a byte",
       form({{"format", "", "csv"}, {"sport", "", "PL"}, {"file", "a.csv", std::string(2'097'153, 'a')}}), {}, multipart,
       413, "File exceeds the 2 MiB limit."},
      {"undocumented header", form({{"format", "", "csv"}, {"sport", "", "PL"}, {"file", "a.csv", "name;result;x\nA;1;2\n"}}),
       {}, multipart, 400, "CSV requires unique documented headers, including name and result."},
      {"malformed", "--XyZzy\r\nno end", {}, multipart, 400, "Malformed upload."},
      {"above the request limit", std::string(2'097'152 + 65'536 + 1, 'a'), {}, multipart, 413,
       "Upload exceeds the request limit."},
  };
  for (const Case& c : cases) {
    auto headers = c.headers;
    const auto answer = preview(c.body, headers, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(Json::parse(answer.body), (Json{{"error", c.error}})) << c.name;
    expect_panel_headers(answer);
  }
  // The core's origin check still refuses a foreign page's POST first.
  const auto foreign = preview(csv_form, {{"Origin", "https://evil.example"}});
  // The status alone is compared, since this answer comes from the core's check and not from the
  // panel.
  EXPECT_EQ(foreign.status, 403);
}

TEST_F(FederationRoutesTest, PreviewReadsAPublicResultsPageAndACsv) {
  // The result table is the last one. Before it stand a table that exists only as text in a
  // script, a login table in a form, and a hidden table with result headings; none of them may
  // give a row. The attempts carry their verdicts in the class attribute, and one has both "good"
  // and "bad".
  const std::string page = R"(<!DOCTYPE html><html><body>
<script>document.write("<table><tr><th>Sij.</th></tr></table>")</script>
<h2>Naiset 63 kg</h2>
<form><input name="q"><table><tr><td>login</td></tr></table></form>
<table hidden><tr><th>Sij.</th><th>M/N</th></tr></table>
<table>
<tr><th>Sij.</th><th>M/N</th><th>Sarja</th><th>Paino</th><th>Nimi</th><th>Seura</th><th colspan="4">Jalkakyykky</th><th colspan="4">Penkkipunnerrus</th><th colspan="4">Maastanosto</th><th>Tulos</th><th>IPF GL</th></tr>
<tr><th>1.</th><th>2.</th><th>3.</th><th>Tulos</th><th>1.</th><th>2.</th><th>3.</th><th>Tulos</th><th>1.</th><th>2.</th><th>3.</th><th>Tulos</th></tr>
<tr><td>1</td><td>N</td><td>63</td><td>61,5</td><td>Matti Meikäläinen / 1985</td><td>Rauta</td><td class="good">100</td><td class="bad">105</td><td class="good bad">105</td><td>100</td><td class="good">60</td><td class="good">62,5</td><td>65</td><td>62,5</td><td class="good">120</td><td class="good">130</td><td class="bad">140</td><td>130</td><td>292,5</td><td>60,123</td></tr>
<tr><td>2</td><td>N</td><td>63</td><td>62,0</td><td>Liisa Esimerkki / 85</td><td>Voima</td><td class="good">90</td><td class="good">95</td><td class="bad">100</td><td>95</td><td class="good">50</td><td class="bad">55</td><td class="bad">55</td><td>50</td><td class="good">110</td><td class="good">120</td><td class="good">125</td><td>125</td><td>270</td><td>55,5</td></tr>
</table></body></html>)";
  const auto answer = preview(form({{"format", "", "html"}, {"sport", "", "PL"}, {"file", "tulokset.html", page}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  expect_panel_headers(answer);
  const Json preview_document = Json::parse(answer.body);
  EXPECT_EQ(preview_document["schema"], "rakto.archive-preview.v1");
  EXPECT_EQ(preview_document["sport"], "PL");
  // The hash is taken over the bytes of the uploaded file alone, without the form around it, so it
  // can be compared with a saved copy of the page.
  EXPECT_EQ(preview_document["source"]["sha256"], util::sha256_hex(page));
  // The file name sent with the upload, tulokset.html, is not taken over as the source.
  EXPECT_EQ(preview_document["source"]["name"], "manual upload");
  EXPECT_EQ(preview_document["source"]["adapter"], "tallimo-public-html-2026-09");
  const Json& rows = preview_document["rows"];
  // Just the two lifters: the two heading rows and the tables before give nothing.
  ASSERT_EQ(rows.size(), 2u);
  // The cell "Matti Meikäläinen / 1985" is divided into the name and the four-digit year, and the
  // uncut text stays in the source cells below.
  EXPECT_EQ(rows[0]["values"]["name"], "Matti Meikäläinen");
  EXPECT_EQ(rows[0]["values"]["birth_year"], "1985");
  EXPECT_EQ(rows[0]["source"]["cells"][4], "Matti Meikäläinen / 1985");
  EXPECT_EQ(rows[0]["source"]["table_heading"], "Naiset 63 kg");
  EXPECT_EQ(rows[0]["source"]["table_number"], 2);
  // The attempts form one flat list that starts with the squats, so the first three belong to the
  // squat. The third cell has both classes, and a contradictory verdict is given as "unknown" and
  // not guessed.
  const Json& squats = rows[0]["values"]["attempts"];
  EXPECT_EQ(squats[0]["status"], "good");
  EXPECT_EQ(squats[1]["status"], "bad");
  EXPECT_EQ(squats[2]["status"], "unknown");
  // The key is the place of the cell in its row, counted from 0: place, M/N, class, weight, name
  // and club take 0 to 5, so the first squat is 6.
  EXPECT_EQ(rows[0]["source"]["attempt_verdicts"]["6"], "good");
  // Her cell ends in "/ 85". Two digits do not tell the century, so the name is cut out all the
  // same, the year stays empty and the row gets the warning below.
  EXPECT_EQ(rows[1]["values"]["name"], "Liisa Esimerkki");
  EXPECT_EQ(rows[1]["values"]["birth_year"], "");
  EXPECT_EQ(rows[1]["warnings"],
            Json::array({"Two-digit birth-year suffix retained in source; century not inferred."}));

  // The smallest CSV that is accepted: the two required headers, separated by a semicolon, and one
  // row.
  const auto csv = preview(form({{"format", "", "csv"}, {"sport", "", "PL"}, {"file", "a.csv", "name;result\nMatti;500\n"}}));
  ASSERT_EQ(csv.status, 200) << csv.body;
  const Json csv_document = Json::parse(csv.body);
  ASSERT_EQ(csv_document["rows"].size(), 1u);
  EXPECT_EQ(csv_document["rows"][0]["values"]["name"], "Matti");
  EXPECT_EQ(csv_document["rows"][0]["values"]["result"], "500");
  EXPECT_EQ(csv_document["source"]["adapter"], "generic-csv-v1");
}

// Uploads well inside the size limit that the parser could not take: each
// is refused as a page of no supported layout, and the server carries on.
TEST_F(FederationRoutesTest, PagesTooDeepOrTangledForTheReaderAreRefusedAsUnsupported) {
  auto repeat = [](const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Formatting tags left open when their block closes are opened again by an HTML parser in the
  // next block that has text. 500 open b tags and 20,000 blocks would make 500 × 20,000 =
  // 10,000,000 elements from about 250 kB of text. The ids differ because the parser keeps at most
  // three identical formatting tags for opening again.
  std::string reopened = "<div>";
  for (int i = 0; i < 500; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  reopened += "</div>" + repeat("<div>x</div>", 20'000);
  const std::vector<std::pair<const char*, std::string>> pages = {
      {"80,000 nested b", repeat("<b>", 80'000)},
      {"80,000 nested divs", repeat("<div>", 80'000)},
      {"5,000 nested tables", repeat("<table><tr><td>", 5'000)},
      {"formatting tags opened again in every block", reopened},
      {"CDATA of SVG straight in a table", "<table><svg><desc><![CDATA[y]]> x"},
  };
  for (const auto& [name, page] : pages) {
    const auto answer = preview(form({{"format", "", "html"}, {"sport", "", "PL"}, {"file", "tulokset.html", page}}));
    EXPECT_EQ(answer.status, 400) << name;
    EXPECT_EQ(Json::parse(answer.body)["error"],
              "No supported result rows found; login, calendar, PDF and arbitrary tables are not supported.")
        << name;
  }
  // Asked after all the pages, to show that the server still runs and answers.
  EXPECT_EQ(get("/api/federation/contexts").status, 200);
}

// A result page with a header cell of 1,001 attributes, past the reader's bounds.
std::string crowded_page() {
  // The th tag is left open here, so that the loop can add a0=x to a1000=x, which is 1,001
  // attributes. The names differ because a parser drops an attribute that repeats a name.
  std::string page = "<table><tr><th";
  for (int i = 0; i < 1'001; ++i) page += " a" + std::to_string(i) + "=x";
  return page + ">Sij.</th></tr></table>";
}

// With as many pages being read and waiting as the process takes, an HTML
// upload is refused at once as busy, with when to ask again; a CSV upload
// and the panel's other requests are answered as ever, and the upload is
// read once the pages before it are.
TEST_F(FederationRoutesTest, AnUploadPastThePagesReadAtOnceIsRefusedAsBusy) {
  // Has a known heading but no row of results, so once it is read it is refused with 400. In this
  // test a 400 therefore means that the page had its turn, and 503 that it had not.
  const std::string page = "<table><tr><th>Sij.</th></tr></table>";
  const std::string html_form = form({{"format", "", "html"}, {"sport", "", "PL"}, {"file", "t.html", page}});
  core_test::HeldParseTurns reading;
  // One thread for each waiting place. Each waits inside the constructor of its turn while the
  // running turns are held, and gives the turn up as soon as it gets it.
  std::vector<core_test::BoundedThread> readers;
  for (std::size_t i = 0; i < util::HtmlParseTurn::waiting_places(); ++i) {
    readers.emplace_back([] { const util::HtmlParseTurn turn; });
  }
  // The threads start in their own time. An upload sent before all places are taken would get one
  // and wait, and not be refused.
  ASSERT_TRUE(core_test::wait_until(
      [] { return util::HtmlParseTurn::waiting_now() == util::HtmlParseTurn::waiting_places(); },
      std::chrono::seconds(10)));

  const auto busy = preview(html_form);
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(Json::parse(busy.body)["error"], "Palvelin lukee juuri muita sivuja. Yritä hetken kuluttua uudelleen.");
  EXPECT_EQ(busy.header("Retry-After").value_or(""), "5");
  // A page is counted in its turn: one its count would refuse is busy too.
  const auto crowded = preview(form({{"format", "", "html"}, {"sport", "", "PL"}, {"file", "t.html", crowded_page()}}));
  EXPECT_EQ(crowded.status, 503) << crowded.body;
  // A CSV upload needs no parse turn, so it is answered while the HTML readers are all taken.
  EXPECT_EQ(preview(form({{"format", "", "csv"}, {"sport", "", "PL"}, {"file", "a.csv", "name;result\nA;1\n"}})).status,
            200);
  EXPECT_EQ(get("/api/federation/contexts").status, 200);

  // Before the joins, because the readers are waiting for the turns held here and could not end
  // otherwise.
  reading.let_go();
  for (core_test::BoundedThread& reader : readers) reader.join();
  EXPECT_EQ(preview(html_form).status, 400);  // read: no rows of a supported layout
}

// An HTML upload is counted in its turn, and waits for its share of the
// previews' budget holding that turn (no thread holds a share but in its
// turn, so none holding one waits for a turn): a page its count refuses is
// refused there, before any wait for a share; uploads waiting for their
// shares hold their turns and are read once the shares come; and the turn
// and the share are waited for within one request's bound, so an upload
// that waited that long for its turn is answered busy at once when no share
// is free.
TEST_F(FederationRoutesTest, AnUploadWaitsForItsTurnThenItsShareWithinOneBound) {
  const std::string page = "<table><tr><th>Sij.</th></tr></table>";
  const std::string html_form = form({{"format", "", "html"}, {"sport", "", "PL"}, {"file", "t.html", page}});
  util::ByteBudget& budget = results::federation::preview_parsing_budget();
  // Optional, so that the share can be given back with reset() and taken again further down. It
  // covers the whole budget, which leaves nothing for an upload.
  std::optional<util::ByteBudget::Share> held;
  held.emplace(budget, budget.size());

  // Sent from the test's own thread while no share is free. Had it waited for one before being
  // counted, it would not have come back with its 400 at once.
  const auto crowded = preview(form({{"format", "", "html"}, {"sport", "", "PL"}, {"file", "t.html", crowded_page()}}));
  EXPECT_EQ(crowded.status, 400) << crowded.body;
  EXPECT_EQ(budget.waiting(), 0u);

  const std::size_t running = util::HtmlParseTurn::running_places();
  // Sized before the threads start and not changed after, so each thread writes an element of its
  // own and no lock is needed.
  std::vector<int> statuses(running, 0);
  {
    // The statuses are read after this block has ended and the thread objects in it are destroyed.
    std::vector<core_test::BoundedThread> uploads;
    for (std::size_t i = 0; i < running; ++i) {
      uploads.emplace_back([&, i] { statuses[i] = preview(html_form).status; });
    }
    // Both conditions together show the order: as many uploads as there are running places each
    // hold a turn and still wait for a share. Releasing the budget earlier would let some through
    // before that state is seen.
    ASSERT_TRUE(core_test::wait_until(
        [&] { return budget.waiting() == running && util::HtmlParseTurn::running_now() == running; }));
    EXPECT_EQ(util::HtmlParseTurn::queued_now(), 0u);
    // Frees the budget while the uploads still wait inside the block, so that they can finish.
    held.reset();
  }
  EXPECT_EQ(statuses, std::vector<int>(running, 400));  // read: no rows of a supported layout
  EXPECT_EQ(budget.in_use(), 0u);

  // Every turn held and the budget taken; an upload waits for its turn, and
  // its request's bound passes meanwhile.
  held.emplace(budget, budget.size());
  // Tells the holders below when to give up their turns. It is atomic because the test's thread
  // sets it while the others read it.
  std::atomic<bool> let_go{false};
  // Counts down once for each holder, after that holder has its turn, so wait() returns when no
  // running turn is left.
  std::latch holding(static_cast<std::ptrdiff_t>(running));
  std::vector<core_test::BoundedThread> holders;
  for (std::size_t i = 0; i < running; ++i) {
    holders.emplace_back([&] {
      const util::HtmlParseTurn turn;
      holding.count_down();
      // Keeps the turn until told to let go, but at most 60 seconds, so a test that fails on the
      // way does not leave the holders waiting for good.
      core_test::wait_until([&] { return let_go.load(); }, std::chrono::seconds(60));
    });
  }
  holding.wait();
  // Put in place after the holders have their turns and before the upload is sent, so the upload's
  // bound is measured on a clock that moves only when the test moves it.
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  // Zero means no answer yet, since an HTTP status is never zero.
  std::atomic<int> late{0};
  core_test::BoundedThread upload([&] { late = preview(html_form).status; });
  // The upload must already be waiting when the clock moves. Otherwise its bound would begin after
  // the jump, and the 15 seconds would not count against it.
  ASSERT_TRUE(core_test::wait_until([] { return util::HtmlParseTurn::waiting_now() == 1; }));
  clock->advance(std::chrono::seconds(15));
  // The holders leave and the upload gets its turn, but its time is used up and the budget is
  // still taken by `held`. It has to answer 503 now and may not start a second wait for the share.
  let_go = true;
  for (core_test::BoundedThread& holder : holders) holder.join();
  // EXPECT lets the test go on after a failure, so that the clock is put back, the share returned
  // and the thread joined below.
  EXPECT_TRUE(core_test::wait_until([&] { return late.load() != 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(late.load(), 503);
  util::set_clock(nullptr);
  // Released before the join, so an upload that still waited for its share could end too.
  held.reset();
  upload.join();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST_F(FederationRoutesTest, AConfiguredPublicOriginAndASecondRegistration) {
  {
    // With a path the setting is no origin: every POST and every request
    // naming an origin is refused, a plain GET is not.
    util::ScopedEnv setting("RAKTO_FEDERATION_PUBLIC_ORIGIN", "https://tulokset.example/paneeli");
    // This GET sends no Origin header, so the setting is not needed to judge it.
    EXPECT_EQ(get("/api/federation/contexts").status, 200);
    const auto named = get("/api/federation/contexts", {{"Origin", origin()}});
    EXPECT_EQ(named.status, 503);
    EXPECT_EQ(Json::parse(named.body), (Json{{"error", "Configured public origin is invalid."}}));
    EXPECT_EQ(preview(form({{"format", "", "csv"}, {"sport", "", "PL"}, {"file", "a.csv", "name;result\nA;1\n"}})).status,
              503);
  }
  {
    // The setting of the block above has ended with its scope. The slash at the end is tolerated:
    // the browser's origin without it matches. Once a public origin is configured it takes the
    // place of the server's own address, which is now foreign and gets 403.
    util::ScopedEnv setting("RAKTO_JOIN_PUBLIC_ORIGIN", "https://tulokset.example/");
    EXPECT_EQ(get("/api/federation/contexts", {{"Origin", "https://tulokset.example"}}).status, 200);
    EXPECT_EQ(get("/api/federation/contexts", {{"Origin", origin()}}).status, 403);
  }
  try {
    // The server registered these routes when it started, so this call is the second one for the
    // same engine and must throw.
    results::register_federation_routes(*core::current_engine());
    ADD_FAILURE() << "registered twice";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Federation routes are already registered.");
  }
}

// Returns the first executable of that name along PATH, or an empty string. Without a PATH the
// split gives one empty folder, which is passed over like the empty entries of a set one.
std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  for (const auto& folder : split(rest, ":")) {
    const fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The review page as a person sees it: printed by headless Chromium (its
// own policy blocks every script) and read back with pdftotext.
TEST_F(FederationRoutesTest, TheReviewPageReadsInABrowser) {
  const std::string chromium = find_program("chromium");
  // A missing browser skips the test and does not fail it, so the rest can run on a machine
  // without one.
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  const auto answer = get("/api/federation/export?format=html&context_id=" + context_id());
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The ending .html makes the browser treat the local file as a page, since a file address brings
  // no content type with it.
  const fs::path page = dir_.path() / "results.html";
  core_test::write_file(page, answer.body);
  const fs::path pdf = dir_.path() / "results.pdf";
  // HOME the test's own: Chromium writes its settings and crash reports there.
  const auto printed = run({"env", "HOME=" + dir_.path().string(), chromium, "--headless", "--no-sandbox",
                            "--disable-gpu", "--disable-dev-shm-usage",
                            "--no-first-run", "--user-data-dir=" + (dir_.path() / "profile").string(),
                            "--no-pdf-header-footer", "--print-to-pdf=" + pdf.string(), "file://" + page.string()});
  ASSERT_TRUE(printed.succeeded()) << printed.error << printed.stderr_text;
  // The dash as output file sends the text to standard output, where run() collects it.
  const auto text = run({"pdftotext", "-layout", pdf.string(), "-"});
  ASSERT_TRUE(text.succeeded()) << text.error << text.stderr_text;
  // This is the text as rendered, so the club reads "A&B" again where the source of the page has
  // the escaped form. "requires_review" is Carlsson's status.
  for (const char* expected : {"Federation review package", "Review checklist", "Kevät SM 2025", "=1+2 Kaava", "A&B",
                               "requires_review", "Not supplied"}) {
    EXPECT_NE(text.stdout_text.find(expected), std::string::npos) << expected << "\n" << text.stdout_text.substr(0, 3000);
  }
}

// ---- strength-bench competitions --------------------------------------------------------

class FederationBenchTest : public bench_results_test::BenchCompetitionsTest {
 protected:
  // Both values go into the query unescaped, which suits the ids and the plain format names used
  // here.
  web::testing::ClientResponse export_of(const std::string& context, const std::string& format) {
    return get("/api/federation/export?context_id=" + context + "&format=" + format, "admin");
  }
  // The CSV's rows by name, each a map of column to cell.
  static std::map<std::string, std::map<std::string, std::string>> csv_rows(const std::string& csv) {
    // EXPECT here and below, as this function returns a value. Since it does not stop at a
    // failure, the loop over the cells checks both lengths.
    EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBF"));
    const auto records = split(csv.substr(3), "\r\n");
    const auto header = split(records.at(0), ",");
    EXPECT_EQ(header.size(), 62u);
    std::map<std::string, std::map<std::string, std::string>> rows;
    for (std::size_t r = 1; r < records.size(); ++r) {
      if (records[r].empty()) continue;
      const auto cells = split(records[r], ",");
      EXPECT_EQ(cells.size(), header.size()) << records[r];
      std::map<std::string, std::string> row;
      // Ends at the shorter of the two, so a record with too few cells is reported above and not
      // read past its end.
      for (std::size_t c = 0; c < header.size() && c < cells.size(); ++c) row[header[c]] = cells[c];
      rows[row["name"]] = row;
    }
    return rows;
  }
};

// The panel lists the competition and exports it as the association's
// package; a name that starts a formula is written inert.
TEST_F(FederationBenchTest, MaxCompetitionExportsItsDeclaredValues) {
  build_max();
  const auto contexts = get("/api/federation/contexts", "admin");
  ASSERT_EQ(contexts.status, 200) << contexts.body;
  const std::string context = bench_context();
  // The bench competition stands second in the list, after the context at index 0.
  EXPECT_EQ(Json::parse(contexts.body)["contexts"][1]["context_id"], context);

  const auto answer = export_of(context, "csv");
  ASSERT_EQ(answer.status, 200) << answer.body;
  expect_panel_headers(answer);
  EXPECT_EQ(answer.header("Content-Type").value_or(""), "text/csv; charset=utf-8");
  auto rows = csv_rows(answer.body);
  ASSERT_EQ(rows.size(), 2u);
  // The first bench attempt of 60 is good and the second, 62.5, is called but not judged, so the
  // result stays at 60 and the row already has a rank. The load column is empty in a max
  // competition, as the weights are in the attempts. Columns that do not apply, such as the squat,
  // are blank and not zero.
  std::map<std::string, std::string> expected{
      {"competition_name", "Pelvostra Cup"}, {"competition_date", "2026-05-16"}, {"competition_location", ""},
      {"competition_organizer", "Penkkiseura"}, {"competition_sport", "MB"}, {"competition_phase", "live"},
      {"competition_revision", "7"},  // create, two athletes, ready, start, a verdict, a call
      {"sport", "MB"}, {"rank", "1"}, {"name", "'=cmd|x"}, {"birth_year", "2007"}, {"gender", "F"},
      {"category", "63N20"}, {"age_class", "20"}, {"weight_class", "63"}, {"hometown", "Oulu"}, {"club", ""},
      {"bodyweight", "60"}, {"load", ""}, {"result", "60"}, {"status", "result"}, {"result_unit", "kg"},
      {"bench_1_load", "60"}, {"bench_1_status", "good"}, {"bench_2_load", "62.5"}, {"bench_2_status", "pending"},
      {"bench_3_load", ""}, {"squat_1_load", ""}};
  for (const auto& [column, value] : expected) EXPECT_EQ(rows["'=cmd|x"][column], value) << column;
  // No attempt of this athlete has been judged: the opening 100 is declared and pending, so there
  // is no rank and the row is pending as well.
  EXPECT_EQ(rows["Eka Nostaja"]["rank"], "");
  EXPECT_EQ(rows["Eka Nostaja"]["status"], "pending");
  EXPECT_EQ(rows["Eka Nostaja"]["club"], "Rauta");
  EXPECT_EQ(rows["Eka Nostaja"]["bench_1_load"], "100");
  EXPECT_EQ(rows["Eka Nostaja"]["bench_1_status"], "pending");
}

// A finished reps competition as the whole package, read back with zipfile
// and openpyxl: repetitions on the row and the attempt, typed in the workbook.
TEST_F(FederationBenchTest, RepsCompetitionPackageReadsBack) {
  build_reps();
  finish_reps();
  const auto answer = export_of(bench_context(), "zip");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const fs::path file = dir_.path() / "federation-review.zip";
  core_test::write_file(file, answer.body);
  const Json zip = read_back(file);
  EXPECT_EQ(zip["names"], Json::array({"results.csv", "results.xlsx", "results.html", "README.txt"}));

  auto rows = csv_rows(zip["texts"]["results.csv"]);
  ASSERT_EQ(rows.size(), 2u);
  // Both athletes rank first, because they are in different categories.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> sets{
      // name, load, result (accepted), rejected, category
      {"Toisto Nainen", "42.5", "18", "2", "70N50"},
      {"Toisto Mies", "85", "12", "0", "90M"}};
  for (const auto& [name, load, accepted, rejected, category] : sets) {
    auto& row = rows[name];
    EXPECT_EQ(row["competition_sport"], "RB") << name;
    EXPECT_EQ(row["competition_phase"], "complete") << name;
    EXPECT_EQ(row["rank"], "1") << name;
    EXPECT_EQ(row["category"], category) << name;
    // In a reps competition the result is the number of accepted repetitions, so the same value is
    // expected under result, accepted_reps and the first bench attempt. The weight lifted is in
    // the load column.
    EXPECT_EQ(row["result"], accepted) << name;
    EXPECT_EQ(row["result_unit"], "reps") << name;
    EXPECT_EQ(row["load"], load) << name;
    EXPECT_EQ(row["accepted_reps"], accepted) << name;
    EXPECT_EQ(row["rejected_reps"], rejected) << name;
    EXPECT_EQ(row["bench_1_status"], "good") << name;
    EXPECT_EQ(row["bench_1_accepted_reps"], accepted) << name;
  }
  const std::string readme = zip["texts"]["README.txt"];
  EXPECT_EQ(readme.find("Snapshot is not marked complete"), std::string::npos) << "the competition is complete";

  // The workbook types the counts and loads as numbers.
  const Json& results = zip["xlsx"]["sheets"]["Results"]["rows"];
  // The headings and the two athletes, so results[1] is the first athlete.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1][2], "Toisto Nainen");
  EXPECT_EQ(results[1][11], 42.5);  // load
  EXPECT_EQ(results[1][12], 18);    // result
  EXPECT_EQ(results[1][14], 18);    // accepted_reps
  EXPECT_EQ(results[1][16], "reps");
  const std::string html = zip["texts"]["results.html"];
  EXPECT_NE(html.find("Toistokisa"), std::string::npos);
  EXPECT_NE(html.find("1. Toisto Nainen"), std::string::npos);
}

// A store that cannot be read (busy, damaged) answers its own 503, also
// while the join service leaves the competition out for it; a competition
// no longer selected is a changed context.
TEST_F(FederationBenchTest, BusyStoreAndAReplacedSelection) {
  load();
  ok("create", Json{{"name", "Eka Cup"}, {"date", "2026-05-18"}, {"discipline", "max"}, {"pilot_acknowledged", true}});
  // Fetched while the store can still be read, so the busy answer below comes from the export and
  // not from looking up the id.
  const std::string context = bench_context();
  // The lambda is called on the spot, so the store is held for the export alone and is free again
  // when it returns. The create call after it needs the store.
  const auto busy = [&] {
    core_test::BusyBenchStore held(engine());
    return export_of(context, "csv");
  }();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(Json::parse(busy.body), (Json{{"error", "Pilot workspace is busy. Retry after reloading."}}));
  expect_panel_headers(busy);

  // Creating a second competition selects it, so the first one's id no longer names a current
  // context although its data was not touched.
  ok("create", Json{{"name", "Toinen Cup"}, {"date", "2026-05-19"}, {"discipline", "reps"}, {"pilot_acknowledged", true}});
  const auto stale = export_of(context, "csv");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(Json::parse(stale.body), (Json{{"error", std::string(core::COMPETITION_CONTEXT_CHANGED)}}));

  // A damaged document is answered as the store answers it, never as a changed competition.
  const std::string current = bench_context();
  // Overwrites the stored workspace with valid JSON that is not a workspace. The id was fetched
  // just before, while the file was still whole.
  core_test::write_file(server_->data() / "strength-bench" / "workspace.json", "{\"schema\": 1}");
  const auto damaged = export_of(current, "csv");
  EXPECT_EQ(damaged.status, 503);
  // value() gives "" when the field is missing, so an answer without an error text fails the
  // comparison and does not throw.
  EXPECT_EQ(Json::parse(damaged.body).value("error", ""),
            "Kilpailutiedosto on virheellinen. Säilytä tiedosto ja palauta tarkistettu varmuuskopio. Tietoja ei nollattu.");
}

}  // namespace results_federation_routes_test
