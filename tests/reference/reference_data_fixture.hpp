// The reference database over a temporary folder, a loopback stand-in for
// the records service's 28 pages, and direct writes into the database (as
// another program would make them).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "reference/reference_data.hpp"
#include "support/app_test_support.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/server.hpp"

namespace reference_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Points the reference data at <dir>/ref, with <dir>/pkg as the packaged data.
inline reference::ReferenceDataSettings settings_in(const fs::path& dir, const std::string& records_base = "") {
  reference::ReferenceDataSettings settings;
  settings.reference_dir = dir / "ref";
  settings.package_data_dir = dir / "pkg";
  settings.kirvanesto_base_url = "https://records.invalid";
  settings.records_base_url = records_base.empty() ? settings.kirvanesto_base_url : records_base;
  settings.default_openipf_region = "finland";
  return settings;
}

inline void execute(const fs::path& db_path, const std::string& sql) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
  db.exec(sql);
}

inline std::int64_t count(const fs::path& db_path, const std::string& sql) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE, 5000);
  SQLite::Statement q(db, sql);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// One national record row as a sync would store it.
inline void insert_record(const fs::path& db_path, const std::string& mode, const std::string& sex,
                          const std::string& age_class, const std::string& weight_class, const std::string& lift,
                          double result, const std::string& holder = "Ennätys Nostaja", std::int64_t run = 1) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE, 5000);
  SQLite::Statement insert(
      db,
      "INSERT INTO national_records (sync_run_id, federation_code, source_system, competition_mode, equipment,"
      " sex_code, age_path, age_class_code, lift_code, lift_label, weight_class_key, lifter_name, result_kg,"
      " event_date, event_date_iso, source_url, scraped_at) VALUES (?, 'OKPA', 'kirvanesto', ?, 'classic', ?, '0', ?,"
      " ?, ?, ?, ?, ?, '9.3.2024', '2024-03-09', 'https://records.invalid/', '2024-03-10T10:00:00Z')");
  insert.bind(1, run);
  insert.bind(2, mode);
  insert.bind(3, sex);
  insert.bind(4, age_class);
  insert.bind(5, lift);
  insert.bind(6, lift);
  insert.bind(7, weight_class);
  insert.bind(8, holder);
  insert.bind(9, result);
  insert.exec();
}

// A record page as the service writes it: the squat table under an h2
// heading, bench and deadlift in one table with one-cell section rows, a
// header row and a short row that give no record. The holder's name carries
// the page's address parts, so that rows can be traced to their page.
inline std::string record_page(const std::string& tag) {
  auto row = [&](const std::string& cls, const std::string& result) {
    return "<tr><td>" + cls + "</td><td>Matti Meikäläinen " + tag + " / 95</td><td>Voimaseura</td><td>82,5</td><td>" +
           result + "</td><td>9.3.2024</td><td>Helsinki</td></tr>";
  };
  return "<html><body><h1>Ennätykset</h1><h2>Jalkakyykky (kg)</h2><table><tr><th>Sarja</th><th>Nimi</th></tr>" +
         row("83 kg", "250,5") + "<tr><td>lyhyt</td><td>rivi</td></tr></table>" +
         "<h3>Muut</h3><table><tr><td>Penkkipunnerrus</td></tr>" + row("+84", "150") +
         "<tr><td colspan=7>Maastanosto</td></tr>" + row("120+", "300") + "</table></body></html>";
}

// The records service on 127.0.0.1 (or another loopback address): every
// page answers record_page() of its address unless a test replaces the
// answer of one address.
class RecordsSite {
 public:
  using Handler = std::function<web::Response(web::Request&)>;

  explicit RecordsSite(std::string host = "127.0.0.1") : host_(std::move(host)) {
    app_.route("GET", "/records/<path:rest>", web::unguarded("a test's route", [this](web::Request& request) { return answer(request); }));
    web::ServerOptions options;
    options.host = host_;
    options.port = 0;
    options.worker_threads = 8;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  ~RecordsSite() { server_->stop(); }

  std::string base() const { return "http://" + host_ + ":" + port(); }
  std::string port() const { return std::to_string(server_->port()); }

  // Replaces the answer of one path ("/records/1/0/F/70/").
  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    overrides_[path] = std::move(handler);
  }
  // Paths and User-Agents seen.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  web::Response answer(web::Request& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      seen_.emplace_back(request.path, request.headers.get("User-Agent").value_or(""));
      auto found = overrides_.find(request.path);
      if (found != overrides_.end()) handler = found->second;
    }
    if (handler) return handler(request);
    return web::Response::html(record_page(request.path.substr(std::string("/records/").size())));
  }

  std::string host_;
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::mutex mutex_;
  std::map<std::string, Handler> overrides_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

}  // namespace reference_test
