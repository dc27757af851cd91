// The Excel host's own behaviour, against its small test add-in and by calling
// its Excel12 entry directly, as an add-in would.
#include <algorithm>
#include <optional>
#include <thread>

#include "gtest/gtest.h"
#include "test_support/excel_host/excel_host.h"
#include "test_support/excel_host/host_paths.h"
#include "test_support/excel_host/value_format.h"

namespace ombrel::host {
namespace {

std::filesystem::path TestXll() {
  // Each char is widened on its own with no decoding, so HOST_TEST_XLL must hold a plain ASCII
  // path.
  const std::string path = HOST_TEST_XLL;
  return CommandLinePath(std::wstring(path.begin(), path.end()));
}

// Calls the host's callback as an add-in does.
int Excel(int xlfn, XLOPER12* result, std::vector<Value> args) {
  std::vector<OperHolder> holders;
  std::vector<XLOPER12*> pointers;
  for (const Value& v : args) holders.emplace_back(v);
  // Pointers are taken in a second pass, once holders has stopped growing. Taken during the first,
  // they could dangle when the vector reallocates and moves its elements.
  for (auto& h : holders) pointers.push_back(h.Oper());
  return ExcelHost::Entry(xlfn, static_cast<int>(pointers.size()), pointers.data(), result);
}

// xlFree takes the value to release as its argument, hence the pointer to r, and gives no result
// of its own.
int FreeResult(XLOPER12& r) {
  XLOPER12* p = &r;
  return ExcelHost::Entry(xlFree, 1, &p, nullptr);
}

// Loads and opens the test add-in for one test. A constructor cannot use ASSERT, which returns
// from the function, so failures are recorded with EXPECT and Open is skipped after a failed load.
// A test that must not go on checks loaded itself.
struct LoadedHost {
  explicit LoadedHost(HostOptions options = {}) : host(options) {
    std::string error;
    loaded = host.Load(TestXll(), &error);
    EXPECT_TRUE(loaded) << error;
    if (loaded) {
      EXPECT_EQ(host.Open(), 1);
    }
  }
  ExcelHost host;
  bool loaded = false;
};

TEST(ExcelHost, RecordsRegistrationsAndResolvesExports) {
  LoadedHost h;
  // The name is given in lower case on purpose: lookup ignores case, as Excel does with function
  // names.
  auto reg = h.host.FindRegistration(L"test.describe");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->procedure, L"TestDescribe");
  EXPECT_TRUE(reg->type.threadSafe);
  // Seven parameters is also why a call to Test.Describe without arguments prints "missing" seven
  // times in the workbook test below.
  EXPECT_EQ(reg->type.params.size(), 7u);
  EXPECT_EQ(reg->address, h.host.Export("TestDescribe"));
  EXPECT_EQ(reg->rawArgs.at(0), Value::Str(h.host.XllPath()));
  // A procedure the add-in does not export is refused with #VALUE! and reported.
  EXPECT_TRUE(h.host.Problems().empty());
  // The macro itself runs and reports success. The refused registration shows in the missing entry
  // and in the one new problem, which names the procedure.
  ASSERT_TRUE(h.host.RunMacro(L"Test.RegisterMissing"));
  EXPECT_FALSE(h.host.FindRegistration(L"Test.Missing"));
  const auto problems = h.host.Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("TestNoSuchExport"), std::string::npos);
  EXPECT_TRUE(h.host.Memory().Clean());
}

