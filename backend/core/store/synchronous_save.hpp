#pragma once

// Saves written before save_state returns, for the few callers that need it.
namespace core {

// Within its lifetime this thread's saves are written before save_state
// returns, which throws StateSaveError when the write failed (memory is then
// back at the change's restore point). For callers that act on the written
// file right after the save, or roll back work of their own when it fails.
class SynchronousSaveScope {
 public:
  SynchronousSaveScope();
  ~SynchronousSaveScope();
  SynchronousSaveScope(const SynchronousSaveScope&) = delete;
  SynchronousSaveScope& operator=(const SynchronousSaveScope&) = delete;
};

}  // namespace core
