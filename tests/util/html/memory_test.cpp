// The memory of a parse: libxml2's allocator set at the start, the reserve
// that serves the allocations malloc cannot make, and memory running out
// anywhere in the pages libxml2 holds most of: refused, never a crash.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/hostile_pages.hpp"
#include "support/html_census.hpp"
#include "support/libxml_meter_probe.hpp"
#include "util/html/html.hpp"
#include "util/html/meter.hpp"
#include "util/html/reserve.hpp"

namespace util_html_memory_test {

using test_support::filled;
using test_support::repeat;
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
  EXPECT_EXIT(
      {
        const bool before = test_support::libxml_allocates_through_meter();
        util::start_html_reader();
        std::_Exit(!before && test_support::libxml_allocates_through_meter() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// `before`, a number, `after`, for each number below `count`.
std::string numbered(const std::string& before, const std::string& after, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += before + std::to_string(i) + after;
  return out;
}

// The same with the number twice: `before`, it, `between`, it, `after`.
std::string numbered(const std::string& before, const std::string& between, const std::string& after, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += before + std::to_string(i) + between + std::to_string(i) + after;
  return out;
}

// A result page of `rows` rows of the federation's powerlifting layout.
std::string result_page(int rows) {
  std::string page = "<!DOCTYPE html><html><body><h2>Miehet 83 kg</h2><table><tr><th>Sij.</th><th>Nimi</th>"
                     "<th>Seura</th><th colspan=\"4\">Jalkakyykky</th><th>Tulos</th></tr>";
  for (int r = 0; r < rows; ++r) {
    page += "<tr><td>" + std::to_string(r + 1) + "</td><td>Nostaja " + std::to_string(r) +
            " / 1990</td><td>Voimaseura</td><td class=\"good\">200</td><td class=\"bad\">210</td>"
            "<td class=\"good\">210</td><td>210</td><td>630</td></tr>\n";
  }
  return page + "</table></body></html>";
}

// The estimate of a parse's memory, which its budget share is, is never
// below what the parse measures at its peak: on the costly shapes of the
// reader's tests and bench, runs of references, long values, an inline
// image, texts, comments and scripts libxml2 reads into buffers that double,
// real pages, and pages dense with ids. Pages whose parse is stopped by its
// time are not compared.
TEST(HtmlMemoryTest, TheEstimateIsNeverBelowThePeak) {
  std::vector<test_support::HostilePage> pages = test_support::costly_shapes(128 * 1024);
  std::string formatting_items = "<dl><dt>";
  for (int i = 0; i < 500; ++i) formatting_items += "<b x=" + std::to_string(i) + ">";
  std::string formatting_attributes = "<p>";
  for (const char* tag : {"b", "i", "u", "s", "em", "strong", "small", "big", "tt", "code"}) {
    formatting_attributes += std::string("<") + tag;
    for (int i = 0; i < 999; ++i) formatting_attributes += " a" + std::to_string(i);
    formatting_attributes += ">";
  }
  const std::vector<test_support::HostilePage> more = {
      {"a run of <", "<p>" + std::string(kMiB, '<')},
      {"a run of &", "<p>" + std::string(kMiB, '&')},
      {"a run of & in a value", "<p title=\"" + std::string(kMiB, '&') + "\">x"},
      {"a run of &amp; in a value", "<p title=\"" + repeat("&amp;", kMiB / 5) + "\">x"},
      {"a value of 1 MiB", "<p title=" + std::string(kMiB, 'v') + ">x"},
      {"long values", repeat("<p title=\"" + std::string(1'000, 'v') + "\">", 1'000)},
      {"a 1 MiB inline image",
       "<img alt=Logo src=\"data:image/png;base64," + filled("", "iVBORw0KGgoAAAANSUhEUgAA+/", kMiB) + "\">"},
      {"an inline logo", "<svg viewBox=\"0 0 99 99\"><path d=\"" + test_support::inline_logo_path() + "\"/></svg>"},
      {"a text of 1 MiB", "<p>" + std::string(kMiB, 't')},
      {"a comment of 1 MiB", "<!--" + std::string(kMiB, 'c') + "-->"},
      {"a script of 1 MiB", "<script>" + std::string(kMiB, 's') + "</script>"},
      {"control characters", "<p>" + repeat("\x01", kMiB)},
      {"500 formatting elements before 20,000 items", formatting_items + "<main><dt>x" + repeat("<dt>x", 20'000)},
      {"ten elements of 999 attributes before 3,000 tables",
       formatting_attributes + "</p>" + repeat("<title>t</title><table>x", 3'000)},
      {"a result page of 2,000 rows", result_page(2'000)},
      {"a result page of 20 rows", result_page(20)},
      {"an empty page", ""},
      // libxml2 enters every id, and every name of an anchor, in the
      // document's ID table.
      {"100,000 paragraphs of an id", numbered("<p id=", ">", 100'000)},
      {"10,000 paragraphs of an id", numbered("<p id=", ">", 10'000)},
      {"100,000 anchors of an id and a name", numbered("<a id=i", " name=n", "></a>", 100'000)},
      {"10,000 anchors of a name", numbered("<a name=n", "></a>", 10'000)},
      {"30,000 ids of 200 bytes", numbered("<i id=" + std::string(200, 'v'), "></i>", 30'000)},
      {"30,000 SVG anchors of an id and a name", numbered("<svg><a id=i", " name=n", "></a></svg>", 30'000)},
  };
  pages.insert(pages.end(), more.begin(), more.end());
  int compared = 0;
  for (const auto& [name, page] : pages) {
    const util::HtmlTokens tokens = util::html_tokens(page);
    std::optional<util::HtmlDocument> document;
    try {
      document.emplace(page, tokens, test_support::unbounded_count());
    } catch (const util::HtmlTooComplex& error) {
      EXPECT_STRNE(error.what(), kRanOut) << name;
      continue;
    }
    ++compared;
    EXPECT_LE(document->cost().peak_bytes, tokens.tree_bytes) << name;
    EXPECT_EQ(util::html_parse_share(tokens, test_support::unbounded_count()), tokens.tree_bytes) << name;
  }
  EXPECT_GE(compared, 26);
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
