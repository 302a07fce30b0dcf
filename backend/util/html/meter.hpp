// libxml2's allocator, and what it measures of the parse that runs on the
// thread: the bytes libxml2 holds for it, its peak, and the thread's
// processor time. libxml2 takes its memory through the allocator set with
// xmlMemSetup once for the process; while a thread parses, the allocator
// counts what it hands out and takes back for that parse, and other use of
// libxml2 passes straight through. The thread's processor time is a system
// call, so it is read at every 256th event or error and at every read of the
// page (each some 4 KB of it).
#pragma once

#include <chrono>
#include <cstddef>

#include "util/html/limits.hpp"
#include "util/html/reserve.hpp"
#include "util/time.hpp"

struct _xmlParserCtxt;

namespace util::html_detail {

enum class Stop { none, time, memory, memory_ran_out };

class ParseMeter {
 public:
  // `given_bytes`: what the parser is expected to be given of the page, for
  // the reserve's first size; `spent`: the processor time the page's count
  // took already, which the page's time bound covers too.
  ParseMeter(const HtmlLimits& limits, std::size_t given_bytes,
             std::chrono::nanoseconds spent = std::chrono::nanoseconds{0});

  bool ready() const { return reserve_.ready(); }
  // Before the parser is given more of the page: the reserve covers what it
  // may ask for once it holds `given_bytes`. False, and the parse stopped as
  // if its memory had run out, when the reserve cannot be made so large.
  bool cover(std::size_t given_bytes);
  const Reserve& reserve() const { return reserve_; }
  // The parser whose events stop building once the parse is stopped.
  void attach(_xmlParserCtxt* context) { context_ = context; }
  Stop stop() const { return stop_; }
  bool ran_out() const { return ran_out_; }
  std::size_t held() const { return held_; }
  std::size_t peak() const { return peak_; }
  // The page's processor time: its count's and this parse's so far.
  std::chrono::nanoseconds elapsed() const { return thread_processor_time() - started_; }

  // At every event and error of the parser and every read of the page;
  // false once the parse is stopped.
  bool checkpoint(bool read_clock);

  void* allocate(std::size_t bytes);
  void release(void* block);
  void* reallocate(void* block, std::size_t bytes);

 private:
  void* from_reserve(std::size_t bytes);
  void add(std::size_t bytes);
  // Blocks of earlier work freed during the parse were not counted in.
  void remove(std::size_t bytes);
  void halt(Stop why);

  _xmlParserCtxt* context_ = nullptr;
  const std::size_t max_bytes_;
  const std::size_t max_element_attributes_;
  const std::size_t runs_out_at_;
  const std::chrono::milliseconds max_time_;
  const std::chrono::nanoseconds started_;
  Reserve reserve_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  unsigned events_ = 0;
  bool ran_out_ = false;
  Stop stop_ = Stop::none;
};

// The meter of the parse running on this thread, or null.
ParseMeter* thread_meter();
// Sets this thread's meter (null: none).
void set_thread_meter(ParseMeter* meter);

// Sets libxml2's allocator and sets up its globals, once for the process.
void init_libxml2();

}  // namespace util::html_detail
