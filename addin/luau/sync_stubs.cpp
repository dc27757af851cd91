// The exports STUB_LUAU_001 .. STUB_LUAU_050, each the one stub of sync_stub.h
// under its own name.
#include "addin/luau/sync_stubs.h"

#include "addin/luau/sync_stub.h"

#define OMBREL_DEFINE_SYNC_STUB(FAMILY, NNN, N) \
  OMBREL_STUB_EXPORT(FAMILY, NNN) { return ombrel::SyncStub<N>(a1, a2, a3, a4, a5, a6, a7, a8); }
OMBREL_FOR_EACH_STUB_NUMBER(LUAU, OMBREL_DEFINE_SYNC_STUB)
