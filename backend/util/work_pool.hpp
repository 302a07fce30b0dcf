// A few threads of their own for costly work that a caller waits for (a
// password check costs tens of milliseconds of a processor). At most
// `threads` pieces run at once and a short queue waits; past the queue a
// piece is refused at once, so callers never pile up behind the work and
// whoever asks for it can be answered "busy" instead of holding a thread of
// its own while it waits. Preferred work (asked by a caller that proved
// itself before) has places of its own in the queue and runs before the
// rest, so a flood of ordinary work never keeps it out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace util {

class BoundedWorkPool {
 public:
  struct Options {
    std::string name = "work-pool";  // the threads' name (the system keeps 15 characters)
    std::size_t threads = 2;
    std::size_t queue = 4;            // ordinary pieces waiting for a thread
    std::size_t preferred_queue = 4;  // preferred pieces waiting, apart from those
    // Added to the threads' nice value: above 0 the work yields the
    // processors to the rest of the process whenever it wants them.
    int nice = 0;
  };
  enum class Lane { ordinary, preferred };

  explicit BoundedWorkPool(Options options);
  // Refuses what still waits and joins the threads once the running pieces end.
  ~BoundedWorkPool();
  BoundedWorkPool(const BoundedWorkPool&) = delete;
  BoundedWorkPool& operator=(const BoundedWorkPool&) = delete;

  // Runs `work` on one of the pool's threads and returns true once it has
  // run (what it throws is thrown here). Returns false at once, without
  // running it, when no thread is free and its lane's queue is full (or the
  // pool is stopping).
  bool run(const std::function<void()>& work, Lane lane = Lane::ordinary);

  struct Counts {
    std::size_t running = 0;           // threads running a piece (or just given one)
    std::size_t queued = 0;            // ordinary pieces waiting
    std::size_t preferred_queued = 0;  // preferred pieces waiting
    std::uint64_t refused = 0;         // pieces refused since the start
  };
  Counts counts() const;
  // Whether a piece of `lane` would be taken now (a thread free or a place
  // in its queue); a moment later it may not be.
  bool has_room(Lane lane) const;
  const Options& options() const { return options_; }

 private:
  struct Piece {
    const std::function<void()>* work = nullptr;
    bool done = false;
    bool ran = false;
    std::exception_ptr error;
  };
  void serve();
  bool room_locked(Lane lane) const;

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_waiting_;  // the pool's threads
  std::condition_variable piece_done_;    // the callers
  std::deque<Piece*> ready_;  // given to a thread that was idle
  std::deque<Piece*> ordinary_;
  std::deque<Piece*> preferred_;
  std::size_t busy_ = 0;  // threads running a piece or given one
  std::uint64_t refused_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace util
