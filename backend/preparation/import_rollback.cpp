/*
 * Snapshots five parts of the competition state on construction and swaps them back on request, so
 * a failed import leaves no partial changes in memory.
 */
#include "preparation/import_rollback.hpp"

#include <nlohmann/json.hpp>

#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"

namespace preparation {

struct ImportRollback::Copies {
  core::Table<core::Registrant> registrations;
  core::Table<core::Competitor> competitors;
  core::Table<core::Group> groups;
  nlohmann::ordered_json flow;
  nlohmann::ordered_json info;
};

ImportRollback::ImportRollback() : copies_(std::make_unique<Copies>()) {
  const core::State& s = core::state();
  copies_->registrations = s.REGISTRATIONS;
  copies_->competitors = s.COMPETITORS;
  copies_->groups = s.GROUPS;
  copies_->flow = s.COMPETITION_FLOW;
  copies_->info = s.COMPETITION_INFO;
}

// Defined here because unique_ptr needs the complete Copies type to delete it.
ImportRollback::~ImportRollback() = default;

// Works once: afterwards the table copies are empty, so a second call would clear the live tables.
void ImportRollback::restore() noexcept {
  core::State& s = core::state();
  // Swapping moves no element and cannot fail; the containers stay the same objects.
  s.REGISTRATIONS.clear();
  s.REGISTRATIONS.swap(copies_->registrations);
  s.COMPETITORS.clear();
  s.COMPETITORS.swap(copies_->competitors);
  s.GROUPS.clear();
  s.GROUPS.swap(copies_->groups);
  s.COMPETITION_FLOW.swap(copies_->flow);
  s.COMPETITION_INFO.swap(copies_->info);
  // An exception escaping a noexcept function would end the program.
  try {
    core::invalidate_read_models();
  } catch (...) {
  }
}

}  // namespace preparation
