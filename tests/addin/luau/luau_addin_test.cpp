// The add-ins end to end under our Excel host: the shipped add-in with its boot
// script, and an add-in built from the test scripts, calculated on four
// calculation threads.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "addin/luau/luau_script.h"
#include "common/handle_guard.h"
#include "common/platform.h"
#include "common/text_conversion.h"
#include "test_support/excel_host/excel_host.h"
#include "test_support/excel_host/host_paths.h"
#include "test_support/excel_host/value_format.h"
#include "test_support/excel_host/workbook.h"
#include "tests/addin/luau/http_test_server.h"

namespace ombrel {
namespace {

using host::ExcelHost;
using host::FormatInline;
using host::Value;
using host::Workbook;

// The paths arrive as UTF-8 narrow strings from the build's macros, so they are widened before the
// host's path conversion.
std::filesystem::path HostPath(const char* unixPath) { return host::CommandLinePath(Utf8ToWide(unixPath)); }

// Binary mode keeps line endings as stored, which a byte-for-byte comparison needs. A file that
// cannot be opened reads as an empty string, so a wrong path shows up as a mismatch in the caller
// and not as an error here.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Utf8(const WString& text) { return WideToUtf8(text); }

// Loads and opens one add-in; closes, unloads and checks the host's findings at the end.
class AddinTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function only, so nothing that relies on a loaded add-in
  // should follow the call inside SetUp. GoogleTest then skips the test body but still runs
  // TearDown.
  void Start(const char* xll) {
    std::string error;
    ASSERT_TRUE(host.Load(HostPath(xll), &error)) << error;
    ASSERT_EQ(host.Open(), 1);
  }
  // Runs after a failed Start too, hence the Loaded() check. The problems are read last, so that
  // whatever the host notes while closing and unloading also fails the test.
  void TearDown() override {
    if (host.Loaded()) {
      EXPECT_EQ(host.Close(), 1);
      host.Unload();
    }
    for (const std::string& problem : host.Problems()) ADD_FAILURE() << "host: " << problem;
  }

  // Calls the function directly, with no workbook in between. The result has the same text form as
  // in Calculate, so both ways can be held against the same expected strings.
  std::string Call(const std::string& function, const std::vector<Value>& args = {}) {
    return FormatInline(host.CallFunction(Utf8ToWide(function), args));
  }

  // Calculates `cells` ("A1: =f(...)" lines) and returns address -> value text.
  std::map<std::string, std::string> Calculate(const std::string& cells, std::set<unsigned long>* threads = nullptr) {
    Workbook book = Workbook::Parse(cells);
    host.Recalculate(book);
    std::map<std::string, std::string> values;
    for (const host::Cell& cell : book.Cells()) {
      // Plain input cells are left out of the result, so looking up their address with at()
      // throws.
      if (!cell.formula) continue;
      values[cell.address] = FormatInline(cell.value);
      // Thread ids are added to what the caller's set already holds.
      if (threads != nullptr) threads->insert(cell.lastThread);
      EXPECT_FALSE(cell.lastOnMainThread) << cell.address << " ran on the main thread";
    }
    return values;
  }

