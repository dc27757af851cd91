#pragma once
// Makes the calling thread's allocations fail on demand (the test program
// replaces operator new): FailAfter(n) lets n allocations through, then each
// one throws std::bad_alloc until the scope ends.
#include <cstddef>

namespace ombrel::test {

class FailingAllocations {
 public:
  explicit FailingAllocations(long allowed);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  // Whether an allocation was refused in this scope.
  bool Refused() const;
};

}  // namespace ombrel::test
