// Shared pieces of the companion tests: a temporary data folder that the
// token component uses, with the secret settings cleared for the test.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/devices/tokens/tokens.hpp"
#include "util/settings.hpp"

namespace companion_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A fresh data folder for the token component, with every secret and file
// setting unset while it lives.
class DataFolder {
 public:
  DataFolder() {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("rakto-companion-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* name : {"RAKTO_COMPANION_TOKEN_SECRET", "RAKTO_RELAY_SHARED_SECRET", "RAKTO_COMPANION_SECRET_FILE",
                             "RAKTO_COMPANION_REVOCATION_FILE", "RAKTO_RELAY_CALLBACK_TIMEOUT_SECONDS",
                             "RAKTO_INSTANCE_ID", "RAKTO_SPORT_PROFILE"}) {
      env_.push_back(std::make_unique<util::ScopedEnv>(name, std::nullopt));
    }
    device_tokens::set_companion_data_dir(dir_);
  }
  ~DataFolder() {
    device_tokens::set_companion_data_dir({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const fs::path& path() const { return dir_; }
  fs::path secret_file() const { return dir_ / device_tokens::COMPANION_SECRET_FILE_NAME; }
  fs::path revocation_file() const { return dir_ / device_tokens::COMPANION_REVOCATION_FILE_NAME; }

 private:
  fs::path dir_;
  std::vector<std::unique_ptr<util::ScopedEnv>> env_;
};

}  // namespace companion_test
