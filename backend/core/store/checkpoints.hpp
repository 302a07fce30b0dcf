// Restore points of the competition: copies of the seven competition sections
// of the state, each with its SHA-256 digest, in an SQLite file of their own,
// at most 240 per state file, verified whenever one is read back. Also the
// pure helpers built on the same snapshot: `competition_snapshot`, `digest`
// and `changes`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

// Invalid input to the store: a non-finite number in a snapshot, a missing or
// foreign checkpoint, a payload that no longer matches its digest. Routes
// answer it with status 400 and the message as `error`.
class CheckpointInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t MAX_CHECKPOINTS_PER_FILE = 240;
inline constexpr std::size_t MAX_CHECKPOINT_REASON_CHARS = 240;
inline constexpr std::size_t MAX_CHECKPOINT_ACTOR_CHARS = 160;
inline constexpr double AUTOMATIC_CHECKPOINT_MIN_SECONDS = 60.0;
inline constexpr std::size_t MAX_CHANGE_ROWS = 200;

inline constexpr std::string_view CHECKPOINT_NOT_FOUND_MESSAGE = "Palautuspistettä ei löytynyt tästä kilpailusta.";
inline constexpr std::string_view CHECKPOINT_DIGEST_MISMATCH_MESSAGE = "Palautuspisteen tarkistussumma ei täsmää.";

// The seven sections `categories`, `registrations`, `competitors`, `groups`,
// `competition_info` (less credential-like keys), `competition_flow`, `active`,
// deep-copied from a state record or a snapshot. A missing section is null,
// a missing or null `competition_info` an empty map.
nlohmann::ordered_json competition_snapshot(const nlohmann::ordered_json& state);

// 64 lower-case hex characters: SHA-256 of the canonical JSON text (sorted
// keys, no blanks, non-ASCII as it is). Throws CheckpointInputError for NaN
// or an infinite number.
std::string digest(const nlohmann::ordered_json& value);

// Keys of `competition_info` that never enter a snapshot: names holding
// "password", "secret", "token" or "suomisport" in any case.
bool is_credential_like_key(std::string_view key);

// SHA-256 over text given in pieces (for digests of canonical text that is
// assembled piece by piece rather than dumped from one value).
class DigestStream {
 public:
  DigestStream();
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;
  void update(std::string_view bytes);
  // 64 lower-case hex characters; the stream is spent afterwards.
  std::string hex();

 private:
  void* context_;
};

// Field-level differences of two snapshots: `count`, the first 200 rows as
// `changes`, and `truncated`.
nlohmann::ordered_json changes(const nlohmann::ordered_json& before, const nlohmann::ordered_json& after);

// The store over one database file. It holds no connection between calls:
// every operation opens its own (busy time-out 15 s) and is one transaction.
class Checkpoints {
 public:
  explicit Checkpoints(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Stores a checkpoint of `state` (a state record or a snapshot) for the
  // state file `filename`; `now` is Unix seconds (current time when unset).
  // Returns the new id, or nothing when an automatic checkpoint was skipped
  // (same digest as the newest, or less than 60 s after it).
  std::optional<std::int64_t> create(std::string_view filename, const nlohmann::ordered_json& state,
                                     std::string_view reason, std::string_view actor = "",
                                     bool automatic = false, std::optional<double> now = std::nullopt) const;

  // Records (`id`, `filename`, `created`, `reason`, `actor`, `fingerprint`) of
  // that state file, newest first.
  nlohmann::ordered_json list(std::string_view filename) const;

  // The checkpoint with its parsed `state`, after verifying the digest.
  nlohmann::ordered_json get(std::int64_t checkpoint_id, std::string_view filename) const;

 private:
  std::filesystem::path path_;
};

}  // namespace core
