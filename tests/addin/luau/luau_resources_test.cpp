// Discovery of the LUAU_ script resources, over a fake resource table.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "addin/luau/luau_script.h"

namespace ombrel {
namespace {

using platform::RcDataName;
using platform::ResourceLookup;

// Checks how script resources are recognised by name, paired and collected, with a fake module in
// place of a real one. FakeModule keeps the listed names apart from their bytes, so a test can
// list a resource that cannot be loaded. Source wraps both as the two callbacks that
// FindLuauScripts works from. The callbacks refer to the module and loading hands out views of its
// strings, so the module has to outlive the source and the scripts found through it.
struct FakeModule {
  std::vector<RcDataName> order;
  std::map<std::string, std::string> data;  // name -> bytes ("" means unavailable)
  // Returned together with order, so an enumeration can fail and still deliver names.
  unsigned long enumError = 0;

  // Adding a name twice lists it twice, but only the last bytes are kept.
  void Add(const std::string& name, const std::string& bytes) {
    order.push_back({false, 0, name});
    data[name] = bytes;
  }
  // An integer id has no name and gets no entry in data.
  void AddId(unsigned id) { order.push_back({true, id, {}}); }

  LuauResourceSource Source() {
    LuauResourceSource source;
    source.enumerate = [this] { return platform::RcDataNames{order, enumError}; };
    source.load = [this](const std::string& name, unsigned long& error) {
      auto it = data.find(name);
      // An absent entry sets the error and returns a default lookup, while an empty one is
      // reported as Unavailable with the error left alone. Tests can thus produce both kinds of
      // failure.
      if (it == data.end()) {
        error = 1814;
        return ResourceLookup{};
      }
      if (it->second.empty()) return ResourceLookup{ResourceLookup::Status::Unavailable, {}};
      // A view of the stored string, not a copy; changing that entry later would invalidate it.
      return ResourceLookup{ResourceLookup::Status::Found,
                            {reinterpret_cast<const std::byte*>(it->second.data()), it->second.size()}};
    };
    return source;
  }
};

// Keeps the order of the scripts, so comparisons also check sorting.
std::vector<std::string> Names(const std::vector<LuauScript>& scripts) {
  std::vector<std::string> names;
  for (const auto& s : scripts) names.push_back(s.name);
  return names;
}

// Only the last suffix is removed, so LUAU_A_BYTECODE_METADATA gives "a_bytecode". Script names
// come out in lower case, and an empty result means the resource is not a script's.
TEST(LuauResourceName, ParsesNameAndSuffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LUAU_BOOT_BYTECODE", "boot"},
      {"LUAU_BOOT_METADATA", "boot"},
      {"luau_Calc_bytecode", "calc"},
      {"LUAU_A_BYTECODE_METADATA", "a_bytecode"},
      {"LUAU_A_METADATA_BYTECODE", "a_metadata"},
      {"LUAU_MY_SCRIPT_2_BYTECODE", "my_script_2"},
      {"LUAU_BYTECODE", ""},
      {"LUAU__BYTECODE", ""},
      {"LUAU_X", ""},
      {"LUAU_X_SOURCE", ""},
      {"BOOT_BYTECODE", ""},
      {"", ""},
  };
  for (const auto& [resource, script] : cases) EXPECT_EQ(ParseLuauResourceName(resource), script) << resource;
}

TEST(LuauScriptDiscovery, PairsTheBootScriptAndSkipsIntegerIds) {
  FakeModule module;
  module.AddId(101);
  module.Add("LUAU_BOOT_BYTECODE", std::string("\x06\x03code", 6));
  module.Add("LUAU_BOOT_METADATA", "{\"functions\":[]}");
  const std::vector<LuauScript> scripts = FindLuauScripts(module.Source(), 0x1000);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].name, "boot");
  EXPECT_EQ(scripts[0].bytecode_size, 6u);
  // The bytecode stays in the module's data; the metadata is a copy.
  EXPECT_EQ(scripts[0].bytecode, module.data["LUAU_BOOT_BYTECODE"].data());
  EXPECT_EQ(scripts[0].metadata, "{\"functions\":[]}");
}

