// The test scripts, compiled by the build tool, loaded into an engine and
// registered against a fake Excel, then called through their synchronous
// stubs from four threads at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_registration.h"
#include "addin/luau/luau_script.h"
#include "addin/luau/sync_stub.h"
#include "addin/shell/excel_registration.h"
#include "common/text_conversion.h"
#include "tests/addin/luau/http_test_server.h"
#include "tests/addin/luau/luau_test_support.h"
#include "tests/addin/shell/fake_excel.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Loads the compiled test scripts from disk into an engine, registers their functions with a fake
// Excel, and calls them through RunSyncStub. SetUp turns the recorded registrations into a map
// from function to stub, which Call uses to find the stub to run. Show turns results into short
// texts so that every kind of value can be compared the same way. Shutdown has a fixed order:
// unpublish the engine, wait for its threads, then flush the loggers.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TestScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names in byte order, as discovery hands them over.
    std::map<std::string, fs::path> compiled;
    for (const auto& entry : fs::directory_iterator(OMBREL_TEST_BYTECODE_DIR)) {
      if (entry.path().extension() == ".luauc") compiled[entry.path().stem().string()] = entry.path();
    }
    // Guards against an incomplete build output, with which the later checks would fail for
    // unclear reasons.
    ASSERT_EQ(compiled.size(), 3u);
    for (const auto& [name, path] : compiled) {
      m_bytecode.push_back(ReadFile(path));
      m_metadata.push_back(ReadFile(fs::path(OMBREL_TEST_SCRIPTS_DIR) / (name + ".json")));
    }
    // The records are made in a second pass, once m_bytecode has stopped growing. Growth may move
    // its strings, and pointers taken earlier could then be stale.
    std::vector<LuauScript> scripts;
    size_t i = 0;
    for (const auto& [name, path] : compiled) {
      scripts.push_back({name, m_bytecode[i].data(), m_bytecode[i].size(), m_metadata[i]});
      ++i;
    }
    m_engine = std::make_unique<LuauEngine>();
    // The script with broken metadata fails the load as a whole; the others run.
    EXPECT_FALSE(m_engine->LoadScripts(scripts));
    SetGlobalLuauEngine(m_engine.get());

    m_excel.On(xlGetName, [](const std::vector<XLValue>&, XLValue& result) {
      result = XLValue(WString(OMBREL_W("test_scripts.xll")));
      return xlretSuccess;
    });
    m_excel.On(xlfRegister, [](const std::vector<XLValue>&, XLValue& result) {
      result = XLValue(1.0);
      return xlretSuccess;
    });
    // Succeeds although LoadScripts returned false, because the functions of the good scripts are
    // there.
    ASSERT_TRUE(RegisterLuauFunctions(GetXllName()));
    for (const auto& call : m_excel.Calls(xlfRegister)) {
      // Argument 3 is the function name and argument 1 the stub it was given.
      m_stubs[WideToUtf8(call.args[3].AsWString())] = WideToUtf8(call.args[1].AsWString());
    }
  }

  void TearDown() override {
    // Unpublished first, so that no stub can reach the engine while it is being destroyed.
    SetGlobalLuauEngine(nullptr);
    EXPECT_TRUE(test::DestroyAndWait(m_engine));
    // The engine's threads log their end under the sinks' locks; taking those
    // locks here orders their last messages before the loggers' destruction.
    GetLuaExecutionLogger()->flush();
    spdlog::default_logger()->flush();
  }

  // Calls the function's stub as Excel would, on the calling thread.
  XLValue Call(const std::string& function, const std::vector<XLValue>& args) {
    // Each stub keeps its own per-thread state, as the exported ones do.
    thread_local std::map<std::string, SyncStubThreadState> states;
    std::array<const XLOPER12*, 8> opers{};
    XLOPER12 missing{};
    missing.xltype = xltypeMissing;
    // A stub takes eight pointers, so unused places share one missing value: a call with two
    // arguments passes six of them. Arguments beyond the eighth would be ignored.
    for (size_t i = 0; i < opers.size(); ++i) opers[i] = i < args.size() ? args[i].Oper() : &missing;
    const auto it = m_stubs.find(function);
    // A function that was not registered gives #NAME?, an error the scripts' own failures in these
    // tests do not produce.
    if (it == m_stubs.end()) return XLValue::Error(xlerrName);
    // Copied because the returned record belongs to this thread's state for the stub.
    return XLValue::Copy(RunSyncStub(it->second, states[it->second], opers));
  }

  // Numbers are printed as doubles with six decimals, so 15 reads "15.000000", while the error
  // #VALUE! reads "#15" and text is quoted. The three cannot be mistaken for each other.
  static std::string Show(const XLValue& v) {
    if (v.IsError()) return "#" + std::to_string(v.ErrorCode());
    if (v.IsString()) return "\"" + WideToUtf8(v.AsWString()) + "\"";
    if (v.Type() == xltypeInt || v.IsNumber()) return std::to_string(v.AsNumber());
    return "<type " + std::to_string(v.Type()) + ">";
  }

  test::FakeExcel m_excel;
  std::vector<std::string> m_bytecode;
  std::vector<std::string> m_metadata;
  std::unique_ptr<LuauEngine> m_engine;
  std::map<std::string, std::string> m_stubs;  // function -> stub
};

