/*
 * Checks the two steps from a configured command line to a program on disk. The first splits the
 * line into a program and the untouched rest, and the second looks the program up in a search path
 * passed in by the caller. Real files in a temporary folder stand for the programs, so the lookup
 * runs against the file system. One part moves the process into a folder holding a matching file,
 * to show that the current folder plays no role.
 */
#include "addin/external/program_resolution.h"

#include <gtest/gtest.h>

#include "external_test_support.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::WriteFile;

TEST(SplitCommandLine, TakesTheFirstItemQuotedOrUpToABlank) {
  struct Case {
    const char* line;
    const char* program;
    const char* arguments;
  };
  // The arguments keep their leading blank or tab, so program and rest can be joined again
  // unchanged. Without quotes the first blank ends the program, which is why the last line splits
  // after "C:\Program".
  const Case cases[] = {
      {R"("C:\Program Files\w.exe" -x)", R"(C:\Program Files\w.exe)", " -x"},
      {R"(w.exe -x "y z")", "w.exe", R"( -x "y z")"},
      {"  w", "w", ""},
      {"w\t-a", "w", "\t-a"},
      {"", "", ""},
      {R"("unterminated)", "unterminated", ""},
      {R"(C:\Program Files\w.exe)", R"(C:\Program)", R"( Files\w.exe)"},
  };
  for (const Case& c : cases) {
    const ProgramAndArguments got = SplitCommandLine(c.line);
    EXPECT_EQ(got.program, c.program) << c.line;
    EXPECT_EQ(got.arguments, c.arguments) << c.line;
  }
}

TEST(ResolveProgram, SearchesOnlyAbsolutePathFolders) {
  TempFolder dir("resolve");
  const fs::path bin1 = dir.Path() / "bin1", bin2 = dir.Path() / "bin 2", here = dir.Path() / "here";
  WriteFile(bin1 / "tool", "");
  WriteFile(bin2 / "tool", "");
  WriteFile(bin2 / "other", "");
  WriteFile(bin2 / "win.exe", "");
  WriteFile(bin2 / "script.bat", "");
  WriteFile(here / "onlyhere", "");
  fs::create_directories(bin1 / "other");  // a folder of that name is no program
  // The second entry is in quotes, as PATH entries on Windows may be, and they must be taken off
  // before the folder is used.
  const std::string path = bin1.string() + ":\"" + bin2.string() + "\"";
  const auto resolve = [&](const char* program, const std::string& searchPath, std::string_view suffix = "") {
    return ResolveProgram(program, searchPath, ':', suffix);
  };

  // Both folders hold "tool", and the earlier entry wins.
  EXPECT_EQ(resolve("tool", path), bin1 / "tool");
  EXPECT_EQ(resolve("other", path), bin2 / "other");
  // The bare name is not there, so the suffix is added: "win" is found as "win.exe". A name that
  // exists as written needs no suffix.
  EXPECT_EQ(resolve("win", path, ".exe"), bin2 / "win.exe");
  EXPECT_EQ(resolve("script.bat", path, ".exe"), bin2 / "script.bat");
  // Only the given suffix is tried, so the .bat file is not found under its bare name.
  EXPECT_EQ(resolve("script", path, ".exe"), std::nullopt);
  // An absolute program is checked directly and needs no search path, though the suffix still
  // applies to it.
  EXPECT_EQ(resolve((bin2 / "other").string().c_str(), ""), bin2 / "other");
  EXPECT_EQ(resolve((bin2 / "win").string().c_str(), "", ".exe"), bin2 / "win.exe");
  EXPECT_EQ(resolve((bin2 / "absent").string().c_str(), path), std::nullopt);
  EXPECT_EQ(resolve("absent", path), std::nullopt);
  EXPECT_EQ(resolve("", path), std::nullopt);

  // Never the current folder: not by a relative path, nor by "." or an empty entry of PATH.
  fs::current_path(here);
  // The added text makes entries of "." and of nothing, both of which would mean the current
  // folder, where the file does exist.
  EXPECT_EQ(resolve("onlyhere", path + ":.::"), std::nullopt);
  EXPECT_EQ(resolve("onlyhere", "here"), std::nullopt);
  EXPECT_EQ(resolve("./onlyhere", path), std::nullopt);
  EXPECT_EQ(resolve("../here/onlyhere", path), std::nullopt);
  // The file exists below the search folder, but a relative name with a folder part is not joined
  // to search entries.
  EXPECT_EQ(resolve("bin1/tool", dir.Path().string()), std::nullopt);
  // The process must leave the folder before TempFolder removes it, since Windows does not delete
  // a current folder.
  fs::current_path(dir.Path().parent_path());
}

}  // namespace
}  // namespace ombrel
