// The stream the HTML reader's pass gives libxml2, checked as the parser
// needs it: balanced (each end closes the element opened last, foster
// markers too, nothing left open at the page's end), no cell but in a row
// and no row but in a table section, so that nothing of a later row can
// stand in an earlier row's cell. For the reader's tests and its fuzzer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/html/shape.hpp"

namespace test_support {

// What is wrong with the page's stream; empty when nothing is.
inline std::string html_stream_fault(std::string_view page) {
  using util::html_detail::Ns;
  using util::html_detail::Step;
  using util::html_detail::Tag;
  util::html_detail::Shaper shaper(page);
  std::vector<Step> steps;
  std::vector<Step> open;
  const auto is = [](const Step& step, std::initializer_list<Tag> tags) {
    if (step.kind != Step::Kind::open || step.ns != Ns::html) return false;
    for (Tag tag : tags) {
      if (step.tag == tag) return true;
    }
    return false;
  };
  while (shaper.next(steps)) {
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::Kind::open:
          if (is(step, {Tag::td, Tag::th}) && (open.empty() || !is(open.back(), {Tag::tr}))) {
            return "a cell outside a row";
          }
          if (is(step, {Tag::tr}) && (open.empty() || !is(open.back(), {Tag::tbody, Tag::thead, Tag::tfoot}))) {
            return "a row outside a table section";
          }
          open.push_back(step);
          break;
        case Step::Kind::marker_open:
          open.push_back(step);
          break;
        case Step::Kind::close:
          if (open.empty() || open.back().kind != Step::Kind::open || open.back().tag != step.tag ||
              open.back().ns != step.ns ||
              (step.tag == Tag::other && page.substr(open.back().begin, open.back().end - open.back().begin) !=
                                             page.substr(step.begin, step.end - step.begin))) {
            return "an end that closes another element";
          }
          open.pop_back();
          break;
        case Step::Kind::marker_close:
          if (open.empty() || open.back().kind != Step::Kind::marker_open) return "a marker's end out of place";
          open.pop_back();
          break;
        case Step::Kind::text:
          break;
      }
    }
    steps.clear();
  }
  if (!shaper.too_deep() && !open.empty()) return "elements left open at the end";
  return {};
}

}  // namespace test_support
