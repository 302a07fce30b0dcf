// A loaded server for the meet-setup, event-log and outside-source routes,
// with a loopback stand-in for the outside services (member-club page,
// events API, licence service) whose addresses the server reads from its
// settings.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "support/test_gate.hpp"
#include "web/app.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace meet_setup_test {

using Json = nlohmann::ordered_json;

// The outside services on 127.0.0.1. Each answer can be replaced by a test.
class FakeOutside {
 public:
  using Handler = std::function<web::Response(web::Request&)>;

  // Routes and default answers are in place before the server starts, so no request can meet an
  // empty handler. The route lambdas name the handler member itself, not its present value, which
  // lets a test swap an answer while the server runs.
  FakeOutside() {
    app_.route("GET", "/liitto/jasenseurat/", web::unguarded("a test's route", [this](web::Request& r) { return call(clubs_, r); }));
    app_.route("GET", "/events", web::unguarded("a test's route", [this](web::Request& r) { return call(events_, r); }));
    app_.route("POST", "/oauth2/token", web::unguarded("a test's route", [this](web::Request& r) { return call(token_, r); }));
    app_.route("GET", "/api/public/v2/<path:rest>", web::unguarded("a test's route", [this](web::Request& r) { return call(licences_, r); }));
    // The defaults let a sync run without any preparation: 120 clubs, one empty page of events, a
    // token and no licences.
    clubs_ = [](web::Request&) { return web::Response::html(club_page(120)); };
    events_ = [](web::Request&) { return web::Response::json(Json{{"events", Json::array()}, {"total_pages", 1}}); };
    token_ = [](web::Request&) { return web::Response::json(Json{{"access_token", "tok-1"}, {"expires_in", 600}}); };
    licences_ = [](web::Request&) { return web::Response::json(Json::array()); };
    web::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 makes the system pick a free port, so several servers can run side by side. The real
    // number is known after start(), and base() asks the server for it.
    options.port = 0;
    options.worker_threads = 4;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  // Stopped here and not left to the members' destruction: mutex_, the handlers and seen_ are
  // declared after server_ and so are destroyed before it, while a worker could still be using
  // them.
  ~FakeOutside() { server_->stop(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // The values hold the port of this instance, so they have to be handed over before the tested
  // server starts. The value type is optional because SetupServer adds entries without a value to
  // the same kind of list.
  std::vector<std::pair<std::string, std::optional<std::string>>> settings() const {
    return {{"RAKTO_OKPA_CLUB_SOURCE_URL", base() + "/liitto/jasenseurat/"},
            {"RAKTO_OKPA_EVENTS_API_URL", base() + "/events"},
            {"SUOMISPORT_API_BASE_URL", base() + "/api/public/v2"},
            {"SUOMISPORT_TOKEN_URL", base() + "/oauth2/token"},
            {"SUOMISPORT_CLIENT_ID", "rakto-client"},
            {"SUOMISPORT_CLIENT_SECRET", "very-secret-value"},
            {"RAKTO_OKPA_WEB_HOST", "okpa.fi"}};
  }

  // A replaced answer applies from the next request on; one already being answered keeps the
  // handler it copied.
  void on_clubs(Handler h) { set(clubs_, std::move(h)); }
  void on_events(Handler h) { set(events_, std::move(h)); }
  void on_token(Handler h) { set(token_, std::move(h)); }
  void on_licences(Handler h) { set(licences_, std::move(h)); }

  // Requests seen: "METHOD path?query" and the Authorization header.
  std::vector<std::pair<std::string, std::string>> seen() {
    // Returns a copy made under the lock, so the test can go through it while workers add more
    // requests.
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Builds one table row per club, numbered from 0: row 1 holds 1, "Testiseura 1 ry", "TS1",
  // "Kaupunki 1", a link and "yhteys1". A count of 0 gives a table without rows.
  static std::string club_page(int count) {
    std::string html = "<html><body><table>";
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      html += "<tr><td>" + n + "</td><td>Testiseura " + n + " ry</td><td>TS" + n + "</td><td>Kaupunki " + n +
              "</td><td><a href=\"https://ts" + n + ".example\">kotisivu</a></td><td>yhteys" + n + "</td></tr>";
    }
    return html + "</table></body></html>";
  }

 private:
  // The handler is copied under the lock but run outside it. A handler that waits therefore does
  // not hold up the other workers, and one that calls seen() or replaces an answer does not
  // deadlock on mutex_.
  web::Response call(Handler& which, web::Request& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a test can see a request that is still waiting for
      // its answer. The question mark is added when there is a query, and a missing Authorization
      // header is stored as empty text.
      seen_.emplace_back(request.method + " " + request.path + (request.query_string.empty() ? "" : "?" + request.query_string),
                         request.headers.get("Authorization").value_or(""));
      handler = which;
    }
    return handler(request);
  }
  void set(Handler& which, Handler h) {
    std::lock_guard lock(mutex_);
    which = std::move(h);
  }

  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::mutex mutex_;
  Handler clubs_, events_, token_, licences_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// The competition server over a fresh data folder, its settings pointing at
// the fake outside services.
class SetupServer {
 public:
  // The settings are copied as text, but the server still calls those addresses later, so
  // `outside` has to outlive this object. Declaring it first in the test does that.
  explicit SetupServer(FakeOutside& outside, std::function<void(const std::filesystem::path& root)> prepare_root = {}) {
    core_test::InProcessServer::Options options;
    options.env = outside.settings();
    options.env.emplace_back("RAKTO_OKPA_CLUB_SOURCE_HTML", std::nullopt);
    options.env.emplace_back("RAKTO_MAKER_WEB_ADDRESS", std::nullopt);
    // Runs before the server is built, so files the test puts under root/backend are there when it
    // starts.
    if (prepare_root) prepare_root(dir_.path() / "root" / "backend");
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), options);
    // The client and the recorder both need the running server: one its port, the other its
    // Socket.IO object. Events sent during start-up come before the recorder exists.
    client_ = std::make_unique<web::testing::Client>("127.0.0.1", server_->port());
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
  }
  // The client and the server go first and the shared core state is cleared last, so the server is
  // gone when its state is emptied and the next test starts from nothing.
  ~SetupServer() {
    client_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  core_test::InProcessServer& server() { return *server_; }
  std::filesystem::path data() const { return server_->data(); }

  // Logs in without the login route: it stores an active user named after the role, such as
  // test-secretary, and encodes a matching session with the app's own codec. The empty password
  // hash does not matter, since no password is checked on this way in.
  web::testing::HeaderList session(const std::string& role) {
    {
      // The lock covers just the change to the users and is released before the cookie is made,
      // because the server's workers share this state.
      std::lock_guard lock(core::STATE_IO_LOCK);
      core::state().USERS["test-" + role] = Json{{"password_hash", ""}, {"role", role}, {"active", true}};
    }
    auto codec = server_->runtime().app().session_codec();
    web::Session s;
    s.set("logged_in", true);
    s.set("username", "test-" + role);
    s.set("role", role);
    return {{"Cookie", codec->settings().name + "=" + codec->encode_value(s)}};
  }

  // A null body is sent as empty text, not as the word null. The session is made anew for each
  // call, so one shared client can change roles between calls.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                                    const std::string& role = "admin") {
    const std::string text = body.is_null() ? std::string() : body.dump();
    if (role.empty()) {
      // Anonymous: a connection of its own, without the cookies of earlier answers.
      web::testing::Client anonymous("127.0.0.1", server_->port());
      return anonymous.request(method, target, text, {{"Content-Type", "application/json"}});
    }
    auto headers = session(role);
    headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, text, headers);
  }
  // A request on a connection of its own (for calls made while another waits).
  web::testing::ClientResponse call_apart(const std::string& method, const std::string& target,
                                          const Json& body = nullptr, const std::string& role = "admin") {
    // The shared client_ is busy while its own request waits, hence the second connection. Unlike
    // in call(), an empty role is not anonymous here: it would log in a user named "test-".
    web::testing::Client other("127.0.0.1", server_->port());
    auto headers = session(role);
    headers.emplace_back("Content-Type", "application/json");
    return other.request(method, target, body.is_null() ? std::string() : body.dump(), headers);
  }
  // Sends the body bytes as they are and adds no Content-Type, so the caller gives it in `extra`.
  // This suits bodies that are not JSON or are deliberately malformed.
  web::testing::ClientResponse raw(const std::string& method, const std::string& target, const std::string& body,
                                   const web::testing::HeaderList& extra, const std::string& role = "admin") {
    if (role.empty()) {
      web::testing::Client anonymous("127.0.0.1", server_->port());
      return anonymous.request(method, target, body, extra);
    }
    auto headers = session(role);
    for (const auto& h : extra) headers.push_back(h);
    return client_->request(method, target, body, headers);
  }

  std::vector<std::pair<std::string, nlohmann::json>> take_events() {
    return core_test::EmitRecorder::pairs(recorder_->take());
  }

  // Static because the core state belongs to the process, not to this object. The copy is taken
  // under the lock, so the caller may compare it later without holding anything.
  static Json info() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().COMPETITION_INFO;
  }

 private:
  // Declared first and so destroyed last: the folder outlasts the server that keeps its data
  // there.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<web::testing::Client> client_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

}  // namespace meet_setup_test
