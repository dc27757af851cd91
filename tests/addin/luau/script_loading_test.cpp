// Loading scripts into the engine: the cache, require, metadata, the ombrel
// table and sandboxing, seen through the functions the scripts declare.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "addin/luau/luau_engine.h"
#include "lua.h"
#include "luau_test_support.h"

namespace ombrel {
namespace {

using test::EndsWith;
using test::LoadedEngine;
using test::LogCapture;
using test::ScriptSource;

// Reads in binary mode so that line ends arrive unchanged. A path that cannot be opened gives an
// empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Declares `name` returning the error message of `body` run under pcall.
std::string ErrorProbe(const std::string& name, const std::string& body) {
  // Ends in a newline so that several probes can be joined into one script. The body runs when the
  // probe is called, which is after loading, so it meets the sandboxed state.
  return "ombrel.ExcelFunction({name = '" + name + "'}, function() local ok, e = pcall(function() " + body +
         " end) return ok and 'no error' or tostring(e) end)\n";
}

TEST(ScriptLoadingTest, ShippedBootScriptDeclaresItsNineFunctions) {
  LogCapture capture;
  // The paths are joined by literal concatenation, so OMBREL_SOURCE_DIR must expand to a string
  // literal.
  const std::string dir = OMBREL_SOURCE_DIR "/addin/luau/scripts/";
  LoadedEngine loaded(std::vector<ScriptSource>{{"boot", ReadFile(dir + "boot.luau"), ReadFile(dir + "boot.json")}});
  ASSERT_TRUE(loaded.Loaded());
  // Tied to the text in boot.luau: the two have to change together.
  EXPECT_EQ(loaded.CallText("ombrel.Version"), "0.9.10");
  const XLValue matrix = loaded.Call("ombrel.Matrix");
  ASSERT_TRUE(matrix.IsMulti());
  EXPECT_EQ(matrix.Rows(), 2);
  EXPECT_EQ(matrix.Cols(), 2);
  EXPECT_EQ(matrix.At(0, 0).AsNumber(), 2);
  EXPECT_EQ(matrix.At(0, 1).AsNumber(), 3.212);
  EXPECT_EQ(matrix.At(1, 0).AsNumber(), 3);
  EXPECT_EQ(matrix.At(1, 1).AsWString(), OMBREL_W("nonono"));
  // The call goes through a sync state, where this function fails; the script error reaches the
  // caller as #VALUE!.
  const XLValue asyncInSync = loaded.Call("TestAsyncSleepInSync");
  ASSERT_TRUE(asyncInSync.IsError());
  EXPECT_EQ(asyncInSync.ErrorCode(), xlerrValue);

  // Listed in byte order, in which capitals come before small letters, so the "Test" names precede
  // the "ombrel" ones. The whole list is compared, so a missing, extra or misplaced name fails the
  // test.
  const std::vector<std::string> expected = {"TestAsyncSleep",     "TestAsyncSleepInSync", "TestHttpGet",
                                             "TestMultipleSleeps", "TestNoYield",          "TestSleepCalc",
                                             "ombrel.Matrix",      "ombrel.Version",       "ombrel.VersionAsync"};
  EXPECT_EQ(loaded.Engine().GetRegisteredFunctionNames(), expected);
  const FunctionConfig* calc = loaded.Engine().FindFunctionConfig("TestSleepCalc");
  ASSERT_NE(calc, nullptr);
  EXPECT_EQ(calc->execution_type, "async");
  ASSERT_EQ(calc->parameters.size(), 1u);
  EXPECT_EQ(calc->parameters[0].name, "x");
  const FunctionConfig* version = loaded.Engine().FindFunctionConfig("ombrel.Version");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->category, "ombrel");
  EXPECT_EQ(version->execution_type, "sync");
  // Names are looked up with their case: 'ombrel.version' is not 'ombrel.Version'.
  EXPECT_EQ(loaded.Engine().FindFunctionConfig("ombrel.version"), nullptr);
  EXPECT_TRUE(capture.Sink().Contains("Found 1 Luau script(s) in resources"));
  EXPECT_TRUE(capture.Sink().Contains("Setup complete: 1 scripts loaded and sandboxed"));
  // Checked after calls that succeeded and one that failed, since both return their state to the
  // pool and must leave nothing on its stack.
  EXPECT_TRUE(loaded.AllStacksEmpty());
}

TEST(ScriptLoadingTest, WithoutScriptsNothingIsInstalledOrSandboxed) {
  LogCapture capture;
  LoadedEngine loaded({});
  // An empty list counts as not loaded, although nothing went wrong.
  EXPECT_FALSE(loaded.Loaded());
  EXPECT_TRUE(capture.Sink().Contains("No Luau scripts found in resources"));
  EXPECT_TRUE(loaded.Engine().GetRegisteredFunctionNames().empty());
  // `false` asks for a sync state, and the number is how long to wait for one in milliseconds.
  lua_State* L = loaded.Engine().AcquireState(false, 100);
  ASSERT_NE(L, nullptr);
  // `require` is put in place as part of loading scripts, so here the lookup gives nil, and the
  // globals table is still writable.
  EXPECT_EQ(lua_getfield(L, LUA_GLOBALSINDEX, "require"), LUA_TNIL);
  EXPECT_FALSE(lua_getreadonly(L, LUA_GLOBALSINDEX));
  // lua_getfield left its result on the stack, and a state has to go back to the pool with an
  // empty one.
  lua_settop(L, 0);
  loaded.Engine().ReleaseState(L, false);
}

TEST(ScriptLoadingTest, ScriptsRunInListOrderAndMayRequireLaterOnes) {
  LogCapture capture;
  // alpha requires beta before beta has had its own turn, which works only if the whole list is
  // cached before the first script runs.
  LoadedEngine loaded({
      {"alpha", "local beta = require('beta')\n"
                "ombrel.ExcelFunction({name = 'FromAlpha'}, function() return beta.value * 2 end)\n"},
      {"beta", "ombrel.ExcelFunction({name = 'Order'}, function() return order end)\n"
               "return {value = 21}\n"},
  });
  EXPECT_TRUE(loaded.Loaded());
  const XLValue v = loaded.Call("FromAlpha");
  // 21 * 2 is a whole number, and such a result goes back as an integer cell value rather than a
  // floating-point one.
  EXPECT_EQ(v.Type(), xltypeInt);
  EXPECT_EQ(v.AsNumber(), 42);
  EXPECT_TRUE(capture.Sink().Contains("Cached 2 script(s) for state reloading"));
}

// A script whose metadata does not parse is left out altogether: it is not run, its functions are
// not declared and `require` cannot find it. The other scripts in the list still load.
TEST(ScriptLoadingTest, InvalidMetadataKeepsTheWholeScriptOut) {
  LogCapture capture;
  // "bad" has metadata that breaks off after one brace. "withcomment" has valid JSON followed by a
  // comment, which is refused just the same.
  LoadedEngine loaded({
      {"bad", "ombrel.ExcelFunction({name = 'FromBad'}, function() return 1 end)\n", "{"},
      {"good", "ombrel.ExcelFunction({name = 'ReqBad'}, function() local ok, e = pcall(require, 'bad') return e end)\n"},
      {"withcomment", "ombrel.ExcelFunction({name = 'FromComment'}, function() return 1 end)\n",
       "{\"functions\": []} // note"},
  });
  // One rejected script is enough for this to be false, even though "good" runs and ReqBad can be
  // called below.
  EXPECT_FALSE(loaded.Loaded());
  EXPECT_EQ(loaded.Engine().FindFunctionConfig("FromBad"), nullptr);
  EXPECT_EQ(loaded.Engine().FindFunctionConfig("FromComment"), nullptr);
  // "not found" rather than "failed to load" shows that the script never got a cache entry.
  EXPECT_TRUE(EndsWith(loaded.CallText("ReqBad"), "require: module 'bad' not found"));
  size_t parseErrors = 0;
  for (const std::string& line : capture.Sink().Lines(spdlog::level::err)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    parseErrors += line.rfind("Failed to parse metadata JSON for script '", 0) == 0 ? 1 : 0;
  }
  // One message for each rejected script, not for each state: the metadata is parsed once, before
  // the states are involved.
  EXPECT_EQ(parseErrors, 2u);
}

TEST(ScriptLoadingTest, RejectedBytecodeIsReportedPerStateAndKeepsItsCacheEntry) {
  LogCapture capture;
  test::CompiledScripts good(std::vector<ScriptSource>{{"good", "ombrel.ExcelFunction({name = 'ReqBroken'}, function() "
                                       "local ok, e = pcall(require, 'broken') return e end)\n"}});
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end: 1 byte plus the 12 characters of "not bytecode" make 13. In Luau a leading zero byte
  // marks bytecode that carries an error message in place of code.
  const std::string broken("\0not bytecode", 13);
  // The entry points into the buffer of `broken` instead of owning a copy, so that string must
  // outlive the loading.
  std::vector<LuauScript> scripts = {{"broken", broken.data(), broken.size(), "{}"}, good.Scripts()[0]};
  // Sizes of its own make the count of load errors below tell something about the states.
  auto engine = std::make_unique<LuauEngine>(PoolSizes{4, 8, 2});
  EXPECT_FALSE(engine->LoadScripts(scripts));
  size_t loadErrors = 0;
  for (const std::string& line : capture.Sink().Lines(spdlog::level::err)) {
    loadErrors += line.rfind("Unable to load bytecode into ", 0) == 0 ? 1 : 0;
  }
  // One error for each state: 4 + 8 = 12. The third pool size adds none.
  EXPECT_EQ(loadErrors, 12u);
  // The summary line is written once for the script, however many states refused it.
  EXPECT_EQ(capture.Sink().Count("Failed to load script 'broken' from resources"), 1u);
  const XLValue e = engine->ExecuteSync("ReqBroken", {});
  // The script is still cached, so `require` gets as far as loading it and fails there. The
  // loader's own message follows the colon, hence a search and not a comparison of the end.
  EXPECT_NE(e.AsString().find("require: failed to load module 'broken': "), std::string::npos) << e.AsString();
  // This engine was not built by LoadedEngine, so the test takes it down itself and checks that
  // this succeeds.
  EXPECT_TRUE(test::DestroyAndWait(engine));
}

// An error at a script's top level stops the script there but undoes nothing: the functions
// declared on the lines before it can still be called.
TEST(ScriptLoadingTest, TopLevelErrorKeepsEarlierDeclarations) {
  LogCapture capture;
  LoadedEngine loaded(std::vector<ScriptSource>{{"half", "ombrel.ExcelFunction({name = 'One'}, function() return 1 end)\n"
                                "ombrel.ExcelFunction({name = 'Two'}, function() return 2 end)\n"
                                "error('stop here')\n"}});
  EXPECT_FALSE(loaded.Loaded());
  EXPECT_EQ(loaded.Call("Two").AsNumber(), 2);
  size_t runErrors = 0;
  for (const std::string& line : capture.Sink().Lines(spdlog::level::err)) {
    runErrors += line.rfind("Unable to run bytecode in ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(runErrors, 5u);  // 2 sync + 3 async states
  // The count includes scripts whose run failed, and sandboxing goes ahead regardless.
  EXPECT_TRUE(capture.Sink().Contains("Setup complete: 1 scripts loaded and sandboxed"));
  EXPECT_TRUE(loaded.AllStacksEmpty());
}

TEST(SandboxTest, GlobalsAndTheOmbrelTableAreReadOnlyAfterLoading) {
  LogCapture capture;
  // The first line may set a global because the globals are still writable during loading. The
  // same kind of assignment inside the functions runs later and must fail.
  LoadedEngine loaded(std::vector<ScriptSource>{{"s",
                        "counter = 0\n"
                        "ombrel.ExcelFunction({name = 'SetGlobal'}, function() newGlobal = 1 return 'set' end)\n"
                        "ombrel.ExcelFunction({name = 'BumpGlobal'}, function() counter = counter + 1 return counter end)\n"
                        "ombrel.ExcelFunction({name = 'SetVersion'}, function() ombrel.version = 'x' return 'set' end)\n"
                        "ombrel.ExcelFunction({name = 'SetLog'}, function() log.info = nil return 'set' end)\n"
                        "ombrel.ExcelFunction({name = 'Late'}, function()\n"
                        "  ombrel.ExcelFunction({name = 'Declared.Late'}, function() return 'late' end)\n"
                        "  return #ombrel.GetRegisteredFunctions() end)\n"}});
  ASSERT_TRUE(loaded.Loaded());
  // These write to a new global, an existing global, the `ombrel` table and the `log` table.
  // Writing to a read-only table raises a Luau error, which the caller sees as #VALUE!.
  for (const char* name : {"SetGlobal", "BumpGlobal", "SetVersion", "SetLog"}) {
    const XLValue v = loaded.Call(name);
    ASSERT_TRUE(v.IsError()) << name;
    EXPECT_EQ(v.ErrorCode(), xlerrValue) << name;
  }
  // This script declares no function of that name, so the call gives an error value, which
  // CallText renders as "<not text>".
  EXPECT_EQ(loaded.CallText("ombrel.Version"), "<not text>");
  // _funcs stays writable, so a running function can still declare.
  EXPECT_EQ(loaded.Call("Late").AsNumber(), 6);
  // A declaration made in a running function reaches the engine's own list too, not just the
  // state's table.
  EXPECT_NE(loaded.Engine().FindFunctionConfig("Declared.Late"), nullptr);
  EXPECT_TRUE(loaded.AllStacksEmpty());
}

TEST(OmbrelTableTest, DeclarationErrorsAndFieldReading) {
  LogCapture capture;
  // The probes hold the faulty declarations, which are tried when called. The valid ones run at
  // load time and are examined through their configs and the listing.
  const std::string script =
      ErrorProbe("E.one", "ombrel.ExcelFunction({name = 'x'})") +
      ErrorProbe("E.three", "ombrel.ExcelFunction({name = 'x'}, function() end, nil)") +
      ErrorProbe("E.fnthree", "ombrel.fn({name = 'x'}, function() end, nil)") +
      ErrorProbe("E.config", "ombrel.ExcelFunction('x', function() end)") +
      ErrorProbe("E.func", "ombrel.ExcelFunction({name = 'x'}, 5)") +
      ErrorProbe("E.noname", "ombrel.ExcelFunction({}, function() end)") +
      ErrorProbe("E.boolname", "ombrel.fn({name = true}, function() end)") +
      "ombrel.ExcelFunction({name = 7, description = true, category = 12}, function() return 'seven' end)\n"
      "ombrel.fn({name = 'Params', parameters = {'a', {name = 'x'}, {name = 'y', type = 'B', description = 'd'}}},"
      " function() end)\n"
      "ombrel.ExcelFunction({name = 'Twice', execution_type = 'async', parameters = {{name = 'p'}}}, function() return 1 end)\n"
      "ombrel.ExcelFunction({name = 'Twice'}, function() return 2 end)\n"
      "ombrel.ExcelFunction({name = 'Listing'}, function()\n"
      "  local out = {}\n"
      "  for i, f in ipairs(ombrel.GetRegisteredFunctions()) do\n"
      "    out[i] = f.name .. '|' .. f.category .. '|' .. f.help_topic .. '|' .. #f.parameters ..\n"
      "             '|' .. tostring(f.execution_type)\n"
      "  end\n"
      "  return table.concat(out, ';') end)\n"
      "ombrel.ExcelFunction({name = 'b'}, function() end)\n"
      "ombrel.ExcelFunction({name = 'B'}, function() end)\n"
      "ombrel.ExcelFunction({name = 'a'}, function() end)\n";
  LoadedEngine loaded(std::vector<ScriptSource>{{"decl", script}});
  ASSERT_TRUE(loaded.Loaded());
  struct Case {
    const char* probe;
    const char* tail;
  };
  // The number of arguments is checked first, and an explicit nil counts as one, so E.three fails
  // although its first two are valid. `fn` reports its errors under the name ExcelFunction. A
  // boolean name is treated like a missing one.
  const Case cases[] = {
      {"E.one", "ExcelFunction expects 2 arguments: config table and function"},
      {"E.three", "ExcelFunction expects 2 arguments: config table and function"},
      {"E.fnthree", "ExcelFunction expects 2 arguments: config table and function"},
      {"E.config", "First argument must be a config table"},
      {"E.func", "Second argument must be a function"},
      {"E.noname", "Config must have a 'name' field"},
      {"E.boolname", "Config must have a 'name' field"},
  };
  for (const Case& c : cases) {
    const std::string text = loaded.CallText(c.probe);
    EXPECT_TRUE(EndsWith(text, c.tail)) << c.probe << ": " << text;
  }
  // The failed declarations left nothing behind, so the checks come before anything is stored.
  EXPECT_EQ(loaded.Engine().FindFunctionConfig("x"), nullptr);

  // Numbers in text fields are converted, so 7 and 12 become "7" and "12". A boolean is not, so
  // `description = true` reads as empty.
  const FunctionConfig* seven = loaded.Engine().FindFunctionConfig("7");
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(seven->description, "");
  EXPECT_EQ(seven->category, "12");
  EXPECT_EQ(loaded.CallText("7"), "seven");

  const FunctionConfig* params = loaded.Engine().FindFunctionConfig("Params");
  ASSERT_NE(params, nullptr);
  // Three entries were given, but 'a' is a plain string and not a table, so it is skipped without
  // an error.
  ASSERT_EQ(params->parameters.size(), 2u);
  EXPECT_EQ(params->parameters[0].name, "x");
  // "Q" is the type a parameter gets when it names none.
  EXPECT_EQ(params->parameters[0].type, "Q");
  EXPECT_EQ(params->parameters[0].description, "");
  EXPECT_EQ(params->parameters[1].type, "B");
  EXPECT_EQ(params->parameters[1].description, "d");

  // The second declaration replaces the first as a whole: neither the async type nor the parameter
  // of the first survives.
  const FunctionConfig* twice = loaded.Engine().FindFunctionConfig("Twice");
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(twice->execution_type, "sync");
  EXPECT_TRUE(twice->parameters.empty());
  EXPECT_EQ(loaded.Call("Twice").AsNumber(), 2);

  const std::string listing = loaded.CallText("Listing");
  // The listing is in byte order: digits, then capitals, then small letters, so '7' and 'B' lead
  // and 'a' and 'b' close it. The last field reads nil because the listed tables carry no
  // execution_type. "Luau Functions" is the category given when none is declared.
  EXPECT_EQ(listing.find("7|12||0|nil;B|Luau Functions||0|nil;"), 0u) << listing;
  EXPECT_NE(listing.find(";Params|Luau Functions||2|nil;Twice|Luau Functions||0|nil;a|"), std::string::npos)
      << listing;
  EXPECT_TRUE(EndsWith(listing, ";a|Luau Functions||0|nil;b|Luau Functions||0|nil"));
}

TEST(MetadataLoadingTest, DeclarationsWithoutParametersAreCompletedFromTheirScriptsMetadata) {
  LogCapture capture;
  // Covers the cases in which an entry must not apply, next to one that does: a second description
  // of the same name, a declaration with parameters of its own, and an execution_type that is not
  // text.
  const std::string metadata = R"({"script_name": "m", "functions": [
      {"config_name": "Calc", "execution_type": "async",
       "parameters": [{"name": "x", "type": "any", "optional": false}, {"type": "n"}, {"name": ""},
                      {"name": "y"}]},
      {"config_name": "Calc", "execution_type": "sync", "parameters": []},
      {"config_name": "Own", "execution_type": "async", "parameters": [{"name": "meta"}]},
      {"config_name": "Typed", "execution_type": 5}]})";
  // The 'calc' declaration differs from the described 'Calc' only in case. 'Late' redeclares Calc
  // once loading is over.
  LoadedEngine loaded(std::vector<ScriptSource>{{"m",
                        "ombrel.ExcelFunction({name = 'Calc'}, function(x) return x * 2 end)\n"
                        "ombrel.ExcelFunction({name = 'calc'}, function() end)\n"
                        "ombrel.ExcelFunction({name = 'Own', parameters = {{name = 'mine'}}}, function() end)\n"
                        "ombrel.ExcelFunction({name = 'Typed', execution_type = 'sync'}, function() end)\n"
                        "ombrel.ExcelFunction({name = 'Late'}, function()\n"
                        "  ombrel.ExcelFunction({name = 'Calc'}, function(x) return x * 3 end) return 0 end)\n",
                        metadata}});
  ASSERT_TRUE(loaded.Loaded());
  const FunctionConfig* calc = loaded.Engine().FindFunctionConfig("Calc");
  ASSERT_NE(calc, nullptr);
  EXPECT_EQ(calc->execution_type, "async");
  // Of the four described parameters, the one without a name and the one with an empty name are
  // dropped, which leaves x and y.
  ASSERT_EQ(calc->parameters.size(), 2u);
  EXPECT_EQ(calc->parameters[0].name, "x");
  EXPECT_EQ(calc->parameters[0].type, "any");
  EXPECT_EQ(calc->parameters[1].name, "y");
  EXPECT_EQ(calc->parameters[1].type, "Q");
  EXPECT_TRUE(capture.Sink().Contains("Auto-populated 2 parameters for function 'Calc' from AST metadata"));
  EXPECT_TRUE(capture.Sink().Contains("  - Parameter: 'x' (type: any)"));

