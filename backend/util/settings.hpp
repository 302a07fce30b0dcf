// Readers of the server's settings. Every setting is an environment variable
// (RAKTO_*); each reader states how a value is read and what an unset, empty
// or malformed value gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace util {

// A setting that makes the start impossible (an integer setting with a floor
// that is not a whole number, a refused bootstrap password, ...). The server
// entry prints it and ends with a failure status; nothing is served.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The raw value; nullopt when the variable is unset (set and empty is "").
std::optional<std::string> env_raw(const std::string& name);

// Unset: `default_value`. Set: true exactly when the value, trimmed and
// lower-cased, is "1", "on", "yes" or "true"; anything else (empty too) is false.
bool env_flag(const std::string& name, bool default_value = false);

// The result of a list setting: every origin ("*"), a non-empty list, or no list.
struct EnvList {
  bool any = false;
  std::vector<std::string> items;

  bool is_any() const { return any; }
  bool has_list() const { return !any && !items.empty(); }
  bool none() const { return !any && items.empty(); }
};
// The value (or `default_value` when unset), trimmed; "*" alone is every
// origin; otherwise split at commas, parts trimmed, empty parts dropped.
EnvList env_list(const std::string& name, const std::string& default_value = "");

// The value (or `default_value` when unset) as a whole number, `default_value`
// when it is not one, then clamped to [minimum, maximum].
std::int64_t env_bounded_int(const std::string& name, std::int64_t default_value,
                             std::int64_t minimum, std::int64_t maximum);

// The value (or `default_value` when unset) as a whole number raised to
// `floor`. A value that is not a whole number, the empty text included,
// throws StartupError.
std::int64_t env_int_with_floor(const std::string& name, std::int64_t default_value,
                                std::int64_t floor);

// TLS switch: off exactly when the value, trimmed and lower-cased, is "0",
// "no", "off" or "false"; on otherwise (unset and empty included).
bool env_use_ssl(const std::string& name = "RAKTO_USE_SSL");

// The value as it stands, or `default_value` when unset.
std::string env_text(const std::string& name, const std::string& default_value = "");
// The value with leading and trailing blanks removed, or `default_value` when unset.
std::string env_trimmed(const std::string& name, const std::string& default_value = "");
// The value (or `default_value` when unset or empty) made absolute against
// the working directory with links resolved. An empty default and no value
// gives an empty path.
std::filesystem::path env_path(const std::string& name, const std::filesystem::path& default_value);

// A whole number as the readers understand it: optional blanks around an
// optional sign and decimal digits. Values beyond 64 bits saturate.
std::optional<std::int64_t> parse_whole_number(const std::string& text);

// Blanks (spaces, tabs, line ends, form feeds) removed at both ends.
std::string trim_blanks(const std::string& text);

// Sets or unsets an environment variable for the life of the object, then
// restores what was there (tests and the command line use it).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace util
