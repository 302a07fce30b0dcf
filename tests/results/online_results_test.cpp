// Online result pages: the public snapshot's value rules and record, the
// settings store, the publisher's passes against a scripted service, the
// automatic pages, the worker's coalescing and the routes' guards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/engine/competition_contexts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "results/online_results.hpp"
#include "results/results.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"
#include "web/test_client.hpp"

namespace results_online_results_test {

using Json = nlohmann::ordered_json;
namespace online = results::online_results;

// Two valid live keys, so that a test can tell which of them a pass used or which configuration
// was kept.
const std::string kLiveKey = "rlk_" + std::string(32, 'a') + "." + std::string(64, 'b');
const std::string kOtherLiveKey = "rlk_" + std::string(32, 'c') + "." + std::string(64, 'd');
const std::string kOrganiserKey = "rok_" + std::string(32, '1') + "." + std::string(64, '2');
// Well formed by is_public_path; the publisher appends it to kService to make the public address.
constexpr const char* kPath = "/2025/03/14/kevat-sm-2025/";
constexpr const char* kService = "https://tulokset.example";

// ---- value rules ---------------------------------------------------------------------

TEST(OnlineResultsValues, PublicIdentifiersAreShortBlake2sDigests) {
  const std::string context(64, 'a');
  // Fixed digests pin the hash and the way its input is put together: 20 hex digits are 10 bytes.
  // A change to either would give every published lifter and group a new identifier.
  EXPECT_EQ(online::public_identifier(context, "athlete", "c1"), "3aec48a3858dca8586c3");
  EXPECT_EQ(online::public_identifier(context, "group", "g1"), "aa56629cdd795d320ff9");
  // Another publication gives the same lifter another identifier.
  EXPECT_NE(online::public_identifier(std::string(64, 'b'), "athlete", "c1"), "3aec48a3858dca8586c3");
}

// The keys are inserted as b, a, A and come out as A, a, b, since sorting is by byte value; nested
// objects are sorted too. The double 140.0 keeps its ".0". Characters beyond ASCII are escaped,
// and the emoji U+1F600 needs the surrogate pair d83d de00.
TEST(OnlineResultsValues, CanonicalJsonSortsEscapesAndRefusesNaN) {
  Json value = Json::object();
  value["b"] = 140.0;
  value["a"] = Json{{"z", "Kevät 😀"}, {"y", Json::array({1, 82.45, nullptr, true})}};
  value["A"] = "\"\\\n\x01";
  EXPECT_EQ(online::canonical(value),
            R"({"A":"\"\\\n\u0001","a":{"y":[1,82.45,null,true],"z":"Kev\u00e4t \ud83d\ude00"},"b":140.0})");
  // The JSON library would write NaN and infinity as null without complaint, so canonical has to
  // look for them itself, in arrays as well as objects.
  EXPECT_THROW(online::canonical(Json{{"x", std::numeric_limits<double>::quiet_NaN()}}), std::invalid_argument);
  EXPECT_THROW(online::canonical(Json::array({std::numeric_limits<double>::infinity()})), std::invalid_argument);
}

TEST(OnlineResultsValues, TextsYearsAndNames) {
  // A double keeps its decimal and an integer has none, so 140.0 and 7 stay distinct in form. Null
  // and infinity give an empty text instead of a word such as "inf".
  EXPECT_EQ(online::public_text(Json(140.0)), "140.0");
  EXPECT_EQ(online::public_text(Json(82.45)), "82.45");
  EXPECT_EQ(online::public_text(Json(7)), "7");
  EXPECT_EQ(online::public_text(Json(nullptr)), "");
  EXPECT_EQ(online::public_text(Json(std::numeric_limits<double>::infinity())), "");
  // The 303 characters are cut to 200. Cutting first and trimming the two leading blanks
  // afterwards would leave only 198.
  EXPECT_EQ(online::public_text(Json("  " + std::string(300, 'x') + " ")).size(), 200u);
  // Four digits give the last two, and one or two digits are padded to two. Three or five digits,
  // letters and null give an empty text. Numbers and strings follow the same rule.
  const std::vector<std::pair<Json, std::string>> years{
      {Json(1990), "90"}, {Json("2001"), "01"}, {Json(7), "07"}, {Json("12"), "12"},
      {Json("abcd"), ""}, {Json(nullptr), ""},  {Json("199"), ""}, {Json(19900), ""}};
  for (const auto& [year, sv] : years) EXPECT_EQ(online::public_sv(year), sv) << year.dump();
  // The separator is written only when there is a year to follow it.
  EXPECT_EQ(online::public_name("Anna Virta", "90"), "Anna Virta / 90");
  EXPECT_EQ(online::public_name("Anna Virta", ""), "Anna Virta");
}

TEST(OnlineResultsValues, VideoLinksMustBePublicHttps) {
  // Surrounding blanks are dropped, and an empty link is accepted because the video is optional.
  EXPECT_EQ(online::validated_video_url("  https://video.example/live?x=1 "), "https://video.example/live?x=1");
  EXPECT_EQ(online::validated_video_url(""), "");
  // Refused are other schemes, a user name or password, an empty host, a control character and
  // excess length: 22 characters of address and 479 letters make 501.
  for (const std::string& bad : {std::string("http://video.example/"), std::string("https://user@video.example/"),
                                std::string("https://user:pw@video.example/"), std::string("https:///path"),
                                "https://video.example/" + std::string(479, 'a'), std::string("https://a\x01.example/"),
                                std::string("ftp://video.example/")}) {
    try {
      // ADD_FAILURE records the accepted link and does not throw, so the loop still tries the
      // remaining ones.
      online::validated_video_url(bad);
      ADD_FAILURE() << bad;
    } catch (const online::Refusal& refusal) {
      EXPECT_EQ(refusal.message(), "Videolinkin on oltava julkinen HTTPS-osoite ilman kirjautumistietoja.");
    }
  }
}

TEST(OnlineResultsValues, KeyFormsAndPublicPaths) {
  EXPECT_TRUE(online::is_key_of_form(kLiveKey, "rlk_"));
  // The prefix separates the two kinds of key, so a live key is not accepted where an organiser's
  // key is asked for.
  EXPECT_FALSE(online::is_key_of_form(kLiveKey, "rok_"));
  // One digit too few in the second part, then uppercase letters, then a trailing newline, which a
  // pattern anchored with "$" may let through. The whole string has to match.
  EXPECT_FALSE(online::is_key_of_form("rlk_" + std::string(32, 'a') + "." + std::string(63, 'b'), "rlk_"));
  EXPECT_FALSE(online::is_key_of_form("rlk_" + std::string(32, 'A') + "." + std::string(64, 'b'), "rlk_"));
  EXPECT_FALSE(online::is_key_of_form(kLiveKey + "\n", "rlk_"));
  EXPECT_TRUE(online::is_public_path(kPath));
  EXPECT_TRUE(online::is_public_path("/2025/03/14/a/"));
  // In order: uppercase, no closing slash, a one-digit month, a leading hyphen, an empty slug, a
  // double slash at the start (which a browser reads as a host name) and an empty path.
  for (const char* bad : {"/2025/03/14/Kevat/", "/2025/03/14/kevat", "/2025/3/14/kevat/", "/2025/03/14/-kevat/",
                          "/2025/03/14//", "//2025/03/14/kevat/", ""}) {
    EXPECT_FALSE(online::is_public_path(bad)) << bad;
  }
  // The slug's length is limited too; 122 letters are over it.
  EXPECT_FALSE(online::is_public_path("/2025/03/14/" + std::string(122, 'a') + "/"));
}

