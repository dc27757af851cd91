#pragma once
// Figures the benchmarks print.
#include <algorithm>
#include <vector>

namespace ombrel::bench {

// The value below which a fraction `p` of the samples lie (0 without samples).
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace ombrel::bench
