// Registration of script functions with Excel, against a fake Excel.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_registration.h"
#include "addin/luau/luau_script.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/shell/excel_registration.h"
#include "common/text_conversion.h"
#include "tests/addin/luau/luau_test_support.h"
#include "tests/addin/shell/fake_excel.h"

namespace ombrel {
namespace {

using test::FakeExcel;

// Runs RegisterLuauFunctions against a scripted Excel and compares the arguments, stub names,
// bindings and log lines that come out of it. A test fills `configs`, calls Run, and reads the
// recorded xlfRegister calls back through Calls or Accepted. The fixture's Excel answers consult
// `refused` and `refuseWithErrorValue` at the moment of the call, so a test may change them
// between two runs. The last test replaces the map of configurations with a real engine. The stub
// registry is one shared instance, so bindings made here outlast the test that made them.
std::string Text(const XLValue& v) { return v.IsString() ? WideToUtf8(v.AsWString()) : "<not text>"; }

// One xlfRegister call as texts (the module argument left out).
struct Registered {
  // The first nine texts follow argument positions 1 to 9 of the call.
  std::string procedure, typeText, function, arguments, macroType, category, shortcut, helpTopic, help;
  std::vector<std::string> argumentHelp;  // including the closing empty text
  // Counts the module argument too, so it is one more than the texts kept here.
  size_t count = 0;
};

// Builds predictable texts from the name and the index, so that tests can spell out what Excel
// must receive: the first parameter is p0 with the help "about p0". Tests that care about a field
// overwrite it afterwards.
FunctionConfig Config(const std::string& name, const std::string& type = "sync", size_t parameters = 0) {
  FunctionConfig c;
  c.name = name;
  c.execution_type = type;
  c.description = name + " help";
  c.category = "Tests";
  for (size_t i = 0; i < parameters; ++i) {
    c.parameters.push_back({"p" + std::to_string(i), "Q", "about p" + std::to_string(i)});
  }
  return c;
}

class RegistrationTest : public ::testing::Test {
 protected:
  // Installs the answers before a test body runs. A test may install its own with a further call
  // of On, as the ones about the add-in's name do.
  RegistrationTest() {
    excel.On(xlGetName, [](const std::vector<XLValue>&, XLValue& result) {
      result = XLValue(WString(OMBREL_W("C:\\addins\\ombrel_addin.xll")));
      return xlretSuccess;
    });
    // Excel answers a registration with its id, a number; it refuses one
    // either with a failing code or, like a real Excel, with success and an
    // error value.
    excel.On(xlfRegister, [this](const std::vector<XLValue>& args, XLValue& result) {
      // Argument 3 is the function name, which decides a refusal. The size is tested first so that
      // a short call is not read past its end. A refused call leaves the id counter alone.
      if (args.size() > 3 && refused.count(Text(args[3]))) {
        if (!refuseWithErrorValue) return xlretFailed;
        result = XLValue::Error(xlerrValue);
        return xlretSuccess;
      }
      // The counter is raised before use, so the first id handed out is 10001.
      result = XLValue(static_cast<double>(++registrations));
      return xlretSuccess;
    });
  }

  // Offers the keys of `configs` as the engine's list of names and looks each configuration up on
  // demand. GetXllName is asked anew on every Run, which matters to tests that count calls or
  // change that answer. The result is true as soon as one function was registered, even if others
  // were refused or skipped.
  bool Run() {
    std::vector<std::string> names;
    for (const auto& [name, config] : configs) names.push_back(name);
    return RegisterLuauFunctions(names, [this](const std::string& name) -> std::optional<FunctionConfig> {
      auto it = configs.find(name);
      // A name in `missing` was still listed above, which gives the case of a function that is
      // known but has no configuration.
      if (it == configs.end() || missing.count(name)) return std::nullopt;
      return it->second;
    }, GetXllName());
  }

  void Add(const FunctionConfig& c) { configs[c.name] = c; }