  EXPECT_TRUE(loaded.Engine().FindFunctionConfig("calc")->parameters.empty());
  const FunctionConfig* own = loaded.Engine().FindFunctionConfig("Own");
  // Own declares a parameter, so its entry is ignored entirely: not just the parameter 'meta' but
  // the async type as well.
  EXPECT_EQ(own->execution_type, "sync");
  ASSERT_EQ(own->parameters.size(), 1u);
  EXPECT_EQ(own->parameters[0].name, "mine");
  EXPECT_EQ(loaded.Engine().FindFunctionConfig("Typed")->execution_type, "sync");

  // After loading, the metadata is no longer consulted.
  loaded.Call("Late");
  // Looked up afresh because the redeclaration replaced the entry, and the pointer taken earlier
  // need not be valid any more.
  EXPECT_TRUE(loaded.Engine().FindFunctionConfig("Calc")->parameters.empty());
}

// A config_name that is not text ends the search with a JSON error instead of being passed over.
// The entry for F comes after it and is never reached, so F stays sync, yet loading succeeds.
TEST(MetadataLoadingTest, ANonTextConfigNameBeforeTheMatchIsLoggedAndIgnored) {
  LogCapture capture;
  LoadedEngine loaded(std::vector<ScriptSource>{{"m", "ombrel.ExcelFunction({name = 'F'}, function() return 1 end)\n",
                        R"({"functions": [{"config_name": 5}, {"config_name": "F", "execution_type": "async"}]})"}});
  ASSERT_TRUE(loaded.Loaded());
  EXPECT_EQ(loaded.Engine().FindFunctionConfig("F")->execution_type, "sync");
  size_t jsonErrors = 0;
  for (const std::string& line : capture.Sink().Lines(spdlog::level::err)) {
    jsonErrors += line.rfind("JSON parsing failed: ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(jsonErrors, 5u);  // once per state
}

// A script required at another script's top level declares with its own
// metadata; the requiring script's entries are back afterwards.
TEST(MetadataLoadingTest, RequiredScriptDeclaresWithItsOwnMetadata) {
  LogCapture capture;
  // beta runs on its own turn and again when zeta requires it. zeta's metadata has a decoy entry
  // for FromBeta: if it were in force during the require, the second declaration would end up with
  // the parameter 'wrong'.
  LoadedEngine loaded({
      {"beta", "ombrel.ExcelFunction({name = 'FromBeta'}, function() return 'b' end)\nreturn true\n",
       R"({"functions": [{"config_name": "FromBeta", "execution_type": "async", "parameters": [{"name": "y"}]}]})"},
      {"zeta", "require('beta')\nombrel.ExcelFunction({name = 'FromZeta'}, function() return 'z' end)\n",
       R"({"functions": [{"config_name": "FromBeta", "parameters": [{"name": "wrong"}]},
                        {"config_name": "FromZeta", "parameters": [{"name": "z"}]}]})"},
  });
  ASSERT_TRUE(loaded.Loaded());
  const FunctionConfig* beta = loaded.Engine().FindFunctionConfig("FromBeta");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->execution_type, "async");
  ASSERT_EQ(beta->parameters.size(), 1u);
  EXPECT_EQ(beta->parameters[0].name, "y");
  const FunctionConfig* zeta = loaded.Engine().FindFunctionConfig("FromZeta");
  ASSERT_EQ(zeta->parameters.size(), 1u);
  // FromZeta is declared after the require returns, so finding 'z' shows that zeta's own entries
  // were put back.
  EXPECT_EQ(zeta->parameters[0].name, "z");
}

