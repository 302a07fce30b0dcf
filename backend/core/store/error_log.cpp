/*
 * Turns a caught failure into a headed text entry and appends it to a log that is rotated by size.
 * Both exception overloads take method and path from the current request, put the type name and
 * message in the body and hand over to one common writer. That writer builds the text first, then
 * rotates and appends under a single hold of the mutex. The limits are atomics, so they can be
 * read and changed without that mutex.
 */
#include "core/store/error_log.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "core/model/globals.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace core {

std::mutex RUNTIME_ERROR_LOG_LOCK;

namespace {

namespace fs = std::filesystem;

std::atomic<std::int64_t> g_max_bytes{kRuntimeErrorLogDefaultMaxBytes};
std::atomic<std::int64_t> g_backup_count{kRuntimeErrorLogDefaultBackups};

// The ABI call returns a malloc'd buffer, hence `std::free` as the deleter. A name that can't be
// demangled is returned as it came.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  std::free);
  return (status == 0 && readable) ? std::string(readable.get()) : std::string(name);
}

// Caller holds RUNTIME_ERROR_LOG_LOCK.
void rotate_locked(const fs::path& log) {
  std::error_code ec;
  if (!fs::exists(log, ec) || ec) return;
  auto size = fs::file_size(log, ec);
  // The size is checked before an entry is added, so the log can outgrow the limit by its last
  // entry. At the default, a file of exactly 2097152 bytes is rotated.
  if (ec || static_cast<std::int64_t>(size) < g_max_bytes.load()) return;
  const std::int64_t count = g_backup_count.load();
  auto backup = [&](std::int64_t i) { return fs::path(log.string() + "." + std::to_string(i)); };
  // Runs from the oldest backup down so that each target is free before its rename. With a count
  // of 3, ".3" is removed, then ".2" becomes ".3", ".1" becomes ".2" and the log becomes ".1".
  // Backups numbered above the count are not touched.
  for (std::int64_t i = count; i >= 1; --i) {
    fs::path source = i == 1 ? log : backup(i - 1);
    if (!fs::exists(source, ec)) {
      if (ec) return;
      // A gap in the numbering is no error; the younger files still move up.
      continue;
    }
    fs::path target = backup(i);
    if (fs::exists(target, ec)) {
      fs::remove(target, ec);
      if (ec) return;
    }
    fs::rename(source, target, ec);
    if (ec) return;
  }
}

// The head line carries the request path as the client sent it (decoded): a
// line feed or other control character in it is written escaped, so that a
// request cannot forge entries of its own.
void append_head_text(std::string& out, std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass unchanged instead of comparing as negative.
    // A line feed comes out as the four characters \x0a.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
}

}  // namespace

void read_runtime_error_log_settings() {
  auto max_bytes = util::env_int_with_floor("RAKTO_RUNTIME_ERROR_LOG_MAX_BYTES",
                                            kRuntimeErrorLogDefaultMaxBytes, kRuntimeErrorLogMinMaxBytes);
  auto backups = util::env_int_with_floor("RAKTO_RUNTIME_ERROR_LOG_BACKUP_COUNT",
                                          kRuntimeErrorLogDefaultBackups, 1);
  set_runtime_error_log_limits(max_bytes, backups);
}

void set_runtime_error_log_limits(std::int64_t max_bytes, std::int64_t backup_count) {
  g_max_bytes.store(std::max(max_bytes, kRuntimeErrorLogMinMaxBytes));
  g_backup_count.store(std::max<std::int64_t>(backup_count, 1));
}

std::int64_t runtime_error_log_max_bytes() { return g_max_bytes.load(); }
std::int64_t runtime_error_log_backup_count() { return g_backup_count.load(); }

fs::path runtime_error_log_path() { return paths().DATA_DIR / "runtime_errors.log"; }

std::string describe_exception(std::exception_ptr error) {
  // Rethrowing a null pointer is undefined, so it is answered first.
  if (!error) return "unknown failure";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    // The thrown type can be asked for only while the handler is active. A thrown int gives "int:
    // (no message)".
    const std::type_info* type = abi::__cxa_current_exception_type();
    return (type ? demangle(type->name()) : std::string("unknown exception")) + ": (no message)";
  }
}

void append_runtime_error_log(std::exception_ptr error) {
  const web::Request* request = web::current_request();
  std::string method = request ? request->method : "-";
  std::string path = request ? request->path : "-";
  append_runtime_error_log_entry(method, path, describe_exception(error));
}

void append_runtime_error_log(const std::exception& error) {
  const web::Request* request = web::current_request();
  std::string method = request ? request->method : "-";
  std::string path = request ? request->path : "-";
  // `typeid` on the reference yields the dynamic type, so a derived exception is logged under its
  // own name.
  append_runtime_error_log_entry(method, path, demangle(typeid(error).name()) + ": " + error.what());
}

void append_runtime_error_log_entry(std::string_view method, std::string_view path, std::string_view body) {
  std::string entry;
  entry.reserve(body.size() + path.size() + 64);
  entry += "\n=== ";
  entry += util::current_iso_timestamp();
  entry += ' ';
  append_head_text(entry, method);
  entry += ' ';
  append_head_text(entry, path);
  entry += " ===\n";
  entry += body;
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  entry += '\n';

  std::lock_guard lock(RUNTIME_ERROR_LOG_LOCK);
  try {
    const fs::path log = runtime_error_log_path();
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    // Calls the locked helper directly: `rotate_runtime_error_log_if_needed` would take the same
    // non-recursive mutex again.
    rotate_locked(log);
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  } catch (...) {
    // The entry is lost; the failing request still gets its answer.
  }
}

void rotate_runtime_error_log_if_needed() {
  std::lock_guard lock(RUNTIME_ERROR_LOG_LOCK);
  try {
    rotate_locked(runtime_error_log_path());
  } catch (...) {
  }
}

}  // namespace core