  ExcelHost host{host::HostOptions{}};
};

class BootAddinTest : public AddinTest {
 protected:
  void SetUp() override { Start(OMBREL_ADDIN_XLL); }
};

TEST_F(BootAddinTest, BootFunctionsAnswerInCells) {
  EXPECT_EQ(Call("ombrel.Version"), "\"0.9.10\"");
  EXPECT_EQ(Call("ombrel.Matrix"), "{2,3.212;3,\"nonono\"}");
  // A synchronous state has no async table.
  EXPECT_EQ(Call("TestAsyncSleepInSync"), "#VALUE!");
  // Without the RTD bridge the asynchronous functions cannot be served.
  EXPECT_EQ(Call("TestNoYield"), "#N/A");

  // The same functions again, now from cells on the calculation threads. A4 passes two arguments
  // to a function that declares none; the extra ones must not change the answer.
  const auto values = Calculate(
      "A1: =ombrel.Version()\n"
      "A2: =ombrel.Matrix()\n"
      "A3: =TestAsyncSleepInSync()\n"
      "A4: =ombrel.Version(1, 2)\n");
  EXPECT_EQ(values.at("A1"), "\"0.9.10\"");
  EXPECT_EQ(values.at("A2"), "{2,3.212;3,\"nonono\"}");
  EXPECT_EQ(values.at("A3"), "#VALUE!");
  EXPECT_EQ(values.at("A4"), "\"0.9.10\"");
}

TEST_F(BootAddinTest, RegistrationsFollowTheArgumentTable) {
  struct Expected {
    const char* function;
    const char* procedure;
    const char* arguments;
    const char* category;
    const char* help;
    std::vector<std::string> argumentHelp;
  };
  // Procedures are numbered separately for synchronous and asynchronous functions, by byte order
  // of the names: "T" sorts before "o", so TestAsyncSleepInSync comes ahead of ombrel.Matrix. The
  // argument help has one entry per parameter plus a closing empty string; TestSleepCalc has one
  // parameter without a description, which gives two empty strings.
  const std::vector<Expected> expected = {
      {"TestAsyncSleepInSync", "STUB_LUAU_001", "", "async", "Tests async sleep with yielding", {""}},
      {"ombrel.Matrix", "STUB_LUAU_002", "", "ombrel", "Returns a sample 2x2 array", {""}},
      {"ombrel.Version", "STUB_LUAU_003", "", "ombrel", "Returns the ombrel version number", {""}},
      {"TestAsyncSleep", "STUB_LUAUX_001", "", "Luau Functions", "Tests async sleep with yielding", {""}},
      {"TestHttpGet", "STUB_LUAUX_002", "url", "Luau Functions", "HTTP GET", {"URL", ""}},
      {"TestMultipleSleeps", "STUB_LUAUX_003", "", "Luau Functions", "Tests multiple sequential sleeps", {""}},
      {"TestNoYield", "STUB_LUAUX_004", "", "Luau Functions", "Async function without yielding", {""}},
      {"TestSleepCalc", "STUB_LUAUX_005", "x", "Luau Functions", "Sleep then calculate", {"", ""}},
      {"ombrel.VersionAsync", "STUB_LUAUX_006", "", "ombrel",
       "Returns the ombrel version number via the async machinery", {""}},
  };
  std::map<std::string, host::Registration> stubs;
  for (const host::Registration& r : host.Registrations()) {
    if (Utf8(r.procedure).rfind("STUB_", 0) == 0) stubs[Utf8(r.functionText)] = r;
  }
  // Equal sizes, together with the at() lookup of each expected name below, mean that no stub is
  // missing and none is extra.
  ASSERT_EQ(stubs.size(), expected.size());
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.function);
    const host::Registration& r = stubs.at(e.function);
    const bool async = std::string(e.procedure).find("LUAUX") != std::string::npos;
    EXPECT_EQ(Utf8(r.procedure), e.procedure);
    // One Q for the result and eight for the arguments, whatever number the script declares. The
    // trailing $ marks a function as thread-safe for Excel, and only the synchronous stubs carry
    // it.
    EXPECT_EQ(Utf8(r.typeText), async ? "QQQQQQQQQ" : "QQQQQQQQQ$");
    EXPECT_EQ(r.type.params.size(), 8u);
    EXPECT_EQ(r.type.threadSafe, !async);
    EXPECT_EQ(Utf8(r.argumentText), e.arguments);
    EXPECT_EQ(r.macroType, 1);
    EXPECT_EQ(Utf8(r.category), e.category);
    EXPECT_EQ(Utf8(r.shortcut), "");
    EXPECT_EQ(Utf8(r.helpTopic), "");
    EXPECT_EQ(Utf8(r.functionHelp), e.help);
    std::vector<std::string> argumentHelp;
    for (const WString& h : r.argumentHelp) argumentHelp.push_back(Utf8(h));
    EXPECT_EQ(argumentHelp, e.argumentHelp);
    // Ten values come before the argument help: module path, procedure, type text, function text,
    // argument text, macro type, category, shortcut, help topic and function help. TestHttpGet
    // with its two help strings therefore registers with 12.
    EXPECT_EQ(r.rawArgs.size(), 10 + e.argumentHelp.size());
    EXPECT_NE(r.address, nullptr) << "the add-in exports " << e.procedure;
    EXPECT_EQ(Utf8(r.rawArgs.at(0).text), Utf8(host.XllPath()));
  }
}

TEST(BootAddinResources, EmbeddedBootScript) {
  const std::filesystem::path xll = HostPath(OMBREL_ADDIN_XLL);
  // Mapped as data and resources only, so none of the add-in's code runs and no host is needed.
  // The guard must outlive the lookups below, which read from this module.
  ModuleGuard module(LoadLibraryExW(xll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(module) << GetLastError();

  const platform::ResourceLookup bytecode = platform::FindRcData(module.get(), "LUAU_BOOT_BYTECODE");
  ASSERT_EQ(bytecode.status, platform::ResourceLookup::Status::Found);
  // Stops the test before the two header bytes are read from a shorter resource.
  ASSERT_GE(bytecode.data.size(), 2u);
  EXPECT_EQ(static_cast<int>(bytecode.data[0]), 6) << "bytecode version";
  EXPECT_EQ(static_cast<int>(bytecode.data[1]), 3) << "type information version";

  const platform::ResourceLookup metadata = platform::FindRcData(module.get(), "LUAU_BOOT_METADATA");
  ASSERT_EQ(metadata.status, platform::ResourceLookup::Status::Found);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(metadata.data.data()), metadata.data.size()),
            ReadFile(HostPath(OMBREL_BOOT_METADATA_FILE)));

  const std::vector<LuauScript> scripts = FindLuauScripts(module.get());
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].name, "boot");
  EXPECT_EQ(scripts[0].bytecode_size, bytecode.data.size());
}