// The functions of the good scripts are numbered as if the broken one were not there.
// Calc.SetGlobal is registered like the rest but ends in #VALUE! when called.
TEST_F(TestScripts, RegistrationLeavesOutTheBrokenScript) {
  EXPECT_EQ(m_stubs.count("Broken.Function"), 0u);
  EXPECT_EQ(m_stubs.at("Calc.Later"), "STUB_LUAUX_001");
  EXPECT_EQ(m_stubs.at("Calc.Add"), "STUB_LUAU_001");
  EXPECT_EQ(Show(Call("Calc.Greeting", {})), "\"hello from helpers\"");
  EXPECT_EQ(Show(Call("Calc.SetGlobal", {})), "#15");
}

TEST_F(TestScripts, FourThreadsCallTheStubsAtOnce) {
  // Declared before the threads so that it outlives them.
  test::HttpTestServer server;
  constexpr int kThreads = 4;
  constexpr int kCalls = 600;
  std::atomic<int> wrong{0};
  std::atomic<int> httpCalls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Distinct for each thread and call: thread 3 at call 41 sends 30041 and, as 41 % 20 is 1,
        // takes the Calc.Sleep case.
        const int x = t * 10000 + i;
        std::string got;
        std::string want;
        // In each round of 20 calls four take a special path and sixteen add. With 600 calls a
        // thread makes 30 requests over HTTP.
        switch (i % 20) {
          case 0:
            got = Show(Call("Calc.HttpGet", {XLValue::FromUtf8(server.Url("/double?x=" + std::to_string(x)))}));
            // The answer comes back as text, hence the quotes and the whole number without
            // decimals.
            want = "\"" + std::to_string(2 * x) + "\"";
            ++httpCalls;
            break;
          case 1:
            got = Show(Call("Calc.Sleep", {XLValue(0.002), XLValue(static_cast<double>(x))}));
            want = std::to_string(static_cast<double>(x));
            break;
          case 2:
            got = Show(Call("Calc.Fail", {}));
            want = "#15";
            break;
          case 3:
            got = Show(Call("Calc.Scale", {XLValue(static_cast<double>(x))}));
            want = std::to_string(3.0 * x);
            break;
          default:
            got = Show(Call("Calc.Add", {XLValue(static_cast<double>(x)), XLValue(1.0)}));
            want = std::to_string(x + 1.0);
        }
        // The counter rises on a mismatch only, and the first five are printed; the rest are still
        // counted for the check at the end.
        if (got != want && wrong++ < 5) ADD_FAILURE() << "thread " << t << " call " << i << ": " << got << " != " << want;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Four threads with 30 requests each make 120. A request sent twice or not at all would change
  // the server's count.
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(httpCalls.load()));
}

}  // namespace
}  // namespace ombrel