TEST(ExcelHost, RefusesAChosenRegistrationAsExcelDoesOrWithACode) {
  struct Case {
    std::optional<int> code;
    int expectedCode;
    std::optional<Value> expectedResult;
  };
  // Excel can refuse in two ways. With no code the call succeeds and its result is #VALUE!; with
  // xlretAbort the call itself fails and there is no result to record.
  for (const Case& c : {Case{std::nullopt, xlretSuccess, Value::Err(xlerrValue)}, Case{xlretAbort, xlretAbort, std::nullopt}}) {
    SCOPED_TRACE(c.expectedCode);
    ExcelHost host;
    // The refusal has to be in place before Open, when the add-in registers its functions, so this
    // test cannot use LoadedHost, which opens in its constructor.
    host.RefuseRegistration(L"TEST.THREAD", c.code);
    ASSERT_TRUE(host.Load(TestXll()));
    ASSERT_EQ(host.Open(), 1);
    EXPECT_FALSE(host.FindRegistration(L"Test.Thread"));
    // This name begins with the refused one and still registers, so the refusal matches whole
    // names and not prefixes.
    EXPECT_TRUE(host.FindRegistration(L"Test.ThreadMain"));
    bool seen = false;
    // xlfRegister's arguments run module, procedure, type text, function text, so index 3 is the
    // name the worksheet uses.
    for (const auto& call : host.Log().Calls(xlfRegister))
      if (call.args.at(3) == Value::Str(L"Test.Thread")) {
        seen = true;
        EXPECT_EQ(call.code, c.expectedCode);
        EXPECT_EQ(call.result, c.expectedResult);
      }
    // Without this the loop would pass even if the add-in had made no such call.
    EXPECT_TRUE(seen);
    host.Close();
    host.Unload();
    EXPECT_TRUE(host.Memory().Clean());
  }
}

// A desktop Excel exports MdCallBack12 and never calls SetExcel12EntryPt; the
// test add-in finds the callback with the add-in's own glue either way.
TEST(ExcelHost, OffersTheCallbackInEitherMode) {
  // A null module name means the running executable, which is where the host exports the callback.
  // The step through void* keeps compilers from warning about a cast between unlike function
  // types.
  const Excel12Proc exported =
      reinterpret_cast<Excel12Proc>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "MdCallBack12")));
  ASSERT_NE(exported, nullptr);
  for (EntryMode mode : {EntryMode::ExportedCallback, EntryMode::SetEntryPoint}) {
    SCOPED_TRACE(mode == EntryMode::ExportedCallback ? "MdCallBack12" : "SetExcel12EntryPt");
    HostOptions options;
    options.entry = mode;
    LoadedHost h(options);
    ASSERT_TRUE(h.loaded);
    std::vector<std::string> events;
    for (const auto& e : h.host.Log().Events()) events.push_back(e.what);
    // The log shows whether the host handed over its entry point, which it must do in one mode and
    // must not do in the other.
    const bool handed = std::find(events.begin(), events.end(), "SetExcel12EntryPt") != events.end();
    EXPECT_EQ(handed, mode == EntryMode::SetEntryPoint);
    EXPECT_TRUE(h.host.FindRegistration(L"Test.Name"));
    EXPECT_EQ(h.host.CallFunction(L"Test.Name", {}), Value::Str(h.host.XllPath()));
    // The exported callback is the host's.
    XLOPER12 name{};
    ASSERT_EQ(exported(xlGetName, 0, nullptr, &name), xlretSuccess);
    EXPECT_EQ(Value::FromOper(name), Value::Str(h.host.XllPath()));
    // xlGetName returns memory that belongs to the host, so it goes back through xlFree even when
    // the exported callback is called directly.
    XLOPER12* handedBack = &name;
    EXPECT_EQ(exported(xlFree, 1, &handedBack, nullptr), xlretSuccess);
    EXPECT_TRUE(h.host.Problems().empty());
  }
}

