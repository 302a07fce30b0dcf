/*
 * Limits how many threads parse at once with one mutex-guarded record of places and a first-come
 * queue. A constructor takes a free place or sleeps in the queue until a destructor hands it one,
 * and throws HtmlBusy when refused. A per-thread count lets inner turns skip all of this, so a
 * turn must end on the thread that took it.
 */
#include "util/html/turns.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "util/html/limits.hpp"

namespace util {
namespace {

constexpr std::chrono::seconds kLongestRequestWait{15};

// One waiting for a turn: the turn is handed to it, in the order they came.
struct InLine {
  std::condition_variable called;
  bool has_turn = false;
};

struct Turns {
  Turns() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // Unknown core counts (0) are read as 1: 1 core gives 1 place, 6 give 3, 16 give 4.
    running_places = std::clamp<std::size_t>(cores / 2, 1, 4);
    waiting_places = running_places;
  }
  std::mutex mutex;
  std::size_t running_places = 1;
  std::size_t waiting_places = 1;
  std::size_t running = 0;
  std::size_t waiting_requests = 0;
  // First come, first served. While anyone waits every place is taken: a
  // place given up passes to the first waiting.
  std::list<InLine*> queue;
};

Turns& turns() {
  static Turns instance;
  return instance;
}

thread_local int t_turns_held = 0;

void take_turn(bool request, std::chrono::milliseconds longest) {
  Turns& all = turns();
  std::unique_lock lock(all.mutex);
  // A newcomer takes a place only when nobody is queued, so it can't overtake.
  if (all.queue.empty() && all.running < all.running_places) {
    ++all.running;
    return;
  }
  if (request && all.waiting_requests >= all.waiting_places) {
    throw HtmlBusy("every HTML parse turn taken, and " + std::to_string(all.waiting_requests) + " requests waiting");
  }
  InLine me;
  const auto place = all.queue.insert(all.queue.end(), &me);
  if (request) ++all.waiting_requests;
  const bool came = me.called.wait_for(lock, longest, [&] { return me.has_turn; });
  if (request) --all.waiting_requests;
  // The wait's last check is made under the lock, so a turn handed over right at the deadline
  // still counts. Only an uncalled waiter is still in the queue, so only then is `place` valid to
  // erase.
  if (!came) {
    all.queue.erase(place);
    throw HtmlBusy("no HTML parse turn within " + std::to_string(longest.count()) + " ms");
  }
}

}  // namespace

HtmlParseTurn::HtmlParseTurn() { take(true, kLongestRequestWait); }

HtmlParseTurn::HtmlParseTurn(std::chrono::milliseconds longest, Waiter waiter) {
  const bool request = waiter == Waiter::request;
  take(request, request ? std::min<std::chrono::milliseconds>(longest, kLongestRequestWait) : longest);
}

void HtmlParseTurn::take(bool request, std::chrono::milliseconds longest) {
  if (t_turns_held > 0) {
    nested_ = true;
  } else {
    take_turn(request, longest);
  }
  // Raised only after take_turn returns: if it throws, no destructor runs to lower the count.
  ++t_turns_held;
}

HtmlParseTurn::~HtmlParseTurn() {
  --t_turns_held;
  if (nested_) return;
  Turns& all = turns();
  std::lock_guard lock(all.mutex);
  if (all.queue.empty()) {
    --all.running;
    return;
  }
  // The place changes hands, so `running` stays as it is.
  InLine* next = all.queue.front();
  all.queue.pop_front();
  next->has_turn = true;
  // Notified under the lock, since `next` lives on the waiter's stack and could be gone once the
  // mutex is free.
  next->called.notify_one();
}

std::size_t HtmlParseTurn::running_places() { return turns().running_places; }
std::size_t HtmlParseTurn::waiting_places() { return turns().waiting_places; }

std::size_t HtmlParseTurn::running_now() {
  Turns& all = turns();
  std::lock_guard lock(all.mutex);
  return all.running;
}

std::size_t HtmlParseTurn::waiting_now() {
  Turns& all = turns();
  std::lock_guard lock(all.mutex);
  return all.waiting_requests;
}

std::size_t HtmlParseTurn::queued_now() {
  Turns& all = turns();
  std::lock_guard lock(all.mutex);
  return all.queue.size();
}

}  // namespace util