// ---- the settings store -------------------------------------------------------------

TEST(PublisherStoreTest, DefaultsBadFilesAndOwnerOnlyWrites) {
  // Reading a missing file gives the defaults and does not create it. The lock file does appear,
  // because a read takes the lock as well.
  core_test::TempDir dir;
  online::PublisherStore store(dir.path() / "online-results");
  const Json defaults = store.read();
  EXPECT_EQ(defaults["schema"], 1);
  EXPECT_EQ(defaults["sequence"], 0);
  EXPECT_EQ(defaults["enabled"], false);
  EXPECT_FALSE(std::filesystem::exists(store.path));
  EXPECT_TRUE(std::filesystem::exists(store.lock_path));

  store._locked([&] { store._write(Json{{"schema", 1}, {"sequence", 2}, {"key", "ä"}}); });
  EXPECT_EQ(core_test::read_file(store.path), R"({"schema":1,"sequence":2,"key":"\u00e4"})");
  struct stat info {};
  ASSERT_EQ(::stat(store.path.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type. The file holds the publishing key,
  // so group and others get no access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Text that parses but breaks the rules is SETTINGS_INVALID: a foreign schema, a negative or
  // fractional sequence, an array, or a file that is too large. Text that cannot be parsed, or has
  // a byte that is not UTF-8, is SETTINGS_UNREADABLE.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"schema":2,"sequence":0})", online::SETTINGS_INVALID},
      {R"({"schema":1,"sequence":-1})", online::SETTINGS_INVALID},
      {R"({"schema":1,"sequence":1.5})", online::SETTINGS_INVALID},
      {R"([1])", online::SETTINGS_INVALID},
      {"{\"schema\":1,\"sequence\":0,\"x\":\"" + std::string(100000, 'x') + "\"}", online::SETTINGS_INVALID},
      {"{\"schema\":1,\"sequence\":0,\"x\":\"\xff\"}", online::SETTINGS_UNREADABLE},
      {"{not json", online::SETTINGS_UNREADABLE}};
  for (const auto& [text, message] : cases) {
    core_test::write_file(store.path, text);
    try {
      store.read();
      ADD_FAILURE() << text.substr(0, 40);
    } catch (const online::Refusal& refusal) {
      EXPECT_EQ(refusal.message(), message) << text.substr(0, 40);
      EXPECT_EQ(refusal.status(), 400);
    }
    // Writing defaults over a damaged file would lose the stored key and sequence, so a failed
    // read must leave every byte in place.
    EXPECT_EQ(core_test::read_file(store.path), text) << "never repaired";
  }
}

TEST(PublisherStoreTest, AnotherHolderOfTheLockFileMakesItBusy) {
  core_test::TempDir dir;
  online::PublisherStore store(dir.path());
  // A short wait lets the busy answer come after a tenth of a second.
  store.lock_wait = std::chrono::milliseconds(100);
  (void)store.read();
  // The open has no O_CREAT: it relies on the read above having created the lock file.
  const int fd = ::open(store.lock_path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, not to the process. This second descriptor
  // therefore conflicts with the store's own, although both are in one process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // as another process would
  try {
    store.read();
    ADD_FAILURE() << "expected busy";
  } catch (const online::StoreBusy& busy) {
    EXPECT_EQ(busy.status(), 503);
    EXPECT_EQ(busy.message(), "Pilot workspace is busy. Retry after reloading.");
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // The lock file holds one NUL byte, and a refused attempt leaves it so. The string is built by
  // count because the literal "\0" would convert to an empty string.
  EXPECT_EQ(core_test::read_file(store.lock_path), std::string(1, '\0'));
  EXPECT_NO_THROW(store.read());
}

// ---- the served meet ------------------------------------------------------------------

// "Kevät SM 2025": Virta (1990, total 340), Salo (2001), Carlsson who failed
// all three squats, and Lahti, not yet weighed, in group B that has not started.
class OnlineMeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    server_->runtime().stop_competition_automation();
    // The server is already running and its threads share the core state, so the state is filled
    // under the lock.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // The routes check the role: secretary may use them, weighin is turned away with 403.
    for (const char* role : {"admin", "secretary", "weighin"}) {
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    // Name and date must be set, or public_snapshot refuses the meet. The context id depends on
    // them as well.
    s.COMPETITION_INFO["name"] = "Kevät SM 2025";
    s.COMPETITION_INFO["date"] = "2025-03-14";
    s.COMPETITION_INFO["location"] = "Tampere";
    core::Group group;
    group.id = "A";
    group.name = "Ryhmä A";
    group.discipline = "powerlifting";
    // The three numbers are the first attempts in squat, bench and deadlift, here 120 + 70 + 150 =
    // 340. A 0.0, as for Carlsson's squat, stands for three failed attempts.
    add(group, "virta", "Anna", "Virta", "female", "N_Naiset_63_PL", "Rauta", 1990, {120.0, 70.0, 150.0});
    add(group, "salo", "Eero", "Salo", "male", "M_Miehet_83_PL", "Voima", 2001, {200.0, 140.0, 250.0});
    add(group, "carlsson", "Olli", "Carlsson", "male", "M_Miehet_83_PL", "Voima", 1985, {0.0, 150.0, 260.0});
    // The group is copied into the state last, after add() has put the competitors' ids into it;
    // ids added later to the local group would not arrive.
    s.GROUPS[group.id] = group;
  }
  // The order matters: the publisher points to the engine and goes first, then the server. The
  // core state is global and would carry over into the next test, so it is cleared when nothing
  // uses it any more.
  void TearDown() override {
    publisher_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  // Writes to the shared state without locking, so the caller must hold STATE_IO_LOCK, as SetUp
  // does. The lifts vector needs three values, in the order of core::LIFTS.
  static void add(core::Group& group, const std::string& id, const std::string& first, const std::string& last,
                  const std::string& gender, const std::string& category, const std::string& club, int year,
                  std::vector<double> lifts) {
    core::Competitor c = core::Competitor::from_json(Json{{"id", id},
                                                          {"first_name", first},
                                                          {"last_name", last},
                                                          {"gender", gender},
                                                          {"body_weight", 62.0},
                                                          {"squat_start", 100.0},
                                                          {"bench_start", 60.0},
                                                          {"deadlift_start", 120.0},
                                                          {"club_name", club},
                                                          {"category_id", category}});
    c.birth_year = year;
    for (std::size_t i = 0; i < 3; ++i) {
      const core::Lift lift = core::LIFTS[i];
      // Three attempts at 200, each with three red lights, put the lifter out of the competition.
      // The exact comparison is sound because the callers pass the literal 0.0.
      if (lifts[i] == 0.0) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
          c.attempt_weight(lift, attempt) = core::Number(200.0);
          for (auto& light : c.decision_row(lift, attempt)) light = std::string("red");
        }
        continue;
      }
      // Only the first attempt gets a load and lights, so attempts 2 and 3 stay pending until a
      // test fills them.
      c.attempt_weight(lift, 1) = core::Number(lifts[i]);
      for (auto& light : c.decision_row(lift, 1)) light = std::string("good");
    }
    core::state().COMPETITORS[id] = c;
    group.competitors.push_back(id);
  }

  core::Engine& engine() { return *core::current_engine(); }
  // The id is asked for anew on every call because it changes with the meet's name. A test that
  // renames the meet gets the old context only if it saved it before.
  std::string context_id() {
    auto service = engine().service<core::CompetitionContextsService>(core::SERVICE_COMPETITION_CONTEXTS);
    return service->public_contexts().at(0)["context_id"].get<std::string>();
  }
  // The routes accept only this address as Origin, and the port differs from run to run.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // A publisher of our own over a scripted service and a hand-driven clock.
  struct Service {
    // Guards the record of requests and the scripted answers; the transport lets go of it before
    // it runs the hook.
    std::mutex lock;
    std::vector<online::ServiceRequest> requests;
    // Taken from the front, one for each request. An entry of nullopt means that the service could
    // not be reached; with the queue empty, the transport answers 204 with kPath.
    std::deque<std::optional<online::ServiceAnswer>> answers;
    std::function<void()> during;  // runs inside the exchange
  };
  // Builds a publisher whose folder, clock and transport belong to the test, and replaces any
  // earlier one, whose reference then dangles.
  online::OnlinePublisher& make_publisher(bool automatic = false) {
    online::PublisherOptions options;
    options.folder = dir_.path() / "own" / "online-results";
    options.service.service_url = kService;
    options.clock = &clock_;
    options.automatic_pages = automatic;
    options.worker = false;  // the test runs each pass itself
    options.transport = [this](const online::ServiceRequest& request) -> std::optional<online::ServiceAnswer> {
      std::function<void()> during;
      std::optional<online::ServiceAnswer> answer = online::ServiceAnswer{204, kPath, ""};
      {
        std::lock_guard lock(service_.lock);
        service_.requests.push_back(request);
        // The hook is copied and runs after the lock is released. It can then clear
        // service_.during without destroying the function that is running, and can call methods
        // that take the lock.
        during = service_.during;
        if (!service_.answers.empty()) {
          answer = service_.answers.front();
          service_.answers.pop_front();
        }
      }
      if (during) during();
      return answer;
    };
    core::Engine* owner = &engine();
    options.snapshot = [this, owner](std::string_view id, std::string_view link, bool finished) {
      // Lets a test have the snapshot refused with a status of its choice, without bringing the
      // state into that condition.
      if (snapshot_refusal_) throw *snapshot_refusal_;
      return online::public_snapshot(*owner, id, link, finished);
    };
    // Three results are possible: on, off, and nullopt when the flag was never set. An unset flag
    // lets a publication switched on by hand run, but starts no automatic page.
    options.live_flag = [](std::string_view) -> std::optional<bool> {
      std::lock_guard lock(core::STATE_IO_LOCK);
      const Json& info = core::state().COMPETITION_INFO;
      return info.contains("live_results_enabled") ? std::optional<bool>(info["live_results_enabled"].get<bool>())
                                                   : std::nullopt;
    };
    publisher_ = std::make_unique<online::OnlinePublisher>(&engine(), std::move(options));
    return *publisher_;
  }
  // The smallest accepted body for switching on: consent, a valid key and the context of the meet
  // as it is now.
  Json switch_on(online::OnlinePublisher& publisher) {
    return publisher.configure(
        Json{{"enabled", true}, {"privacy_confirm", true}, {"key", kLiveKey}, {"context_id", context_id()}});
  }
  // A second bench with three good lights changes the record, so the next due pass has something
  // to send.
  void set_bench(const std::string& id, double weight) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& c = core::state().COMPETITORS.at(id);
    c.attempt_weight(core::Lift::bench, 2) = core::Number(weight);
    for (auto& light : c.decision_row(core::Lift::bench, 2)) light = std::string("good");
  }
  // Returns a copy made under the lock, so the caller can inspect it while further requests come
  // in.
  std::vector<online::ServiceRequest> requests() {
    std::lock_guard lock(service_.lock);
    return service_.requests;
  }

  // Declared first and so destroyed last, after the server and the publisher that keep files in
  // it.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  util::ManualClock clock_;
  Service service_;
  std::optional<online::Refusal> snapshot_refusal_;
  std::unique_ptr<online::OnlinePublisher> publisher_;
};