TEST(ExcelHost, PassesWorkbookArgumentsAsExcelDoes) {
  LoadedHost h;
  // C9 and B2 have no line here and so count as empty cells. The 2 passed in A4 is xltypeStr,
  // which makes the number 42.5 come back as text.
  Workbook book = Workbook::Parse(
      "A1: =Test.Describe(1, \"two \"\"q\"\"\", TRUE, #N/A, , {1,2;3,\"x\"}, C9)\n"
      "A2: =Test.Describe(B1:B2, B1)\n"
      "A3: =Test.Describe()\n"
      "B1: 42.5\n"
      "A4: =Test.Coerce(B1, 2)\n"
      "A5: =Test.Coerce(B1:B2)\n"
      "A6: =No.Such()\n");
  h.host.Recalculate(book);
  EXPECT_EQ(book.Find("A1")->value,
            Value::Str(L"num:1|str:two \"q\"|bool:1|err:42|missing|multi:2x2[num:1,num:2,num:3,str:x]|nil"));
  // Two arguments are given, so five "missing" follow. The range arrives as a 2x1 array whose
  // second element is nil, while the single cell arrives as its plain number.
  EXPECT_EQ(book.Find("A2")->value, Value::Str(L"multi:2x1[num:42.5,nil]|num:42.5|missing|missing|missing|missing|missing"));
  EXPECT_EQ(book.Find("A3")->value, Value::Str(L"missing|missing|missing|missing|missing|missing|missing"));
  // A "U" argument arrives as a reference, which xlCoerce reads from the sheet.
  EXPECT_EQ(book.Find("A4")->value, Value::Str(L"42.5"));
  // With no type asked for, a range of several cells coerces to an array, and the empty B2 stays
  // nil instead of becoming 0.
  EXPECT_EQ(book.Find("A5")->value, Value::Array(2, 1, {Value::Num(42.5), Value::Nil()}));
  EXPECT_EQ(book.Find("A6")->value, Value::Err(xlerrName));
  // The coerced values carried xlbitXLFree and came back through the function's result.
  EXPECT_TRUE(h.host.Memory().Clean());
  EXPECT_TRUE(h.host.Problems().empty());
}

TEST(ExcelHost, CalculatesThreadSafeFunctionsOnCalculationThreads) {
  HostOptions options;
  options.calcThreads = 3;
  LoadedHost h(options);
  std::string text;
  // Each row pairs a thread-safe function in column A with one in column B that is not, giving 60
  // cells for three calculation threads.
  for (int i = 0; i < 30; ++i) text += "A" + std::to_string(i + 1) + ": =Test.Thread()\nB" + std::to_string(i + 1) + ": =Test.ThreadMain()\n";
  Workbook book = Workbook::Parse(text);
  h.host.Recalculate(book);
  for (const Cell& c : book.Cells()) {
    // Both functions return the id of the thread they ran on. A double holds a 32-bit id exactly,
    // so the cast loses nothing.
    const auto thread = static_cast<unsigned long>(c.value.number);
    if (c.address[0] == 'A') {
      EXPECT_EQ(h.host.KindOfThread(thread), ThreadKind::Calc) << c.address;
    } else {
      EXPECT_EQ(thread, h.host.MainThreadId()) << c.address;
    }
  }
}

TEST(ExcelHost, CatchesLeaksBadFreesAndCallsItCannotServe) {
  LoadedHost h;
  EXPECT_EQ(h.host.CallFunction(L"Test.Leak", {}), Value::Err(xlerrNA));
  // Memory() is read right after the leaking call, and the report names the function whose result
  // was not freed.
  MemoryReport memory = h.host.Memory();
  ASSERT_EQ(memory.leaks.size(), 1u);
  EXPECT_NE(memory.leaks[0].find("xlGetName"), std::string::npos);

  h.host.CallFunction(L"Test.DoubleFree", {});
  EXPECT_EQ(h.host.Memory().badFrees, 1u);

  // An unknown function number, a call from the add-in's own thread, a command
  // from a calculation thread.
  EXPECT_EQ(h.host.CallFunction(L"Test.Unknown", {}), Value::Num(xlretInvXlfn));
  EXPECT_EQ(h.host.CallFunction(L"Test.Foreign", {}), Value::Num(xlretFailed));
  // This one goes through a workbook because the function has to run on a calculation thread for
  // the command to be refused.
  Workbook book = Workbook::Parse("A1: =Test.MessageFromCalc()\n");
  h.host.Recalculate(book);
  EXPECT_EQ(book.Cells()[0].value, Value::Num(xlretNotThreadSafe));

  bool foreign = false;
  for (const auto& p : h.host.Problems()) foreign |= p.find("thread Excel does not know") != std::string::npos;
  EXPECT_TRUE(foreign);
  // xlbitDLLFree results go back to the add-in's xlAutoFree12.
  h.host.CallFunction(L"Test.DllFree", {});
  // The host's count of its xlAutoFree12 calls and the add-in's own count must agree, so
  // Test.DllFree is called once in this test.
  EXPECT_EQ(h.host.AutoFreeCalls(), 1u);
  EXPECT_EQ(reinterpret_cast<int (*)()>(h.host.Export("TestAutoFreeCalls"))(), 1);
}

