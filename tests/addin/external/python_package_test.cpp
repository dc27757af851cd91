/*
 * Checks three layers of installing a Python package: reading zip archives, validating entry
 * paths, and placing the package folder. The first tests work directly on ZipArchive and
 * ContainedPath. The fixture tests build archives in memory with MakeZip, pass them to
 * InstallPythonPackage, and compare the result code, the log text and the files on disk. Several
 * tests install more than once into the same folder, so the order of calls matters: later results
 * depend on the marker and files that earlier installs left. The log is cleared between steps
 * where a message must come from the latest install.
 */
#include "addin/external/python_package.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "addin/external/contained_path.h"
#include "addin/external/zip_archive.h"
#include "common/platform_process.h"
#include "external_test_support.h"
#include "zip_builder.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::FilesBelow;
using test::LogCapture;
using test::MakeZip;
using test::ReadFile;
using test::TempFolder;
using test::ZipItem;

// The directory bit of the DOS file attributes. It makes an entry a folder even when its name has
// no trailing slash.
constexpr std::uint32_t kDosFolderBit = 0x10;
// Beside a placed package: the package's folder and its lock file.
const std::vector<std::string> kPlaced = {"python", "python.lock"};

TEST(ZipArchive, ListsAndExtractsEntries) {
  TempFolder dir("zip-read");
  // Indexes follow this order. Entry 2 is a folder by its trailing slash, entry 3 only by its
  // attribute bit.
  const auto bytes = MakeZip({{"a.py", "print(1)\n"}, {"pkg/b.txt", std::string(100000, 'b')}, {"pkg/", ""},
                              {"flagged", "", kDosFolderBit}});
  auto zip = ZipArchive::Open(bytes);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->EntryCount(), 4);
  EXPECT_EQ(zip->Entry(1)->name, "pkg/b.txt");
  EXPECT_EQ(zip->Entry(1)->size, 100000u);
  EXPECT_FALSE(zip->Entry(0)->isFolder);
  EXPECT_TRUE(zip->Entry(2)->isFolder);
  EXPECT_TRUE(zip->Entry(3)->isFolder);
  // With four entries the last index is 3, so 4 is the first one out of range and must yield an
  // empty result.
  EXPECT_FALSE(zip->Entry(4));
  // Out of order, as the index asks.
  ASSERT_TRUE(zip->Extract(1, dir.Path() / "b.txt"));
  ASSERT_TRUE(zip->Extract(0, dir.Path() / "a.py"));
  EXPECT_EQ(ReadFile(dir.Path() / "a.py"), "print(1)\n");
  EXPECT_EQ(ReadFile(dir.Path() / "b.txt"), std::string(100000, 'b'));
  // Extract handles files only; both kinds of folder entry make it return false.
  EXPECT_FALSE(zip->Extract(2, dir.Path() / "folder"));
  EXPECT_FALSE(zip->Extract(3, dir.Path() / "flagged"));
}

TEST(ZipArchive, RefusesWhatIsNoArchiveAndDamagedContent) {
  const std::string junk = "PK\x03\x04 not really a zip";
  EXPECT_FALSE(ZipArchive::Open(test::Bytes(junk)));
  EXPECT_FALSE(ZipArchive::Open({}));

  TempFolder dir("zip-damaged");
  auto bytes = MakeZip({{"a.txt", std::string(5000, 'a')}});
  // Flip a byte of the compressed data (after the 30-byte local header and the name).
  bytes[30 + 5 + 10] ^= std::byte{0x55};
  // The flipped byte is at index 45, inside the entry's data, so the directory at the end of the
  // archive is still intact. Opening therefore succeeds and the damage has to surface in Extract.
  auto zip = ZipArchive::Open(bytes);
  ASSERT_TRUE(zip);
  EXPECT_FALSE(zip->Extract(0, dir.Path() / "a.txt"));
}

