// The memory of a parse: libxml2's allocator set at the start, the reserve
// that serves the allocations malloc cannot make, and memory running out
// anywhere in the pages libxml2 holds most of: refused, never a crash.
#include <gtest/gtest.h>

#include <libxml/xmlmemory.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "util/html/html.hpp"
#include "util/html/meter.hpp"
#include "util/html/reserve.hpp"

namespace util_html_memory_test {

using util::html_detail::ParseMeter;
using util::html_detail::Stop;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kRanOut = "HTML page too costly to read (the server's memory ran out)";

// A meter whose parse can have nothing from malloc: every block comes from
// its reserve.
util::HtmlLimits nothing_from_malloc() {
  util::HtmlLimits limits;
  limits.memory_runs_out_at = 0;
  return limits;
}

// A block of the reserve that the reserve cannot move stays where it was,
// whole, and is given back once, when libxml2 frees it; a block moved is
// given back once, when it moves.
TEST(HtmlMemoryTest, ABlockThatCannotMoveStaysWhereItWas) {
  ParseMeter meter(nothing_from_malloc(), 0);
  ASSERT_TRUE(meter.ready());
  auto* block = static_cast<char*>(meter.allocate(1'000));
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(meter.reserve().owns(block));
  std::memset(block, 'x', 1'000);

  EXPECT_EQ(meter.reallocate(block, meter.reserve().size()), nullptr);
  EXPECT_EQ(meter.reserve().live_blocks(), 1u);
  EXPECT_EQ(std::string(block, 1'000), std::string(1'000, 'x'));

  auto* moved = static_cast<char*>(meter.reallocate(block, 2'000));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(meter.reserve().live_blocks(), 1u);
  EXPECT_EQ(std::string(moved, 1'000), std::string(1'000, 'x'));
  meter.release(moved);
  EXPECT_EQ(meter.reserve().live_blocks(), 0u);
  EXPECT_EQ(meter.held(), 0u);
  EXPECT_TRUE(meter.ran_out());
}

// The reserve is made larger before the parser is given more than it was
// expected to be given, and only while none of it is held: once memory has
// run out the parser is given no more.
TEST(HtmlMemoryTest, TheReserveGrowsBeforeMoreOfThePageIsGiven) {
  ParseMeter meter(nothing_from_malloc(), 0);
  const std::size_t first = meter.reserve().size();
  EXPECT_TRUE(meter.cover(kMiB / 2));
  EXPECT_GE(meter.reserve().size(), util::html_detail::reserve_bytes_for(kMiB / 2, util::HtmlLimits{}.max_element_attributes));
  EXPECT_GT(meter.reserve().size(), first);

  void* block = meter.allocate(100);
  ASSERT_TRUE(meter.reserve().owns(block));
  EXPECT_FALSE(meter.cover(64 * kMiB));
  EXPECT_EQ(meter.stop(), Stop::memory_ran_out);
  EXPECT_TRUE(meter.reserve().owns(block));
  meter.release(block);
}

// The parse's meter sees what libxml2 allocates from the program's start,
// before any page is parsed: the process is started afresh for it.
TEST(HtmlMemoryTest, LibxmlAllocatesThroughTheMeterFromTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto metered = [] {
    ParseMeter meter(util::HtmlLimits{}, 0);
    util::html_detail::set_thread_meter(&meter);
    void* block = xmlMalloc(4'096);
    util::html_detail::set_thread_meter(nullptr);
    xmlFree(block);
    return meter.peak() >= 4'096;
  };
  EXPECT_EXIT(
      {
        const bool before = metered();
        util::start_html_reader();
        std::_Exit(!before && metered() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A run of "<", of "&" and of "&" in a value is given to libxml2 as a
// reference of five bytes a character, a run within which it never shrinks
// its input: the buffer it doubles is five times the run. Memory running
// out at every 64th of the parse's peak is refused every time. Each run's
// parses are made in a child process, so that a parse that ends the process
// fails the test instead of ending it; the runs' children work at once.
TEST(HtmlMemoryTest, MemoryRunningOutInRunsOfReferencesIsRefused) {
  struct Run {
    const char* name;
    std::string page;
    bool counted;  // false: parsed with a count of nothing, the reserve grown as the page is given
  };
  const std::vector<Run> runs = {
      {"a run of <", "<p>" + std::string(2 * kMiB, '<'), true},
      {"a run of &", "<p>" + std::string(2 * kMiB, '&'), true},
      {"a run of & in a value", "<p title=\"" + std::string(2 * kMiB, '&') + "\">x", true},
      {"a run of < counted as nothing", "<p>" + std::string(kMiB / 4, '<'), false},
  };
  constexpr int kPoints = 64;
  // Time is not what is tested: on a slow machine too memory runs out first.
  util::HtmlLimits generous;
  generous.max_parse_time = std::chrono::minutes(10);

  struct Child {
    pid_t pid = -1;
    int output = -1;
    std::string said;
  };
  std::vector<Child> children;
  for (const Run& run : runs) {
    const util::HtmlTokens tokens = run.counted ? util::html_tokens(run.page) : util::HtmlTokens{};
    const std::size_t peak = util::HtmlDocument(run.page, tokens, generous).cost().peak_bytes;
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    Child child;
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
      ::close(pipe_ends[0]);
      for (int point = 0; point < kPoints; ++point) {
        util::HtmlLimits limits = generous;
        limits.memory_runs_out_at = peak * point / kPoints;
        std::string answer;
        try {
          const util::HtmlDocument document(run.page, tokens, limits);
          answer = "(read)";
        } catch (const std::exception& error) {
          answer = error.what();
        }
        const std::string line = std::to_string(point) + " " + answer + "\n";
        if (::write(pipe_ends[1], line.data(), line.size()) < 0) std::_Exit(2);
      }
      std::_Exit(0);
    }
    ::close(pipe_ends[1]);
    child.output = pipe_ends[0];
    children.push_back(child);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (Child& child : children) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wait{child.output, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(child.pid, SIGKILL);
        break;
      }
      char buffer[4096];
      const ssize_t n = ::read(child.output, buffer, sizeof buffer);
      if (n <= 0) break;
      child.said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(child.output);
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    int status = 0;
    ::waitpid(children[r].pid, &status, 0);
    // Each point's answer, one a line: "<point> <answer>".
    int answered = 0;
    std::string other;
    for (std::size_t at = 0, end; (end = children[r].said.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = children[r].said.substr(at, end - at);
      ++answered;
      if (line.substr(line.find(' ') + 1) != kRanOut) other += "\n  " + line;
    }
    EXPECT_EQ(answered, kPoints) << runs[r].name << ": the process ended after " << answered << " points "
                                 << (WIFSIGNALED(status) ? "with signal " + std::to_string(WTERMSIG(status)) : "");
    EXPECT_EQ(other, "") << runs[r].name << ": points not refused as memory run out";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << runs[r].name;
  }
}

}  // namespace util_html_memory_test