class TestScriptsAddinTest : public AddinTest {
 protected:
  void SetUp() override { Start(OMBREL_TEST_SCRIPTS_XLL); }
  // Belongs to the fixture, so each test starts with an empty request list. TearDown runs before
  // members are destroyed, so the server still answers while the add-in closes.
  test::HttpTestServer server;
};

TEST_F(TestScriptsAddinTest, CellsExerciseTheScriptApi) {
  const std::string url = server.Url("");
  // C1:D2 holds 1, 2, 3 and the text "x" as input for A7. B9 is never set, so A5 passes an empty
  // cell.
  std::string cells =
      "C1: 1\nD1: 2\nC2: 3\nD2: \"x\"\n"
      "A1: =Calc.Add(2, 3)\n"
      "A2: =Calc.Double(21)\n"
      "A3: =Calc.Count(1, , 3)\n"
      "A4: =Calc.Count()\n"
      "A5: =Calc.Types(1, \"a\", TRUE, {1,2;3,4}, B9, #N/A)\n"
      "A6: =Calc.Sum({1,2;3,4})\n"
      "A7: =Calc.Sum(C1:D2)\n"
      "A8: =Calc.Grid(2, 3)\n"
      "A9: =Calc.Transpose({1,\"b\",TRUE})\n"
      "A10: =Calc.Fail()\n"
      "A11: =Calc.SetGlobal()\n"
      "A12: =Calc.ChangeLibrary()\n"
      "A13: =Calc.Constant()\n"
      "A14: =Calc.Scale(5)\n"
      "A15: =Calc.Greeting()\n"
      "A16: =Calc.RequireMissing()\n"
      "A17: =Calc.Sleep(0.05, \"slept\")\n"
      "A18: =Calc.HttpGet(\"" + url + "/double?x=21\")\n"
      "A19: =Calc.HttpStatus(\"" + url + "/status/404\")\n"
      "A20: =Calc.HttpPost(\"" + url + "/echo\", \"payload\")\n"
      "A21: =Calc.HttpGet(\"not a url\")\n"
      "A22: =Calc.Grid(1, 1)\n";
  // A skipped argument is not counted (A3), an empty cell reaches the script as nil and an error
  // value as a table (A5), and the sum passes over text: 1 + 2 + 3 = 6 (A7). Grid cells hold 10 *
  // row + column, and a single one stays an array (A22). Script errors become #VALUE!, whereas a
  // malformed URL comes back as ordinary text (A21).
  const std::map<std::string, std::string> expected = {
      {"A1", "int 5"},
      {"A2", "int 42"},
      {"A3", "int 2"},
      {"A4", "int 0"},
      {"A5", "\"number,string,boolean,table,nil,table\""},
      {"A6", "int 10"},
      {"A7", "int 6"},
      {"A8", "{11,12,13;21,22,23}"},
      {"A9", "{1;\"b\";TRUE}"},
      {"A10", "#VALUE!"},
      {"A11", "#VALUE!"},
      {"A12", "#VALUE!"},
      {"A13", "int 42"},
      {"A14", "int 15"},
      {"A15", "\"hello from helpers\""},
      {"A16", "#VALUE!"},
      {"A17", "\"slept\""},
      {"A18", "\"42\""},
      {"A19", "int 404"},
      {"A20", "\"POST /echo<U+000A>text/plain<U+000A>payload\""},
      {"A21", "\"Failed to parse URL\""},
      {"A22", "{11}"},
  };
  const auto values = Calculate(cells);
  for (const auto& [address, value] : expected) EXPECT_EQ(values.at(address), value) << address;

  // Neither the script with broken metadata nor an async call gets anywhere.
  EXPECT_EQ(Call("Broken.Function"), "#NAME?");
  // Unlike the broken script's function, this one is registered, so the name resolves and only the
  // answer is unavailable.
  EXPECT_EQ(Call("Calc.Later"), "#N/A");
}

