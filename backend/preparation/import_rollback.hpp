// The undo of an import: copies of the competition tables an import
// changes, put back into the same containers (so every holder of them sees
// the restored content) when applying or saving fails. Take it under
// STATE_IO_LOCK after every check passed and before the first change.
#pragma once

#include <memory>

#include "core/store/synchronous_save.hpp"

namespace preparation {

class ImportRollback {
 public:
  // Copies REGISTRATIONS, COMPETITORS, GROUPS, COMPETITION_FLOW and COMPETITION_INFO.
  ImportRollback();
  ~ImportRollback();
  ImportRollback(const ImportRollback&) = delete;
  ImportRollback& operator=(const ImportRollback&) = delete;

  // Empties the tables and refills them from the copies; the read models
  // built meanwhile are dropped.
  void restore() noexcept;

  // Runs `apply` (the changes and the save); on any failure restores the
  // tables and passes the failure on. The save is written within `apply`, so
  // that its failure is seen here.
  template <class F>
  void run(F&& apply) {
    try {
      core::SynchronousSaveScope write_now;
      apply();
    } catch (...) {
      restore();
      throw;
    }
  }

 private:
  struct Copies;
  std::unique_ptr<Copies> copies_;
};

}  // namespace preparation
