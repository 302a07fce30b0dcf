// Turns among the parses of the whole process.
#pragma once

#include <cstddef>

namespace util {

// A turn among the parses of the whole process, held for its scope. At most
// a few parses run at once (half the cores, one to four), so hostile pages
// cannot take every core; a parse past them waits for a turn. A request
// (`bounded`) waits only while few others wait, and at most 15 seconds, and
// is otherwise refused with HtmlBusy; work of the process's own that is
// bounded otherwise (a records sync's page readers) waits `until_free`. A
// thread that holds a turn takes no second one: a reader that holds a turn
// around its whole work (its parse, reading the rows, making the answer)
// parses within it. HtmlDocument takes a turn for its parse when its thread
// holds none.
class HtmlParseTurn {
 public:
  enum class Wait { bounded, until_free };
  explicit HtmlParseTurn(Wait wait = Wait::bounded);
  ~HtmlParseTurn();
  HtmlParseTurn(const HtmlParseTurn&) = delete;
  HtmlParseTurn& operator=(const HtmlParseTurn&) = delete;

  // The parses that run at once, and the requests that may wait besides.
  static std::size_t running_places();
  static std::size_t waiting_places();
  // Requests waiting for a turn now.
  static std::size_t waiting_now();

 private:
  bool nested_ = false;
};

}  // namespace util
