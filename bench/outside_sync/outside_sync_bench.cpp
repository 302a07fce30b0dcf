// The outside syncs against hostile sites, each run in a whole server of its
// own (a child process, so that its processor time and memory are its own),
// the sites served by this process on 127.0.0.1:
//
// - "large descriptions": an events API answering 50 pages of 4 events, each
//   description 2 MiB less 4 KiB (every page under the 8 MiB cap);
// - "costly descriptions": 50 pages each filled to just under 8 MiB with
//   descriptions of 255 KiB (within the size the sync reads), each one of the
//   HTML shapes that cost the reader the most (tests/support/hostile_pages.hpp);
// - "trickling site": a site that answers at once and then sends a byte every
//   2 s, as the member-club page and as the events API at once, and a second
//   calendar sync sent while the first is held;
// - "endless framing": a site whose answer's framing never ends (a chunk
//   line's extension, trailer fields, a header line), sent as fast as it is
//   taken, or a chunk line's extension sent a byte a packet, as the
//   member-club page, the events API and the records pages: the club,
//   calendar and records syncs one after the other.
//
// Before each calendar run the server syncs a real calendar of two events, so
// that a refused sync can be seen to keep it; before the trickling run it
// syncs the register of 120 clubs as well, and before an endless run the
// records too. Prints each run's figures and the verdict; exits with 1 when a
// target is missed.
//
//   outside_sync_bench [--run calendar|costly|trickle|endless]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/process_measures.hpp"
#include "app/launcher_services.hpp"
#include "app/runtime.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "reference/reference_data.hpp"
#include "reference/reference_data_fixture.hpp"
#include "support/hostile_pages.hpp"
#include "support/raw_answer_site.hpp"
#include "support/trickling_site.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A hostile calendar is answered within 30 s, in at most 15 s of the server's
// processor time and 200 MB of growth, and keeps the calendar it had when it
// fails. Against a trickling site the club and calendar syncs are refused
// with a clear error within 60 s, and a second calendar sync meanwhile is
// answered within 1 s.
constexpr double kCalendarSeconds = 30.0;
constexpr double kCalendarProcessorSeconds = 15.0;
constexpr long kGrowthMegabytes = 200;
constexpr double kTrickleRefusedSeconds = 60.0;
constexpr double kSecondSyncSeconds = 1.0;
// An answer whose framing never ends is refused within 2 s and 2 processor
// seconds of the server, each sync on its own, with what it had kept. One
// sent a byte a packet is read at the pace its processor budget allows, so
// within the same processor time it is refused at its deadline, as a
// trickling site is.
constexpr double kEndlessSeconds = 2.0;
constexpr double kEndlessProcessorSeconds = 2.0;
// A child past this is stopped.
constexpr double kCapSeconds = 300.0;

constexpr std::size_t kPageCap = 8 * 1024 * 1024;
constexpr int kPages = 50;

// ---- measures of this process ---------------------------------------------------------------