// One request over a fresh connection, written as it is (a chunked body has
// no Content-Length); the answer's status line and the rest.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string answer;
  // If connecting or sending fails, the answer stays empty and the caller's comparison of the
  // status line fails.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(got));
      // Stops when the headers are complete and a closing brace has come, which is enough for
      // these flat JSON answers. Otherwise the loop runs until the server closes the connection.
      if (answer.find("\r\n\r\n") != std::string::npos && answer.find("}") != std::string::npos) break;
    }
  }
  ::close(fd);
  return answer;
}

// Rows carry only public identifiers, so the source id is converted with the record's context
// first. An unknown lifter gives null, which equals no expected cells.
Json cells_of(const Json& record, const std::string& id, const std::string& context) {
  const std::string athlete = online::public_identifier(context, "athlete", id);
  for (const Json& row : record["rows"]) {
    if (row["athlete_id"] == athlete) return row["cells"];
  }
  return nullptr;
}

// The same search among the athletes, which hold the attempts; null again means not found.
Json athlete_of(const Json& record, const std::string& id, const std::string& context) {
  const std::string athlete = online::public_identifier(context, "athlete", id);
  for (const Json& entry : record["athletes"]) {
    if (entry["id"] == athlete) return entry;
  }
  return nullptr;
}

TEST_F(OnlineMeetTest, SnapshotOfTheLiveMeet) {
  const std::string context = context_id();
  const Json record = online::public_snapshot(engine(), context);
  EXPECT_EQ(record["schema"], 3);
  EXPECT_EQ(record["competition"], (Json{{"name", "Kevät SM 2025"}, {"date", "2025-03-14"}, {"sport", "PL"},
                                         {"location", "Tampere"}, {"organizer", ""}}));
  // Joining key and label into one text checks order, keys and labels with a single comparison.
  std::vector<std::string> columns;
  for (const Json& column : record["columns"]) columns.push_back(column["key"].get<std::string>() + "=" + column["label"].get<std::string>());
  EXPECT_EQ(columns, (std::vector<std::string>{"place=Sija", "name=Nimi", "affiliation=Seura", "squat=Kyykky",
                                               "bench=Penkki", "deadlift=Maastanosto", "result=Tulos kg",
                                               "points=IPF GL"}));
  // The expected points come from the results module itself, with only official results, so the
  // test does not repeat the formula or a rounded constant.
  results::SnapshotOptions options;
  options.status_filter = "official_only";
  const Json results = results::build_results_snapshot(options);
  std::string points;
  for (const Json& row : results["flat_results"]) {
    if (row["id"] == "virta") points = online::public_text(row["gl_points"]);
  }
  // Without this check a missing row would leave both sides empty and the comparison of the points
  // would pass.
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(cells_of(record, "virta", context),
            (Json{{"place", "1"}, {"name", "Anna Virta / 90"}, {"affiliation", "Rauta"}, {"squat", "120.0"},
                  {"bench", "70.0"}, {"deadlift", "150.0"}, {"result", "340.0"}, {"points", points}}));
  // Three failed squats leave no total, so the place is empty although he has a good bench and
  // deadlift.
  EXPECT_EQ(cells_of(record, "carlsson", context)["place"], "");
  const Json salo = athlete_of(record, "salo", context);
  EXPECT_EQ(salo["sv"], "01");
  EXPECT_EQ(salo["name"], "Eero Salo");
  EXPECT_EQ(salo["competition_mode"], "classic_pl");
  EXPECT_EQ(salo["benchmark"], nullptr);
  // The nine attempts form one flat list: index 0 to 2 is squat, 3 to 5 bench, 6 to 8 deadlift.
  // Attempt n of a lift is at 3 * lift + n - 1, so bench 2 is index 4.
  const Json& squat = salo["attempts"][0];
  EXPECT_EQ(squat, (Json{{"lift", "SQ"}, {"number", 1}, {"weight", "200.0"}, {"verdict", "good"},
                         {"lights", {"good", "good", "good"}}, {"record", ""}, {"score", ""}}));
  EXPECT_EQ(salo["attempts"][1]["verdict"], "pending");
  EXPECT_EQ(salo["attempts"].size(), 9u);
  EXPECT_EQ(athlete_of(record, "carlsson", context)["attempts"][0]["verdict"], "bad");
  ASSERT_EQ(record["groups"].size(), 1u);
  EXPECT_EQ(record["groups"][0]["id"], online::public_identifier(context, "group", "A"));
  EXPECT_EQ(record["groups"][0]["name"], "Ryhmä A");
  // Nothing internal leaves: no source ids, no names of keys we do not publish.
  const std::string text = online::canonical(record);
  // The quotes around virta make the search find a whole JSON string, so the source id is caught
  // while the published name "Anna Virta" is not.
  for (const char* secret : {"\"virta\"", "club_logo", "mobile_device", "rack", "signature"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(OnlineMeetTest, LightsVerdictsRecordsAndQueue) {
  {
    // The block limits the lock to the changes; it is released before public_snapshot reads the
    // state.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    auto& salo = s.COMPETITORS.at("salo");
    salo.attempt_weight(core::Lift::bench, 2) = core::Number(150.0);
    // A combined light such as "red+blue" counts as one bad light. One good light against two bad
    // ones makes the attempt bad, and the colours are not published.
    salo.decision_row(core::Lift::bench, 2) = {std::string("good"), std::string("red"), std::string("red+blue")};
    salo.attempt_weight(core::Lift::bench, 3) = core::Number(152.5);
    // The third light is missing. Two good lights would already decide the attempt, but it must
    // stay pending with no lights shown until all three are in.
    salo.decision_row(core::Lift::bench, 3) = {std::string("good"), std::string("good"), std::nullopt};
    auto& virta = s.COMPETITORS.at("virta");
    virta.attempt_weight(core::Lift::bench, 2) = core::Number(72.5);
    // Two good lights against one bad: the attempt is good by majority.
    virta.decision_row(core::Lift::bench, 2) = {std::string("good"), std::string("good"), std::string("red+yellow")};
    // This table counts attempts from 0, so index 1 is attempt 2, while attempt_weight and
    // decision_row count from 1.
    virta.skipped_attempts[core::lift_index(core::Lift::deadlift)][1] = true;
    virta.attempt_weight(core::Lift::deadlift, 2) = core::Number(160.0);
    // The queue is worked out from group, lift, attempt and lifter together, so all four are set.
    s.ACTIVE_GROUP_ID = "A";
    s.CURRENT_LIFT_TYPE = "deadlift";
    s.CURRENT_ATTEMPT = 2;
    s.ACTIVE_LIFTER_ID = "salo";
    // Salo's 265 is heavier than Virta's 160, so he would come after her by weight; he is first
    // only because he is active. Carlsson's 270 must not appear at all.
    s.COMPETITORS.at("salo").attempt_weight(core::Lift::deadlift, 2) = core::Number(265.0);
    s.COMPETITORS.at("carlsson").attempt_weight(core::Lift::deadlift, 2) = core::Number(270.0);
  }
  const std::string context = context_id();
  const Json record = online::public_snapshot(engine(), context);
  const Json salo = athlete_of(record, "salo", context)["attempts"];
  EXPECT_EQ(salo[4]["lights"], (Json{"good", "bad", "bad"}));
  EXPECT_EQ(salo[4]["verdict"], "bad");
  EXPECT_EQ(salo[5]["lights"], Json::array());
  EXPECT_EQ(salo[5]["verdict"], "pending");
  const Json virta = athlete_of(record, "virta", context)["attempts"];
  EXPECT_EQ(virta[4]["verdict"], "good");
  EXPECT_EQ(virta[7]["verdict"], "skipped");
  EXPECT_EQ(record["active"], "Eero Salo");
  EXPECT_EQ(record["active_athlete_id"], online::public_identifier(context, "athlete", "salo"));
  EXPECT_EQ(record["active_group_id"], online::public_identifier(context, "group", "A"));
  EXPECT_EQ(record["groups"][0]["status"], "active");
  // Deadlift 2: the active lifter first, then by weight; Carlsson bombed out.
  std::vector<std::string> queue;
  for (const Json& entry : record["upcoming"]) {
    // Each entry becomes a line such as "Eero Salo DL2 265.0 *", with the star for the active
    // lifter.
    queue.push_back(entry["name"].get<std::string>() + " " + entry["lift"].get<std::string>() +
                    std::to_string(entry["attempt"].get<int>()) + " " + entry["weight"].get<std::string>() +
                    (entry["is_active"].get<bool>() ? " *" : ""));
  }
  EXPECT_EQ(queue, (std::vector<std::string>{"Eero Salo DL2 265.0 *", "Anna Virta DL2 160.0"}));

  // The state still has an active lifter and open attempts; the finished argument overrides them
  // in the record.
  const Json final_record = online::public_snapshot(engine(), context, "", true);
  EXPECT_EQ(final_record["finished"], true);
  EXPECT_EQ(final_record["active"], "");
  EXPECT_EQ(final_record["active_group_id"], "");
  EXPECT_EQ(final_record["upcoming"], Json::array());
  EXPECT_EQ(final_record["groups"][0]["status"], "completed");
}

TEST_F(OnlineMeetTest, RefusalsOfTheSnapshot) {
  const std::string context = context_id();
  // The pair {0, ""} means that the snapshot was built, so a missing refusal shows as a failed
  // comparison.
  auto refusal_of = [&](const std::string& id, const std::string& link = "") -> std::pair<int, std::string> {
    try {
      online::public_snapshot(engine(), id, link);
    } catch (const online::Refusal& refusal) {
      return {refusal.status(), refusal.message()};
    }
    return {0, ""};
  };
  EXPECT_EQ(refusal_of(std::string(64, 'f')),
            (std::pair<int, std::string>{409, "Kilpailu on vaihtunut. Lue kilpailun QR-koodi uudelleen."}));
  // The context is valid here, so the 400 comes from the link, which is not HTTPS.
  EXPECT_EQ(refusal_of(context, "http://x.example/").first, 400);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The new name gives the meet a new context, so the id saved at the start of the test no
    // longer matches.
    core::state().COMPETITION_INFO["name"] = "Syys SM 2025";
  }
  EXPECT_EQ(refusal_of(context).first, 409) << "a context taken before the meet changed";
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["date"] = "";
  }
  // The context is fetched again after the changes, so it is current and the refusal concerns the
  // empty date. With the saved id the answer would be the 409 above.
  EXPECT_EQ(refusal_of(context_id()).second,
            "Anna kilpailulle nimi (enintaan 200 merkkia) ja paivamaara ennen verkkojulkaisua.");
}

// ---- the publisher ---------------------------------------------------------------------

TEST_F(OnlineMeetTest, UploadBackOffAndRetry) {
  auto& publisher = make_publisher();
  const Json status = switch_on(publisher);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["configured"], true);
  // The status goes to the browser and must not contain the key anywhere, so the whole text is
  // searched.
  EXPECT_EQ(status.dump().find(kLiveKey), std::string::npos);
  ASSERT_TRUE(publisher.tick());
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/live-publish.php");
  EXPECT_EQ(sent[0].bearer, kLiveKey);
  // The upload is the snapshot with its sequence number added, in canonical form, and is compared
  // byte by byte.
  Json expected = online::public_snapshot(engine(), context_id());
  expected["sequence"] = 1;
  EXPECT_EQ(sent[0].body, online::canonical(expected));
  EXPECT_EQ(publisher.status()["public_url"], std::string(kService) + kPath);

  // Unchanged: nothing is sent even when due.
  clock_.advance(std::chrono::seconds(11));
  // The pass compares the record with the last one uploaded; without a change it makes no request
  // and uses up no sequence number.
  EXPECT_FALSE(publisher.tick());
  EXPECT_EQ(requests().size(), 1u);

  // A change while the service answers 503.
  set_bench("virta", 72.5);
  service_.answers.push_back(online::ServiceAnswer{503, "", ""});
  EXPECT_FALSE(publisher.tick());
  Json failed = publisher.store().read();
  EXPECT_EQ(failed["last_error"],
            "Verkkojulkaisu ei onnistunut (HTTP 503). Tarkista julkaisuavain ja kilpailun nimi/paivamaara.");
  EXPECT_EQ(failed["failures"], 1);
  // A first failure waits 20 seconds. The time is counted on the manual clock, so the expected
  // value is exact.
  EXPECT_DOUBLE_EQ(failed["next_try"].get<double>(), publisher.now() + 20.0);
  EXPECT_FALSE(publisher.tick()) << "not before next_try";
  clock_.advance(std::chrono::seconds(20));
  EXPECT_TRUE(publisher.tick());
  const Json done = publisher.store().read();
  // Every attempt takes a number, a failed one too: 1 for the first upload, 2 for the one answered
  // 503, 3 for the retry. A number the service may have seen is thus not used for another body.
  EXPECT_EQ(done["sequence"], 3);
  EXPECT_EQ(done["last_error"], "");
  EXPECT_EQ(done["failures"], 0);
  EXPECT_EQ(requests().size(), 3u);
  // The key stays in the owner-only settings file alone.
  EXPECT_NE(core_test::read_file(publisher.store().path).find(kLiveKey), std::string::npos);
}

