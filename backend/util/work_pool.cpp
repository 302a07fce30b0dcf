#include "util/work_pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace util {

BoundedWorkPool::BoundedWorkPool(Options options) : options_(std::move(options)) {
  const std::size_t count = options_.threads == 0 ? 1 : options_.threads;
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), options_.name.substr(0, 15).c_str());
      // Linux keeps a nice value per thread; failing to lower one's own
      // priority leaves it as it was.
      if (options_.nice != 0) {
        const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), current + options_.nice);
      }
      serve();
    });
  }
}

BoundedWorkPool::~BoundedWorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto* queue : {&ready_, &preferred_, &ordinary_}) {
      for (Piece* piece : *queue) piece->done = true;  // not run: its caller is told so
      queue->clear();
    }
  }
  work_waiting_.notify_all();
  piece_done_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool BoundedWorkPool::room_locked(Lane lane) const {
  if (stopping_) return false;
  if (busy_ < threads_.size()) return true;  // a thread takes it at once
  return lane == Lane::preferred ? preferred_.size() < options_.preferred_queue : ordinary_.size() < options_.queue;
}

bool BoundedWorkPool::has_room(Lane lane) const {
  std::lock_guard lock(mutex_);
  return room_locked(lane);
}

bool BoundedWorkPool::run(const std::function<void()>& work, Lane lane) {
  Piece piece;
  piece.work = &work;
  std::unique_lock lock(mutex_);
  if (!room_locked(lane)) {
    ++refused_;
    return false;
  }
  if (busy_ < threads_.size()) {
    // An idle thread is given the piece: it counts as busy from now on.
    ++busy_;
    ready_.push_back(&piece);
    work_waiting_.notify_one();
  } else {
    (lane == Lane::preferred ? preferred_ : ordinary_).push_back(&piece);
  }
  // The piece lives on this stack until it is done: a thread marks it done
  // under the lock and never touches it afterwards.
  piece_done_.wait(lock, [&] { return piece.done; });
  if (!piece.ran) return false;
  lock.unlock();
  if (piece.error) std::rethrow_exception(piece.error);
  return true;
}

BoundedWorkPool::Counts BoundedWorkPool::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{busy_, ordinary_.size(), preferred_.size(), refused_};
}

void BoundedWorkPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_waiting_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    Piece* piece = ready_.front();
    ready_.pop_front();
    // Busy until no piece waits: the next one is taken without going idle,
    // a preferred one first.
    while (piece != nullptr) {
      lock.unlock();
      std::exception_ptr error;
      try {
        (*piece->work)();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      piece->error = std::move(error);
      piece->ran = true;
      piece->done = true;
      // Notified under the lock: the caller cannot see `done`, return and
      // take its piece away before this thread is finished with it.
      piece_done_.notify_all();
      piece = nullptr;
      if (stopping_) return;
      for (auto* queue : {&preferred_, &ordinary_}) {
        if (queue->empty()) continue;
        piece = queue->front();
        queue->pop_front();
        break;
      }
    }
    --busy_;
  }
}

}  // namespace util
