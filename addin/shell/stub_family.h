#pragma once
// A family of exported worksheet stubs: one implementation under the names
// and numbers of stub_numbers.h, each export taking Excel's eight arguments.
#include <array>

#include "addin/shell/addin_limits.h"
#include "addin/shell/excel_api.h"
#include "addin/shell/stub_numbers.h"

namespace ombrel {

enum class StubFamily { Luau, LuauAsync, External };

// The arguments Excel passed to one stub call.
using StubArguments = std::array<const XLOPER12*, kStubArguments>;

// "STUB_EXT_007" for (External, 7); null outside 1 .. kStubsPerFamily.
const char* StubName(StubFamily family, int number);

// Tells apart the per-thread objects of stub N of a family.
template <StubFamily Family, int N>
struct StubTag {
  static_assert(N >= 1 && N <= kStubsPerFamily);
};

}  // namespace ombrel

#define OMBREL_STUB_STRINGIZE_(x) #x
#define OMBREL_STUB_STRINGIZE(x) OMBREL_STUB_STRINGIZE_(x)
// "STUB_EXT_007" for (EXT, 007).
#define OMBREL_STUB_NAME_TEXT(FAMILY, NNN) OMBREL_STUB_STRINGIZE(OMBREL_STUB_EXPORT_NAME(FAMILY, NNN))

// The head of one export: OMBREL_STUB_EXPORT(EXT, 007) { ... } defines STUB_EXT_007.
#define OMBREL_STUB_EXPORT(FAMILY, NNN)                                                                \
  OMBREL_EXPORT XLOPER12* OMBREL_STUB_EXPORT_NAME(FAMILY, NNN)(XLOPER12 * a1, XLOPER12 * a2, XLOPER12 * a3, \
                                                               XLOPER12 * a4, XLOPER12 * a5, XLOPER12 * a6, \
                                                               XLOPER12 * a7, XLOPER12 * a8)
// For OMBREL_FOR_EACH_STUB_NUMBER: declares each export of a family.
#define OMBREL_DECLARE_STUB_EXPORT(FAMILY, NNN, N) OMBREL_STUB_EXPORT(FAMILY, NNN);

static_assert(ombrel::kStubArguments == 8, "OMBREL_STUB_EXPORT passes eight arguments");