TEST_F(TestScriptsAddinTest, MetadataShapesTheRegistrations) {
  std::map<std::string, host::Registration> stubs;
  for (const host::Registration& r : host.Registrations()) {
    if (Utf8(r.procedure).rfind("STUB_", 0) == 0) stubs[Utf8(r.functionText)] = r;
  }
  EXPECT_EQ(stubs.count("Broken.Function"), 0u);
  // Declared parameters win over the metadata, execution type included.
  EXPECT_EQ(Utf8(stubs.at("Calc.Add").argumentText), "a,b");
  EXPECT_EQ(Utf8(stubs.at("Calc.Add").typeText), "QQQQQQQQQ$");
  // Without declared parameters the metadata fills them in.
  EXPECT_EQ(Utf8(stubs.at("Calc.Double").argumentText), "x");
  // One parameter plus the closing empty string; the ASSERT also protects the index below.
  ASSERT_EQ(stubs.at("Calc.Double").argumentHelp.size(), 2u);
  EXPECT_EQ(Utf8(stubs.at("Calc.Double").argumentHelp[0]), "The number to double");
  EXPECT_EQ(Utf8(stubs.at("Calc.Later").typeText), "QQQQQQQQQ");
  EXPECT_EQ(Utf8(stubs.at("Calc.Later").procedure), "STUB_LUAUX_001");
  // Synchronous stubs in byte order of the names.
  std::vector<std::string> syncOrder;
  // The map iterates by function name in byte order, so the collected procedures must already come
  // out in ascending number order.
  for (const auto& [name, r] : stubs) {
    // The underscore after LUAU keeps the STUB_LUAUX_ procedures out.
    if (Utf8(r.procedure).rfind("STUB_LUAU_", 0) == 0) syncOrder.push_back(Utf8(r.procedure));
  }
  // Pads to three digits: i = 8 gives STUB_LUAU_009 and i = 9 gives STUB_LUAU_010. This form holds
  // for up to 99 synchronous stubs.
  for (size_t i = 0; i < syncOrder.size(); ++i) EXPECT_EQ(syncOrder[i], "STUB_LUAU_0" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1));
}

// Thousands of calls on four calculation threads at once, every result checked.
TEST_F(TestScriptsAddinTest, ManyCellsOnFourCalculationThreads) {
  ASSERT_EQ(host.CalcThreadCount(), 4);
  std::string cells;
  std::map<std::string, std::string> expected;
  int row = 1;
  // Writes the formula and its expected value under the same address, one row per call, so the two
  // cannot drift apart.
  auto add = [&](const std::string& formula, const std::string& value) {
    const std::string address = "A" + std::to_string(row++);
    cells += address + ": " + formula + "\n";
    expected[address] = value;
  };
  for (int i = 0; i < 1500; ++i) add("=Calc.Add(" + std::to_string(i) + ", " + std::to_string(i) + ")", "int " + std::to_string(2 * i));
  // The width cycles through 1, 2 and 3: i = 4 asks for Grid(1, 2) and expects {11,12}.
  for (int i = 0; i < 500; ++i) add("=Calc.Grid(1, " + std::to_string(1 + i % 3) + ")", i % 3 == 0 ? "{11}" : i % 3 == 1 ? "{11,12}" : "{11,12,13}");
  for (int i = 0; i < 500; ++i) add("=Calc.Scale(" + std::to_string(i) + ")", "int " + std::to_string(3 * i));
  // Sleeping and HTTP cells hold up their calculation thread while other cells go on; each has its
  // own number, so a result delivered to the wrong cell would show.
  for (int i = 0; i < 40; ++i) add("=Calc.Sleep(0.01, " + std::to_string(i) + ")", "int " + std::to_string(i));
  for (int i = 0; i < 60; ++i) {
    add("=Calc.HttpGet(\"" + server.Url("/double?x=" + std::to_string(i)) + "\")", "\"" + std::to_string(2 * i) + "\"");
  }
  for (int i = 0; i < 100; ++i) add("=Calc.Fail()", "#VALUE!");

  std::set<unsigned long> threads;
  const auto values = Calculate(cells, &threads);
  int wrong = 0;
  for (const auto& [address, value] : expected) {
    // The counter rises only on a mismatch. The first ten are reported one by one, the rest only
    // counted, which keeps a broad failure readable.
    if (values.at(address) != value && ++wrong <= 10) ADD_FAILURE() << address << ": " << values.at(address) << " != " << value;
  }
  EXPECT_EQ(wrong, 0);
  // Two and not four, because how the cells spread over the threads depends on scheduling.
  EXPECT_GE(threads.size(), 2u) << "the cells ran on more than one calculation thread";
  // One request for each of the 60 HTTP cells: a cell calculated twice or a repeated request would
  // raise the number.
  EXPECT_EQ(server.Requests().size(), 60u);
}

}  // namespace
}  // namespace ombrel
