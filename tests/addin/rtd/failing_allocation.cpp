/*
 * Replaces the program's global operator new and delete with versions built on malloc and free,
 * where a countdown armed by a FailingAllocations scope decides when to refuse. The countdown is
 * per thread, so other threads keep allocating normally. Scopes do not nest: the destructor turns
 * failures off rather than restoring an outer count.
 */
#include "failing_allocation.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long t_allowed = -1;  // -1: no failures
thread_local bool t_refused = false;

void* Allocate(std::size_t size) {
  if (t_allowed == 0) {
    t_refused = true;
    throw std::bad_alloc();
  }
  // With 2 allowed the count goes 2, 1, 0; the third request is refused, and so are later ones,
  // since 0 is never decremented.
  if (t_allowed > 0) --t_allowed;
  // malloc(0) may return null, which would pass for exhausted memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ombrel::test {

FailingAllocations::FailingAllocations(long allowed) {
  t_allowed = allowed;
  t_refused = false;
}

FailingAllocations::~FailingAllocations() { t_allowed = -1; }

bool FailingAllocations::Refused() const { return t_refused; }

}  // namespace ombrel::test
