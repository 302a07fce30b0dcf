// Whether libxml2 allocates through the HTML reader's meter right now: a
// block taken while a meter is set for the thread is counted by it. A
// process that has not set libxml2's allocator yet answers false.
#pragma once

#include <libxml/xmlmemory.h>

#include "util/html/html.hpp"
#include "util/html/meter.hpp"

namespace test_support {

inline bool libxml_allocates_through_meter() {
  util::html_detail::ParseMeter meter(util::HtmlLimits{}, 0);
  util::html_detail::set_thread_meter(&meter);
  void* block = xmlMalloc(4'096);
  util::html_detail::set_thread_meter(nullptr);
  xmlFree(block);
  return meter.peak() >= 4'096;
}

}  // namespace test_support
