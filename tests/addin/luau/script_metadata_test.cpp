// Reading script metadata: the entries of a script and what a description
// adds to a declaration.
#include <gtest/gtest.h>

#include "addin/luau/script_metadata.h"
#include "luau_test_support.h"
#include "nlohmann/json.hpp"

namespace ombrel {
namespace {

TEST(CollectMetadataEntriesTest, OneEntryPerDescriptionWithATextName) {
  // Five elements, of which three are passed over: a name that is a number, a bare string and an
  // object without a name.
  const std::string text =
      R"({"script_name": "s", "functions": [{"config_name": 5}, {"config_name": "F"}, "x", {}, {"config_name": "G"}]})";
  const auto entries = CollectMetadataEntries(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].config_name, "F");
  EXPECT_EQ(entries[1].config_name, "G");
  EXPECT_EQ(*entries[0].metadata_json, text);
  // These are pointers: the entries share one copy of the text, which is the whole document and
  // not just their own part.
  EXPECT_EQ(entries[0].metadata_json, entries[1].metadata_json);
  // Valid JSON without a "functions" array is no error and gives no entries. The key is matched
  // with its case.
  for (const char* empty : {"null", "[]", "{}", R"({"functions": {}})", R"({"Functions": []})", "\"text\""}) {
    EXPECT_TRUE(CollectMetadataEntries(empty).empty()) << empty;
  }
  // Text that is not exactly one JSON value throws, which includes empty text, a second value and
  // comments.
  for (const char* invalid : {"{", "", R"({"functions": []} // c)", R"({} {})", "/* c */ {}"}) {
    EXPECT_THROW(CollectMetadataEntries(invalid), nlohmann::json::exception) << invalid;
  }
}

TEST(ApplyScriptMetadataTest, CompletesTheFirstMatchingDescription) {
  const std::string text = R"({"functions": [
      {"config_name": "f", "execution_type": "sync"},
      {"config_name": "F", "execution_type": "async", "parameters": [
          {"name": "x", "type": "any", "optional": false}, {"name": "y", "description": "why"},
          {"name": ""}, {"type": "n"}, {"name": 3}, "p", {"name": "z", "type": 1, "description": 2}]},
      {"config_name": "F", "execution_type": "other"},
      {"config_name": "NoType", "execution_type": false}]})";
  FunctionConfig config;
  config.name = "F";
  // 'f' is passed over for its case and the later "other" entry for coming second. Of seven
  // parameters x, y and z remain; z keeps its place although its type and description are not
  // text, and gets the defaults.
  ApplyScriptMetadata(text, "F", config);
  EXPECT_EQ(config.execution_type, "async");
  ASSERT_EQ(config.parameters.size(), 3u);
  EXPECT_EQ(config.parameters[0].type, "any");
  EXPECT_EQ(config.parameters[1].type, "Q");
  EXPECT_EQ(config.parameters[1].description, "why");
  EXPECT_EQ(config.parameters[2].name, "z");
  EXPECT_EQ(config.parameters[2].type, "Q");
  EXPECT_EQ(config.parameters[2].description, "");

  FunctionConfig untyped;
  untyped.execution_type = "sync";
  ApplyScriptMetadata(text, "NoType", untyped);
  // A type that is not text leaves the value already in the config.
  EXPECT_EQ(untyped.execution_type, "sync");
  FunctionConfig unknown;
  ApplyScriptMetadata(text, "G", unknown);
  EXPECT_EQ(unknown.execution_type, "sync");
  EXPECT_TRUE(unknown.parameters.empty());
}

// The first text fails to parse; the second fails at the number used as config_name.
// CollectMetadataEntries skips such an entry, whereas here it ends the search before F is reached.
TEST(ApplyScriptMetadataTest, JsonErrorsAreLoggedAndChangeNothing) {
  test::LogCapture capture;
  FunctionConfig config;
  ApplyScriptMetadata("{", "F", config);
  ApplyScriptMetadata(R"({"functions": [{"config_name": 5}, {"config_name": "F", "execution_type": "async"}]})",
                      "F", config);
  EXPECT_EQ(config.execution_type, "sync");
  EXPECT_EQ(capture.Sink().Lines(spdlog::level::err).size(), 2u);
  for (const std::string& line : capture.Sink().Lines(spdlog::level::err)) {
    EXPECT_EQ(line.rfind("JSON parsing failed: ", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace ombrel
