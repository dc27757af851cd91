// The exports STUB_LUAUX_001 .. STUB_LUAUX_050, each the one stub of
// async_stub.h under its own name.
#include "addin/luau/async_stubs.h"

#define OMBREL_DEFINE_ASYNC_STUB(FAMILY, NNN, N) \
  OMBREL_STUB_EXPORT(FAMILY, NNN) { return ombrel::AsyncStub<N>(a1, a2, a3, a4, a5, a6, a7, a8); }
OMBREL_FOR_EACH_STUB_NUMBER(LUAUX, OMBREL_DEFINE_ASYNC_STUB)
