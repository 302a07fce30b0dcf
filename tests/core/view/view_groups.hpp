// Groups put straight into the state for the view tests. The caller holds
// core::STATE_IO_LOCK.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/model/records.hpp"
#include "core/model/state.hpp"

namespace view_test {

inline void put_group(const std::string& id, std::vector<std::string> members) {
  core::Group g;
  g.id = id;
  g.name = id;
  g.max_size = 20;
  g.discipline = "powerlifting";
  g.competitors = std::move(members);
  core::state().GROUPS[id] = g;
}

}  // namespace view_test
