#pragma once
// The synchronous stub: one implementation, instantiated once per exported
// name STUB_LUAU_001 .. STUB_LUAU_050.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "addin/shell/excel_api.h"
#include "addin/shell/xl_value.h"
#include "common/per_thread.h"

namespace ombrel {

inline constexpr int kSyncStubCount = 50;

// What one thread last learnt from the registry about one stub: its binding as
// UTF-8, valid while the registry's generation is unchanged.
struct SyncStubThreadState {
  XLValue slot;  // the stub's per-thread result
  std::uint64_t generation = 0;
  std::string function;
  std::vector<XLValue> args;  // borrowed views, for the length of one call
};

// Serves one call of the stub `stubName` with Excel's eight arguments; the
// result lives in the stub's own per-thread state.
XLOPER12* RunSyncStub(const std::string& stubName, SyncStubThreadState& state,
                      const std::array<const XLOPER12*, 8>& args) noexcept;

template <int N>
struct SyncStubName {
  static_assert(N >= 1 && N <= kSyncStubCount);
  static constexpr char value[] = {'S', 'T', 'U', 'B', '_', 'L', 'U', 'A', 'U', '_',
                                   static_cast<char>('0' + N / 100), static_cast<char>('0' + N / 10 % 10),
                                   static_cast<char>('0' + N % 10), '\0'};
};

template <int N>
XLOPER12* SyncStub(const XLOPER12* a1, const XLOPER12* a2, const XLOPER12* a3, const XLOPER12* a4,
                   const XLOPER12* a5, const XLOPER12* a6, const XLOPER12* a7, const XLOPER12* a8) noexcept {
  static const std::string name(SyncStubName<N>::value);
  return RunSyncStub(name, PerThread<SyncStubThreadState, SyncStubName<N>>(), {a1, a2, a3, a4, a5, a6, a7, a8});
}

}  // namespace ombrel
