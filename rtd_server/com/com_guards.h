/*
 * Ties the release of COM resources to scope, so early returns and exceptions do not leak them.
 * The value, string and array guards cannot be copied; ComPtr can, because each copy counts its
 * own reference. A pointer from get() is borrowed, while release() passes ownership to the caller.
 */
#pragma once
// RAII owners for COM's VARIANT, BSTR, SAFEARRAY and interface pointers.
#include <windows.h>
#include <oleauto.h>

#include <utility>

namespace ombrel::rtd {

class VariantGuard {
 public:
  VariantGuard() { VariantInit(&m_value); }
  ~VariantGuard() { VariantClear(&m_value); }
  VariantGuard(const VariantGuard&) = delete;
  VariantGuard& operator=(const VariantGuard&) = delete;
  // An out-parameter call overwrites the value without clearing it, so use this for filling only
  // while the VARIANT is empty.
  VARIANT* get() { return &m_value; }
  const VARIANT& operator*() const { return m_value; }

 private:
  VARIANT m_value;
};

class BstrGuard {
 public:
  explicit BstrGuard(BSTR value = nullptr) : m_value(value) {}
  ~BstrGuard() { SysFreeString(m_value); }
  BstrGuard(const BstrGuard&) = delete;
  BstrGuard& operator=(const BstrGuard&) = delete;
  BSTR get() const { return m_value; }
  BSTR release() { return std::exchange(m_value, nullptr); }

 private:
  BSTR m_value;
};

class SafeArrayGuard {
 public:
  explicit SafeArrayGuard(SAFEARRAY* value = nullptr) : m_value(value) {}
  ~SafeArrayGuard() { reset(); }
  SafeArrayGuard(const SafeArrayGuard&) = delete;
  SafeArrayGuard& operator=(const SafeArrayGuard&) = delete;
  SAFEARRAY* get() const { return m_value; }
  SAFEARRAY* release() { return std::exchange(m_value, nullptr); }
  // Destroys the held array first, so never pass the array already held. SafeArrayDestroy refuses
  // a locked array: any SafeArrayDataLock on it must end earlier, which declaring the lock after
  // the guard ensures.
  void reset(SAFEARRAY* value = nullptr) {
    if (m_value) SafeArrayDestroy(m_value);
    m_value = value;
  }
  explicit operator bool() const { return m_value != nullptr; }

 private:
  SAFEARRAY* m_value;
};

// Holds SafeArrayAccessData's lock for one scope.
class SafeArrayDataLock {
 public:
  // Borrows the array, which must outlive the lock. Check status() before data(), which is null
  // when access failed and does not verify that T matches the element type.
  explicit SafeArrayDataLock(SAFEARRAY* array) : m_array(array) {
    m_hr = SafeArrayAccessData(m_array, &m_data);
  }
  ~SafeArrayDataLock() {
    if (SUCCEEDED(m_hr)) SafeArrayUnaccessData(m_array);
  }
  SafeArrayDataLock(const SafeArrayDataLock&) = delete;
  SafeArrayDataLock& operator=(const SafeArrayDataLock&) = delete;
  HRESULT status() const { return m_hr; }
  template <typename T>
  T* data() const { return static_cast<T*>(m_data); }

 private:
  SAFEARRAY* m_array;
  void* m_data = nullptr;
  HRESULT m_hr;
};

// A counted reference to a COM interface.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr& other) : m_ptr(other.m_ptr) {
    if (m_ptr) m_ptr->AddRef();
  }
  ComPtr& operator=(const ComPtr& other) {
    // AddRef comes before reset so that self-assignment survives: a count of 1 goes to 2 and back
    // instead of reaching 0.
    if (other.m_ptr) other.m_ptr->AddRef();
    reset();
    m_ptr = other.m_ptr;
    return *this;
  }
  // Takes over a reference the caller already owns.
  static ComPtr Adopt(T* ptr) {
    // The net count is unchanged, even if returning p makes a copy.
    ComPtr p;
    p.m_ptr = ptr;
    return p;
  }
  // Takes a reference of its own.
  static ComPtr Share(T* ptr) {
    if (ptr) ptr->AddRef();
    return Adopt(ptr);
  }
  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  T** put() {
    // Releases the old reference first, since the callee will overwrite the pointer without
    // releasing it.
    reset();
    return &m_ptr;
  }
  void reset() {
    // The member is nulled before Release runs, so code re-entered from Release finds this pointer
    // already empty.
    if (m_ptr) std::exchange(m_ptr, nullptr)->Release();
  }

 private:
  T* m_ptr = nullptr;
};

}  // namespace ombrel::rtd