TEST(ContainedPath, KeepsRelativePathsInsideAndRefusesTheRest) {
  // Pairs of input and expected generic form: backslashes become slashes, and "./a//b/" loses its
  // dot, its empty part and its trailing slash. Several names are near misses of reserved ones:
  // "com10" has two digits, C2 B4 is an acute accent rather than a superscript digit, and
  // "COM\xC2\xB9x" goes on after the digit.
  const std::pair<const char*, const char*> accepted[] = {
      {"a.py", "a.py"}, {"pkg/mod.py", "pkg/mod.py"}, {"pkg\\mod.py", "pkg/mod.py"}, {"./a//b/", "a/b"},
      {"venv", "venv"}, {".venv", ".venv"}, {"x y/z.py", "x y/z.py"}, {"console.py", "console.py"},
      {"com10", "com10"}, {"a..b", "a..b"}, {"caf\xC3\xA9.py", "caf\xC3\xA9.py"},
      {"COM\xC2\xB4", "COM\xC2\xB4"}, {"COM\xC2\xB9x", "COM\xC2\xB9x"}};
  for (const auto& [text, path] : accepted) {
    const auto got = ContainedPath(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->generic_string(), path) << text;
  }
  // "a/.." climbs no higher than the folder but names the folder itself, so it is refused like "."
  // is. Reserved device names count in either case, with an extension, and in any path component.
  // Components ending in a dot or blank are refused because Windows drops those characters, so the
  // name would reach a different file. The last entry encodes a value above U+10FFFF.
  const char* refused[] = {"", ".", "./", "..", "../x", "..\\x", "a/../../x", "a/..", "/x", "\\x", "\\\\srv\\s\\x",
                           "//srv/s/x", "C:x", "C:\\x", "c:/x", "a:b", "file.txt:stream", "CON", "con.py", "NUL",
                           "pkg/nul.txt", "AUX", "PRN", "COM1", "lpt9.log", "CONIN$", "a\"b", "a<b", "a|b", "a?",
                           "a*", "tab\there", "dot./x", "blank /x", "...",
                           // COM and LPT with a superscript digit, as Windows reserves them too
                           "COM\xC2\xB9", "com\xC2\xB2.py", "pkg/COM\xC2\xB3", "LPT\xC2\xB9.txt", "lpt\xC2\xB2",
                           "a/LPT\xC2\xB3.log",
                           // not UTF-8: a stray continuation byte, a cut sequence, an overlong form, a surrogate
                           "caf\x82.py", "pkg/\xC3", "\xC0\xAF", "\xED\xA0\x80.py", "\xF4\x90\x80\x80"};
  for (const char* text : refused) EXPECT_FALSE(ContainedPath(text)) << text;
}

class PythonPackageTest : public ::testing::Test {
 protected:
  // The "base" folder is not created here, so a test's first install or WriteFile has to make it.
  PythonPackageTest() : m_root("python-package"), m_python(m_root.Path() / "base" / "python") {}

