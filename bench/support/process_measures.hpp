// What the benchmarks measure of a process they run: its resident memory
// now and at its peak (from /proc), the processor time of all its threads,
// and the lines a child reports to its parent.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace bench_support {

// A "VmRSS:"-like field of a /proc status file, in kB; 0 when absent.
inline long status_kb(const std::string& path, const char* field) {
  std::ifstream status(path);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// The resident memory of a process, this one when `pid` is 0.
inline long resident_kb(pid_t pid = 0) {
  return status_kb(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

// This process's peak since its start or its last reset.
inline long peak_resident_kb() { return status_kb("/proc/self/status", "VmHWM:"); }
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The processor time of every thread of this process so far.
inline double processor_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One line of a child's report on its standard output, written at once so
// that a child stopped later has still said it.
inline void report_line(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) ::_exit(1);
}

}  // namespace bench_support
