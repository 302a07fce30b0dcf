// Work refused for want of capacity: the same request may succeed a moment
// later. The web layer answers it 503 with a Retry-After, in words of its
// own for what was busy; the text here says it in the server's log.
#pragma once

#include <stdexcept>
#include <string>

namespace util {

class Busy : public std::runtime_error {
 public:
  // What was busy.
  enum class Capacity {
    page_reading,  // the HTML pages the process reads at once
  };
  Busy(Capacity capacity, const std::string& detail) : std::runtime_error(detail), capacity_(capacity) {}
  Capacity capacity() const { return capacity_; }

 private:
  Capacity capacity_;
};

}  // namespace util
