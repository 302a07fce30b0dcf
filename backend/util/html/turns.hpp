// Turns among the parses of the whole process.
#pragma once

#include <chrono>
#include <cstddef>

namespace util {

// A turn among the parses of the whole process, held for its scope. At most
// a few parses run at once (half the cores, one to four), so hostile pages
// cannot take every core; a parse past them waits for a turn, and turns
// come first come, first served. Every wait is bounded, and past its bound
// the turn is refused with HtmlBusy: a request waits only while few other
// requests wait, and at most 15 seconds (less where the request's own
// deadline is nearer); work of the process's own (a records sync's page
// readers) waits however many others wait, within the bound it gives. A
// thread that holds a turn takes no second one: a reader that holds a turn
// around its whole work (the page's count, its share of a memory budget,
// its parse, reading the rows, making the answer) parses within it; a share
// is waited for only in a turn, so that no thread holding a share waits for
// a turn. HtmlDocument takes a request's turn for its count and parse when
// its thread holds none.
class HtmlParseTurn {
 public:
  enum class Waiter { request, process };
  // A request's turn.
  HtmlParseTurn();
  // A turn waited for at most `longest`: for work of the process's own, or
  // for a request whose own deadline is nearer than a request's bound.
  explicit HtmlParseTurn(std::chrono::milliseconds longest, Waiter waiter = Waiter::process);
  ~HtmlParseTurn();
  HtmlParseTurn(const HtmlParseTurn&) = delete;
  HtmlParseTurn& operator=(const HtmlParseTurn&) = delete;

  // The parses that run at once, and the requests that may wait besides.
  static std::size_t running_places();
  static std::size_t waiting_places();
  // Turns held now.
  static std::size_t running_now();
  // Requests waiting for a turn now.
  static std::size_t waiting_now();
  // Everything waiting for a turn now: requests and the process's own work.
  static std::size_t queued_now();

 private:
  void take(bool request, std::chrono::milliseconds longest);

  bool nested_ = false;
};

}  // namespace util
