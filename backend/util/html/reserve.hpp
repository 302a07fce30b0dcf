// Memory set aside before a parse for the allocations malloc cannot make
// during it: libxml2 does not come back whole from a failed allocation in
// every place, so it never sees one. Blocks are cut one after another and
// never reused; the parse is stopped at once, so few are cut. Each block
// starts with its size.
#pragma once

#include <cstddef>

namespace util::html_detail {

class Reserve {
 public:
  explicit Reserve(std::size_t bytes);
  ~Reserve();
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;

  bool ready() const { return base_ != nullptr; }
  bool owns(const void* block) const {
    const auto* at = static_cast<const char*>(block);
    return base_ != nullptr && at >= base_ && at < base_ + size_;
  }
  // A block of `bytes`, or null when the reserve has no more.
  void* take(std::size_t bytes);
  static std::size_t size_of(const void* block);
  void give_back() { --live_; }

 private:
  static constexpr std::size_t kHeader = 16;
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  std::size_t live_ = 0;
};

}  // namespace util::html_detail