TEST_F(OnlineMeetTest, FailuresOfTheServiceAndTheirBackOff) {
  auto& publisher = make_publisher();
  switch_on(publisher);
  // A 204 alone is not success: without a path, or with an uppercase one, the upload counts as
  // failed. Not even a 401 switches the publication off.
  const std::vector<std::pair<std::optional<online::ServiceAnswer>, std::string>> cases{
      {online::ServiceAnswer{204, "", ""}, "Julkaisupalvelun kuittaus ei sisaltanyt kelvollista tulososoitetta."},
      {online::ServiceAnswer{204, "/2025/03/14/Kevat/", ""},
       "Julkaisupalvelun kuittaus ei sisaltanyt kelvollista tulososoitetta."},
      {std::nullopt, "Ei yhteytta julkaisupalveluun. Kilpailu jatkuu paikallisesti; uusi yritys myohemmin."},
      {online::ServiceAnswer{401, "", ""},
       "Verkkojulkaisu ei onnistunut (HTTP 401). Tarkista julkaisuavain ja kilpailun nimi/paivamaara."},
      {std::nullopt, "Ei yhteytta julkaisupalveluun. Kilpailu jatkuu paikallisesti; uusi yritys myohemmin."},
      {std::nullopt, "Ei yhteytta julkaisupalveluun. Kilpailu jatkuu paikallisesti; uusi yritys myohemmin."},
      {std::nullopt, "Ei yhteytta julkaisupalveluun. Kilpailu jatkuu paikallisesti; uusi yritys myohemmin."}};
  // The wait doubles from 20 seconds and stops at 600: after 320 the next would be 640. The
  // failure counter stops at 6, so the seventh failure waits 600 again.
  const std::vector<double> waits{20, 40, 80, 160, 320, 600, 600};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    service_.answers.push_back(cases[i].first);
    EXPECT_FALSE(publisher.tick()) << i;
    const Json settings = publisher.store().read();
    EXPECT_EQ(settings["last_error"], cases[i].second) << i;
    EXPECT_EQ(settings["failures"], std::min<int>(6, static_cast<int>(i) + 1)) << i;
    EXPECT_DOUBLE_EQ(settings["next_try"].get<double>() - publisher.now(), waits[i]) << i;
    EXPECT_EQ(settings["enabled"], true);
    // Moves exactly to next_try, at which the next pass is already due.
    clock_.advance(std::chrono::duration<double>(waits[i]));
  }
  // No answer in the list was a valid acknowledgement, so there is still no address to show.
  EXPECT_EQ(publisher.status()["public_url"], "");
}

