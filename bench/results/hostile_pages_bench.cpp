// Pages that an uploader or an outside site can send to the readers of
// outside HTML, each read through its route by a whole server: the federation
// panel's preview (the page uploaded), the speaker's history refresh, the
// administrator's personal-best lookup and the national records sync (the
// page served by a loopback stand-in for the outside site, the sync reading
// its 28 pages eight at a time). Every page and reader runs in a server of its
// own, a child process, so that its peak memory is its own, while a thread of
// that server's process asks GET /api/health over and over. Prints the
// answer's time, the server's resident memory before and at its peak, the
// longest health answer, the answer and the verdict; exits with 1 when a
// target is missed.
//
//   hostile_pages_bench [--reader preview|history|lookup|records] [--page TEXT] [--cap SECONDS]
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "reference/speaker_history.hpp"
#include "util/crypto.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr double kAnswerSeconds = 5.0;
constexpr long kServerMegabytes = 500;
constexpr long kRecordsSyncMegabytes = 1000;
constexpr double kHealthMilliseconds = 1000.0;
// A child past these is stopped: its figure is then "more than".
constexpr long kKillMegabytes = 3000;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- the pages -------------------------------------------------------------------------------------

// A page every reader reads: a profile with its record and result tables, a
// records table and a table of the federation's powerlifting layout.
std::string real_page() {
  std::string page =
      "<!DOCTYPE html><html><body><h1>Ann Mäki / 1992</h1><h2>Ennätykset (klassinen)</h2><table>"
      "<tr><td>Jalkakyykky</td><td>160</td></tr><tr><td>Penkkipunnerrus</td><td>90</td></tr>"
      "<tr><td>Maastanosto</td><td>185</td></tr><tr><td>Yhteistulos</td><td>435</td></tr></table>"
      "<h2>Tulokset</h2><table><tr><th>Pvm</th><th>Varuste</th><th>Kilpailu</th><th>SQ</th><th>BP</th><th>DL</th>"
      "<th>Yht</th><th>Seura</th></tr>";
  for (int i = 0; i < 40; ++i) {
    page += "<tr><td>" + std::to_string(1 + i % 28) + ".3.20" + std::to_string(10 + i % 14) +
            "</td><td>Klassinen</td><td>Kisa " + std::to_string(i) + "</td><td>150</td><td>85</td><td>180</td>"
            "<td>415</td><td>Voimaseura</td></tr>";
  }
  page += "</table><h2>Jalkakyykky (kg)</h2><table><tr><th>Sarja</th><th>Nimi</th></tr>";
  for (const char* weight_class : {"59", "66", "74", "83", "93", "105", "120", "120+"}) {
    page += std::string("<tr><td>") + weight_class +
            " kg</td><td>Matti Meikäläinen / 95</td><td>Voimaseura</td><td>82,5</td><td>250,5</td>"
            "<td>9.3.2024</td><td>Helsinki</td></tr>";
  }
  page +=
      "</table><h2>Miehet 83 kg</h2><table><tr><th>Sij.</th><th>M/N</th><th>Sarja</th><th>Paino</th><th>Nimi</th>"
      "<th>Seura</th><th colspan=\"4\">Jalkakyykky</th><th colspan=\"4\">Penkkipunnerrus</th>"
      "<th colspan=\"4\">Maastanosto</th><th>Tulos</th><th>IPF GL</th></tr><tr>" +
      repeat("<th>1.</th><th>2.</th><th>3.</th><th>Tulos</th>", 3) + "</tr>";
  for (int r = 0; r < 200; ++r) {
    page += "<tr><td>" + std::to_string(r + 1) + "</td><td>M</td><td>83</td><td>82,1</td><td>Nostaja " +
            std::to_string(r) + " / 1990</td><td>Voima</td>" +
            repeat("<td class=\"good\">200</td><td class=\"bad\">210</td><td class=\"good\">210</td><td>210</td>", 3) +
            "<td>630</td><td>80,5</td></tr>\n";
  }
  return page + "</table></body></html>";
}

std::string heading_page(std::size_t tables) {
  return "<h2>" + std::string(1'000'000, 'x') + "</h2>" + repeat("<table></table>", tables);
}

// Distinct names: a letter, then the rest of the number in letters and digits.
std::string attribute_page(std::size_t count, std::size_t max_bytes) {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string page = "<p";
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = " ";
    name += kDigits[i % 26];
    for (std::size_t n = i / 26; n > 0; n /= 36) name += kDigits[n % 36];
    if (page.size() + name.size() + 5 > max_bytes) break;
    page += name;
  }
  return page + "></p>";
}

