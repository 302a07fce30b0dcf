#include "util/html/meter.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace util::html_detail {

ParseMeter::ParseMeter(const HtmlLimits& limits, std::size_t given_bytes, std::chrono::nanoseconds spent)
    : max_bytes_(limits.max_tree_bytes),
      max_element_attributes_(limits.max_element_attributes),
      runs_out_at_(limits.memory_runs_out_at),
      max_time_(limits.max_parse_time),
      started_(thread_processor_time() - spent),
      reserve_(reserve_bytes_for(given_bytes, limits.max_element_attributes)) {}

bool ParseMeter::cover(std::size_t given_bytes) {
  if (reserve_.size() >= reserve_bytes_for(given_bytes, max_element_attributes_)) return true;
  // Twice as much again, so that a page given far past its expected size
  // maps its reserve a few times only.
  const std::size_t ahead = given_bytes > SIZE_MAX / 2 ? SIZE_MAX : 2 * given_bytes;
  if (reserve_.grow_to(reserve_bytes_for(ahead, max_element_attributes_))) return true;
  ran_out_ = true;
  halt(Stop::memory_ran_out);
  return false;
}

bool ParseMeter::checkpoint(bool read_clock) {
  if (stop_ != Stop::none) return false;
  if (ran_out_) {
    halt(Stop::memory_ran_out);
  } else if (held_ > max_bytes_) {
    halt(Stop::memory);
  } else if ((read_clock || (++events_ & 255) == 0) && elapsed() > max_time_) {
    halt(Stop::time);
  }
  return stop_ == Stop::none;
}

void* ParseMeter::allocate(std::size_t bytes) {
  void* block = held_ + bytes > runs_out_at_ ? nullptr : std::malloc(bytes);
  if (block == nullptr) return from_reserve(bytes);
  add(malloc_usable_size(block));
  return block;
}

void ParseMeter::release(void* block) {
  if (reserve_.owns(block)) {
    remove(Reserve::size_of(block));
    reserve_.give_back();
    return;
  }
  remove(malloc_usable_size(block));
  std::free(block);
}

void* ParseMeter::reallocate(void* block, std::size_t bytes) {
  if (block == nullptr) return allocate(bytes);
  if (reserve_.owns(block)) {
    // A block that cannot be moved stays where it is: libxml2 keeps it and
    // frees it later.
    void* moved = allocate(bytes);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(bytes, Reserve::size_of(block)));
    release(block);
    return moved;
  }
  const std::size_t before = malloc_usable_size(block);
  void* moved = held_ - std::min(held_, before) + bytes > runs_out_at_ ? nullptr : std::realloc(block, bytes);
  if (moved == nullptr) {
    moved = from_reserve(bytes);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(before, bytes));
    release(block);
    return moved;
  }
  remove(before);
  add(malloc_usable_size(moved));
  return moved;
}

void* ParseMeter::from_reserve(std::size_t bytes) {
  ran_out_ = true;
  void* block = reserve_.take(bytes);
  if (block != nullptr) add(bytes);
  return block;
}

void ParseMeter::add(std::size_t bytes) {
  held_ += bytes;
  peak_ = std::max(peak_, held_);
}

void ParseMeter::remove(std::size_t bytes) { held_ -= std::min(held_, bytes); }

void ParseMeter::halt(Stop why) {
  stop_ = why;
  // The parser's events go on only for what it already holds; none of
  // them builds anything (see the handlers in parse.cpp).
  if (context_ != nullptr) context_->disableSAX = 1;
}

namespace {

thread_local ParseMeter* t_meter = nullptr;

void* metered_malloc(std::size_t bytes) {
  ParseMeter* meter = t_meter;
  return meter == nullptr ? std::malloc(bytes) : meter->allocate(bytes);
}

void metered_free(void* block) {
  if (block == nullptr) return;
  ParseMeter* meter = t_meter;
  if (meter == nullptr) {
    std::free(block);
  } else {
    meter->release(block);
  }
}

void* metered_realloc(void* block, std::size_t bytes) {
  ParseMeter* meter = t_meter;
  return meter == nullptr ? std::realloc(block, bytes) : meter->reallocate(block, bytes);
}

char* metered_strdup(const char* text) {
  const std::size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(metered_malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

}  // namespace

ParseMeter* thread_meter() { return t_meter; }
void set_thread_meter(ParseMeter* meter) { t_meter = meter; }

// libxml2's allocator is set before its first use, and its globals (the
// dictionaries' lock among them) are set up once: that setup is not safe on
// several threads at once.
void init_libxml2() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlMemSetup(metered_free, metered_malloc, metered_realloc, metered_strdup);
    xmlInitParser();
  });
}

}  // namespace util::html_detail

namespace util {

void start_html_reader() { html_detail::init_libxml2(); }

}  // namespace util