TEST(ExcelHost, UnloadsTheAddinForReal) {
  ExcelHost host;
  ASSERT_TRUE(host.Load(TestXll()));
  ASSERT_EQ(host.Open(), 1);
  EXPECT_EQ(host.CallFunction(L"Test.DllFree", {}), Value::Str(L"dll text"));
  // Close lets the add-in shut down while its code is still mapped; Unload follows it.
  EXPECT_EQ(host.Close(), 1);
  host.Unload();
  EXPECT_FALSE(host.Loaded());
  EXPECT_FALSE(host.StillMappedAfterUnload());
  EXPECT_LT(host.LastUnloadMilliseconds(), 5000.0);
  const auto events = host.Log().Events();
  // Fatal on purpose: back() below needs a non-empty list. The log belongs to the host and can
  // still be read after the add-in is gone.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().what, "FreeLibrary returned");
}

TEST(ExcelHost, RunsOnTimeMacrosOnItsVirtualClock) {
  LoadedHost h;
  int rc = 0;
  ASSERT_TRUE(h.host.RunMacro(L"Test.Macro", &rc));
  EXPECT_EQ(rc, 1);
  ASSERT_EQ(h.host.PendingTimers().size(), 1u);
  // AdvanceSeconds returns how many macros came due. Nothing is due after half a second. The next
  // ten seconds run two although one timer was pending, so a run scheduled another. With the
  // direct call that makes the three status texts below.
  EXPECT_EQ(h.host.AdvanceSeconds(0.5), 0);
  EXPECT_EQ(h.host.AdvanceSeconds(10), 2);
  EXPECT_TRUE(h.host.PendingTimers().empty());
  EXPECT_EQ(h.host.StatusBar(), (std::vector<WString>{L"macro run 1", L"macro run 2", L"macro run 3"}));
  EXPECT_FALSE(h.host.RunMacro(L"No.Such.Macro"));
  EXPECT_TRUE(h.host.Memory().Clean());
}

