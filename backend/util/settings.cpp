#include "util/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace util {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string trim_blanks(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::optional<std::string> env_raw(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool env_flag(const std::string& name, bool default_value) {
  auto value = env_raw(name);
  if (!value) return default_value;
  std::string v = lower(trim_blanks(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

EnvList env_list(const std::string& name, const std::string& default_value) {
  std::string value = trim_blanks(env_raw(name).value_or(default_value));
  EnvList result;
  if (value == "*") {
    result.any = true;
    return result;
  }
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string part = trim_blanks(value.substr(start, comma - start));
    if (!part.empty()) result.items.push_back(std::move(part));
    start = comma + 1;
  }
  return result;
}

std::optional<std::int64_t> parse_whole_number(const std::string& text) {
  std::string t = trim_blanks(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i == t.size()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits; saturate.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t acc = 0;
  bool overflow = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (!overflow) {
      if (acc < (kMin + digit) / 10) {
        overflow = true;
      } else {
        acc = acc * 10 - digit;
      }
    }
  }
  if (overflow) return negative ? kMin : kMax;
  if (negative) return acc;
  if (acc == kMin) return kMax;
  return -acc;
}

std::int64_t env_bounded_int(const std::string& name, std::int64_t default_value,
                             std::int64_t minimum, std::int64_t maximum) {
  std::int64_t value = default_value;
  if (auto raw = env_raw(name)) {
    value = parse_whole_number(*raw).value_or(default_value);
  }
  return std::clamp(value, minimum, maximum);
}

std::int64_t env_int_with_floor(const std::string& name, std::int64_t default_value,
                                std::int64_t floor) {
  std::int64_t value = default_value;
  if (auto raw = env_raw(name)) {
    auto parsed = parse_whole_number(*raw);
    if (!parsed) {
      throw StartupError("Asetuksen " + name + " arvo ei ole kokonaisluku: '" + *raw + "'");
    }
    value = *parsed;
  }
  return std::max(value, floor);
}

bool env_use_ssl(const std::string& name) {
  auto value = env_raw(name);
  if (!value) return true;
  std::string v = lower(trim_blanks(*value));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::string env_text(const std::string& name, const std::string& default_value) {
  return env_raw(name).value_or(default_value);
}

std::string env_trimmed(const std::string& name, const std::string& default_value) {
  auto value = env_raw(name);
  return value ? trim_blanks(*value) : default_value;
}

std::filesystem::path env_path(const std::string& name, const std::filesystem::path& default_value) {
  auto value = env_raw(name);
  std::filesystem::path p = (value && !value->empty()) ? std::filesystem::path(*value) : default_value;
  if (p.empty()) return p;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(p, ec);
  if (ec) return p;
  auto resolved = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(env_raw(name_)) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace util
