// The build tool that compiles scripts for the add-in's resources.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so the size checks in the tests fail cleanly instead of
// indexing nothing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the tool started next sees the whole
// file.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The quotes keep paths with spaces in one piece, and the tool's error output goes to a file for
// the test to read. How a non-zero status is encoded depends on the platform, so callers compare
// with 0.
int RunTool(const fs::path& source, const fs::path& output, const fs::path& errors) {
  const std::string command = std::string("\"") + OMBREL_LUAU_BYTECODE_TOOL + "\" \"" + source.string() + "\" \"" +
                              output.string() + "\" 2>\"" + errors.string() + "\"";
  return std::system(command.c_str());
}

TEST(LuauBytecodeTool, BootScriptIsVersion6WithTypeVersion3) {
  const std::string bytecode = ReadFile(OMBREL_BOOT_BYTECODE_FILE);
  ASSERT_GE(bytecode.size(), 2u);
  EXPECT_EQ(static_cast<int>(bytecode[0]), 6);
  EXPECT_EQ(static_cast<int>(bytecode[1]), 3);
}

TEST(LuauBytecodeTool, CompilesGoodSourceAndRefusesBadSource) {
  // The random suffix keeps test runs that happen at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("ombrel_bytecode_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);

  WriteFile(dir / "good.luau", "return function(x) return x * 2 end\n");
  ASSERT_EQ(RunTool(dir / "good.luau", dir / "good.luauc", dir / "good.err"), 0);
  const std::string good = ReadFile(dir / "good.luauc");
  ASSERT_GE(good.size(), 2u);
  EXPECT_EQ(static_cast<int>(good[0]), 6);

  // A compile error fails the build with the position, and writes nothing.
  WriteFile(dir / "bad.luau", "local x = \nreturn (\n");
  EXPECT_NE(RunTool(dir / "bad.luau", dir / "bad.luauc", dir / "bad.err"), 0);
  EXPECT_FALSE(fs::exists(dir / "bad.luauc"));
  EXPECT_NE(ReadFile(dir / "bad.err").find("bad.luau:"), std::string::npos) << ReadFile(dir / "bad.err");

  // A source that doesn't exist has to fail the build too.
  EXPECT_NE(RunTool(dir / "missing.luau", dir / "missing.luauc", dir / "missing.err"), 0);
  fs::remove_all(dir);
}

}  // namespace