TEST(ExcelHost, AnswersTheExcelCallsOfTheAddin) {
  // Excel() names no host, so h has to stay alive for the whole test to answer these calls.
  LoadedHost h;
  XLOPER12 r{};
  // GET.DOCUMENT(1): the workbook's name, an error value without one, or a failed call.
  ASSERT_EQ(Excel(xlfGetDocument, &r, {Value::Num(1)}), xlretSuccess);
  EXPECT_EQ(Value::FromOper(r), Value::Str(L"Book1"));
  // The bit tells the caller that the host owns the memory and expects the value back through
  // xlFree.
  EXPECT_TRUE(r.xltype & xlbitXLFree);
  FreeResult(r);
  h.host.SetDocument(std::nullopt);
  ASSERT_EQ(Excel(xlfGetDocument, &r, {Value::Num(1)}), xlretSuccess);
  EXPECT_EQ(Value::FromOper(r), Value::Err(xlerrNA));
  h.host.FailFunction(xlfGetDocument, xlretFailed);
  // A marker type is set first, so that any write by the failing call would show.
  r.xltype = xltypeMissing;
  EXPECT_EQ(Excel(xlfGetDocument, &r, {Value::Num(1)}), xlretFailed);
  EXPECT_EQ(r.xltype, xltypeMissing) << "a failed call leaves the result alone";

  // NOW is the host's clock; ON.TIME schedules and cancels.
  ASSERT_EQ(Excel(xlfNow, &r, {}), xlretSuccess);
  // The comparison can be exact because the clock is virtual and stands still between calls.
  EXPECT_EQ(r.val.num, h.host.Clock().Now());
  const double at = r.val.num + 5 * HostClock::kSecond;
  ASSERT_EQ(Excel(xlcOnTime, &r, {Value::Num(at), Value::Str(L"Test.Macro")}), xlretSuccess);
  EXPECT_EQ(h.host.PendingTimers().size(), 1u);
  // A false fourth argument cancels. The time must be the scheduled one, while the macro name
  // matches in any case.
  ASSERT_EQ(Excel(xlcOnTime, &r, {Value::Num(at), Value::Str(L"test.macro"), Value::Missing(), Value::Boolean(false)}),
            xlretSuccess);
  EXPECT_EQ(Value::FromOper(r), Value::Boolean(true));
  EXPECT_TRUE(h.host.PendingTimers().empty());
  ASSERT_EQ(Excel(xlcOnTime, &r, {Value::Num(at), Value::Str(L"Test.Macro"), Value::Missing(), Value::Boolean(false)}),
            xlretSuccess);
  EXPECT_EQ(Value::FromOper(r), Value::Err(xlerrValue)) << "nothing to cancel";

  // MESSAGE takes a logical, then the text.
  ASSERT_EQ(Excel(xlcMessage, &r, {Value::Boolean(true), Value::Str(L"busy")}), xlretSuccess);
  // False without a text gives the status bar back, which is recorded as an empty string.
  ASSERT_EQ(Excel(xlcMessage, &r, {Value::Boolean(false)}), xlretSuccess);
  EXPECT_EQ(h.host.StatusBar(), (std::vector<WString>{L"busy", L""}));
  ASSERT_EQ(Excel(xlcAlert, &r, {Value::Str(L"careful")}), xlretSuccess);
  EXPECT_EQ(h.host.Alerts(), std::vector<WString>{L"careful"});

  // Without an RTD handler, RTD answers #N/A.
  ASSERT_EQ(Excel(xlfRtd, &r, {Value::Str(L"ombrel.tarvello"), Value::Str(L""), Value::Str(L"topic")}), xlretSuccess);
  EXPECT_EQ(Value::FromOper(r), Value::Err(xlerrNA));
  EXPECT_EQ(Excel(4242, &r, {}), xlretInvXlfn);
  // The streamed front() is evaluated only when the check fails, that is, when there is a first
  // problem to show. The check must stay ahead of the faults below, which add problems.
  EXPECT_TRUE(h.host.Problems().empty()) << h.host.Problems().front();

  // Faults of the add-in: MESSAGE with text first, ON.TIME at a garbage time, a null argument.
  Excel(xlcMessage, &r, {Value::Str(L"ombrel failed to load")});
  Excel(xlcOnTime, &r, {Value::Num(2.3148148148148147e-05), Value::Str(L"Test.Macro")});
  XLOPER12* none = nullptr;
  // Entry is called directly because Excel() builds its pointers from real values and cannot pass
  // a null one.
  EXPECT_EQ(ExcelHost::Entry(xlcRun, 1, &none, &r), xlretInvXloper);
  EXPECT_EQ(h.host.Problems().size(), 3u);
  EXPECT_TRUE(h.host.Memory().Clean());
}