  // The calls Excel accepted or refused, in order.
  std::vector<Registered> Calls() const {
    // Starts from the whole record of the fake, so after a second Run the calls of the first are
    // still at the front.
    std::vector<Registered> out;
    for (const auto& call : excel.Calls(xlfRegister)) {
      Registered r;
      const auto& a = call.args;
      r.count = a.size();
      // An ASSERT cannot be used in a method that returns a value, so the expectation reports the
      // short call and the next line keeps it from being indexed out of range.
      EXPECT_GE(a.size(), 11u);
      if (a.size() < 11) continue;
      EXPECT_EQ(Text(a[0]), "C:\\addins\\ombrel_addin.xll");
      r.procedure = Text(a[1]);
      r.typeText = Text(a[2]);
      r.function = Text(a[3]);
      r.arguments = Text(a[4]);
      r.macroType = Text(a[5]);
      r.category = Text(a[6]);
      r.shortcut = Text(a[7]);
      r.helpTopic = Text(a[8]);
      r.help = Text(a[9]);
      // From position 10 on there is one help text per used parameter and then the closing empty
      // one.
      for (size_t i = 10; i < a.size(); ++i) r.argumentHelp.push_back(Text(a[i]));
      out.push_back(r);
    }
    return out;
  }

  // function -> procedure of the registrations Excel accepted.
  std::map<std::string, std::string> Accepted() const {
    std::map<std::string, std::string> out;
    for (const Registered& r : Calls()) {
      // Judged by `refused` as it stands now, not as it stood when the call was made. A function
      // registered twice keeps its latest procedure.
      if (!refused.count(r.function)) out[r.function] = r.procedure;
    }
    return out;
  }

  FakeExcel excel;
  test::LogCapture logs;
  std::map<std::string, FunctionConfig> configs;  // byte order, as the engine lists names
  // Function names that Excel turns down.
  std::set<std::string> refused;
  // False refuses with xlretFailed; true returns xlretSuccess with a #VALUE! result, which a
  // caller looking only at the return code would take for an id.
  bool refuseWithErrorValue = false;
  int registrations = 10000;
  // Names that are listed for registration but yield no configuration.
  std::set<std::string> missing;
};

// Valid stub numbers run from 1 to 50 in both pools. The numbers just outside, 0 and 51, give an
// empty name instead of one that has no export behind it.
TEST(StubName, ThreeDigitsAfterThePoolPrefixForExportedStubsOnly) {
  EXPECT_EQ(MakeStubName(1, false), "STUB_LUAU_001");
  EXPECT_EQ(MakeStubName(50, false), "STUB_LUAU_050");
  EXPECT_EQ(MakeStubName(7, true), "STUB_LUAUX_007");
  EXPECT_EQ(MakeStubName(17, true), "STUB_LUAUX_017");
  EXPECT_EQ(MakeStubName(0, false), "");
  EXPECT_EQ(MakeStubName(51, true), "");
}

// One bad byte discards the good text before it as well: "ok" followed by \xFF gives an empty
// text, not "ok".
TEST(StrictUtf8, InvalidTextBecomesEmptyAsAWhole) {
  EXPECT_EQ(StrictUtf8ToWide("plain"), WString(OMBREL_W("plain")));
  EXPECT_EQ(StrictUtf8ToWide("\xC3\xA9t\xC3\xA9"), WString(OMBREL_W("\u00e9t\u00e9")));
  EXPECT_EQ(StrictUtf8ToWide("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
  for (const char* bad : {"ok\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80", "\x80"}) {
    EXPECT_TRUE(StrictUtf8ToWide(bad).empty()) << bad;
  }
  // Valid empty text gives the same result as invalid text, so a caller cannot tell the two apart
  // from the result alone.
  EXPECT_TRUE(StrictUtf8ToWide("").empty());
}

TEST_F(RegistrationTest, ArgumentTableOfOneFunction) {
  FunctionConfig c = Config("Calc.Mix", "sync", 3);
  c.parameters[0].name = "alpha";
  c.parameters[1].name = "beta";
  c.parameters[2].name = "gamma";
  Add(c);
  ASSERT_TRUE(Run());
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  const Registered& r = calls[0];
  // Ten fixed arguments, three parameter helps and the closing empty text make 14.
  EXPECT_EQ(r.count, 14u);
  EXPECT_EQ(r.procedure, "STUB_LUAU_001");
  // Nine Q stand for the result and the eight arguments that every stub takes, however few the
  // function declares; this one has three. The $ marks the function as thread-safe for Excel.
  EXPECT_EQ(r.typeText, "QQQQQQQQQ$");
  EXPECT_EQ(r.function, "Calc.Mix");
  EXPECT_EQ(r.arguments, "alpha,beta,gamma");
  EXPECT_EQ(r.macroType, "1");
  EXPECT_EQ(r.category, "Tests");
  EXPECT_EQ(r.shortcut, "");
  EXPECT_EQ(r.helpTopic, "");
  EXPECT_EQ(r.help, "Calc.Mix help");
  EXPECT_EQ(r.argumentHelp, (std::vector<std::string>{"about p0", "about p1", "about p2", ""}));
  // The binding is what lets the stub find its function when Excel calls it, so registering with
  // Excel alone would not be enough.
  EXPECT_EQ(LuauStubRegistry::Instance().Lookup("STUB_LUAU_001"), WString(OMBREL_W("Calc.Mix")));
  // Excel's answers and the add-in's path were all handed back.
  EXPECT_EQ(excel.Outstanding(), 0);
  EXPECT_EQ(excel.BadFrees(), 0);
}

TEST_F(RegistrationTest, ParameterCountsShapeTheCall) {
  Add(Config("none", "sync", 0));
  Add(Config("ten", "sync", 10));
  ASSERT_TRUE(Run());
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "none");
  // Ten fixed arguments and the closing empty text, which is sent even when there is no parameter
  // help before it.
  EXPECT_EQ(calls[0].count, 11u);
  EXPECT_EQ(calls[0].arguments, "");
  EXPECT_EQ(calls[1].function, "ten");
  EXPECT_EQ(calls[1].count, 19u);  // 11 + 8 used parameters
  // The limit cuts the list of names as well as the helps: p8 and p9 appear in neither.
  EXPECT_EQ(calls[1].arguments, "p0,p1,p2,p3,p4,p5,p6,p7");
  EXPECT_TRUE(logs.Sink().Contains("Function ten has 10 parameters, limiting to 8"));
}

TEST_F(RegistrationTest, PoolsFillInNameOrder) {
  // The leading zero makes byte order agree with number order; without it f10 would come before f2
  // and the stub numbers below would not match.
  for (int i = 0; i < 50; ++i) Add(Config("f" + std::string(i < 10 ? "0" : "") + std::to_string(i)));
  for (const char* name : {"g0", "g1", "g2"}) Add(Config(name, "async"));
  ASSERT_TRUE(Run());
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 53u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(calls[i].procedure, MakeStubName(i + 1, false));
    EXPECT_EQ(calls[i].typeText, "QQQQQQQQQ$");
  }
  // The asynchronous pool counts from 1 on its own, although 50 synchronous stubs were handed out
  // before it. Its type text has no $.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[50 + i].procedure, MakeStubName(i + 1, true));
    EXPECT_EQ(calls[50 + i].typeText, "QQQQQQQQQ");
    EXPECT_EQ(LuauStubRegistry::Instance().Lookup(MakeStubName(i + 1, true)), Utf8ToWide("g" + std::to_string(i)));
  }
}

// The 51st synchronous function ends the whole run, not just its own pool: t_async is not tried
// although no asynchronous stub has been used. The total in the log still counts it, 51 + 1 = 52.
TEST_F(RegistrationTest, AFullPoolEndsTheRegistration) {
  for (int i = 0; i < 51; ++i) Add(Config("s" + std::string(i < 10 ? "0" : "") + std::to_string(i)));
  Add(Config("t_async", "async"));  // sorts after every s..
  ASSERT_TRUE(Run());
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 50u);
  EXPECT_EQ(calls.back().function, "s49");
  EXPECT_TRUE(logs.Sink().Contains("Exceeded maximum number of sync Luau function stubs (50)"));
  EXPECT_TRUE(logs.Sink().Contains("Registered 50 of 52 Luau functions with Excel"));
}