// A busy store (another thread or process in its section) during a pass is a
// passing failure: the publication stays on and is retried after back-off.
TEST_F(OnlineMeetTest, BusyStoreDuringTheSnapshotBacksOffAndKeepsThePublication) {
  auto& publisher = make_publisher();
  switch_on(publisher);
  // The status decides: a 503 is passing and keeps the publication on, while a 409, as in the next
  // test, switches it off.
  snapshot_refusal_ = online::Refusal("Pilot workspace is busy. Retry after reloading.", 503);
  EXPECT_FALSE(publisher.tick());
  Json settings = publisher.store().read();
  EXPECT_EQ(settings["enabled"], true);
  EXPECT_EQ(settings["last_error"], "Pilot workspace is busy. Retry after reloading.");
  EXPECT_EQ(settings["failures"], 1);
  EXPECT_DOUBLE_EQ(settings["next_try"].get<double>(), publisher.now() + 20.0);
  // From here the snapshot is built from the state again, and the pass after the wait succeeds.
  snapshot_refusal_.reset();
  clock_.advance(std::chrono::seconds(20));
  EXPECT_TRUE(publisher.tick());
  EXPECT_EQ(publisher.store().read()["last_error"], "");
}

TEST_F(OnlineMeetTest, RefusedSnapshotSwitchesOffAndNewConfigurationWinsOverAnUploadInFlight) {
  auto& publisher = make_publisher();
  switch_on(publisher);
  // A configuration saved while the upload is in flight.
  service_.during = [&] {
    // Cleared at once, so that only this exchange saves a configuration. The transport runs a
    // copy, so the assignment does not destroy the function at work.
    service_.during = nullptr;
    // configure() is called from inside the pass and needs the settings store, so the pass must
    // not hold the store's lock during the exchange.
    publisher.configure(Json{{"enabled", true}, {"privacy_confirm", true}, {"key", kOtherLiveKey},
                             {"context_id", context_id()}, {"video_url", "https://video.example/x"}});
  };
  // The service did acknowledge this upload, but it was made with the replaced settings. Recording
  // its hash and path would make the new publication look as if it had already been sent.
  EXPECT_FALSE(publisher.tick());
  Json settings = publisher.store().read();
  EXPECT_EQ(settings["key"], kOtherLiveKey);
  EXPECT_EQ(settings["last_hash"], "") << "the old pass's result was dropped";
  EXPECT_EQ(settings["public_path"], "");
  EXPECT_TRUE(settings["last_success"].is_null());

  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The new name makes the configured context stale. The snapshot then refuses with 409, which
    // no retry can cure, so the pass switches the publication off.
    core::state().COMPETITION_INFO["name"] = "Toinen kisa";
  }
  clock_.advance(std::chrono::seconds(11));
  EXPECT_FALSE(publisher.tick());
  settings = publisher.store().read();
  EXPECT_EQ(settings["enabled"], false);
  EXPECT_EQ(settings["last_error"], "Kilpailu on vaihtunut. Lue kilpailun QR-koodi uudelleen.");
}