TEST(ExcelHost, CountsEveryCallAndKeepsRecordsOnlyWhileAsked) {
  LoadedHost h;
  XLOPER12 r{};
  // Opening the add-in may already have called NOW, so the checks are relative to this count.
  const size_t before = h.host.Log().Count(xlfNow);
  h.host.Log().KeepRecords(false);
  const size_t recorded = h.host.Log().Calls().size();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Excel(xlfNow, &r, {}), xlretSuccess);
  EXPECT_EQ(h.host.Log().Count(xlfNow), before + 3);
  EXPECT_EQ(h.host.Log().Calls().size(), recorded);
  h.host.Log().KeepRecords(true);
  ASSERT_EQ(Excel(xlfNow, &r, {}), xlretSuccess);
  ASSERT_EQ(Excel(xlfGetDocument, &r, {Value::Num(1)}), xlretSuccess);
  FreeResult(r);
  EXPECT_EQ(h.host.Log().Count(xlfNow), before + 4);
  const auto now = h.host.Log().Calls(xlfNow);
  // Four calls were made since the baseline but three of them while records were off, so the count
  // grows by 4 and the records by 1.
  ASSERT_EQ(now.size(), before + 1);
  EXPECT_EQ(now.back().xlfn, xlfNow);
  EXPECT_TRUE(std::is_sorted(now.begin(), now.end(), [](const CallRecord& a, const CallRecord& b) { return a.seq < b.seq; }));
  EXPECT_EQ(h.host.Log().Calls().size(), recorded + 3);  // NOW, GET.DOCUMENT, its xlFree
}

TEST(ExcelHost, CoercesValuesAndReferences) {
  struct Case {
    Value source;
    std::optional<std::uint32_t> mask;
    int code;
    Value expected;
  };
  Workbook book = Workbook::Parse("B1: 2.5\nB2: \"7\"\nC1: TRUE\n");
  // References are zero-based, row then column: CellRef(0, 1) is B1 and RangeRef(0, 1, 0, 2) is
  // B1:C1. Asked for a number, that range yields its first cell, 2.5. The number 2.5 becomes the
  // integer 3, so coercion rounds and does not truncate.
  const std::vector<Case> cases = {
      {Value::Num(2.5), xltypeStr, xlretSuccess, Value::Str(L"2.5")},
      {Value::Str(L" 12 "), xltypeNum, xlretSuccess, Value::Num(12)},
      {Value::Str(L"abc"), xltypeNum, xlretFailed, Value::Nil()},
      {Value::Str(L"true"), xltypeBool, xlretSuccess, Value::Boolean(true)},
      {Value::Boolean(true), xltypeNum, xlretSuccess, Value::Num(1)},
      {Value::Num(2.5), xltypeInt, xlretSuccess, Value::Integer(3)},
      {Value::Num(1), xltypeMulti, xlretSuccess, Value::Array(1, 1, {Value::Num(1)})},
      {Value::Err(xlerrNA), xltypeNum, xlretFailed, Value::Nil()},
      {Value::CellRef(0, 1), std::nullopt, xlretSuccess, Value::Num(2.5)},
      {Value::CellRef(1, 1), xltypeNum, xlretSuccess, Value::Num(7)},
      {Value::CellRef(5, 5), std::nullopt, xlretSuccess, Value::Nil()},
      {Value::RangeRef(0, 1, 0, 2), std::nullopt, xlretSuccess, Value::Array(1, 2, {Value::Num(2.5), Value::Boolean(true)})},
      {Value::RangeRef(0, 1, 0, 2), xltypeNum, xlretSuccess, Value::Num(2.5)},
      {Value::CellRef(0, 1), xltypeSRef, xlretSuccess, Value::CellRef(0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatInline(c.source) + " to " + std::to_string(c.mask.value_or(0)));
    const CoerceResult r = Coerce(c.source, c.mask, &book);
    EXPECT_EQ(r.code, c.code);
    // On failure the value is not compared; the Nil in those rows only fills the field.
    if (c.code == xlretSuccess) {
      EXPECT_EQ(r.value, c.expected) << FormatInline(r.value);
    }
  }
}

}  // namespace
}  // namespace ombrel::host
