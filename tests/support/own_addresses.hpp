// A machine whose host name resolves to loopback only (a usual Debian
// set-up) and whose network interface holds 192.0.2.2.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/system/runtime_info.hpp"
#include "util/host_addresses.hpp"
#include "util/time.hpp"

namespace core_test {

inline constexpr const char* kInterfaceAddress = "192.0.2.2";

class NameOnLoopbackMachine {
 public:
  NameOnLoopbackMachine() {
    util::set_own_address_sources({[] { return std::vector<std::string>{"127.0.0.1", "127.0.1.1"}; },
                                   [] { return std::vector<std::string>{kInterfaceAddress}; }});
    relist();
  }
  ~NameOnLoopbackMachine() {
    util::set_own_address_sources({});
    relist();
  }
  NameOnLoopbackMachine(const NameOnLoopbackMachine&) = delete;
  NameOnLoopbackMachine& operator=(const NameOnLoopbackMachine&) = delete;

 private:
  // The process-wide list keeps its answer for 15 s: it is made again under
  // a clock moved past that.
  static void relist() {
    auto clock = std::make_shared<util::ManualClock>();
    clock->advance(std::chrono::seconds(16));
    util::set_clock(clock);
    core::local_ipv4s();
    util::set_clock(nullptr);
  }
};

}  // namespace core_test