struct Page {
  const char* name;
  std::function<std::string()> build;
};

const std::vector<Page>& pages() {
  static const std::vector<Page> all = {
      {"real page (profile, records, results)", real_page},
      {"1 MB h2 + 4,000 empty tables", [] { return heading_page(4'000); }},
      {"1 MB h2 + 60,000 empty tables", [] { return heading_page(60'000); }},
      {"<math> + </><x></x> x 100,000", [] { return "<math>" + repeat("</><x></x>", 100'000); }},
      {"<math> + </><x></x> x 200,000", [] { return "<math>" + repeat("</><x></x>", 200'000); }},
      {"160,000 attributes on one element", [] { return attribute_page(160'000, std::size_t(-1)); }},
      {"2 MiB of attributes on one element", [] { return attribute_page(std::size_t(-1), 2'097'152); }},
      {"8 MiB of x<!---->", [] { return repeat("x<!---->", 1'048'576); }},
  };
  return all;
}

const std::vector<std::string> kReaders = {"preview", "history", "lookup", "records"};

// ---- the child: one server, one request --------------------------------------------------------------

long resident_kb(pid_t pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One line of the child's report: the parent merges them, later keys winning,
// so that a child stopped without an answer has still said what it saw.
void report(const Json& line) {
  const std::string text = line.dump() + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) ::_exit(1);
}

// GET /api/health over and over on a connection of its own; the longest
// answer, reported every half second.
class HealthProbe {
 public:
  explicit HealthProbe(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  ~HealthProbe() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double longest_ms() const { return longest_ms_; }
  int answers() const { return answers_; }
  int failures() const { return failures_; }

 private:
  void run(std::uint16_t port) {
    web::testing::Client client("127.0.0.1", port);
    client.set_timeout(std::chrono::seconds(5));
    while (!stop_) {
      const auto start = Clock::now();
      bool answered = false;
      try {
        answered = client.get("/api/health").status == 200;
      } catch (const std::exception&) {
        client.close();
      }
      const auto now = Clock::now();
      longest_ms_ = std::max(longest_ms_, std::chrono::duration<double, std::milli>(now - start).count());
      (answered ? answers_ : failures_)++;
      if (now - reported_ >= std::chrono::milliseconds(500)) {
        reported_ = now;
        report(Json{{"health_ms", longest_ms_}, {"health_answers", answers_}, {"health_failures", failures_}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  Clock::time_point reported_ = Clock::now();

  std::atomic<bool> stop_{false};
  double longest_ms_ = 0;
  int answers_ = 0;
  int failures_ = 0;
  std::thread thread_;
};

std::string form(const std::string& page) {
  std::string body;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"format", "html"}, {"sport", "PL"}}) {
    body += "--XyZzy\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--XyZzy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"tulokset.html\"\r\n"
          "Content-Type: text/html\r\n\r\n" +
          page + "\r\n";
  return body + "--XyZzy--\r\n";
}

// What the answer says, in a line.
std::string summary(const std::string& reader, const web::testing::ClientResponse& answer) {
  std::string text = std::to_string(answer.status);
  Json body;
  try {
    body = Json::parse(answer.body);
  } catch (const std::exception&) {
    return text + " " + answer.body.substr(0, 60);
  }
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    std::string error = body["error"].get<std::string>();
    if (body.contains("refresh_error") && body["refresh_error"].is_string()) error += " (" + body["refresh_error"].get<std::string>() + ")";
    return text + " " + error.substr(0, 90);
  }
  if (reader == "preview" && body.contains("rows")) return text + " " + std::to_string(body["rows"].size()) + " rows";
  if (reader == "history" && body.contains("groups")) return text + " " + std::to_string(body["groups"].size()) + " groups";
  if (reader == "lookup" && body.contains("pr_total")) return text + " total " + body["pr_total"].dump();
  if (reader == "records" && body.contains("record_count")) return text + " " + body["record_count"].dump() + " records";
  return text + " " + answer.body.substr(0, 60);
}

int run_child(const std::string& reader, std::size_t page_index, const std::string& site) {
  char folder_template[] = "/tmp/rakto-hostile-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return 2;
  const fs::path folder = folder_template;
  fs::create_directories(folder / "root" / "frontend" / "build");
  std::ofstream(folder / "root" / "frontend" / "build" / "index.html") << "<!doctype html><title>rakto</title>";
  ::setenv("RAKTO_DATA_DIR", (folder / "data").c_str(), 1);
  ::setenv("RAKTO_KIRVANESTO_PROFILE_BASE_URL", site.c_str(), 1);
  ::setenv("RAKTO_KIRVANESTO_BASE_URL", (site + "/").c_str(), 1);
  ::setenv("RAKTO_OKPA_RECORDS_BASE_URL", (site + "/").c_str(), 1);
  ::unsetenv("RAKTO_REFERENCE_DATA_DIR");

  app::LoadOptions load;
  load.program_root = folder / "root";
  auto runtime = app::load_competition_core(load);
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.worker_threads = static_cast<int>(std::max(16u, 2 * std::thread::hardware_concurrency()));
  runtime->start_serving(options);
  const std::uint16_t port = runtime->port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  const std::string login = "0123456789abcdef0123456789abcdef";
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& state = core::state();
    for (const char* role : {"admin", "speaker"}) {
      state.USERS[std::string("bench-") + role] = Json{{"username", std::string("bench-") + role}, {"role", role}, {"active", true}};
    }
    core::Competitor ann;
    ann.id = "c1";
    ann.first_name = "Ann";
    ann.last_name = "Mäki";
    ann.birth_year = 1992;
    ann.gender = "female";
    state.COMPETITORS["c1"] = ann;
  }
  const auto codec = runtime->app().session_codec();
  const auto cookie = [&](const std::string& role) {
    web::Session session;
    session.set("logged_in", true);
    session.set("username", "bench-" + role);
    session.set("role", role);
    session.set("operations_nonce", login);
    return codec->settings().name + "=" + codec->encode_value(session);
  };

  std::string body;
  web::testing::HeaderList headers;
  std::string target;
  if (reader == "preview") {
    body = form(pages()[page_index].build());
    target = "/api/federation/preview";
    headers = {{"Cookie", cookie("admin")},
               {"Content-Type", "multipart/form-data; boundary=XyZzy"},
               {"Origin", origin},
               {"X-RAKTO-Federation-Nonce", util::hmac_sha256_hex(codec->signing_key(), "rakto-federation-panel:" + login)}};
  } else if (reader == "history") {
    body = "{}";
    target = "/api/speaker_history/c1/refresh";
    headers = {{"Cookie", cookie("speaker")},
               {"Content-Type", "application/json"},
               {"Origin", origin},
               {"X-RAKTO-Speaker-History-Nonce",
                *reference::speaker_history::refresh_token(codec->signing_key(), "c1", login, Json("bench-speaker"),
                                                           Json("speaker"))}};
  } else if (reader == "lookup") {
    body = Json{{"first_name", "Ann"}, {"last_name", "Mäki"}, {"birth_year", 1992}}.dump();
    target = "/api/kirvanesto_fetch_prs";
    headers = {{"Cookie", cookie("admin")}, {"Content-Type", "application/json"}};
  } else {
    target = "/api/reference/sync_se_records";
    headers = {{"Cookie", cookie("admin")}, {"Content-Type", "application/json"}};
  }

  report(Json{{"base_mb", resident_kb(0) / 1024}});
  web::testing::Client client("127.0.0.1", port);
  client.set_timeout(std::chrono::seconds(3600));
  HealthProbe health(port);
  const auto start = Clock::now();
  std::string answer;
  try {
    answer = summary(reader, client.request("POST", target, body, headers));
  } catch (const std::exception& error) {
    answer = std::string("no answer: ") + error.what();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  health.stop();
  report(Json{{"seconds", seconds},
              {"health_ms", health.longest_ms()},
              {"health_answers", health.answers()},
              {"health_failures", health.failures()},
              {"answer", answer}});
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // The server's orderly stop is not what is measured.
  ::_exit(0);
}

// ---- the parent: the outside site and the runs --------------------------------------------------------

// The outside site on 127.0.0.1: the same page at every address.
class OutsideSite {
 public:
  OutsideSite() {
    app_.not_found_handler([this](web::Request&) {
      std::lock_guard lock(mutex_);
      return web::Response::html(*page_);
    });
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.worker_threads = 8;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  ~OutsideSite() { server_->stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void serve(std::string page) {
    std::lock_guard lock(mutex_);
    page_ = std::make_shared<const std::string>(std::move(page));
  }

 private:
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::mutex mutex_;
  std::shared_ptr<const std::string> page_ = std::make_shared<const std::string>();
};

struct Run {
  double seconds = 0;
  long peak_mb = 0;
  long base_mb = 0;
  double health_ms = 0;
  int health_failures = 0;
  std::string answer;
  bool stopped = false;
};

Run run_in_child(const std::string& reader, std::size_t page_index, const std::string& site, double cap_seconds) {
  Run run;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) {
    run.answer = "no pipe";
    return run;
  }
  const std::string page_arg = std::to_string(page_index);
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    const char* args[] = {"hostile_pages_bench", "--child", reader.c_str(), page_arg.c_str(), site.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(args));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string output;
  long watched_kb = 0;
  for (bool open = true; open;) {
    pollfd wait{pipe_ends[0], POLLIN, 0};
    if (::poll(&wait, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (n <= 0) open = false;
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    watched_kb = std::max(watched_kb, resident_kb(child));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (open && !run.stopped && (elapsed > cap_seconds || watched_kb / 1024 > kKillMegabytes)) {
      ::kill(child, SIGKILL);
      run.stopped = true;
      run.seconds = elapsed;
    }
  }
  ::close(pipe_ends[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  run.peak_mb = std::max(usage.ru_maxrss, watched_kb) / 1024;
  Json said = Json::object();
  for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    try {
      said.update(Json::parse(output.substr(at, end - at)));
    } catch (const std::exception&) {
      // A line cut by the stop says nothing.
    }
  }
  run.base_mb = said.value("base_mb", 0L);
  run.health_ms = said.value("health_ms", 0.0);
  run.health_failures = said.value("health_failures", 0);
  if (run.stopped) {
    run.answer = "stopped: no answer within " + std::to_string(static_cast<int>(cap_seconds)) + " s and " +
                 std::to_string(kKillMegabytes) + " MB";
  } else if (said.contains("answer")) {
    run.seconds = said["seconds"].get<double>();
    run.answer = said["answer"].get<std::string>();
  } else {
    run.answer = WIFSIGNALED(status) ? "died with signal " + std::to_string(WTERMSIG(status)) : "no report";
    run.stopped = true;
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    return run_child(argv[2], static_cast<std::size_t>(std::atol(argv[3])), argv[4]);
  }
  std::string only_reader;
  std::string only_page;
  double cap_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reader") == 0) only_reader = argv[i + 1];
    if (std::strcmp(argv[i], "--page") == 0) only_page = argv[i + 1];
    if (std::strcmp(argv[i], "--cap") == 0) cap_seconds = std::atof(argv[i + 1]);
  }

  OutsideSite site;
  bool met = true;
  std::printf("%-38s %-8s %8s %8s %7s %7s %10s  %s\n", "page", "reader", "bytes", "seconds", "base MB", "peak MB",
              "health ms", "answer");
  for (std::size_t p = 0; p < pages().size(); ++p) {
    if (!only_page.empty() && std::string(pages()[p].name).find(only_page) == std::string::npos) continue;
    std::string page = pages()[p].build();
    const std::size_t bytes = page.size();
    site.serve(std::move(page));
    for (const std::string& reader : kReaders) {
      if (!only_reader.empty() && reader != only_reader) continue;
      const Run run = run_in_child(reader, p, site.base(), cap_seconds);
      const long memory_target = reader == "records" ? kRecordsSyncMegabytes : kServerMegabytes;
      const bool ok = !run.stopped && run.seconds <= kAnswerSeconds && run.peak_mb <= memory_target &&
                      run.health_ms <= kHealthMilliseconds && run.health_failures == 0;
      met = met && ok;
      std::printf("%-38s %-8s %8zu %8.2f %7ld %7ld %10.0f  %s%s\n", pages()[p].name, reader.c_str(), bytes,
                  run.seconds, run.base_mb, run.peak_mb, run.health_ms, run.answer.c_str(), ok ? "" : "  MISSED");
      std::fflush(stdout);
    }
  }
  std::printf(
      "targets: every answer within %.0f s, the server under %ld MB (the records sync under %ld MB), every "
      "/api/health answer within %.0f ms meanwhile: %s\n",
      kAnswerSeconds, kServerMegabytes, kRecordsSyncMegabytes, kHealthMilliseconds, met ? "met" : "missed");
  return met ? 0 : 1;
}
