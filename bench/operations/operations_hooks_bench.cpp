// Cost of the operations hooks on ordinary requests. Two applications serve
// the same loaded competition with the same core hooks (origin check, state
// lock, mutation audit, gzip) and routes; one has in addition the operations
// hooks (pre-change checkpoint, read version, version header). Each request
// goes through the whole pipeline in process (no sockets, which would only
// add noise): GET "/api/competitors" as an anonymous screen and a small
// POST, "/api/competitor/<id>/toggle_official", which saves the state.
// Batches of the two applications alternate; each line prints the median
// per request of both and the hooks' share (the median of the rounds'
// ratios), which should stay at or below 5 %. A third line times the hooks
// alone around an empty route, in microseconds per request.
//
//   operations_bench [--lifters N] [--rounds R] [--batch B] [--post-rounds R] [--post-batch B]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "app/runtime.hpp"
#include "core/view/competitor_routes.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine.hpp"
#include "core/store/event_journal.hpp"
#include "core/model/globals.hpp"
#include "core/pipeline/http_compression.hpp"
#include "core/model/records.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "preparation/competitor_admin.hpp"
#include "preparation/operations/operations.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

const char* kFirstNames[] = {"Aino", "Eero", "Helmi", "Juho", "Kerttu", "Lauri", "Mikaela", "Onni", "Saara", "Väinö"};
const char* kLastNames[] = {"Mäkinen", "Virtanen", "Korhonen", "Nieminen", "Hämäläinen", "Laine", "Heikkinen"};

void fill_meet(std::size_t lifters) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::State& s = core::state();
  for (std::size_t i = 0; i < lifters; ++i) {
    core::Competitor c = core::Competitor::from_json(json{{"id", "lifter-" + std::to_string(i)},
                                                          {"first_name", kFirstNames[i % 10]},
                                                          {"last_name", kLastNames[i % 7]},
                                                          {"gender", i % 2 ? "male" : "female"},
                                                          {"body_weight", 60.0 + static_cast<double>(i % 50)},
                                                          {"squat_start", 150.0},
                                                          {"bench_start", 100.0},
                                                          {"deadlift_start", 180.0},
                                                          {"club_name", "Voimaseura"},
                                                          {"category_id", "M_Miehet_93_PL"},
                                                          {"lot_no", static_cast<std::int64_t>(i + 1)}});
    for (std::size_t k = 0; k < 9 && i < lifters / 2; ++k) {
      const auto lift = core::LIFTS[k / 3];
      const int attempt = static_cast<int>(k % 3) + 1;
      c.attempt_weight(lift, attempt) = core::Number(100.0 + 2.5 * static_cast<double>(k));
      c.decision_row(lift, attempt) = {std::string("good"), std::string("good"), std::string("red")};
    }
    s.COMPETITORS[c.id] = c;
    const std::string group_id = "group-" + std::to_string(i / 14);
    auto& group = s.GROUPS[group_id];
    group.id = group_id;
    group.name = "Ryhmä " + std::to_string(i / 14 + 1);
    group.max_size = 14;
    group.discipline = "powerlifting";
    group.competitors.push_back(c.id);
  }
  s.USERS["bench"] = json{{"password_hash", util::hash_password("bench-password-1234", 1000)},
                          {"role", "admin"},
                          {"active", true}};
}

// The core's share of the pipeline and the two routes, as loading declares them.
std::unique_ptr<web::App> make_app(const web::App& loaded, bool with_operations,
                                   const std::shared_ptr<preparation::operations::Operations>& operations) {
  auto app = std::make_unique<web::App>();
  app->set_session_codec(loaded.session_codec());
  core::register_origin_check(*app, core::OriginPolicy{});
  core::register_state_lock_hooks(*app);
  core::register_error_handler(*app);
  core::register_competition_audit_hook(*app);
  core::register_compression_hook(*app);
  if (with_operations) preparation::operations::register_operation_hooks(*app, operations);
  core::register_competitor_routes(*app);
  preparation::register_competitor_admin_routes(*app);
  return app;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Pair {
  std::vector<double> without;
  std::vector<double> with;
  // with / without of the two batches of one round: the machine's drift
  // between rounds cancels out of each ratio.
  std::vector<double> ratios;
};

// Alternating batches of `batch` requests; the per-request time of each batch.
Pair compare(std::size_t rounds, std::size_t batch, web::App& without, web::App& with,
             const std::function<web::Request()>& make_request) {
  Pair result;
  auto run = [&](web::App& app, std::vector<double>& samples) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) {
      web::Request request = make_request();
      web::Response response = app.handle(request);
      if (response.status != 200) {
        std::fprintf(stderr, "%s %s answered %d: %s\n", request.method.c_str(), request.path.c_str(), response.status,
                     response.body.c_str());
        std::exit(1);
      }
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                      static_cast<double>(batch));
  };
  for (std::size_t round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      run(without, result.without);
      run(with, result.with);
    } else {
      run(with, result.with);
      run(without, result.without);
    }
    result.ratios.push_back(result.with.back() / result.without.back());
  }
  return result;
}