TEST_F(OnlineMeetTest, ConfigurationRefusalsAndTheCompetitionsFlag) {
  auto& publisher = make_publisher();
  // Returns the refusal's message, or an empty text when the configuration was accepted.
  auto refusal_of = [&](const Json& body) -> std::string {
    try {
      publisher.configure(body);
    } catch (const online::Refusal& refusal) {
      return refusal.message();
    }
    return "";
  };
  const std::string key_text = "Anna sivuston hallinnasta saatu kilpailukohtainen julkaisuavain.";
  const std::string context = context_id();
  // The body is checked strictly: a text in place of a boolean and an unknown field are both
  // refused.
  EXPECT_EQ(refusal_of(Json{{"enabled", "yes"}}), "Virheelliset julkaisun asetukset.");
  EXPECT_EQ(refusal_of(Json{{"enabled", false}, {"extra", 1}}), "Virheelliset julkaisun asetukset.");
  EXPECT_EQ(refusal_of(Json{{"enabled", true}, {"key", kLiveKey}, {"context_id", context}}),
            "Vahvista lupa kilpailun tulosten julkiseen julkaisemiseen.");
  // With consent given, the key is checked next: here it is one digit short, and in the case below
  // it is absent with none stored.
  EXPECT_EQ(refusal_of(Json{{"enabled", true}, {"privacy_confirm", true}, {"context_id", context},
                            {"key", "rlk_" + std::string(32, 'a') + "." + std::string(63, 'b')}}),
            key_text);
  EXPECT_EQ(refusal_of(Json{{"enabled", true}, {"privacy_confirm", true}, {"context_id", context}}), key_text);
  EXPECT_FALSE(std::filesystem::exists(publisher.store().path)) << "a refusal stores nothing";
  switch_on(publisher);
  // A stored key stays in use when the body's key is empty; forget_key drops it.
  EXPECT_EQ(refusal_of(Json{{"enabled", true}, {"privacy_confirm", true}, {"context_id", context}, {"key", ""}}), "");
  // The stored key is dropped before the check, so nothing is left to publish with. The refusal
  // saves nothing, and the upload at the end of this test still uses the stored key.
  EXPECT_EQ(refusal_of(Json{{"enabled", true}, {"privacy_confirm", true}, {"context_id", context},
                            {"forget_key", true}}),
            key_text);

  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["live_results_enabled"] = false;
  }
  Json status = publisher.status();
  // The status reports the publication as off while the flag pauses it, but the stored settings
  // stay on.
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["paused_by_competition"], true);
  EXPECT_FALSE(publisher.tick());
  EXPECT_TRUE(requests().empty());
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["live_results_enabled"] = true;
  }
  // Lifting the pause is enough; nothing has to be configured again and no time has to pass.
  EXPECT_TRUE(publisher.tick());
}

// ---- automatic pages --------------------------------------------------------------------