using bench_support::peak_resident_kb;
using bench_support::processor_seconds;
using bench_support::reset_peak_resident;
using bench_support::resident_kb;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const Json& line) { bench_support::report_line(line.dump()); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// ---- the sites ---------------------------------------------------------------------------------

Json event(const std::string& id, std::string description) {
  return Json{{"id", id},
              {"title", "Voimanoston kisat " + id},
              {"description", std::move(description)},
              {"start_date", "2099-05-03 10:00:00"},
              {"end_date", "2099-05-03 18:00:00"}};
}

std::string large_description() {
  const std::string head = "<p>Punnitusaikataulu: klo 8.00-9.30</p>";
  return test_support::filled(head, "<p>Kilpailun kuvaus.</p>", 2 * 1024 * 1024 - 4096);
}

std::vector<std::string> costly_descriptions() {
  std::vector<std::string> out;
  for (auto& shape : test_support::costly_shapes(255 * 1024)) out.push_back(std::move(shape.page));
  return out;
}

// The events API, the member-club page and a real calendar.
class OutsideSite {
 public:
  OutsideSite() : large_(large_description()), costly_(costly_descriptions()) {
    app_.route("GET", "/real/events", [](web::Request&) {
      Json events = Json::array({event("real-1", "<p>Punnitusaikataulu: klo 8.00-9.30</p>"),
                                 event("real-2", "<p>Kilpailujen alkamisaika: klo 10.00</p>")});
      return web::Response::json(Json{{"events", events}, {"total_pages", 1}});
    });
    app_.route("GET", "/large/events", [this](web::Request& request) {
      ++pages_;
      const std::string page = request.arg("page").value_or("?");
      Json events = Json::array();
      for (int i = 0; i < 4; ++i) events.push_back(event(page + "-" + std::to_string(i), large_));
      return web::Response::json(Json{{"events", events}, {"total_pages", kPages}});
    });
    app_.route("GET", "/costly/events", [this](web::Request& request) {
      ++pages_;
      const std::string page = request.arg("page").value_or("?");
      Json answer{{"events", Json::array()}, {"total_pages", kPages}};
      std::size_t bytes = 64;
      for (std::size_t i = 0;; ++i) {
        Json next = event(page + "-" + std::to_string(i), costly_[i % costly_.size()]);
        const std::size_t size = next.dump().size() + 1;
        if (bytes + size > kPageCap - 64 * 1024) break;
        bytes += size;
        answer["events"].push_back(std::move(next));
      }
      return web::Response::json(answer);
    });
    app_.route("GET", "/clubs", [](web::Request&) {
      std::string html = "<html><body><table>";
      for (int i = 0; i < 120; ++i) {
        const std::string n = std::to_string(i);
        html += "<tr><td>" + n + "</td><td>Voimaseura " + n + " ry</td><td>VS" + n + "</td><td>Kaupunki</td>"
                "<td>-</td><td>yhteys</td></tr>";
      }
      return web::Response::html(html + "</table></body></html>");
    });
    app_.route("GET", "/records/<path:rest>", [](web::Request& request) {
      return web::Response::html(reference_test::record_page(request.route_params["rest"]));
    });
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.worker_threads = 4;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  ~OutsideSite() { server_->stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  int take_pages() { return pages_.exchange(0); }

 private:
  const std::string large_;
  const std::vector<std::string> costly_;
  std::atomic<int> pages_{0};
  web::App app_;
  std::unique_ptr<web::Server> server_;
};

// ---- the child: one server ------------------------------------------------------------------

struct Server {
  std::unique_ptr<app::Runtime> runtime;
  std::uint16_t port = 0;
  std::string cookie;
  fs::path data;

  web::testing::ClientResponse post(const std::string& target, const Json& body = Json::object()) const {
    web::testing::Client client("127.0.0.1", port);
    client.set_timeout(std::chrono::seconds(600));
    return client.request("POST", target, body.dump(), {{"Cookie", cookie}, {"Content-Type", "application/json"}});
  }
};

Server start_server(const fs::path& folder, const std::string& site) {
  fs::create_directories(folder / "root" / "frontend" / "build");
  std::ofstream(folder / "root" / "frontend" / "build" / "index.html") << "<!doctype html><title>rakto</title>";
  ::setenv("RAKTO_DATA_DIR", (folder / "data").c_str(), 1);
  ::setenv("RAKTO_OKPA_EVENTS_API_URL", (site + "/real/events").c_str(), 1);
  ::setenv("RAKTO_OKPA_CLUB_SOURCE_URL", (site + "/clubs").c_str(), 1);
  ::setenv("RAKTO_OKPA_RECORDS_BASE_URL", site.c_str(), 1);
  ::unsetenv("RAKTO_OKPA_CLUB_SOURCE_HTML");
  ::unsetenv("RAKTO_REFERENCE_DATA_DIR");
  app::LoadOptions load;
  load.program_root = folder / "root";
  Server server;
  server.data = folder / "data";
  server.runtime = app::load_competition_core(load);
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.worker_threads = 16;
  server.runtime->start_serving(options);
  server.port = server.runtime->port();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().USERS["bench-admin"] = Json{{"username", "bench-admin"}, {"role", "admin"}, {"active", true}};
  }
  const auto codec = server.runtime->app().session_codec();
  web::Session session;
  session.set("logged_in", true);
  session.set("username", "bench-admin");
  session.set("role", "admin");
  server.cookie = codec->settings().name + "=" + codec->encode_value(session);
  return server;
}

std::string error_of(const web::testing::ClientResponse& answer) {
  try {
    const Json body = Json::parse(answer.body);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) return body["error"];
    if (body.is_object() && body.contains("event_count")) return std::to_string(body["event_count"].get<int>()) + " events";
  } catch (const std::exception&) {
  }
  return answer.body.substr(0, 80);
}

const Json kRange{{"start_date", "2099-01-01"}, {"end_date", "2099-12-31"}};

int run_calendar_child(const Server& server, const std::string& site, const std::string& path) {
  const fs::path cache = server.data / "okpa_event_calendar.json";
  const auto real = server.post("/api/okpa/calendar/sync", kRange);
  if (real.status != 200) {
    report(Json{{"answer", "the real calendar failed: " + error_of(real)}});
    return 1;
  }
  const std::string before = read_text(cache);
  ::setenv("RAKTO_OKPA_EVENTS_API_URL", (site + path).c_str(), 1);

  reset_peak_resident();
  const long base_kb = resident_kb();
  report(Json{{"base_mb", base_kb / 1024}});
  const double processor_start = processor_seconds();
  const auto start = Clock::now();
  const auto answer = server.post("/api/okpa/calendar/sync", kRange);
  const double seconds = since(start);
  const double processor = processor_seconds() - processor_start;
  const long peak_kb = peak_resident_kb();
  report(Json{{"seconds", seconds},
              {"processor_seconds", processor},
              {"growth_mb", (peak_kb - base_kb) / 1024},
              {"peak_mb", peak_kb / 1024},
              {"status", answer.status},
              {"answer", error_of(answer)},
              {"calendar_kept", answer.status == 200 || read_text(cache) == before}});
  return 0;
}

int run_trickle_child(const Server& server) {
  const fs::path cache = server.data / "okpa_event_calendar.json";
  const auto real = server.post("/api/okpa/calendar/sync", kRange);
  const auto clubs = server.post("/api/clubs/sync");
  if (real.status != 200 || clubs.status != 200) {
    report(Json{{"answer", "the real calendar or register failed: " + error_of(real) + " / " + error_of(clubs)}});
    return 1;
  }
  const std::string calendar_before = read_text(cache);
  const std::string clubs_before = Json::parse(clubs.body)["clubs"].dump();

  // A byte every 2 s, to both syncs at once.
  core_test::TricklingSite site({.start = "{\"events\": [", .pause = std::chrono::seconds(2)});
  ::setenv("RAKTO_OKPA_EVENTS_API_URL", (site.base() + "/events").c_str(), 1);
  ::setenv("RAKTO_OKPA_CLUB_SOURCE_URL", (site.base() + "/clubs").c_str(), 1);
  const auto start = Clock::now();
  struct Timed {
    web::testing::ClientResponse answer;
    double seconds = 0;
  };
  auto timed = [&](const std::string& target, const Json& body) {
    return std::async(std::launch::async, [&server, &start, target, body] {
      Timed out{server.post(target, body)};
      out.seconds = since(start);
      return out;
    });
  };
  auto club_sync = timed("/api/clubs/sync", Json::object());
  auto calendar_sync = timed("/api/okpa/calendar/sync", kRange);
  if (!site.wait_for_requests(2, std::chrono::seconds(30))) {
    report(Json{{"answer", "the syncs never reached the trickling site"}});
    return 1;
  }
  const auto second_start = Clock::now();
  const auto second = server.post("/api/okpa/calendar/sync", kRange);
  const double second_seconds = since(second_start);
  report(Json{{"second_seconds", second_seconds}, {"second_status", second.status}, {"second_answer", error_of(second)}});

  const Timed club = club_sync.get();
  const Timed calendar = calendar_sync.get();
  web::testing::Client client("127.0.0.1", server.port);
  const auto listed = client.request("GET", "/api/clubs", "", {{"Cookie", server.cookie}});
  Json kept_clubs = Json::array();
  try {
    kept_clubs = Json::parse(listed.body);
  } catch (const std::exception&) {
  }
  site.release();
  report(Json{{"club_seconds", club.seconds},
              {"club_status", club.answer.status},
              {"club_answer", error_of(club.answer)},
              {"calendar_seconds", calendar.seconds},
              {"calendar_status", calendar.answer.status},
              {"calendar_answer", error_of(calendar.answer)},
              {"clubs_kept", kept_clubs.dump() == clubs_before},
              {"calendar_kept", read_text(cache) == calendar_before}});
  return 0;
}

// The club, calendar and records syncs, each once against a site whose
// answer's framing never ends, after a real sync of each.
int run_endless_child(const Server& server, const std::string& endless) {
  web::testing::Client client("127.0.0.1", server.port);
  auto kept = [&] {
    const auto clubs = client.request("GET", "/api/clubs", "", {{"Cookie", server.cookie}});
    const auto status = client.request("GET", "/api/reference/status", "", {{"Cookie", server.cookie}});
    std::string records;
    try {
      records = Json::parse(status.body).value("se_records_count", Json()).dump();
    } catch (const std::exception&) {
    }
    return clubs.body + "\n" + read_text(server.data / "okpa_event_calendar.json") + "\n" + records;
  };
  struct Sync {
    const char* name;
    const char* target;
    Json body;
  };
  const std::vector<Sync> syncs = {{"club", "/api/clubs/sync", Json::object()},
                                   {"calendar", "/api/okpa/calendar/sync", kRange},
                                   {"records", "/api/reference/sync_se_records", Json::object()}};
  for (const Sync& sync : syncs) {
    const auto real = server.post(sync.target, sync.body);
    if (real.status != 200) {
      report(Json{{"answer", std::string("the real ") + sync.name + " sync failed: " + error_of(real)}});
      return 1;
    }
  }
  const std::string before = kept();

  ::setenv("RAKTO_OKPA_CLUB_SOURCE_URL", (endless + "/clubs").c_str(), 1);
  ::setenv("RAKTO_OKPA_EVENTS_API_URL", (endless + "/events").c_str(), 1);
  reference::ReferenceDataSettings records = reference::reference_data_settings();
  records.records_base_url = endless;
  reference::configure_reference_data(records);
  for (const Sync& sync : syncs) {
    reset_peak_resident();
    const long base_kb = resident_kb();
    const double processor_start = processor_seconds();
    const auto start = Clock::now();
    const auto answer = server.post(sync.target, sync.body);
    const double seconds = since(start);
    const double processor = processor_seconds() - processor_start;
    report(Json{{sync.name, Json{{"seconds", seconds},
                                 {"processor_seconds", processor},
                                 {"growth_mb", (peak_resident_kb() - base_kb) / 1024},
                                 {"status", answer.status},
                                 {"answer", error_of(answer)}}}});
  }
  report(Json{{"kept", kept() == before}});
  return 0;
}

int run_child(const std::string& run, const std::string& site, const std::string& endless) {
  app::prepare_service_process();
  char folder_template[] = "/tmp/rakto-outside-sync-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return 2;
  const fs::path folder = folder_template;
  int code = 0;
  {
    const Server server = start_server(folder, site);
    if (run == "calendar") code = run_calendar_child(server, site, "/large/events");
    if (run == "costly") code = run_calendar_child(server, site, "/costly/events");
    if (run == "trickle") code = run_trickle_child(server);
    if (run == "endless") code = run_endless_child(server, endless);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  // The server's orderly stop is not what is measured.
  ::_exit(code);
}

// ---- the parent ----------------------------------------------------------------------------------

Json run_in_child(const std::string& run, const std::string& site, const std::string& endless = "-") {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return Json{{"answer", "no pipe"}};
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    const char* args[] = {"outside_sync_bench", "--child", run.c_str(), site.c_str(), endless.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(args));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string output;
  bool stopped = false;
  for (bool open = true; open;) {
    pollfd wait{pipe_ends[0], POLLIN, 0};
    if (::poll(&wait, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (n <= 0) open = false;
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    if (open && !stopped && since(start) > kCapSeconds) {
      ::kill(child, SIGKILL);
      stopped = true;
    }
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Json said = Json::object();
  for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    try {
      said.update(Json::parse(output.substr(at, end - at)));
    } catch (const std::exception&) {
    }
  }
  if (stopped) said["answer"] = "stopped: no answer within " + std::to_string(static_cast<int>(kCapSeconds)) + " s";
  return said;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return run_child(argv[2], argv[3], argv[4]);
  std::string only;
  if (argc == 3 && std::strcmp(argv[1], "--run") == 0) only = argv[2];
  ::signal(SIGPIPE, SIG_IGN);

  OutsideSite site;
  std::vector<std::string> missed;
  for (const char* run : {"calendar", "costly"}) {
    if (!only.empty() && only != run) continue;
    const Json r = run_in_child(run, site.base());
    const int pages = site.take_pages();
    const double seconds = r.value("seconds", -1.0);
    const double processor = r.value("processor_seconds", -1.0);
    const long growth = r.value("growth_mb", -1L);
    const bool kept = r.value("calendar_kept", false);
    std::printf("%-22s answered in %6.2f s, %6.2f processor s, grew %4ld MB (peak %ld MB, before %ld MB), %d pages asked\n",
                run == std::string("calendar") ? "large descriptions" : "costly descriptions", seconds, processor, growth,
                r.value("peak_mb", -1L), r.value("base_mb", -1L), pages);
    std::printf("%-22s %d %s; calendar %s\n", "", r.value("status", 0), r.value("answer", std::string()).c_str(),
                kept ? "kept" : "CHANGED");
    if (seconds < 0 || seconds > kCalendarSeconds) missed.push_back(std::string(run) + ": answer time");
    if (processor < 0 || processor > kCalendarProcessorSeconds) missed.push_back(std::string(run) + ": processor time");
    if (growth < 0 || growth > kGrowthMegabytes) missed.push_back(std::string(run) + ": memory growth");
    if (!kept) missed.push_back(std::string(run) + ": calendar not kept");
  }
  if (only.empty() || only == "trickle") {
    const Json r = run_in_child("trickle", site.base());
    const double club = r.value("club_seconds", -1.0);
    const double calendar = r.value("calendar_seconds", -1.0);
    const double second = r.value("second_seconds", -1.0);
    std::printf("%-22s club sync refused after %6.2f s: %d %s (register %s)\n", "trickling site", club,
                r.value("club_status", 0), r.value("club_answer", std::string()).c_str(),
                r.value("clubs_kept", false) ? "kept" : "CHANGED");
    std::printf("%-22s calendar sync refused after %6.2f s: %d %s (calendar %s)\n", "", calendar,
                r.value("calendar_status", 0), r.value("calendar_answer", std::string()).c_str(),
                r.value("calendar_kept", false) ? "kept" : "CHANGED");
    std::printf("%-22s a second calendar sync meanwhile answered in %.3f s: %d %s\n", "", second,
                r.value("second_status", 0), r.value("second_answer", std::string()).c_str());
    if (r.contains("answer")) std::printf("%-22s %s\n", "", r["answer"].get<std::string>().c_str());
    if (club < 0 || club > kTrickleRefusedSeconds || r.value("club_status", 0) != 502) missed.push_back("trickle: club sync");
    if (calendar < 0 || calendar > kTrickleRefusedSeconds || r.value("calendar_status", 0) != 502) {
      missed.push_back("trickle: calendar sync");
    }
    if (second < 0 || second > kSecondSyncSeconds || r.value("second_status", 0) != 409) missed.push_back("trickle: second sync");
    if (!r.value("clubs_kept", false) || !r.value("calendar_kept", false)) missed.push_back("trickle: data not kept");
  }
  if (only.empty() || only == "endless") {
    // The site in this process, so that its sending is not counted as the server's work.
    std::vector<core_test::RawAnswerSite::Shape> shapes = core_test::RawAnswerSite::endless_framings();
    shapes.push_back(core_test::RawAnswerSite::byte_a_packet());
    for (const auto& shape : shapes) {
      core_test::RawAnswerSite endless(shape);
      const Json r = run_in_child("endless", site.base(), endless.base());
      endless.release();
      for (const char* sync : {"club", "calendar", "records"}) {
        const Json m = r.value(sync, Json::object());
        const double seconds = m.value("seconds", -1.0);
        const double processor = m.value("processor_seconds", -1.0);
        std::printf("%-22s %-8s sync refused in %5.2f s, %5.2f processor s, grew %4ld MB: %d %s\n",
                    sync == std::string("club") ? shape.name.c_str() : "", sync, seconds, processor,
                    m.value("growth_mb", -1L), m.value("status", 0), m.value("answer", std::string()).c_str());
        const bool paced = shape.name == core_test::RawAnswerSite::byte_a_packet().name;
        if (seconds < 0 || seconds > (paced ? kTrickleRefusedSeconds : kEndlessSeconds) || processor < 0 ||
            processor > kEndlessProcessorSeconds ||
            m.value("status", 0) < 500) {
          missed.push_back(shape.name + ": " + sync + " sync");
        }
      }
      std::printf("%-22s largest answer sent %.1f MB; register, calendar and records %s\n", "",
                  static_cast<double>(endless.largest_answer()) / 1e6, r.value("kept", false) ? "kept" : "CHANGED");
      if (r.contains("answer")) std::printf("%-22s %s\n", "", r["answer"].get<std::string>().c_str());
      if (!r.value("kept", false)) missed.push_back(shape.name + ": data not kept");
    }
  }
  std::printf("\ntargets: a hostile calendar within %.0f s, %.0f processor s and %ld MB of growth, the calendar kept;\n"
              "         a trickling site refused within %.0f s, both kept; a second calendar sync answered within %.0f s;\n"
              "         endless framing refused within %.0f s (a byte a packet: %.0f s) and %.0f processor s a sync,\n"
              "         every sync's data kept\n",
              kCalendarSeconds, kCalendarProcessorSeconds, kGrowthMegabytes, kTrickleRefusedSeconds, kSecondSyncSeconds,
              kEndlessSeconds, kTrickleRefusedSeconds, kEndlessProcessorSeconds);
  if (missed.empty()) {
    std::printf("verdict: every target met\n");
    return 0;
  }
  for (const auto& miss : missed) std::printf("MISSED: %s\n", miss.c_str());
  return 1;
}