// The comparison is case-sensitive and everything but "async" falls back to the synchronous pool.
// Function d gets 003, not 004, because c drew its number from the other pool.
TEST_F(RegistrationTest, OnlyExactAsyncSelectsTheAsyncPool) {
  Add(Config("a", "Async"));
  Add(Config("b", "ASYNC"));
  Add(Config("c", "async"));
  Add(Config("d", "whatever"));
  ASSERT_TRUE(Run());
  const auto accepted = Accepted();
  EXPECT_EQ(accepted, (std::map<std::string, std::string>{
                          {"a", "STUB_LUAU_001"}, {"b", "STUB_LUAU_002"}, {"c", "STUB_LUAUX_001"}, {"d", "STUB_LUAU_003"}}));
}

// A stub number is used up by a successful registration only. a4 is offered 004 and refused, so a5
// is offered 004 again and a6 gets 005; no number is lost to the refusal.
TEST_F(RegistrationTest, ARefusedStubGoesToTheNextFunctionOfItsPool) {
  for (const char* name : {"a1", "a2", "a3", "a4", "a5", "a6"}) Add(Config(name, "async"));
  Add(Config("s1"));
  refused = {"a4"};
  for (bool withErrorValue : {false, true}) {
    SCOPED_TRACE(withErrorValue ? "refused with an error value" : "refused with a failing code");
    refuseWithErrorValue = withErrorValue;
    // The second round adds to the same record, so its calls are cut out from this position on.
    const size_t before = Calls().size();
    // Without this the messages of the first round would satisfy the checks of the second.
    logs.Sink().Clear();
    ASSERT_TRUE(Run());
    const auto all = Calls();
    const std::vector<Registered> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[3].function, "a4");
    EXPECT_EQ(calls[3].procedure, "STUB_LUAUX_004");
    EXPECT_EQ(calls[4].function, "a5");
    EXPECT_EQ(calls[4].procedure, "STUB_LUAUX_004");
    EXPECT_EQ(calls[5].procedure, "STUB_LUAUX_005");
    // A refusal in the asynchronous pool does not move the numbers of the synchronous one.
    EXPECT_EQ(calls[6].procedure, "STUB_LUAU_001");
    EXPECT_EQ(LuauStubRegistry::Instance().Lookup("STUB_LUAUX_004"), WString(OMBREL_W("a5")));
    EXPECT_TRUE(logs.Sink().Contains("Failed to register Luau function: a4"));
    EXPECT_TRUE(logs.Sink().Contains("Registered 6 of 7 Luau functions with Excel"));
  }
}