// Medians per request of both applications, and the hooks' share as the
// median of the rounds' ratios.
void report(const char* what, const Pair& pair) {
  const double without = median(pair.without);
  const double with = median(pair.with);
  const double share = median(pair.ratios) - 1.0;
  std::printf("%-34s without %9.1f us  with %9.1f us  hooks %+6.2f %%  %s\n", what, without, with, share * 100.0,
              share <= 0.05 ? "ok" : "OVER 5 %");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lifters = 300;
  std::size_t rounds = 400;
  std::size_t batch = 100;
  // A save takes milliseconds: fewer, smaller batches of the POST.
  std::size_t post_rounds = 20;
  std::size_t post_batch = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lifters") == 0) lifters = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--batch") == 0) batch = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--post-rounds") == 0) post_rounds = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--post-batch") == 0) post_batch = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (lifters == 0 || rounds == 0 || batch == 0 || post_rounds == 0 || post_batch == 0) {
    std::fprintf(stderr,
                 "usage: operations_bench [--lifters N] [--rounds R] [--batch B] [--post-rounds R] "
                 "[--post-batch B]\n");
    return 2;
  }

  // A loaded core over a throwaway data folder.
  const fs::path dir = fs::temp_directory_path() / ("rakto_operations_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "root" / "frontend" / "build");
  std::ofstream(dir / "root" / "frontend" / "build" / "index.html") << "<!doctype html>";
  util::ScopedEnv data_dir("RAKTO_DATA_DIR", (dir / "data").string());
  app::LoadOptions load;
  load.program_root = dir / "root";
  auto runtime = app::load_competition_core(load);
  fill_meet(lifters);
  core::save_state();

  auto operations = std::make_shared<preparation::operations::Operations>(*core::current_engine());
  auto without = make_app(runtime->app(), false, nullptr);
  auto with = make_app(runtime->app(), true, operations);

  web::Session session;
  session.set("logged_in", true);
  session.set("username", "bench");
  session.set("role", "admin");
  const auto codec = runtime->app().session_codec();
  const std::string cookie = codec->settings().name + "=" + codec->encode_value(session);

  std::printf("%zu lifters; GET %zu rounds of %zu, POST %zu rounds of %zu requests per application\n", lifters,
              rounds, batch, post_rounds, post_batch);
  const Pair reads = compare(rounds, batch, *without, *with, [] {
    web::Request request;
    request.method = "GET";
    request.target = request.path = "/api/competitors";
    request.peer_address = request.remote_addr = "127.0.0.1";
    return request;
  });
  report("GET /api/competitors", reads);

  // The hooks' own cost, without a route's work around it: two applications
  // with nothing but an empty GET route, one with the operations hooks.
  {
    web::App bare;
    web::App hooked;
    preparation::operations::register_operation_hooks(hooked, operations);
    for (web::App* app : {&bare, &hooked}) {
      app->route("GET", "/api/empty", [](web::Request&) { return web::Response::json(json::object()); });
    }
    const Pair empty = compare(rounds, batch * 10, bare, hooked, [] {
      web::Request request;
      request.method = "GET";
      request.target = request.path = "/api/empty";
      return request;
    });
    std::printf("%-34s without %9.3f us  with %9.3f us  hooks %+6.3f us per request\n", "GET (empty route)",
                median(empty.without), median(empty.with), median(empty.with) - median(empty.without));
  }

  std::size_t toggles = 0;
  const Pair writes = compare(post_rounds, post_batch, *without, *with, [&] {
                                web::Request request;
                                request.method = "POST";
                                request.target = request.path =
                                    "/api/competitor/lifter-" + std::to_string(toggles++ % lifters) + "/toggle_official";
                                request.peer_address = request.remote_addr = "127.0.0.1";
                                request.headers.set("Cookie", cookie);
                                return request;
                              });
  report("POST .../toggle_official (saves)", writes);

  runtime.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
