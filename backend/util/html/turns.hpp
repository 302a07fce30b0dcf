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
// requests wait, and at most 15 seconds; work of the process's own (a
// records sync's page readers) waits however many others wait, within the
// bound it gives. A thread that holds a turn takes no second one: a reader
// that holds a turn around its whole work (its parse, reading the rows,
// making the answer) parses within it. HtmlDocument takes a request's turn
// for its parse when its thread holds none.
class HtmlParseTurn {
 public:
  // A request's turn.
  HtmlParseTurn();
  // A turn for work of the process's own, waited for at most `longest`.
  explicit HtmlParseTurn(std::chrono::milliseconds longest);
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
