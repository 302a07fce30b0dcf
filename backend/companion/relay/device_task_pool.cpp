/*
 * Runs posted device work on a fixed set of threads. A posted task joins one shared queue and
 * wakes a thread, which takes tasks from the front; stopping drops those still waiting and joins
 * the threads.
 */
#include "companion/relay/device_task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iostream>

namespace companion::relay {

TaskPool::TaskPool(int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    threads_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), "rakto-relay-dev");
      run();
    });
  }
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void TaskPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released while the task runs, so that a blocking task does not keep others from being posted
    // or taken.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& error) {
      std::cerr << "[rakto-relay] device task failed: " << error.what() << std::endl;
    }
    lock.lock();
  }
}

}  // namespace companion::relay
