// The exports STUB_EXT_001 .. STUB_EXT_050, each the one stub of
// external_stub.h under its own name.
#include "addin/external/external_stubs.h"

#define OMBREL_DEFINE_EXTERNAL_STUB(FAMILY, NNN, N) \
  OMBREL_STUB_EXPORT(FAMILY, NNN) { return ombrel::ExternalStub<N>(a1, a2, a3, a4, a5, a6, a7, a8); }
OMBREL_FOR_EACH_STUB_NUMBER(EXT, OMBREL_DEFINE_EXTERNAL_STUB)
