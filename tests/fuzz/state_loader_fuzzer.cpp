// libFuzzer target of the state loader: any bytes as the state file must load
// without a crash, and a state that loaded must come back the same after a
// save and a second load.
//
//   state_loader_fuzzer [corpus folder] [-max_total_time=60]
//
// The data folder lives in /dev/shm when there is one (fsync is free there).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_data;

void write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

[[noreturn]] void fail(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, first.c_str(), second.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  g_data = base / ("rakto_state_fuzz_" + std::to_string(::getpid()));
  fs::remove_all(g_data);
  fs::create_directories(g_data);
  core::Paths& p = core::paths();
  p.BASE_DIR = g_data / "backend";
  p.DATA_DIR = g_data / "data";
  p.STATE_POINTER_FILE = p.DATA_DIR / "current_state.txt";
  p.STATE_DB_FILE = p.DATA_DIR / "state_snapshots.sqlite3";
  p.STREAM_INSTALLATION_FILE = p.DATA_DIR / "_stream_installation.runtime.json";
  // Only the state file matters here; no database mirror or checkpoints.
  ::setenv("RAKTO_FAST_LIVE_SAVE", "1", 1);
  std::atexit([] { fs::remove_all(g_data); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = core::paths().DATA_DIR;
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path file = folder / "state.json";
  write_bytes(file, data, size);

  core::State& s = core::state();
  s.reset();
  core::load_state();
  // Bytes that are no state object are moved aside and leave the defaults.
  if (!fs::exists(file)) return 0;

  core::save_state();
  const std::string first_value = util::dump_compact(core::_serialize_state());
  std::string first_file;
  {
    std::ifstream in(file, std::ios::binary);
    first_file.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (first_file != first_value + "\n") fail("the saved file differs from the state", first_file, first_value);

  s.reset();
  core::load_state();
  const std::string second_value = util::dump_compact(core::_serialize_state());
  if (second_value != first_value) fail("a saved state loads differently", first_value, second_value);
  return 0;
}
