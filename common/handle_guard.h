/*
 * A guard owns one value and hands it to Release through reset when it is replaced or destroyed;
 * T{} means that nothing is owned.
 */
#pragma once
// RAII guards for Windows handles and shell-allocated memory.
#ifdef _WIN32
#include <windows.h>
#include <objbase.h>

#include <utility>

namespace ombrel {

template <typename T, auto Release>
class Guard {
 public:
  Guard() = default;
  explicit Guard(T value) : m_value(value) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  Guard(Guard&& other) noexcept : m_value(std::exchange(other.m_value, T{})) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_value, T{}));
    return *this;
  }
  ~Guard() { reset(); }

  T get() const { return m_value; }
  explicit operator bool() const { return m_value != T{}; }
  // Gives the value up without releasing it; the caller must do that from then on.
  T release() { return std::exchange(m_value, T{}); }
  void reset(T value = T{}) {
    if (m_value != T{}) Release(m_value);
    m_value = value;
  }

 private:
  T m_value{};
};

inline void CloseHandleChecked(HANDLE h) {
  // INVALID_HANDLE_VALUE is not null, so a guard holding it tests true and still calls this
  // function, which must skip it.
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

using HandleGuard = Guard<HANDLE, &CloseHandleChecked>;
using ModuleGuard = Guard<HMODULE, &FreeLibrary>;
using RegKeyGuard = Guard<HKEY, &RegCloseKey>;
using CoTaskMemGuard = Guard<void*, &CoTaskMemFree>;

}  // namespace ombrel
#endif