// Invalid text does not stop the registration: the call goes out with empty texts in place of the
// bad ones.
TEST_F(RegistrationTest, TextsThatAreNotUtf8ReachExcelEmpty) {
  FunctionConfig c = Config("good", "sync", 1);
  c.description = "bad \xFF text";
  c.parameters[0].name = "\xC0x";
  Add(c);
  ASSERT_TRUE(Run());
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].help, "");
  EXPECT_EQ(calls[0].arguments, "");
}

// Covers the ways to get false: no functions at all, the one function refused in either manner,
// and no path for the add-in.
TEST_F(RegistrationTest, NothingToRegisterOrNoPathIsFalse) {
  EXPECT_FALSE(Run());
  // Excel was asked for nothing but the name, which Run asks for (and frees).
  for (const auto& call : excel.AllCalls()) EXPECT_TRUE(call.xlfn == xlGetName || call.xlfn == xlFree) << call.xlfn;
  EXPECT_TRUE(logs.Sink().Contains("No Luau functions found to register with Excel"));

  Add(Config("only"));
  refused = {"only"};
  EXPECT_FALSE(Run());
  refuseWithErrorValue = true;
  EXPECT_FALSE(Run());

  // Replaces the fixture's answer. The function in `configs` could be offered, so the unchanged
  // call count shows that a missing path stops the run before the first registration.
  excel.On(xlGetName, [](const std::vector<XLValue>&, XLValue&) { return xlretFailed; });
  const size_t before = Calls().size();
  EXPECT_FALSE(Run());
  EXPECT_EQ(Calls().size(), before);
  EXPECT_TRUE(logs.Sink().Contains("Failed to get XLL name for Luau function registration"));
}

// Start-up asks for the add-in's name once: the registration uses the answer
// it is given and asks Excel for nothing more.
TEST_F(RegistrationTest, TheNameGivenServesEveryRegistration) {
  Add(Config("a"));
  Add(Config("b"));
  int asked = 0;
  excel.On(xlGetName, [&asked](const std::vector<XLValue>&, XLValue& result) {
    // A second question would be answered with a number, which cannot serve as a path, so a
    // repeated query would show in the module argument as well as in the count.
    result = asked++ == 0 ? XLValue(WString(OMBREL_W("C:\\first.xll"))) : XLValue(3.0);
    return xlretSuccess;
  });
  ASSERT_TRUE(Run());
  EXPECT_EQ(asked, 1);
  const auto registrations = excel.Calls(xlfRegister);
  ASSERT_EQ(registrations.size(), 2u);
  for (const auto& call : registrations) EXPECT_EQ(Text(call.args.at(0)), "C:\\first.xll");
}

// A skipped function takes no stub: b gets 001 although a came first.
TEST_F(RegistrationTest, AFunctionWithoutConfigurationIsSkipped) {
  Add(Config("a"));
  Add(Config("b"));
  missing = {"a"};
  ASSERT_TRUE(Run());
  EXPECT_EQ(Accepted(), (std::map<std::string, std::string>{{"b", "STUB_LUAU_001"}}));
  EXPECT_TRUE(logs.Sink().Contains("Skipping function a - no metadata found"));
}

