// Excel's function numbers and return codes as messages name them.
#include <gtest/gtest.h>

#include "addin/shell/excel_call.h"
#include "addin/shell/excel_names.h"

namespace ombrel {
namespace {

// Return codes are bit flags, so a combined code is named flag by flag with bars between, and a
// bit without a name is kept as its number, here 256.
TEST(ExcelNames, ReturnCodesAndFunctions) {
  const struct {
    int code;
    const char* name;
  } codes[] = {{xlretSuccess, "xlretSuccess"},
               {xlretFailed, "xlretFailed"},
               {xlretInvXlfn, "xlretInvXlfn"},
               {xlretAbort | xlretFailed, "xlretAbort|xlretFailed"},
               {xlretUncalced | 256, "xlretUncalced|256"}};
  for (const auto& c : codes) EXPECT_EQ(ExcelReturnCodeName(c.code), c.name) << c.code;
  EXPECT_STREQ(ExcelFunctionName(xlfRtd), "xlfRtd");
  EXPECT_STREQ(ExcelFunctionName(xlcOnTime), "xlcOnTime");
  // An unknown function gives a null pointer, which callers must handle; the last message below
  // shows the number used instead.
  EXPECT_EQ(ExcelFunctionName(12345), nullptr);

  // The message carries both the number and the name of the code, so it stays useful when the name
  // is unknown.
  EXPECT_STREQ(ExcelCallError(xlfRegister, xlretFailed).what(), "Excel call xlfRegister failed with code 32: xlretFailed");
  EXPECT_STREQ(ExcelCallError(12345, xlretInvCount).what(), "Excel call function 12345 failed with code 4: xlretInvCount");
}

}  // namespace
}  // namespace ombrel