TEST_F(OnlineMeetTest, AutomaticPageProvisionedAndUploaded) {
  auto& publisher = make_publisher(/*automatic=*/true);
  online::AutomaticLive& automatic = *publisher.automatic();
  EXPECT_EQ(automatic.status(), (Json{{"connected", false}, {"competitions", Json::array()}}));
  try {
    automatic.connect(Json("rok_short"));
    ADD_FAILURE();
  } catch (const online::Refusal& refusal) {
    EXPECT_EQ(refusal.message(), "Anna sivuston yllapidosta saatu julkaisuyhteyden avain.");
  }
  EXPECT_EQ(automatic.connect(Json(kOrganiserKey))["connected"], true);
  // An automatic page needs the flag set to true. An unset flag, which does not stop a publication
  // made by hand, is not enough here.
  automatic.tick();
  EXPECT_TRUE(requests().empty()) << "the flag was never set";
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["live_results_enabled"] = true;
  }
  // Published by hand: no automatic page.
  switch_on(publisher);
  automatic.tick();
  EXPECT_TRUE(requests().empty());
  // Switching the publication by hand off frees the competition for an automatic page.
  publisher.configure(Json{{"enabled", false}, {"context_id", context_id()}});

  const std::string context = context_id();
  service_.answers.push_back(online::ServiceAnswer{403, "", ""});
  automatic.tick();
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].path, "/api/live-provision.php");
  EXPECT_EQ(requests()[0].bearer, kOrganiserKey);
  // The service recognises the page by a SHA-256 of the context id, so the id itself is not sent.
  EXPECT_EQ(Json::parse(requests()[0].body),
            (Json{{"context_id", util::sha256_hex(context)}, {"date", "2025-03-14"}, {"name", "Kevät SM 2025"}}));
  Json page = automatic.status()["competitions"].at(0);
  EXPECT_EQ(page["name"], "Kevät SM 2025");
  EXPECT_EQ(page["last_error"], "Tulossivun luonti ei onnistunut (HTTP 403). Tarkista julkaisuyhteys.");
  EXPECT_DOUBLE_EQ(page["next_try"].get<double>(), publisher.now() + 20.0);
  // retry_at gives the time of the next attempt, here the page's own back-off.
  EXPECT_DOUBLE_EQ(*automatic.retry_at(), publisher.now() + 20.0);
  automatic.tick();
  EXPECT_EQ(requests().size(), 1u) << "waits out its back-off";

  clock_.advance(std::chrono::seconds(20));
  // A 200 is not enough either: the token must have the form of a live key. This is the second
  // failure in a row, so the wait grows to 40 seconds.
  service_.answers.push_back(online::ServiceAnswer{200, "", R"({"token": "bad", "path": "/2025/03/14/kevat/"})"});
  automatic.tick();
  EXPECT_EQ(automatic.status()["competitions"][0]["last_error"], "Julkaisupalvelun kuittaus oli virheellinen.");

  clock_.advance(std::chrono::seconds(40));
  service_.answers.push_back(
      online::ServiceAnswer{200, "", Json{{"token", kOtherLiveKey}, {"path", kPath}}.dump()});
  automatic.tick();
  const auto sent = requests();
  // Four requests in all: provisioning answered 403, then with a bad token, then accepted, and the
  // upload that follows in the same pass.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].path, "/api/live-publish.php");
  // The upload uses the page's own key from the service, not the organiser's key that asked for
  // it.
  EXPECT_EQ(sent[3].bearer, kOtherLiveKey);
  page = automatic.status()["competitions"].at(0);
  EXPECT_EQ(page["public_url"], std::string(kService) + kPath);
  EXPECT_EQ(page["last_error"], "");
  EXPECT_EQ(page.dump().find("rlk_"), std::string::npos);
  EXPECT_EQ(page.dump().find("rok_"), std::string::npos);
  // Each page keeps its settings in a folder named after the hash of its context, apart from the
  // publication by hand.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "own" / "automatic-live" / util::sha256_hex(context) /
                                      "online-results" / "publisher.json"));

  // Another organiser key: the page asks for a new key at its next pass.
  automatic.connect(Json("rok_" + std::string(32, '3') + "." + std::string(64, '4')));
  clock_.advance(std::chrono::seconds(11));
  automatic.tick();
  // The stored page key came through the former connection, so the pass provisions again before it
  // uploads.
  EXPECT_EQ(requests().back().path, "/api/live-provision.php");
  // Removing the key stops all automatic work.
  EXPECT_EQ(automatic.connect(Json("")), (Json{{"connected", false}, {"competitions", Json::array()}}));
}

// ---- the worker --------------------------------------------------------------------------

TEST_F(OnlineMeetTest, MarksCloseTogetherBecomeOnePass) {
  // options.worker is left at its default, so this publisher runs its passes on a thread of its
  // own, unlike those of make_publisher.
  online::PublisherOptions options;
  options.folder = dir_.path() / "worker" / "online-results";
  options.service.service_url = kService;
  // The pause runs on the clock: its hour passes only as the test moves it.
  options.clock = &clock_;
  options.coalesce = std::chrono::hours(1);
  options.automatic_pages = false;
  // Atomic because the worker's thread would count while the test's thread reads.
  std::atomic<int> uploads{0};
  options.transport = [&](const online::ServiceRequest&) -> std::optional<online::ServiceAnswer> {
    ++uploads;
    return online::ServiceAnswer{204, kPath, ""};
  };
  core::Engine* owner = &engine();
  options.snapshot = [owner](std::string_view id, std::string_view link, bool finished) {
    return online::public_snapshot(*owner, id, link, finished);
  };
  online::OnlinePublisher publisher(&engine(), std::move(options));
  publisher.ensure_started();
  // The first pass comes although the clock has not moved, so the hour's pause does not apply to
  // it. The time limit here is real time.
  ASSERT_TRUE(publisher.wait_for_passes(1, std::chrono::seconds(10)));  // the first, dirty from the start
  EXPECT_FALSE(publisher.dirty());
  const std::uint64_t before = publisher.passes();
  publisher.mark_dirty();
  // One millisecond short of the hour, so the pause begun by the first mark still holds when the
  // second mark comes.
  clock_.advance(std::chrono::hours(1) - std::chrono::milliseconds(1));
  publisher.mark_dirty();  // within the pause of the first; the worker looks at the clock again
  // Completes the hour of the first mark. If the second mark started a new pause, no pass would
  // come, since the clock does not move again, and the wait below would time out.
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(publisher.wait_for_passes(before + 1, std::chrono::seconds(10)));
  EXPECT_FALSE(publisher.dirty()) << "no second pass is pending";
  EXPECT_EQ(publisher.passes(), before + 1);
  // A pass ran, but no publication was configured, so it had nothing to upload.
  EXPECT_EQ(uploads.load(), 0) << "nothing is published";
  publisher.stop();
}

// ---- the routes --------------------------------------------------------------------------

