// What request bodies hold from their header until their request is
// answered: places and bytes, per socket peer address, per sender (a login
// session or a device's token) and in all. The server keeps two such
// budgets: the uploads in flight (their spool) and the bodies it holds in
// memory. A share is taken before the body's first byte is read, so a
// request past a bound is refused from its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace web::detail {

class BodyBudget;

// One request's share of a budget: a place in its counts and the bytes
// reserved for its body. Destroying it gives both back.
class BodyShare {
 public:
  ~BodyShare();
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  // Reserves `bytes` in all for this body (a chunked body as it grows);
  // false, and nothing changes, when that passes a limit.
  bool reserve(std::uint64_t bytes);
  std::uint64_t reserved() const;

 private:
  friend class BodyBudget;
  BodyShare(std::shared_ptr<BodyBudget> budget, std::string address, std::string sender)
      : budget_(std::move(budget)), address_(std::move(address)), sender_(std::move(sender)) {}
  std::shared_ptr<BodyBudget> budget_;
  const std::string address_;
  const std::string sender_;    // empty: counted per address and in all only
  std::uint64_t reserved_ = 0;  // guarded by the budget's mutex
};

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  struct Limits {
    std::size_t count = kUnlimited;
    std::size_t count_per_address = kUnlimited;
    std::size_t count_per_sender = kUnlimited;
    std::uint64_t bytes = kUnlimited;
    std::uint64_t bytes_per_address = kUnlimited;
  };
  explicit BodyBudget(Limits limits) : limits_(limits) {}

  // A share for one more body from `address` (and `sender`, when not empty)
  // with `bytes` reserved (its declared length); null when that passes a limit.
  std::unique_ptr<BodyShare> admit(const std::string& address, const std::string& sender, std::uint64_t bytes);

  std::size_t count() const;
  std::uint64_t bytes() const;

 private:
  friend class BodyShare;
  struct Held {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  // Under mutex_.
  bool fits(const Held* address, const Held* sender, std::size_t more_count, std::uint64_t more_bytes) const;

  const Limits limits_;
  mutable std::mutex mutex_;
  Held total_;
  std::unordered_map<std::string, Held> per_address_;
  std::unordered_map<std::string, Held> per_sender_;  // counts only
};

}  // namespace web::detail