  // Without requirements the field stays unset, and the placed package gets no requirements.txt.
  PackageInstall Install(const std::vector<std::byte>& archive, const char* requirements = nullptr) {
    PythonPackage package;
    package.archive = archive;
    // Bytes returns a span over the string it is given. The text is stored in the member first,
    // because a temporary string would be gone before the install reads it.
    if (requirements) package.requirements = test::Bytes(m_requirements = requirements);
    return InstallPythonPackage(*m_log, package, m_python);
  }
  // Files left beside the python folder (staging or old folders).
  std::vector<std::string> Siblings() const {
    std::vector<std::string> names;
    // Lists folders as well as files, which FilesBelow does not. The iterator throws if the parent
    // folder does not exist yet.
    for (const auto& e : fs::directory_iterator(m_python.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before m_python, whose initializer reads this folder's path.
  TempFolder m_root;
  fs::path m_python;
  LogCapture m_log;
  std::string m_requirements;
};

TEST_F(PythonPackageTest, ExtractsKeepsAndReplacesAWholePackage) {
  const auto v1 = MakeZip({{"main.py", "v1"}, {"ombrel/__init__.py", ""}, {"ombrel/old.py", "old"}});
  ASSERT_EQ(Install(v1, "pyzmq\n"), PackageInstall::Extracted) << m_log.Text();
  // The install itself adds the marker .ombrel-package and requirements.txt; neither is in the
  // archive.
  EXPECT_EQ(FilesBelow(m_python), (std::vector<std::string>{".ombrel-package", "main.py", "ombrel/__init__.py",
                                                            "ombrel/old.py", "requirements.txt"}));
  EXPECT_EQ(ReadFile(m_python / "requirements.txt"), "pyzmq\n");
  EXPECT_EQ(Siblings(), kPlaced);

  // The same package again: kept as it is, the environment made in it included.
  test::WriteFile(m_python / "venv" / "made-later", "x");
  m_log.Clear();
  EXPECT_EQ(Install(v1, "pyzmq\n"), PackageInstall::Kept);
  EXPECT_TRUE(m_log.Has("Python directory already exists, skipping extraction")) << m_log.Text();
  EXPECT_TRUE(fs::exists(m_python / "venv" / "made-later"));

  // Another dependency list is another package.
  EXPECT_EQ(Install(v1, "pyzmq\nnumpy\n"), PackageInstall::Extracted);
  EXPECT_EQ(ReadFile(m_python / "requirements.txt"), "pyzmq\nnumpy\n");
  EXPECT_FALSE(fs::exists(m_python / "venv"));

  // An upgraded archive replaces everything, files it no longer has included.
  const auto v2 = MakeZip({{"main.py", "v2"}, {"ombrel/__init__.py", ""}});
  // No requirements are passed this time, so the requirements.txt of the previous install must
  // vanish too.
  EXPECT_EQ(Install(v2), PackageInstall::Extracted);
  EXPECT_EQ(FilesBelow(m_python), (std::vector<std::string>{".ombrel-package", "main.py", "ombrel/__init__.py"}));
  EXPECT_EQ(ReadFile(m_python / "main.py"), "v2");
  EXPECT_EQ(Siblings(), kPlaced);
}

TEST_F(PythonPackageTest, APackageThatLostAFileIsExtractedAgain) {
  const auto archive = MakeZip({{"main.py", "v1"}, {"pyproject.toml", "[project]\n"}, {"ombrel/__init__.py", ""}});
  ASSERT_EQ(Install(archive, "pyzmq\n"), PackageInstall::Extracted) << m_log.Text();
  // Something took a carried file away (a venv folder built over it, a user);
  // the marker still matches.
  for (const char* lost : {"pyproject.toml", "ombrel/__init__.py", "requirements.txt"}) {
    SCOPED_TRACE(lost);
    fs::remove(m_python / lost);
    m_log.Clear();
    EXPECT_EQ(Install(archive, "pyzmq\n"), PackageInstall::Extracted) << m_log.Text();
    // requirements.txt is checked like the archive's files, although it comes from the separate
    // dependency list.
    EXPECT_TRUE(m_log.Has(std::string("lacks ") + lost + " of its package")) << m_log.Text();
    EXPECT_EQ(FilesBelow(m_python), (std::vector<std::string>{".ombrel-package", "main.py", "ombrel/__init__.py",
                                                              "pyproject.toml", "requirements.txt"}));
  }
  // A carried file that became a folder counts as lost too.
  fs::remove(m_python / "main.py");
  // The path main.py still exists after this, so a check for mere existence would wrongly keep the
  // package.
  fs::create_directories(m_python / "main.py" / "Scripts");
  EXPECT_EQ(Install(archive, "pyzmq\n"), PackageInstall::Extracted);
  EXPECT_EQ(ReadFile(m_python / "main.py"), "v1");
  EXPECT_EQ(Install(archive, "pyzmq\n"), PackageInstall::Kept);
}

TEST_F(PythonPackageTest, AFolderWithoutMarkerIsReplaced) {
  // These files exist without a marker, so nothing vouches that the package is whole, and stale.py
  // must not survive the install.
  test::WriteFile(m_python / "main.py", "half");
  test::WriteFile(m_python / "stale.py", "x");
  ASSERT_EQ(Install(MakeZip({{"main.py", "whole"}})), PackageInstall::Extracted);
  EXPECT_EQ(FilesBelow(m_python), (std::vector<std::string>{".ombrel-package", "main.py"}));
}

TEST_F(PythonPackageTest, AFailedExtractionLeavesThePreviousPackageAndNothingElse) {
  ASSERT_EQ(Install(MakeZip({{"main.py", "good"}})), PackageInstall::Extracted);
  // Each set begins with a valid main.py holding "new". If entries were written straight into the
  // placed folder, the "good" content checked below would be lost before the bad entry was
  // reached.
  const std::vector<std::vector<ZipItem>> broken = {
      {{"main.py", "new"}, {"pkg/", ""}, {"pkg/a.py", ""}},  // a folder entry
      {{"main.py", "new"}, {"flagged", "", kDosFolderBit}},
      {{"main.py", "new"}, {"../escape.py", "x"}},
  };
  for (const auto& items : broken) {
    SCOPED_TRACE(items[1].name);
    m_log.Clear();
    EXPECT_EQ(Install(MakeZip(items)), PackageInstall::Failed);
    EXPECT_TRUE(m_log.Has("Python extraction failed")) << m_log.Text();
    EXPECT_EQ(ReadFile(m_python / "main.py"), "good");
    EXPECT_EQ(Siblings(), kPlaced);
  }
  // The same files without the folder entry go in.
  EXPECT_EQ(Install(MakeZip({{"main.py", "new"}, {"pkg/a.py", ""}})), PackageInstall::Extracted);
}

TEST_F(PythonPackageTest, EntriesThatWouldLeaveTheFolderAreRefusedAndNothingIsWritten) {
  const char* names[] = {"../x", "..\\x", "a/../../x", "/x", "\\x", "\\\\srv\\s\\x", "C:x", "C:\\x", "a:b",
                         "main.py:stream", "CON", "NUL", "nul.txt", "pkg/COM1.py", "LPT1", "COM\xC2\xB9.py",
                         "pkg/LPT\xC2\xB2", "caf\x82.py"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    m_log.Clear();
    // The harmless ok.py comes first, so the refusal must also leave no trace of an entry that was
    // acceptable.
    EXPECT_EQ(Install(MakeZip({{"ok.py", "fine"}, {name, "evil"}})), PackageInstall::Failed);
    EXPECT_TRUE(m_log.Has(std::string("Refused zip entry ") + name)) << m_log.Text();
    EXPECT_EQ(FilesBelow(m_root.Path()), std::vector<std::string>{"base/python.lock"})
        << "written somewhere under the test folder";
    EXPECT_FALSE(fs::exists(m_python));
    // FilesBelow sees regular files only; this also catches an empty staging folder left behind.
    EXPECT_EQ(Siblings(), std::vector<std::string>{"python.lock"});
  }
  // An absolute entry name could land outside the test folder, where the checks above do not look.
  EXPECT_FALSE(fs::exists("/x"));
}

TEST_F(PythonPackageTest, LeftoverStagingAndOldFoldersAreNeverReusedAndAreRemoved) {
  // An earlier run of a process with this id left staging folders under every
  // name this run could take first, and another left an old package.
  const std::string pid = std::to_string(platform::CurrentProcessId());
  // Each leftover holds a stale.py. If a staging folder were reused as it stands, that file would
  // show up in the placed package.
  for (int n = 0; n < 200; ++n) test::WriteFile(m_python.string() + ".partial-" + pid + "-" + std::to_string(n) + "/stale.py", "");
  test::WriteFile(m_python.string() + ".old-1-0/ombrel/old.py", "");
  ASSERT_EQ(Install(MakeZip({{"main.py", "new"}})), PackageInstall::Extracted) << m_log.Text();
  EXPECT_EQ(FilesBelow(m_python), (std::vector<std::string>{".ombrel-package", "main.py"}));
  EXPECT_EQ(Siblings(), kPlaced);
}

TEST_F(PythonPackageTest, TheTopLevelNamesOfAPackage) {
  PythonPackage package;
  // The backslash in "_build\\b.py" separates components, so the top-level name is "_build". The
  // two files under ombrel give one name.
  const auto archive = MakeZip({{"main.py", ""}, {"ombrel/__init__.py", ""}, {"ombrel/cli.py", ""},
                                {"wheels/pyzmq.whl", ""}, {"_build\\b.py", ""}});
  package.archive = archive;
  // The marker is listed although the archive lacks it. The order is by byte value: the dot, then
  // the underscore, then lowercase letters.
  EXPECT_EQ(PackageTopLevelNames(package),
            (std::vector<std::string>{".ombrel-package", "_build", "main.py", "ombrel", "wheels"}));
  const std::string requirements = "pyzmq\n";
  package.requirements = test::Bytes(requirements);
  EXPECT_EQ(PackageTopLevelNames(package), (std::vector<std::string>{".ombrel-package", "_build", "main.py", "ombrel",
                                                                     "requirements.txt", "wheels"}));
}

TEST_F(PythonPackageTest, RequirementsThatCannotBeWrittenFailThePackage) {
  // The archive's folder takes the requirements file's place.
  EXPECT_EQ(Install(MakeZip({{"main.py", ""}, {"requirements.txt/x", ""}}), "pyzmq\n"), PackageInstall::Failed);
  EXPECT_TRUE(m_log.Has("Failed to write requirements.txt")) << m_log.Text();
  // A failure after the archive's own files were readable must still keep the incomplete package
  // from being placed.
  EXPECT_FALSE(fs::exists(m_python));
}

TEST_F(PythonPackageTest, AFileInPlaceOfTheFolderIsLeftAlone) {
  test::WriteFile(m_python, "not a folder");
  EXPECT_EQ(Install(MakeZip({{"main.py", ""}})), PackageInstall::Failed);
  EXPECT_EQ(ReadFile(m_python), "not a folder");
  // Here "python" is the plain file itself, next to the lock file; no staging folder remains.
  EXPECT_EQ(Siblings(), kPlaced);
}

TEST_F(PythonPackageTest, NoArchiveNoPackage) {
  const std::string junk = "not a zip";
  PythonPackage package;
  package.archive = test::Bytes(junk);
  // Called directly because the fixture's Install takes a vector of bytes, while Bytes gives a
  // span over the string.
  EXPECT_EQ(InstallPythonPackage(*m_log, package, m_python), PackageInstall::Failed);
  EXPECT_TRUE(m_log.Has("Failed to open Python zip archive"));
  EXPECT_FALSE(fs::exists(m_python));
}

}  // namespace
}  // namespace ombrel
