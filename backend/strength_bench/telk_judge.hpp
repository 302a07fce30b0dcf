// Judge phones of the strength-bench variant: staff invite a phone for the
// call on the platform, the phone claims the invitation with a proof of its
// own and then drives the five-second top-pause clock of that one `reps`
// competition, and nothing else, for 12 hours.
//
// The grants live in the workspace document (`telk_judge_access`) and are
// derived from the server's session signing key, never from the companion
// devices' keys. Only SHA-256 digests of invitation tokens, proofs and device
// tokens are stored, every comparison with them runs in constant time, and no
// answer shows a digest.
//
// Lock contract: every read and change runs in the store's exclusive section,
// the one the staff commands use, so judge and staff commands are serialised
// and meet the same revision check. STATE_IO_LOCK is never taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "strength_bench/bench_support.hpp"
#include "strength_bench/engine/rules.hpp"
#include "strength_bench/strength_bench.hpp"

namespace strength_bench {

inline constexpr std::string_view JUDGE_PREFIX = "/api/strength_bench/judge";
inline constexpr std::string_view JUDGE_CAPABILITY = "telk.top_pause";
inline constexpr std::int64_t INVITE_TTL_MS = 300000;    // 5 minutes
inline constexpr std::int64_t DEVICE_TTL_MS = 43200000;  // 12 hours
// Open invitations (not used, not revoked, not expired) over all competitions.
inline constexpr std::size_t MAX_OPEN_INVITATIONS = 20;
// Every judge grant is derived under this label. It differs from the panel's
// write-token label, and it stays fixed: a new value ends every paired phone.
inline constexpr std::string_view JUDGE_GRANT_LABEL = "rakto-telk-v1";
static_assert(JUDGE_GRANT_LABEL.size() == 13);

// Exactly 64 characters 0-9 and a-f: proofs, invitation and device tokens.
bool is_hex64(const Json& value);

class TelkJudgeAccess {
 public:
  // The current time in whole Unix milliseconds.
  using Clock = std::function<std::int64_t()>;

  // `secret` is the server's session signing key ("" when it has none).
  TelkJudgeAccess(std::shared_ptr<StrengthBenchStore> store, std::string secret, Clock clock);

  // ---- staff (actor {username, role}) ----------------------------------------------------

  // A new invitation for the active call of the selected live `reps`
  // competition: {revision, competition_id, invitation_id, expires_at_ms,
  // connection, deep_link, qr_url}.
  Json create(const Json& body, const Json& actor, const TelkJudgeConnection& connection);
  // rakto://telk-judge?backend=…&invite=<token>&cert_sha256=… of a stored invitation.
  std::string link(const Json& invitation) const;
  // The deep link of an open invitation whose call is still on the platform;
  // writes nothing.
  std::string qr_link(const std::string& invitation_id);
  // The selected competition's invitations and devices, without digests.
  Json registry(const Json& document) const;
  // Revokes one device or one invitation (and the device that claimed it);
  // answers the registry of the written document.
  Json revoke(const Json& body, const Json& actor);

  // ---- the phone -------------------------------------------------------------------------

  // The device view with `token` and `expires_at_ms`. The same proof again
  // gets the same token back and writes nothing.
  Json claim(const Json& body);
  // The device view; writes nothing.
  Json me(const std::string& token);
  // One top-pause command through `transition`; a replay writes nothing.
  Json command(const std::string& token, const Json& body);
  // The valid device of a token, in a competition it may still act on.
  const Json& authorize(const Json& document, const std::string& token) const;
  Json view(const Json& document, const Json& device) const;

  // ---- pieces --------------------------------------------------------------------------------

  // Lower-case hex HMAC-SHA256 under the signing key over the compact ASCII
  // JSON [JUDGE_GRANT_LABEL, purpose, parts...].
  std::string opaque(std::string_view purpose, const std::vector<std::string>& parts) const;
  // SHA-256 hex of a token's text: what the document keeps.
  static std::string digest(std::string_view text);
  // The document's judge records, made empty when missing.
  static Json& access(Json& document);
  // The selected competition when it is `competition_id`, `reps` and live
  // (409 context_changed), with an active call when `active`.
  static const Json& context(const Json& document, const Json& competition_id, bool active = false);
  // The body's revision and competition are the document's (409 stale_revision).
  static void expected(const Json& document, const Json& body);
  // One judge-access change: both revisions up by one and an audit entry.
  void stamp(Json& document, std::string_view action, const Json& actor, const Json& payload) const;

 private:
  // `_read` and a check of the judge records; only inside the section.
  Json read_checked();

  std::shared_ptr<StrengthBenchStore> store_;
  std::string secret_;
  Clock clock_;
};

// Throws storage_invalid when stored judge records lack a field or have the
// wrong type (the store's own read does not look into them).
void check_judge_records(const Json& document);

// An SVG of paths showing the QR code of `text`; "" without a QR generator.
std::string qr_svg(const std::string& text);

// The seven routes under JUDGE_PREFIX, the service published as "telk_judge".
std::shared_ptr<TelkJudgeAccess> register_telk_judge_routes(core::Engine& engine,
                                                            std::shared_ptr<StrengthBenchStore> store,
                                                            const BenchGuards& guards,
                                                            JudgeConnection connection);

}  // namespace strength_bench
