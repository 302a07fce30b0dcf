// Work refused for want of capacity: the same request may succeed a moment
// later. The web layer answers it 503 with its text and a Retry-After.
#pragma once

#include <stdexcept>

namespace util {

class Busy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace util
