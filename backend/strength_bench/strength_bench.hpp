// The strength-bench variant as the rest of the server sees it: its document
// store and its registration.
//
// Lock contract: the variant never takes STATE_IO_LOCK. Every read and write
// of its document runs in the store's exclusive section (an in-process
// re-entrant lock, then an advisory lock of "strength-bench/workspace.lock"),
// so another process on the same data folder cannot interleave either.
// Sections never nest: code inside `_locked` uses `_read` and `_write`, never
// `read` or `mutate` (the second file lock would wait for the first).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/locked_store.hpp"

namespace core {
class Engine;
}  // namespace core
namespace web {
struct Request;
}  // namespace web

namespace strength_bench {

using Json = nlohmann::ordered_json;

inline constexpr std::uintmax_t MAX_STATE_BYTES = 67108864;  // 64 MiB
inline constexpr const char* STORAGE_INVALID_MESSAGE =
    "Kilpailutiedosto on virheellinen. Säilytä tiedosto ja palauta tarkistettu varmuuskopio. Tietoja ei nollattu.";

// The workspace document in "strength-bench/workspace.json" of the data folder.
// It keeps no copy in memory: every read parses and validates the whole file
// (a file that breaks an invariant answers storage_invalid and is never
// touched), every change rewrites it whole (temporary file, fsync, rename).
class StrengthBenchStore : public util::LockedDocumentStore {
 public:
  explicit StrengthBenchStore(std::filesystem::path data_dir);

  // The section (`_locked`), its limits and the paths of the document, its
  // lock file and their folder come from the locked document store; each
  // lock is waited for at most 5 s, else BenchError busy (503).

  // The validated document; only inside the section.
  Json _read();
  // Writes the document atomically; only inside the section. Above 64 MiB:
  // BenchError storage_full and nothing written.
  void _write(const Json& document);

  // `_read` in a section of its own.
  Json read();
  // One staff command: the envelope {command, revision, competition_id,
  // payload}, the actor {username, role}; the time defaults to now. Returns
  // the written document.
  Json mutate(const Json& envelope, const Json& actor, std::optional<std::int64_t> now_ms = std::nullopt);

 protected:
  [[noreturn]] void raise_busy() const override;

 private:
  std::filesystem::path data_dir_;
};

// A CSV cell with the formula guard: a text starting (after blanks) with
// = + - or @ gets a leading apostrophe; null is empty.
std::string _csv_cell(const Json& value);
// The Finnish results CSV of the selected competition: BOM, CRLF, 15 columns.
std::string export_csv(const Json& document);

// How the judges' phones reach this installation, as a request names it:
// the server's origin, the relay's address (stored only) and the SHA-256 of
// the server certificate's DER form ("" when unknown).
struct TelkJudgeConnection {
  std::string backend_url;
  std::string relay_url;
  std::string certificate_sha256;
};
using JudgeConnection = std::function<TelkJudgeConnection(const web::Request&)>;

// The five routes under "/api/strength_bench", the store published as
// "strength_bench" and "strength_bench_store", and the judge-device routes
// under "/api/strength_bench/judge" with their service published as
// "telk_judge". Without a `judge_connection` the server cannot pair judges
// (their invitations answer 503 connection_config). A second registration on
// the same server fails the start ("Strength bench is already registered.").
std::shared_ptr<StrengthBenchStore> register_strength_bench_routes(core::Engine& engine,
                                                                   JudgeConnection judge_connection = {});

}  // namespace strength_bench
