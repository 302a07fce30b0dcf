// Kirvanesto profile pages as the service writes them, a scripted HTTP
// client, and a loopback stand-in for the service (http on 127.0.0.1) whose
// pages tests replace by their raw request target.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/http_client.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/server.hpp"

namespace kirvanesto_test {

using Json = nlohmann::ordered_json;

// A results row: date, equipment, meet, squat, bench, deadlift, total (raw cell HTML).
using Row = std::vector<std::string>;

inline std::string cells(const Row& row) {
  std::string out = "<tr>";
  for (const auto& cell : row) out += cell.rfind("<td", 0) == 0 ? cell : "<td>" + cell + "</td>";
  return out + "</tr>";
}

inline std::string profile_page(const std::string& heading, const std::vector<Row>& rows,
                                const std::string& extra = "") {
  std::string html = "<!doctype html><html><head><title>Profiili</title></head><body><h1>" + heading +
                     "</h1><h2>Ennätykset</h2><table><tr><td>Jalkakyykky</td><td>1</td></tr></table>" + extra +
                     "<h2>Tulokset</h2><table><thead><tr><th>Pvm</th><th>Varuste</th><th>Kilpailu</th><th>SQ</th>"
                     "<th>BP</th><th>DL</th><th>Yht</th></tr></thead><tbody>";
  for (const Row& row : rows) html += cells(row);
  return html + "</tbody></table></body></html>";
}

// Ann Mäki's page: a DQ row, a struck-through squat, a bench-only row with
// dashes, equal totals in two meets and both equipment kinds.
inline std::vector<Row> standard_rows() {
  return {
      {"12.3.2022", "Klassinen", "SM 2022", "150", "85", "180", "415"},
      {"2023-05-01", "klassinen", "SM 2023", "160", "90", "185", "DQ"},              // disqualified
      {"1.9.2023", "Klassinen", "Kevät 2023", "<s>170</s>", "95", "190", "455"},     // struck squat
      {"4.2.2024", "Klassinen", "SM 2024", "155,5", "87,5", "172", "415"},           // equal total
      {"10.6.2024", "Varuste", "Varuste-SM", "180", "110", "190", "480"},
      {"11.11.2024", "Klassinen", "Penkki-SM", "–", "97,5", "—", "97,5"},            // bench only
      {"12.11.2024", "Varusteet", "Penkki-cup", "-", "120", "", "120"},
      {"13.11.2024", "Raw", "Muu", "200", "100", "200", "500"},                       // unknown equipment
  };
}

class ScriptedHttp : public util::HttpClient {
 public:
  std::function<util::HttpResponse(const util::HttpRequest&)> reply;
  std::vector<util::HttpRequest> requests;
  util::HttpResponse send(const util::HttpRequest& request) override {
    requests.push_back(request);
    return reply(request);
  }
};

inline util::HttpResponse html_answer(std::string body, int status = 200) {
  util::HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  response.body = std::move(body);
  return response;
}

// The service on 127.0.0.1; an unknown page answers 404.
class KirvanestoSite {
 public:
  using Handler = std::function<web::Response(web::Request&)>;

  KirvanestoSite() {
    app_.not_found_handler([this](web::Request& request) { return answer(request); });
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.worker_threads = 4;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  ~KirvanestoSite() { server_->stop(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // The answer of one raw target ("/lifters/Ann/M%C3%A4ki/1992/").
  void on(const std::string& target, Handler handler) {
    std::lock_guard lock(mutex_);
    pages_[target] = std::move(handler);
  }
  void html(const std::string& target, std::string body, int status = 200) {
    on(target, [body = std::move(body), status](web::Request&) { return web::Response::html(body, status); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  web::Response answer(web::Request& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(request.target);
      auto found = pages_.find(request.target);
      if (found != pages_.end()) handler = found->second;
    }
    if (handler) return handler(request);
    return web::Response::html("<h1>Ei löydy</h1>", 404);
  }

  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::mutex mutex_;
  std::map<std::string, Handler> pages_;
  std::vector<std::string> seen_;
};

}  // namespace kirvanesto_test