TEST_F(OnlineMeetTest, RoutesGuardsAndStatus) {
  // Later requests through this client send no cookie of their own; it carries on the session that
  // the first answer sets.
  web::testing::Client client("127.0.0.1", server_->port());
  const std::string cookie = server_->session_cookie("secretary", "secretary");
  auto answer = client.request("GET", "/api/online_results", "", {{"Cookie", cookie}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  Json status = Json::parse(answer.body);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["automatic"], (Json{{"connected", false}, {"competitions", Json::array()}}));
  // Every POST has to send this value back in a header, so a page that cannot read the status
  // cannot make a valid request.
  const std::string nonce = status["nonce"];
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(status["contexts"][0]["competition"],
            (Json{{"id", "state.json"}, {"name", "Kevät SM 2025"}, {"date", "2025-03-14"}}));

  const std::string guard = "Avaa julkaisuasetukset palvelimen omasta osoitteesta ja paivita nakyma.";
  // Takes the headers by value, because it adds one and the shared list "good" must stay as it is.
  auto post = [&](const std::string& path, const std::string& body, web::testing::HeaderList headers) {
    headers.emplace_back("Content-Type", "application/json");
    return client.request("POST", path, body, headers);
  };
  const web::testing::HeaderList good{{"Origin", origin()}, {"X-RAKTO-Publish-Nonce", nonce}};
  struct Case {
    std::string path;
    std::string body;
    web::testing::HeaderList headers;
    int status;
    std::string error;
  };
  const std::string context = context_id();
  // Each case breaks one rule. The first two lack the Origin or have another nonce and stop at the
  // guard; the others pass it and meet the checks of the body. The oversized body has 27 + 4070 +
  // 2 = 4099 bytes, three over the limit of 4096.
  const std::vector<Case> cases{
      {"/api/online_results/configure", R"({"enabled": false})", {{"X-RAKTO-Publish-Nonce", nonce}}, 400, guard},
      {"/api/online_results/configure", R"({"enabled": false})", {{"Origin", origin()}, {"X-RAKTO-Publish-Nonce", std::string(64, '0')}}, 400, guard},
      {"/api/online_results/configure", R"({"enabled": false, "key": ")" + std::string(4070, 'x') + "\"}", good, 400,
       "Virheellinen tai liian suuri pyynto."},
      {"/api/online_results/configure", "[1]", good, 400, "Virheelliset julkaisun asetukset."},
      {"/api/online_results/configure", Json{{"enabled", true}, {"key", kLiveKey}, {"context_id", context}}.dump(),
       good, 400, "Vahvista lupa kilpailun tulosten julkiseen julkaisemiseen."},
      {"/api/online_results/configure",
       Json{{"enabled", true}, {"privacy_confirm", true}, {"key", "rlk_1"}, {"context_id", context}}.dump(), good, 400,
       "Anna sivuston hallinnasta saatu kilpailukohtainen julkaisuavain."},
      {"/api/online_results/connection", R"({"key": "", "x": 1})", good, 400, "Virheellinen julkaisuyhteyden pyynto."},
      {"/api/online_results/connection", R"({"key": "rok_1"})", good, 400,
       "Anna sivuston yllapidosta saatu julkaisuyhteyden avain."},
  };
  for (const Case& item : cases) {
    auto refused = post(item.path, item.body, item.headers);
    EXPECT_EQ(refused.status, item.status) << item.path << " " << item.body.substr(0, 60);
    EXPECT_EQ(Json::parse(refused.body).value("error", ""), item.error) << item.body.substr(0, 60);
    // Refusals must not be cached either, or a browser could show an old error after the cause is
    // gone.
    EXPECT_EQ(refused.header("Cache-Control"), "no-store");
  }
  // The JSON takes 27 + 4036 + 2 = 4065 bytes and blanks fill it up to 4096. The answer about the
  // key proves that a body of exactly the limit is read and parsed.
  std::string body = R"({"enabled": false, "key": ")" + std::string(4070 - 34, 'x') + "\"}";
  body.resize(4096, ' ');
  EXPECT_EQ(Json::parse(post("/api/online_results/configure", body, good).body)["error"],
            "Anna sivuston hallinnasta saatu kilpailukohtainen julkaisuavain.")
      << "4,096 bytes pass the size check";
  // None of the refused requests may have created the settings file.
  EXPECT_FALSE(std::filesystem::exists(server_->data() / "online-results" / "publisher.json"));

  // A body without Content-Length (chunked) is refused unread, after the
  // login and the origin, in the route's own words.
  const std::string set_cookie = answer.header("Set-Cookie").value_or("");
  const std::string signed_in = "Cookie: " + set_cookie.substr(0, set_cookie.find(';')) + "\r\n";
  const std::string own = "Origin: " + origin() + "\r\nX-RAKTO-Publish-Nonce: " + nonce + "\r\n";
  struct Unmeasured {
    std::string path;
    std::string headers;
    std::string status_line;
    std::string error;
  };
  // The last two cases show the order of the checks: without a session the answer is 401, and with
  // a session but no Origin it is the guard's text, not the one about the body.
  const std::vector<Unmeasured> unmeasured{
      {"configure", signed_in + own, "HTTP/1.1 400", "Virheellinen tai liian suuri pyynto."},
      {"connection", signed_in + own, "HTTP/1.1 400", "Virheellinen julkaisuyhteyden pyynto."},
      {"configure", own, "HTTP/1.1 401", "Login required"},
      {"connection", signed_in, "HTTP/1.1 400", guard},
  };
  for (const Unmeasured& item : unmeasured) {
    // The chunk's size is written in hexadecimal: 12 is 18 bytes, the length of {"enabled":
    // false}. A chunk of size 0 ends the body.
    const std::string raw = raw_exchange(
        server_->port(), "POST /api/online_results/" + item.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(server_->port()) + "\r\n" + item.headers +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                             "12\r\n{\"enabled\": false}\r\n0\r\n\r\n");
    EXPECT_EQ(raw.substr(0, 12), item.status_line) << item.path << ": " << raw;
    EXPECT_NE(raw.find("\"error\":\"" + item.error + "\""), std::string::npos) << item.path << ": " << raw;
    EXPECT_NE(raw.find("Cache-Control: no-store"), std::string::npos) << item.path << ": " << raw;
  }

  // The guard applies to reading too, since the status contains the nonce. This client is signed
  // in, so only the foreign Origin can be the cause.
  auto foreign = client.request("GET", "/api/online_results", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(Json::parse(foreign.body)["error"], guard);

  // Saving a key while publication stays off needs no consent, unlike switching it on.
  auto configured = post("/api/online_results/configure",
                         Json{{"enabled", false}, {"key", kLiveKey}, {"context_id", context}}.dump(), good);
  ASSERT_EQ(configured.status, 200) << configured.body;
  EXPECT_EQ(Json::parse(configured.body)["configured"], true);
  EXPECT_EQ(configured.body.find("rlk_"), std::string::npos);
  auto connected = post("/api/online_results/connection", Json{{"key", kOrganiserKey}}.dump(), good);
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(Json::parse(connected.body)["connected"], true);
  EXPECT_EQ(connected.body.find("rok_"), std::string::npos);

  auto preview = client.request("GET", "/api/online_results/preview?context_id=" + context);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(Json::parse(preview.body)["schema"], 3);
  auto stale = client.request("GET", "/api/online_results/preview?context_id=" + std::string(64, 'e'));
  EXPECT_EQ(stale.status, 409);

  // A new client has no session, so the first request gets 401; the second has one whose role is
  // not allowed.
  web::testing::Client stranger("127.0.0.1", server_->port());
  EXPECT_EQ(stranger.request("GET", "/api/online_results").status, 401);
  EXPECT_EQ(stranger.request("GET", "/api/online_results", "", {{"Cookie", server_->session_cookie("weighin", "weighin")}}).status, 403);

  // Saves mark the registered publisher dirty through the core's hook.
  auto registered = engine().service<online::OnlinePublisher>(core::SERVICE_ONLINE_RESULTS);
  ASSERT_TRUE(registered);
  ASSERT_TRUE(core::persistence_hooks().online_results_mark_dirty);
}

// The login guard's refusals are answers of these routes too.
TEST_F(OnlineMeetTest, LoginGuardRefusalsAreUncacheable) {
  const std::string weighin = server_->session_cookie("weighin", "weighin");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/online_results"},
           {"GET", "/api/online_results/preview?context_id=" + context_id()},
           {"POST", "/api/online_results/configure"},
           {"POST", "/api/online_results/connection"}}) {
    // No session gives 401 and a session with an unsuitable role 403. The Origin is valid and the
    // nonce is left out, so the POST answers show that the login is checked before the guard.
    for (const auto& [cookie, status] : std::vector<std::pair<std::string, int>>{{"", 401}, {weighin, 403}}) {
      web::testing::HeaderList headers{{"Content-Type", "application/json"}, {"Origin", origin()}};
      if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
      // A client keeps its session cookie, so each combination gets a new one; otherwise a former
      // session could turn an expected 401 into a 403.
      web::testing::Client client("127.0.0.1", server_->port());
      const auto answer = client.request(method, path, method == "POST" ? R"({"enabled": false})" : "", headers);
      EXPECT_EQ(answer.status, status) << method << " " << path;
      EXPECT_EQ(answer.header("Cache-Control").value_or(""), "no-store") << method << " " << path << " " << status;
    }
  }
}

}  // namespace results_online_results_test
