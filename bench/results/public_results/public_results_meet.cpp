// Writes the state file of the results benchmarks' generated meet (1,000
// lifters in groups of 14 by default, every attempt decided), for a server
// program to load:
//   public_results_meet PATH [--lifters N] [--group-size N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/store/state_file.hpp"
#include "../results_bench_meet.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: public_results_meet PATH [--lifters N] [--group-size N]\n");
    return 2;
  }
  std::size_t lifters = 1000;
  std::size_t group_size = 14;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lifters") == 0) lifters = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--group-size") == 0) group_size = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (group_size == 0) {
    std::fprintf(stderr, "public_results_meet: --group-size must be at least 1\n");
    return 2;
  }
  fill_meet(lifters, group_size);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  nlohmann::ordered_json state = core::_serialize_state();
  // Without accounts the server keeps the ones it seeded (its administrator).
  state.erase("users");
  state.erase("password_setup_tokens");
  out << state.dump();
  if (!out) {
    std::fprintf(stderr, "public_results_meet: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
