// A stand-in for the federation's web site: a loopback HTTPS server with a
// certificate for "okpa.test" and "www.okpa.test", reached through an injected
// resolver (the names never resolve on a real network, so a fetch that
// arrives proves the client connected to the pinned address) and an address
// policy that admits loopback, for tests only.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reference/okpa_archive.hpp"
#include "support/app_test_support.hpp"
#include "support/test_gate.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/test_client.hpp"

namespace federation_test {

// Tests register pages by path, and the server answers each request from that map while noting
// what was asked. The constructor starts the server first and then installs a fetch environment
// holding its port, its certificate and a resolver that calls back into this object. Server
// threads, resolver calls and the test share the maps and logs under one mutex. A test can also
// stop one path at the gate to act while a fetch is in flight.
inline constexpr const char* kHost = "okpa.test";

// The helpers below fill this by position, so the order of the fields matters.
struct Page {
  int status = 200;
  std::string body;
  std::string location;  // for a redirect
  std::string content_type = "text/html; charset=utf-8";
};

class FederationSite {
 public:
  FederationSite() : host_setting_("RAKTO_OKPA_WEB_HOST", kHost) {
    cert_ = (dir_.path() / "cert.pem").string();
    key_ = (dir_.path() / "key.pem").string();
    web::testing::write_self_signed_certificate(cert_, key_, "DNS:okpa.test,DNS:www.okpa.test");
    // No route is registered here, so every path falls through to this handler.
    app_.not_found_handler([this](web::Request& request) { return answer(request); });
    web::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which is known only once the server has started;
    // install() reads it, so it must come after start().
    options.port = 0;
    options.tls = true;
    options.cert_file = cert_;
    options.key_file = key_;
    options.worker_threads = 6;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
    install();
  }
  // The gate opens first, since stop() could otherwise wait on an answer still blocked there. The
  // environment is cleared because its resolver captures this object.
  ~FederationSite() {
    gate.open();
    reference::okpa_archive::set_fetch_environment({});
    server_->stop();
  }

  // Re-installs the fetch environment (after a test replaced it).
  void install() {
    reference::okpa_archive::FetchEnvironment env;
    env.port = server_->port();
    env.ca_file = cert_;
    env.resolve = [this](const std::string& host, std::uint16_t) {
      std::lock_guard lock(mutex_);
      resolved_.push_back(host);
      // Addresses set by resolve_to() win over the built-in names, so a test can send even
      // "okpa.test" elsewhere.
      auto found = addresses_.find(host);
      if (found != addresses_.end()) return found->second;
      if (host == "okpa.test" || host == "www.okpa.test") return std::vector<std::string>{"127.0.0.1"};
      throw util::HttpError(util::HttpFailure::connection, "unknown name");
    };
    env.address_allowed = [](const std::string& address) {
      return address == "127.0.0.1" || util::is_public_address(address);
    };
    reference::okpa_archive::set_fetch_environment(env);
  }

  // A second page for the same path replaces the first. The host plays no part in the lookup, so
  // both names serve the same pages.
  void page(const std::string& path, Page page) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
  }
  void html(const std::string& path, std::string body) { page(path, Page{200, std::move(body), "", "text/html; charset=utf-8"}); }
  void redirect(const std::string& path, std::string location, int status = 302) {
    page(path, Page{status, "", std::move(location), "text/html; charset=utf-8"});
  }
  // Requests of this path wait at `gate` (after marking it reached).
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_ = path;
  }
  void resolve_to(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    addresses_[host] = std::move(addresses);
  }
  // Returns a copy in call order, repeats included, so the caller can read it without the lock.
  std::vector<std::string> resolved() {
    std::lock_guard lock(mutex_);
    return resolved_;
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  std::string url(const std::string& path) const { return std::string("https://") + kHost + path; }

  core_test::Gate gate;
  std::atomic<int> waiting{0};

 private:
  web::Response answer(web::Request& request) {
    Page found;
    bool known = false;
    bool held = false;
    {
      // The page is copied under the lock and the wait happens outside it, so other requests and
      // the test's own calls go on. A page changed during the wait does not alter the held answer.
      std::lock_guard lock(mutex_);
      requested_.push_back(request.host + request.path);
      auto it = pages_.find(request.path);
      if (it != pages_.end()) {
        found = it->second;
        known = true;
      }
      held = !held_.empty() && request.path == held_;
    }
    if (held) {
      // Counted before the gate is marked, so a test woken by the mark sees at least 1; the count
      // never goes down.
      ++waiting;
      gate.mark_reached();
      gate.wait();
    }
    if (!known) return web::Response::text("missing", 404);
    web::Response response = web::Response::text(found.body, found.status, found.content_type);
    if (!found.location.empty()) response.headers.set("Location", found.location);
    return response;
  }

  util::ScopedEnv host_setting_;
  core_test::TempDir dir_;
  std::string cert_;
  std::string key_;
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::map<std::string, std::vector<std::string>> addresses_;
  std::vector<std::string> resolved_;
  std::vector<std::string> requested_;
  std::string held_;
};

// A publication page: the title and the result section's inner HTML.
inline std::string publication(const std::string& title, const std::string& section,
                               const std::string& head = "") {
  // The arguments go in as raw HTML, unescaped.
  return "<!DOCTYPE html><html><head>" + head + "</head><body><header><h1>" + title +
         "</h1></header><div class=\"post_content tulos\">" + section + "</div></body></html>";
}

}  // namespace federation_test
