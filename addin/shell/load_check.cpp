/*
 * Defines the load-check worksheet function and its registration, whose type text "Q" declares an
 * XLOPER12 result and no arguments.
 */
#include "addin/shell/load_check.h"

#include "addin/shell/export_guard.h"
#include "addin/shell/return_temp_string.h"

namespace ombrel {

const Registration kLoadCheckRegistration = {
    OMBREL_W("ombrelLoadedOK"), OMBREL_W("Q"), OMBREL_W("ombrel.OK"), OMBREL_W(""), OMBREL_W("1"),
    OMBREL_W("ombrel"),         OMBREL_W(""),  OMBREL_W(""),          OMBREL_W("Returns 'ombrel OK' if ombrel loaded")};

}  // namespace ombrel

OMBREL_EXPORT XLOPER12* ombrelLoadedOK() {
  // Static because Excel reads the record after the function has returned; xlerrValue shows as
  // #VALUE! in the cell.
  static XLOPER12 failed = [] {
    XLOPER12 x{};
    x.xltype = xltypeErr;
    x.val.err = xlerrValue;
    return x;
  }();
  return ombrel::GuardExport("ombrelLoadedOK", &failed,
                             [] { return ombrel::ReturnTempString(OMBREL_W("ombrel OK")); });
}
