#pragma once
// A step's outcome as tests compare it: nothing on success, else the failure's text.
#include <optional>
#include <string>

#include "util/result.h"

namespace karvelo::test {

template <class E>
std::optional<std::string> failure_of(const Result<void, E>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

}  // namespace karvelo::test
