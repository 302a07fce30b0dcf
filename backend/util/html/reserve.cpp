#include "util/html/reserve.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace util::html_detail {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// Twice the input and three times what a token holds (reserve.hpp).
constexpr std::size_t kBytesPerGivenByte = 5;
// What libxml2 may hold and grow beside the bytes it was given: each
// buffer's growth step (its input is read 4,000 bytes at a time, and grown
// by twice that to convert them), the dictionary's table, and the small
// allocations of the end of a stopped parse.
constexpr std::size_t kFixedBytes = 2 * kMiB;
// An attribute's two pointers in the element's list, which doubles.
constexpr std::size_t kAttributeListBytes = 2 * 2 * sizeof(void*);

std::size_t saturating_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }
std::size_t saturating_times(std::size_t a, std::size_t times) {
  return times != 0 && a > SIZE_MAX / times ? SIZE_MAX : a * times;
}

void* map_area(std::size_t bytes) {
  void* area = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return area == MAP_FAILED ? nullptr : area;
}

}  // namespace

std::size_t reserve_bytes_for(std::size_t given_bytes, std::size_t element_attributes) {
  // An attribute takes at least two bytes of the page.
  const std::size_t attributes = std::min(element_attributes, given_bytes / 2 + 1);
  const std::size_t buffers = saturating_times(given_bytes, kBytesPerGivenByte);
  return saturating_add(saturating_add(buffers, saturating_times(attributes, kAttributeListBytes)), kFixedBytes);
}

Reserve::Reserve(std::size_t bytes) {
  void* area = map_area(bytes);
  if (area == nullptr) return;
  base_ = static_cast<char*>(area);
  size_ = bytes;
}

Reserve::~Reserve() {
  // A block libxml2 still held would be freed later, by free(): such a
  // reserve is left mapped (it cannot happen: the document of a stopped
  // parse is freed with its parser, and the thread's last error reset).
  if (base_ != nullptr && live_ == 0) ::munmap(base_, size_);
}

bool Reserve::grow_to(std::size_t bytes) {
  if (bytes <= size_) return true;
  if (live_ > 0) return false;
  void* area = map_area(bytes);
  if (area == nullptr) return false;
  if (base_ != nullptr) ::munmap(base_, size_);
  base_ = static_cast<char*>(area);
  size_ = bytes;
  used_ = 0;
  return true;
}

void* Reserve::take(std::size_t bytes) {
  if (base_ == nullptr || bytes > size_) return nullptr;
  const std::size_t need = kHeader + ((bytes + 15) & ~std::size_t{15});
  if (need > size_ - used_) return nullptr;
  char* block = base_ + used_;
  std::memcpy(block, &bytes, sizeof bytes);
  used_ += need;
  ++live_;
  return block + kHeader;
}

std::size_t Reserve::size_of(const void* block) {
  std::size_t bytes = 0;
  std::memcpy(&bytes, static_cast<const char*>(block) - kHeader, sizeof bytes);
  return bytes;
}

}  // namespace util::html_detail