// The kind of a resource follows the suffix that named it: a name holding
// both markers is what it ends with.
TEST(LuauScriptDiscovery, KindFollowsTheSuffix) {
  FakeModule module;
  module.Add("LUAU_A_BYTECODE_METADATA", "{}");
  // Loses one suffix and becomes "a_bytecode" as well, so it pairs with the metadata above.
  module.Add("LUAU_A_BYTECODE_BYTECODE", "bytes");
  const std::vector<LuauScript> scripts = FindLuauScripts(module.Source(), 0);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].name, "a_bytecode");
  EXPECT_EQ(std::string(scripts[0].bytecode, scripts[0].bytecode_size), "bytes");
  EXPECT_EQ(scripts[0].metadata, "{}");
}

// A script is reported only when bytecode and metadata are both present and neither is empty.
TEST(LuauScriptDiscovery, LeavesOutIncompleteAndMalformedScripts) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> resources;
    // Script names in the order they should be returned.
    std::vector<std::string> expected;
  };
  // The parser alone accepts a lower-case prefix, but discovery does not. In the name order case
  // ZETA is listed first and ALPHA has its metadata before its bytecode; neither affects the
  // result, which is sorted by script name.
  const std::vector<Case> cases = {
      {"bytecode only", {{"LUAU_CALC_BYTECODE", "b"}}, {}},
      {"metadata only", {{"LUAU_CALC_METADATA", "{}"}}, {}},
      {"no name or no suffix", {{"LUAU_BYTECODE", "b"}, {"LUAU_X", "m"}}, {}},
      {"prefix is case-sensitive", {{"luau_x_bytecode", "b"}, {"luau_x_metadata", "{}"}}, {}},
      {"empty metadata", {{"LUAU_E_BYTECODE", "b"}, {"LUAU_E_METADATA", ""}}, {}},
      {"empty bytecode", {{"LUAU_E_BYTECODE", ""}, {"LUAU_E_METADATA", "{}"}}, {}},
      {"name order", {{"LUAU_ZETA_BYTECODE", "z"}, {"LUAU_ZETA_METADATA", "{}"},
                      {"LUAU_ALPHA_METADATA", "{}"}, {"LUAU_ALPHA_BYTECODE", "a"}}, {"alpha", "zeta"}},
      {"mixed case names pair", {{"LUAU_Calc_BYTECODE", "b"}, {"LUAU_CALC_METADATA", "{}"}}, {"calc"}},
      {"one good beside a broken one", {{"LUAU_GOOD_BYTECODE", "b"}, {"LUAU_GOOD_METADATA", "{}"},
                                        {"LUAU_BAD_BYTECODE", "b"}}, {"good"}},
  };
  for (const Case& c : cases) {
    // A fresh module for each case, so no resource carries over to the next.
    FakeModule module;
    for (const auto& [name, bytes] : c.resources) module.Add(name, bytes);
    EXPECT_EQ(Names(FindLuauScripts(module.Source(), 0)), c.expected) << c.what;
  }
}

TEST(LuauScriptDiscovery, ResourceThatCannotBeFoundIsLeftOut) {
  FakeModule module;
  module.Add("LUAU_A_BYTECODE", "b");
  module.Add("LUAU_A_METADATA", "{}");
  module.data.erase("LUAU_A_METADATA");  // listed, but not loadable
  // One half that fails to load drops the whole script, even though its bytecode is available.
  EXPECT_TRUE(FindLuauScripts(module.Source(), 0).empty());
}

// An error with nothing listed gives no scripts; an error after both halves were listed still
// gives the script, so the error does not discard names already received.
TEST(LuauScriptDiscovery, EnumerationFailureKeepsWhatWasCollected) {
  FakeModule none;
  none.enumError = platform::kErrorResourceTypeNotFound;
  EXPECT_TRUE(FindLuauScripts(none.Source(), 0).empty());

  FakeModule partial;
  partial.Add("LUAU_A_BYTECODE", "b");
  partial.Add("LUAU_A_METADATA", "{}");
  partial.enumError = 8;
  EXPECT_EQ(Names(FindLuauScripts(partial.Source(), 0)), std::vector<std::string>{"a"});
}

TEST(LuauScriptDiscovery, ModuleWithoutScriptsGivesNone) {
  // A null argument is accepted and gives an empty list.
  EXPECT_TRUE(FindLuauScripts(nullptr).empty());
}

}  // namespace
}  // namespace ombrel
