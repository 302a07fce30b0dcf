// The bounds of a page and the ways a page is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "util/busy.hpp"

namespace util {

// The bounds of a page, far beyond any real result page: what its tokens may
// hold, and what its parse may cost.
struct HtmlLimits {
  std::size_t max_elements = 250'000;
  // Text, CDATA, comment and other nodes that hold text.
  std::size_t max_texts = 500'000;
  // A real element has a handful of attributes, a drawing's a few dozen.
  std::size_t max_element_attributes = 1'000;
  // A result page of 2,000 rows has some thousands.
  std::size_t max_attributes = 200'000;
  // The memory of the parse: about 5 MiB for a result page of 2,000 rows.
  // A page whose tokens are estimated past it is refused unparsed; a parse
  // that holds more than this is stopped.
  std::size_t max_tree_bytes = 64 * 1024 * 1024;
  // The processor time of the page, its count's and its parse's together:
  // a result page of 2,000 rows takes about 0.05 s, one of 8,000 rows 0.1 s.
  std::chrono::milliseconds max_parse_time{1000};
  // Tests: the parse's allocator answers as if memory had run out once the
  // parse would hold more than this many bytes.
  std::size_t memory_runs_out_at = SIZE_MAX;
};

// The nesting at which the parser stops reading the page.
inline constexpr std::size_t kHtmlMaxDepth = 256;

// A page refused for its shape or its cost; the text says which bound it
// passed ("HTML page too costly to read ..." for a parse that stopped itself).
class HtmlTooComplex : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A page not read because as many pages are being read and waiting as the
// process takes, or no turn to read it came in time: the request may be
// made again in a moment.
class HtmlBusy : public Busy {
 public:
  explicit HtmlBusy(const std::string& detail) : Busy(Capacity::page_reading, detail) {}
};

}  // namespace util
