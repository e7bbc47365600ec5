// One-off clean-up that has no owner type of its own: the action runs when
// the scope it was made in ends, on every way out (return or exception).
#pragma once

#include <utility>

namespace morvath::common::scope {

template <class Action>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { action_(); }

 private:
  Action action_;
};

}  // namespace morvath::common::scope
