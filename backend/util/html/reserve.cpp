#include "util/html/reserve.hpp"

#include <sys/mman.h>

#include <cstring>

namespace util::html_detail {

Reserve::Reserve(std::size_t bytes) {
  void* area = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return;
  base_ = static_cast<char*>(area);
  size_ = bytes;
}

Reserve::~Reserve() {
  // A block libxml2 still held would be freed later, by free(): such a
  // reserve is left mapped (it cannot happen: the document of a stopped
  // parse is freed with its parser, and the thread's last error reset).
  if (base_ != nullptr && live_ == 0) ::munmap(base_, size_);
}

void* Reserve::take(std::size_t bytes) {
  const std::size_t need = kHeader + ((bytes + 15) & ~std::size_t{15});
  if (base_ == nullptr || need > size_ - used_) return nullptr;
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
