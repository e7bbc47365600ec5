// A programming error that unwinds the boot run: thrown where the agent finds
// one of its own invariants broken, it carries where it arose so that the
// run's fault path can report the location.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace morvath::agent::common {

class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& what, std::source_location where = std::source_location::current())
      : std::logic_error(what), where_(where) {}
  const std::source_location& Where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

}  // namespace morvath::agent::common
