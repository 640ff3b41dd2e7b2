#pragma once
// Orders over distances that may not be numbers.

#include <cmath>

namespace velor_router {

// Ascending, with values that do not compare (NaN) after all numbers: a strict weak order, so
// sorts stay defined whatever the input.
inline bool less_nan_last(double a, double b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

}  // namespace velor_router
