// Runs an outside program as a child process and waits for it: the program
// and its arguments go to the system as a list (no shell reads them, so no
// argument is ever split, expanded or run as a command), its standard input
// is empty, and its standard output and error are captured as text up to a
// cap. The child leads a process group of its own; at the time limit the
// whole group is killed and the child reaped, so a hung program and the
// helpers it started never outlive the call. When the child ends in time,
// helpers it left running in its group are killed too.
//
// Safe to call from several threads at once. The call blocks its thread for
// at most the time limit plus the time to kill and reap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace util {

struct ChildProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  // Bytes kept of each of standard output and standard error; the rest is
  // read and dropped so that the child never blocks on a full pipe.
  std::size_t max_output_bytes = 4 * 1024 * 1024;
};

struct ChildProcessResult {
  enum class Outcome {
    exited,       // ended by itself; exit_code holds its status
    signalled,    // ended by a signal it did not catch; signal holds it
    timed_out,    // killed at the time limit (with its process group)
    not_started,  // the program could not be started; error says why
  };
  Outcome outcome = Outcome::not_started;
  int exit_code = -1;
  int signal = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::string error;  // for not_started: the system's reason

  bool succeeded() const { return outcome == Outcome::exited && exit_code == 0; }
};

// Runs the program as described above. Never throws for the child's own
// failures (they are outcomes); throws std::invalid_argument for an empty
// argv or an argument holding a NUL character.
ChildProcessResult run_child_process(const ChildProcessOptions& options);

// A list of strings as the null-terminated `char*` array that execve and
// posix_spawn take, built before fork: the child may only call
// async-signal-safe functions.
class ExecStrings {
 public:
  explicit ExecStrings(std::vector<std::string> items);
  char* const* data() { return pointers_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

// A wait status as one exit code: the program's own, else 128 + the signal
// that ended it, else 1.
int exit_code_of_wait_status(int status);

}  // namespace util
