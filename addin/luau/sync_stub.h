#pragma once
// The synchronous stub: one implementation, instantiated once per exported
// name STUB_LUAU_001 .. STUB_LUAU_050.
#include <cstdint>
#include <string>
#include <vector>

#include "addin/shell/excel_api.h"
#include "addin/shell/stub_family.h"
#include "addin/shell/xl_value.h"
#include "common/per_thread.h"

namespace ombrel {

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
                      const StubArguments& args) noexcept;

template <int N>
XLOPER12* SyncStub(const XLOPER12* a1, const XLOPER12* a2, const XLOPER12* a3, const XLOPER12* a4,
                   const XLOPER12* a5, const XLOPER12* a6, const XLOPER12* a7, const XLOPER12* a8) noexcept {
  static const std::string name(StubName(StubFamily::Luau, N));
  return RunSyncStub(name, PerThread<SyncStubThreadState, StubTag<StubFamily::Luau, N>>(),
                     {a1, a2, a3, a4, a5, a6, a7, a8});
}

}  // namespace ombrel
