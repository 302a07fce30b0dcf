// Shared pieces of the server-frame tests: a temporary folder, a program root
// with a browser build, and an in-process server loaded over a fresh data
// folder.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "support/ports.hpp"
#include "util/settings.hpp"
#include "web/app.hpp"
#include "web/server.hpp"

namespace core_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("rakto_core_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline const char* kIndexHtml = "<!doctype html><title>rakto test</title>";

// Settings that a developer's shell could carry into a test; every test
// starts from the defaults.
inline const std::vector<std::string>& frame_setting_names() {
  static const std::vector<std::string> names = {
      "RAKTO_SECRET_KEY", "RAKTO_SECRET_KEY_FILE", "RAKTO_STATE_POINTER_FILE", "RAKTO_STATE_DB_FILE",
      "RAKTO_STREAM_INSTALLATION_FILE", "RAKTO_SECURE_FIRST_RUN", "RAKTO_BOOTSTRAP_ADMIN_PASSWORD",
      "RAKTO_INSTANCE_ID", "RAKTO_SPORT_PROFILE", "RAKTO_SOCKETIO_CORS_ALLOWED_ORIGINS",
      "RAKTO_SESSION_COOKIE_NAME", "RAKTO_RUNTIME_ERROR_LOG_MAX_BYTES", "RAKTO_RUNTIME_ERROR_LOG_BACKUP_COUNT",
      "RAKTO_ATOMIC_WRITE_RETRIES", "RAKTO_STATE_HISTORY_MAX_ROWS_PER_FILE", "RAKTO_PASSWORD_SETUP_TTL_HOURS",
      "RAKTO_HOST", "RAKTO_PORT", "RAKTO_RELAY_PORT", "RAKTO_RELAY_BASE_URL", "RAKTO_FAST_LIVE_SAVE",
      "RAKTO_SESSION_COOKIE_SECURE"};
  return names;
}

// A loaded core serving on 127.0.0.1 with a free port, over <dir>/data, with
// <dir>/root as the program root. Its relay address is a port of its own on
// which nothing listens, unless `env` names one.
class InProcessServer {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool with_index = true;
    bool packaged = false;  // the program root counts as a packaged program
    // Test-only routes and hooks, added before serving.
    std::function<void(web::App&)> before_serving;
  };

  InProcessServer(const fs::path& dir, Options options) : dir_(dir) {
    // The relay's address, unless the test names one: a port of its own on
    // which nothing listens.
    const bool relay_named = std::any_of(options.env.begin(), options.env.end(),
                                         [](const auto& setting) { return setting.first == "RAKTO_RELAY_BASE_URL"; });
    for (const auto& name : frame_setting_names()) {
      std::optional<std::string> value;
      if (name == "RAKTO_RELAY_BASE_URL" && !relay_named) value = relay_port_.url();
      env_.push_back(std::make_unique<util::ScopedEnv>(name, value));
    }
    env_.push_back(std::make_unique<util::ScopedEnv>("RAKTO_DATA_DIR", (dir / "data").string()));
    for (auto& [name, value] : options.env) env_.push_back(std::make_unique<util::ScopedEnv>(name, value));
    if (options.with_index) write_file(root() / "frontend" / "build" / "index.html", kIndexHtml);
    app::LoadOptions load;
    load.program_root = root();
    load.packaged = options.packaged;
    runtime_ = app::load_competition_core(load);
    if (options.before_serving) options.before_serving(runtime_->app());
    web::ServerOptions server;
    server.host = "127.0.0.1";
    server.port = 0;
    server.worker_threads = 8;
    runtime_->start_serving(server);
  }
  ~InProcessServer() { runtime_.reset(); }

  fs::path root() const { return dir_ / "root"; }
  fs::path data() const { return dir_ / "data"; }
  std::uint16_t port() const { return runtime_->port(); }
  app::Runtime& runtime() { return *runtime_; }

  // A Cookie header value for a session as the login writes it.
  std::string session_cookie(const std::string& username, const std::string& role) {
    auto codec = runtime_->app().session_codec();
    web::Session session;
    session.set("logged_in", true);
    session.set("username", username);
    session.set("role", role);
    return codec->settings().name + "=" + codec->encode_value(session);
  }

 private:
  fs::path dir_;
  test_support::RefusingPort relay_port_;
  std::vector<std::unique_ptr<util::ScopedEnv>> env_;
  std::unique_ptr<app::Runtime> runtime_;
};

}  // namespace core_test
