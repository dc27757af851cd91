#include "common/platform_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tests/test_support/scratch_folder.h"

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;

using test::ScratchFolder;

void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

#ifdef _WIN32
// Wine has no Windows way to make a link (CreateSymbolicLinkW does nothing),
// so the link is a Linux one, made with the Linux call itself. Its target is
// always a scratch folder of the test: Wine, removing a link, may remove what
// it points to.
bool MakeFolderLink(const fs::path& target, const fs::path& link) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  const auto unixName =
      reinterpret_cast<UnixName>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (unixName == nullptr) return false;
  char* from = unixName(target.c_str());
  char* to = unixName(link.c_str());
  long result = -1;
  if (from != nullptr && to != nullptr) {
    constexpr long kSymlink = 88;
    asm volatile("syscall" : "=a"(result) : "0"(kSymlink), "D"(from), "S"(to) : "rcx", "r11", "memory");
  }
  HeapFree(GetProcessHeap(), 0, from);
  HeapFree(GetProcessHeap(), 0, to);
  return result == 0;
}
#else
bool MakeFolderLink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
}
#endif

TEST(RemoveTree, RemovesAWholeTreeAndNothingMissingIsAnError) {
  const fs::path root = ScratchFolder("ombrel-remove-tree");
  const fs::path tree = root / "venv";
  WriteFile(tree / "pyvenv.cfg", "home = x\n");
  WriteFile(tree / "Lib" / "site-packages" / "ombrel" / "__init__.py", "");
  WriteFile(tree / "Scripts" / "locked.txt", "read-only");
  fs::permissions(tree / "Scripts" / "locked.txt", fs::perms::owner_read, fs::perm_options::replace);
  fs::create_directories(tree / "empty");

  const TreeRemoval removal = RemoveTree(tree);
  EXPECT_TRUE(removal.removed) << removal.at.string() << ": " << removal.error.message();
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(RemoveTree(tree).removed);
  EXPECT_TRUE(RemoveTree(root / "never there" / "x").removed);
}

TEST(RemoveTree, NeverEntersALinkToAFolder) {
  const fs::path root = ScratchFolder("ombrel-remove-tree-link");
  const fs::path target = root / "target";
  WriteFile(target / "keep.txt", "kept");
  WriteFile(target / "inner" / "keep.txt", "kept");
  const fs::path tree = root / "python.old-1-0";
  WriteFile(tree / "main.py", "");
  const fs::path link = tree / "venv" / "lib64";
  WriteFile(tree / "venv" / "pyvenv.cfg", "");
  ASSERT_TRUE(MakeFolderLink(target, link));

  const TreeRemoval removal = RemoveTree(tree);
  // What the link points to is untouched, whether the link could go or not.
  EXPECT_TRUE(Exists(target / "keep.txt"));
  EXPECT_TRUE(Exists(target / "inner" / "keep.txt"));
  if (removal.removed) {
    EXPECT_FALSE(Exists(tree));
  } else {
    // Where a link cannot be opened as itself (Wine), the removal stops at it.
    EXPECT_EQ(removal.at, link) << removal.error.message();
    EXPECT_TRUE(Exists(link / "keep.txt"));
  }
#ifndef _WIN32
  EXPECT_TRUE(removal.removed) << removal.error.message();
#endif
}

}  // namespace
}  // namespace ombrel::platform
