#pragma once
// Per-thread objects for code that runs inside our DLLs. A MinGW thread_local
// with a destructor corrupts the heap when its thread ends inside a DLL (and
// pins the module), so each object lives on the heap behind a trivially
// destructible thread_local pointer. ReleaseThreadObjects destroys the calling
// thread's objects: the DLLs call it at DLL_THREAD_DETACH; natively a thread-exit
// hook calls it.
#include <memory>

namespace ombrel {

namespace per_thread_detail {
// Remembers `release`, which destroys one object of the calling thread.
void OnThreadEnd(void (*release)());
}  // namespace per_thread_detail

void ReleaseThreadObjects() noexcept;

// The calling thread's T, made on first use. Tag tells apart objects of one type.
template <typename T, typename Tag = T>
T& PerThread() {
  thread_local T* instance = nullptr;
  if (instance == nullptr) {
    auto object = std::make_unique<T>();
    per_thread_detail::OnThreadEnd([] {
      delete instance;
      instance = nullptr;
    });
    instance = object.release();
  }
  return *instance;
}

}  // namespace ombrel