TEST_F(RegistrationTest, WithoutAnEngineNothingIsRegistered) {
  // The test needs the global engine to be unset, so tests that publish one must take it back.
  ASSERT_EQ(g_luau_engine.load(), nullptr);
  // Asking for the name calls Excel itself; the count is therefore taken after it, and an
  // unchanged count means the registration made no call.
  const ExcelResult name = GetXllName();
  const size_t asked = excel.AllCalls().size();
  EXPECT_FALSE(RegisterLuauFunctions(name));
  EXPECT_EQ(excel.AllCalls().size(), asked);
  EXPECT_TRUE(logs.Sink().Contains("Cannot register Luau functions: global bridge not initialized"));
}

// Reads in binary mode so that bytecode is not altered by line-end translation. A file that cannot
// be opened gives an empty string, which callers have to check for.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The shipped boot script, compiled by the build tool, through the real engine.
TEST_F(RegistrationTest, BootScriptRegistersItsNineFunctions) {
  const std::string bytecode = ReadFile(OMBREL_BOOT_BYTECODE_FILE);
  ASSERT_GE(bytecode.size(), 2u);
  auto engine = std::make_unique<LuauEngine>(PoolSizes{1, 1, 1});
  // The record holds a pointer into `bytecode`, which therefore stays alive beyond the engine.
  const bool loaded = engine->LoadScripts(
      {LuauScript{"boot", bytecode.data(), bytecode.size(), ReadFile(OMBREL_BOOT_METADATA_FILE)}});
  SetGlobalLuauEngine(engine.get());
  const bool ok = loaded && RegisterLuauFunctions(GetXllName());
  // Taken back before the engine is destroyed, so the global does not point at a dead engine.
  SetGlobalLuauEngine(nullptr);
  // The engine's threads let go of it before the process ends.
  EXPECT_TRUE(test::DestroyAndWait(engine));
  GetLuaExecutionLogger()->flush();  // orders the threads' last messages before exit
  // The results were kept in variables until here because a failing ASSERT leaves the test at
  // once; placed earlier it would leave the engine published and skip the orderly shutdown.
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(ok);

  struct Expected {
    const char* function;
    const char* procedure;
    const char* arguments;
    const char* category;
  };
  // Grouped by pool and in byte order within each, where the capital T comes before the small o.
  const std::vector<Expected> expected = {
      {"TestAsyncSleepInSync", "STUB_LUAU_001", "", "async"},
      {"ombrel.Matrix", "STUB_LUAU_002", "", "ombrel"},
      {"ombrel.Version", "STUB_LUAU_003", "", "ombrel"},
      {"TestAsyncSleep", "STUB_LUAUX_001", "", "Luau Functions"},
      {"TestHttpGet", "STUB_LUAUX_002", "url", "Luau Functions"},
      {"TestMultipleSleeps", "STUB_LUAUX_003", "", "Luau Functions"},
      {"TestNoYield", "STUB_LUAUX_004", "", "Luau Functions"},
      {"TestSleepCalc", "STUB_LUAUX_005", "x", "Luau Functions"},
      {"ombrel.VersionAsync", "STUB_LUAUX_006", "", "ombrel"},
  };
  // Keyed by name because the calls arrive in name order across both pools, unlike the table
  // above.
  std::map<std::string, Registered> byFunction;
  for (const Registered& r : Calls()) byFunction[r.function] = r;
  ASSERT_EQ(byFunction.size(), expected.size());
  for (const Expected& e : expected) {
    const Registered& r = byFunction[e.function];
    EXPECT_EQ(r.procedure, e.procedure) << e.function;
    // The expected type text follows from the pool prefix: only the synchronous stubs carry the $.
    EXPECT_EQ(r.typeText, std::string(e.procedure).find("LUAUX") == std::string::npos ? "QQQQQQQQQ$" : "QQQQQQQQQ")
        << e.function;
    EXPECT_EQ(r.arguments, e.arguments) << e.function;
    EXPECT_EQ(r.category, e.category) << e.function;
    EXPECT_EQ(WideToUtf8(LuauStubRegistry::Instance().Lookup(e.procedure)), e.function);
  }
  EXPECT_EQ(byFunction["TestHttpGet"].argumentHelp, (std::vector<std::string>{"URL", ""}));
  EXPECT_EQ(byFunction["ombrel.Version"].help, "Returns the ombrel version number");
}

}  // namespace
}  // namespace ombrel
