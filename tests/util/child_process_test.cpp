// The child-process runner: arguments reach the program untouched (no
// shell), output and exit status come back, a program that cannot start is
// an outcome, output is capped, and at the time limit the program and the
// helpers of its process group are killed and reaped.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "util/child_process.hpp"

namespace util_child_process_test {

using util::ChildProcessOptions;
using util::ChildProcessResult;
using util::run_child_process;
using Outcome = ChildProcessResult::Outcome;

ChildProcessResult run(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::size_t cap = 4 * 1024 * 1024) {
  ChildProcessOptions options;
  options.argv = std::move(argv);
  options.time_limit = limit;
  options.max_output_bytes = cap;
  return run_child_process(options);
}

// Gone, or a zombie that some other parent has still to reap.
bool process_is_gone_now(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// A killed process is gone a moment after its pipes close: waits for that,
// for at most ten seconds.
bool process_is_gone(const std::string& pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!process_is_gone_now(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ChildProcess, ArgumentsOutputAndStatus) {
  // Shell syntax in an argument is plain text to the program.
  const std::string tricky = "a b; echo injected $(id) `id` \"q\" 'q' *";
  auto echoed = run({"printf", "%s|%s", tricky, ""});
  EXPECT_EQ(echoed.outcome, Outcome::exited);
  EXPECT_TRUE(echoed.succeeded());
  EXPECT_EQ(echoed.stdout_text, tricky + "|");
  EXPECT_EQ(echoed.stderr_text, "");

  auto failed = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(failed.outcome, Outcome::exited);
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ(failed.stdout_text, "out\n");
  EXPECT_EQ(failed.stderr_text, "err\n");

  auto killed = run({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.outcome, Outcome::signalled);
  EXPECT_EQ(killed.signal, SIGTERM);

  // Standard input is empty: a reader of it ends at once.
  EXPECT_EQ(run({"cat"}).stdout_text, "");

  auto missing = run({"rakto-ei-ole-olemassa"});
  EXPECT_EQ(missing.outcome, Outcome::not_started);
  EXPECT_FALSE(missing.error.empty());
  EXPECT_THROW(run({}), std::invalid_argument);
  EXPECT_THROW(run({"printf", std::string("a\0b", 3)}), std::invalid_argument);
}

TEST(ChildProcess, OutputBeyondTheCapIsReadAndDropped) {
  auto big = run({"head", "-c", "300000", "/dev/zero"}, std::chrono::seconds(30), 1000);
  EXPECT_TRUE(big.succeeded());
  EXPECT_EQ(big.stdout_text.size(), 1000u);
  EXPECT_TRUE(big.stdout_truncated);
  EXPECT_FALSE(big.stderr_truncated);
}

TEST(ChildProcess, TheTimeLimitKillsTheWholeGroup) {
  const auto started = std::chrono::steady_clock::now();
  auto hung = run({"sh", "-c", "sleep 120 & echo $$ $!; wait"}, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(hung.outcome, Outcome::timed_out);
  std::istringstream pids(hung.stdout_text);
  std::string shell;
  std::string helper;
  pids >> shell >> helper;
  ASSERT_FALSE(helper.empty()) << hung.stdout_text;
  EXPECT_TRUE(process_is_gone(shell));
  EXPECT_TRUE(process_is_gone(helper));
}

TEST(ChildProcess, HelpersLeftBehindByAProgramThatEndedGoWithIt) {
  // The helper keeps the output pipe open; the call still returns when the
  // program ends, and the helper does not outlive it.
  auto quick = run({"sh", "-c", "sleep 120 & echo $!"}, std::chrono::seconds(60));
  EXPECT_TRUE(quick.succeeded());
  const std::string helper = quick.stdout_text.substr(0, quick.stdout_text.find('\n'));
  ASSERT_FALSE(helper.empty());
  EXPECT_TRUE(process_is_gone(helper));
}

}  // namespace util_child_process_test