TEST(RequireTest, ResultsMemoisationAndErrorTexts) {
  LogCapture capture;
  const std::string user =
      "ombrel.ExcelFunction({name = 'Fresh'}, function() return require('tbl') ~= require('tbl') end)\n"
      "ombrel.ExcelFunction({name = 'Nothing'}, function() return require('nothing') == nil end)\n"
      "ombrel.ExcelFunction({name = 'Two'}, function() return require('two') end)\n" +
      ErrorProbe("R.capital", "require('Tbl')") + ErrorProbe("R.missing", "require('nope')") +
      ErrorProbe("R.global", "require('setsglobal')") + ErrorProbe("R.raises", "require('raises')") +
      ErrorProbe("R.badarg", "require({})");
  // "user" calls `require` inside its functions, so those modules run again after sandboxing. Each
  // module has also run at its own turn while loading, when "setsglobal" could still assign its
  // global.
  LoadedEngine loaded({
      {"nothing", ""},
      {"raises", "error('module failed', 0)\n"},
      {"setsglobal", "if ombrel.loading_done then newGlobal = 1 end\nfreshGlobal = 1\nreturn 1\n"},
      {"tbl", "return {}\n"},
      {"two", "return 'first', 'second'\n"},
      {"user", user},
  });
  EXPECT_FALSE(loaded.Loaded());  // "raises" fails at its own top level
  // Tables are compared by identity. With no package.loaded table the module runs anew on each
  // require, so the two results differ.
  EXPECT_TRUE(loaded.Call("Fresh").AsBool());
  // An empty module returns nothing, which `require` passes on as nil.
  EXPECT_TRUE(loaded.Call("Nothing").AsBool());
  // Further results of a module are dropped.
  EXPECT_EQ(loaded.CallText("Two"), "first");
  struct Case {
    const char* probe;
    const char* tail;
  };
  // Module names keep their case, so 'Tbl' does not find 'tbl'. The module raises with level 0,
  // which adds no position, so its text follows the colon directly.
  const Case cases[] = {
      {"R.capital", "require: module 'Tbl' not found"},
      {"R.missing", "require: module 'nope' not found"},
      {"R.raises", "require: failed to execute module 'raises': module failed"},
      {"R.badarg", "invalid argument #1 to 'require' (string expected, got table)"},
  };
  for (const Case& c : cases) {
    const std::string text = loaded.CallText(c.probe);
    EXPECT_TRUE(EndsWith(text, c.tail)) << c.probe << ": " << text;
  }
  // Sandboxed: the module's global assignment now fails.
  const std::string global = loaded.CallText("R.global");
  // The first "require:" in the text must be the start of the expected message. Both searches
  // would also agree if neither found anything, which the next check rules out.
  EXPECT_EQ(global.find("require: failed to execute module 'setsglobal': "), global.find("require:")) << global;
  EXPECT_NE(global.find("require: failed to execute module 'setsglobal': "), std::string::npos) << global;
  EXPECT_TRUE(loaded.AllStacksEmpty());
}

TEST(RequireTest, APackageLoadedTableMemoisesModules) {
  LogCapture capture;
  // The script creates package.loaded itself, at its top level, while globals can still be set.
  // `require` then keeps results there, so both calls return the same table.
  LoadedEngine loaded({
      {"a", "package = {loaded = {}}\n"
            "ombrel.ExcelFunction({name = 'Same'}, function() return require('tbl') == require('tbl') end)\n"},
      {"tbl", "return {}\n"},
  });
  ASSERT_TRUE(loaded.Loaded());
  EXPECT_TRUE(loaded.Call("Same").AsBool());
}

}  // namespace
}  // namespace ombrel
