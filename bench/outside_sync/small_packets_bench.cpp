// The outside fetch against sites that send their answers in small packets,
// the client alone (no server around it), with the bounds of the real
// fetches: a member-club page (1 s of processor time, 45 s) and a records
// page (0.2 s, 45 s), each within 8 MiB. The sites run on other threads of
// this process; the processor time measured is the fetching thread's own.
//
// - "honest, 16-byte writes": 500 KB at 30 KB/s, each write a packet, and
//   the same in 4-byte writes;
// - "honest records page, 32-byte writes": 300 KB at 30 KB/s, as a records page;
// - "a byte a packet": a chunk line's extension that never ends, a byte a
//   packet as fast as the client takes it, as either page.
//
// Prints, for each, whether the answer was read whole (or how it was cut),
// its time, the processor time and the bytes the site sent.
//
//   small_packets_bench [--run honest|records|byte]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/raw_answer_site.hpp"
#include "util/http_client.hpp"
#include "util/time.hpp"

namespace {

struct Fetch {
  const char* name;
  core_test::RawAnswerSite::Shape shape;
  std::chrono::milliseconds processor_time;
  std::uint64_t expected_bytes;  // 0: never ends
};

void run(const Fetch& fetch) {
  core_test::RawAnswerSite site(fetch.shape);
  util::HttpRequest request;
  request.url = site.base() + "/page";
  request.allowed_schemes = {"http"};
  request.max_response_bytes = 8 * 1024 * 1024;
  request.processor_time = fetch.processor_time;
  request.connect_timeout = std::chrono::seconds(5);
  request.read_timeout = std::chrono::seconds(45);
  request.total_timeout = std::chrono::seconds(45);
  std::string outcome;
  const auto started = std::chrono::steady_clock::now();
  const auto processor_before = util::thread_processor_time();
  try {
    const util::HttpResponse answer = util::CurlHttpClient().send(request);
    outcome = answer.body.size() == fetch.expected_bytes ? "read whole"
                                                          : "short: " + std::to_string(answer.body.size()) + " bytes";
  } catch (const util::HttpError& error) {
    outcome = std::string("cut: ") + error.what();
  }
  const double processor = std::chrono::duration<double>(util::thread_processor_time() - processor_before).count();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  site.release();
  std::printf("%-38s %6.2f s, %6.3f processor s, site sent %8.1f KB: %s\n", fetch.name, seconds, processor,
              static_cast<double>(site.largest_answer()) / 1000.0, outcome.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string only = argc == 3 && std::strcmp(argv[1], "--run") == 0 ? argv[2] : "";
  using core_test::RawAnswerSite;
  using std::chrono::milliseconds;
  const Fetch fetches[] = {
      {"honest, 16-byte writes (club page)", RawAnswerSite::paced(500000, 16, 30000), milliseconds(1000), 500000},
      {"honest, 4-byte writes (club page)", RawAnswerSite::paced(500000, 4, 30000), milliseconds(1000), 500000},
      {"honest, 32-byte writes (records page)", RawAnswerSite::paced(300000, 32, 30000), milliseconds(200), 300000},
      {"a byte a packet (club page)", RawAnswerSite::byte_a_packet(), milliseconds(1000), 0},
      {"a byte a packet (records page)", RawAnswerSite::byte_a_packet(), milliseconds(200), 0},
  };
  for (const Fetch& fetch : fetches) {
    const std::string name = fetch.name;
    const std::string kind = name.find("records") != std::string::npos && name.rfind("honest", 0) == 0 ? "records"
                             : name.rfind("honest", 0) == 0                                            ? "honest"
                                                                                                       : "byte";
    if (!only.empty() && only != kind) continue;
    run(fetch);
  }
  return 0;
}
