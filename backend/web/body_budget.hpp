// What request bodies hold from their header until their handler (or
// transport) has taken them: places and bytes, shared out by who sends them
// (FairShare). The
// server keeps two such budgets: the uploads in flight (their spool) and the
// bodies it holds in memory.
//
// A body without credentials draws on the anonymous pool and its address's
// small share, and its room is counted as its bytes arrive, so a header that
// only declares a length holds nothing. A body whose credentials passed the
// pre-body phase may have its declared length counted up front, and is
// bounded per sender (a login session or a device's token) and per account.
// When a pool is full, the holder that proves the least (no credentials, or
// too slow for its size) or holds the most makes way: its request is ended
// (BodyBudget::Shed) and the newcomer is taken. A newcomer is taken only when
// both the places and the bytes take it; until then no holder is ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/fair_share.hpp"

namespace web::detail {

class BodyBudget;

// One request's share of a budget: a place in its counts and the bytes
// reserved for its body. Destroying it gives both back.
class BodyShare {
 public:
  ~BodyShare();
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  // Reserves `bytes` in all for this body (a body as it arrives or grows);
  // false, and nothing changes, when no room can be made. Holders that make
  // way for it are ended.
  bool reserve(std::uint64_t bytes);
  std::uint64_t reserved() const;
  // Bytes of the body received: a holder too slow for its room makes way first.
  void note_progress(std::uint64_t bytes);
  // The body is whole and its request is being handled: its room stays
  // counted until its handler (or its transport) has taken it, and it never
  // makes way again (ending its request would not give back what the
  // handler holds).
  void complete();

 private:
  friend class BodyBudget;
  BodyShare(std::shared_ptr<BodyBudget> budget, FairShare::Id id) : budget_(std::move(budget)), id_(id) {}
  std::shared_ptr<BodyBudget> budget_;
  const FairShare::Id id_;
};

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  struct Limits {
    FairShare::Shares places;  // bodies, one place each
    FairShare::Shares bytes;
  };
  // Ends the request of a body that made way for another: called once, on the
  // thread of the one that asked, after the budget let go of its lock.
  using Shed = std::function<void()>;

  explicit BodyBudget(Limits limits);

  // A share for one more body of `party`, of the standing its credentials
  // give it, with `bytes` reserved; null when no room can be made.
  std::unique_ptr<BodyShare> admit(const Party& party, Standing standing, std::uint64_t bytes, Shed on_shed = {});

  std::size_t count() const;
  std::uint64_t bytes() const;

 private:
  friend class BodyShare;
  // The measures of the pool: a body's place and its bytes.
  static constexpr std::size_t kPlaces = 0;
  static constexpr std::size_t kBytes = 1;
  // Its holders are the bodies still counted, each with what ends its request.
  mutable FairPool<Shed> pool_;
};

}  // namespace web::detail
