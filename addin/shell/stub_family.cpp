/*
 * Expands the stub number list once per family into a table of export names, then finds a name by
 * family and one-based number.
 */
#include "addin/shell/stub_family.h"

#include <iterator>

namespace ombrel {
namespace {

#define OMBREL_STUB_NAME_ITEM(FAMILY, NNN, N) OMBREL_STUB_NAME_TEXT(FAMILY, NNN),
const char* const kLuauNames[] = {OMBREL_FOR_EACH_STUB_NUMBER(LUAU, OMBREL_STUB_NAME_ITEM)};
const char* const kLuauAsyncNames[] = {OMBREL_FOR_EACH_STUB_NUMBER(LUAUX, OMBREL_STUB_NAME_ITEM)};
const char* const kExternalNames[] = {OMBREL_FOR_EACH_STUB_NUMBER(EXT, OMBREL_STUB_NAME_ITEM)};
#undef OMBREL_STUB_NAME_ITEM

static_assert(std::size(kLuauNames) == kStubsPerFamily, "one name per stub");

}  // namespace

const char* StubName(StubFamily family, int number) {
  // Numbers start at 1 and the tables at 0, so (External, 7) reads kExternalNames[6], while 0 and
  // 51 give null.
  if (number < 1 || number > kStubsPerFamily) return nullptr;
  switch (family) {
    case StubFamily::Luau: return kLuauNames[number - 1];
    case StubFamily::LuauAsync: return kLuauAsyncNames[number - 1];
    case StubFamily::External: return kExternalNames[number - 1];
  }
  return nullptr;
}

}  // namespace ombrel
