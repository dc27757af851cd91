// How the add-in reaches Excel's callback: a desktop Excel never calls
// SetExcel12EntryPt, so the add-in finds the callback in the process itself.
#include <windows.h>

#include "common/text_conversion.h"
#include "test_support/excel_host/host_paths.h"
#include "tests/wine/addin_session.h"

namespace ombrel::wine_tests {
namespace {

host::HostOptions WithEntry(host::EntryMode mode) {
  host::HostOptions options;
  options.entry = mode;
  return options;
}

bool HasEvent(const host::ExcelHost& excel, const std::string& what) {
  for (const auto& e : excel.Log().Events())
    if (e.what == what) return true;
  return false;
}

// Start-up runs to its end and the load check answers in a cell, whichever way
// the callback reached the add-in.
void ExpectWorkingAddin(AddinSession& s) {
  ASSERT_EQ(s.host.Open(), 1);
  EXPECT_TRUE(s.host.FindRegistration(L"ombrel.OK"));
  host::Workbook book = host::Workbook::Parse("A1: =ombrel.OK()\n");
  s.host.Recalculate(book);
  EXPECT_EQ(book.Cells()[0].value, Text(L"ombrel OK"));
  EXPECT_EQ(FindInOrder(s.Messages(), {"XLL path: " + WideToUtf8(s.host.XllPath()), "All good, xlAutoOpen ran OK."}), "");
  for (const auto& call : s.host.Log().Calls()) EXPECT_NE(call.code, xlretFailed) << host::FormatCall(call);
  s.CloseAndUnload();
  s.ExpectClean();
}

TEST(AddinExcelCallback, FindsTheExportedMdCallBack12WithoutSetExcel12EntryPt) {
  AddinSession s(WithEntry(host::EntryMode::ExportedCallback));
  s.Load();
  EXPECT_TRUE(HasEvent(s.host, "MdCallBack12 exported"));
  EXPECT_FALSE(HasEvent(s.host, "SetExcel12EntryPt"));
  ExpectWorkingAddin(s);
}

TEST(AddinExcelCallback, UsesTheEntryPointItIsHanded) {
  AddinSession s(WithEntry(host::EntryMode::SetEntryPoint));
  s.Load();
  EXPECT_TRUE(HasEvent(s.host, "SetExcel12EntryPt"));
  ExpectWorkingAddin(s);
}

// A suite of its own: the fake XLCall32 stays loaded in the process.
TEST(AddinExcelCallbackXLCall32, PrefersTheEntryOfALoadedXLCall32) {
  HMODULE xlcall = LoadLibraryW(host::CommandLinePath(Utf8ToWide(FAKE_XLCALL32)).c_str());
  ASSERT_NE(xlcall, nullptr);
  const auto calls = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(xlcall, "FakeXLCall32Calls")));
  ASSERT_NE(calls, nullptr);
  AddinSession s(WithEntry(host::EntryMode::ExportedCallback));
  s.Load();
  ExpectWorkingAddin(s);
  // Every call of the add-in went through XLCall32's entry.
  EXPECT_GT(calls(), 0);
  EXPECT_EQ(static_cast<size_t>(calls()), s.host.Log().Calls().size());
}

}  // namespace
}  // namespace ombrel::wine_tests
