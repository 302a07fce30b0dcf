#include "util/html/turns.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/html/limits.hpp"

namespace util {
namespace {

struct Turns {
  Turns() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    running_places = std::clamp<std::size_t>(cores / 2, 1, 4);
    waiting_places = running_places;
  }
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t running_places = 1;
  std::size_t waiting_places = 1;
  std::size_t running = 0;
  std::size_t waiting = 0;  // requests
};

Turns& turns() {
  static Turns instance;
  return instance;
}

thread_local int t_turns_held = 0;

constexpr std::chrono::seconds kLongestTurnWait{15};
constexpr const char* kBusyText = "Palvelin lukee juuri muita sivuja. Yritä hetken kuluttua uudelleen.";

}  // namespace

HtmlParseTurn::HtmlParseTurn(Wait wait) {
  if (t_turns_held > 0) {
    nested_ = true;
    ++t_turns_held;
    return;
  }
  Turns& all = turns();
  std::unique_lock lock(all.mutex);
  const auto free_place = [&] { return all.running < all.running_places; };
  if (!free_place()) {
    if (wait == Wait::until_free) {
      all.freed.wait(lock, free_place);
    } else {
      if (all.waiting >= all.waiting_places) throw HtmlBusy(kBusyText);
      ++all.waiting;
      const bool came = all.freed.wait_for(lock, kLongestTurnWait, free_place);
      --all.waiting;
      if (!came) throw HtmlBusy(kBusyText);
    }
  }
  ++all.running;
  ++t_turns_held;
}

HtmlParseTurn::~HtmlParseTurn() {
  --t_turns_held;
  if (nested_) return;
  Turns& all = turns();
  {
    std::lock_guard lock(all.mutex);
    --all.running;
  }
  all.freed.notify_one();
}

std::size_t HtmlParseTurn::running_places() { return turns().running_places; }
std::size_t HtmlParseTurn::waiting_places() { return turns().waiting_places; }

std::size_t HtmlParseTurn::waiting_now() {
  Turns& all = turns();
  std::lock_guard lock(all.mutex);
  return all.waiting;
}

}  // namespace util
