// The runtime error log: one entry per unexpected failure, appended to
// "runtime_errors.log" in the data folder and rotated by size into numbered
// backups (".1" newest .. ".N" oldest).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace core {

// Serialises rotation and appending. Plain, not re-entrant; may be taken with
// or without STATE_IO_LOCK held, never the other way round, and nothing is
// taken inside it.
extern std::mutex RUNTIME_ERROR_LOG_LOCK;

inline constexpr std::int64_t kRuntimeErrorLogDefaultMaxBytes = 2097152;
inline constexpr std::int64_t kRuntimeErrorLogMinMaxBytes = 262144;
inline constexpr std::int64_t kRuntimeErrorLogDefaultBackups = 3;

// Reads RAKTO_RUNTIME_ERROR_LOG_MAX_BYTES (floor 262144) and
// RAKTO_RUNTIME_ERROR_LOG_BACKUP_COUNT (floor 1). Throws util::StartupError
// when either is not a whole number.
void read_runtime_error_log_settings();
// Sets the rotation limits directly (tests); the floors still apply.
void set_runtime_error_log_limits(std::int64_t max_bytes, std::int64_t backup_count);
std::int64_t runtime_error_log_max_bytes();
std::int64_t runtime_error_log_backup_count();

// "runtime_errors.log" in the current data folder.
std::filesystem::path runtime_error_log_path();

// Type name and message of a failure ("std::out_of_range: map::at").
std::string describe_exception(std::exception_ptr error);

// Appends one entry for `error`, headed by the method and path of the request
// being handled on this thread ("-" and "-" outside a request). File-system
// failures are ignored: the entry is lost, the caller carries on.
void append_runtime_error_log(std::exception_ptr error);
void append_runtime_error_log(const std::exception& error);
// Appends one entry with the given head and body text (callers outside a
// request that have no exception at hand, e.g. a state file moved aside).
void append_runtime_error_log_entry(std::string_view method, std::string_view path,
                                    std::string_view body);

// Rotates the log when it has reached the maximum size. Takes
// RUNTIME_ERROR_LOG_LOCK; failures stop the rotation silently.
void rotate_runtime_error_log_if_needed();

}  // namespace core
