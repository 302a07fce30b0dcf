// Memory set aside before a parse for the allocations malloc cannot make
// during it: libxml2 does not come back whole from a failed allocation in
// every place, so it never sees one. Blocks are cut one after another and
// never reused; the parse is stopped at once, so few are cut. Each block
// starts with its size. The reserve is address space (mapped without
// reserving memory): it costs memory only for the blocks cut from it.
#pragma once

#include <cstddef>

namespace util::html_detail {

// The reserve a parse needs once libxml2 has been given `given_bytes` of the
// page, and elements of at most `element_attributes` attributes. Every
// buffer libxml2 grows holds bytes it was given, and a growth asks for at
// most twice what the buffer holds plus a few kilobytes: its input (which it
// does not shrink within a run of references or a value), the text, value,
// comment or instruction it reads, the dictionary's strings (whose pools
// grow fourfold, so at most three times the names they hold), an element's
// attribute list (two pointers an attribute, doubled). Once memory has run
// out the parser is given no more of the page, but it ends what it holds:
// at most its input, the token it reads and the dictionary grow once more,
// together at most 2 + 3 times the bytes given, and it makes small
// allocations (error reports, names) for the few kilobytes it holds unread.
std::size_t reserve_bytes_for(std::size_t given_bytes, std::size_t element_attributes);

class Reserve {
 public:
  explicit Reserve(std::size_t bytes);
  ~Reserve();
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;

  bool ready() const { return base_ != nullptr; }
  std::size_t size() const { return size_; }
  // A larger reserve in place of this one, while no block of it is held;
  // false when none could be mapped (this one then stays as it was).
  bool grow_to(std::size_t bytes);
  bool owns(const void* block) const {
    const auto* at = static_cast<const char*>(block);
    return base_ != nullptr && at >= base_ && at < base_ + size_;
  }
  // A block of `bytes`, or null when the reserve has no more.
  void* take(std::size_t bytes);
  static std::size_t size_of(const void* block);
  // A block given back; blocks are never given back twice (the count does
  // not go below none).
  void give_back() {
    if (live_ > 0) --live_;
  }
  std::size_t live_blocks() const { return live_; }

 private:
  static constexpr std::size_t kHeader = 16;
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  std::size_t live_ = 0;
};

}  // namespace util::html_detail
