/*
 * Tests how the resources carried by an add-in become an extracted Python folder and the name of
 * its entry script. The fixture passes lookups to the initializer directly, so no real module
 * resources are needed, and a temporary folder takes the place of the local application data.
 * Results are read through two global getters, which is why the tests check them after failures as
 * well as successes: a value from an earlier open must not survive.
 */
#include "addin/external/python_resources.h"

#include <gtest/gtest.h>

#include "addin/external/python_entry_script.h"
#include "external_test_support.h"
#include "zip_builder.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using Status = platform::ResourceLookup::Status;
using test::LogCapture;
using test::TempFolder;

// The lookup refers to the caller's bytes without copying them, so they must live until the
// initializer has run.
platform::ResourceLookup Found(std::span<const std::byte> bytes) { return {Status::Found, bytes}; }

TEST(EntryScriptName, TrimsDefaultsAndAcceptsOnlyPlainFileNames) {
  // Blanks, line ends and a trailing null are trimmed first, and an empty rest means "main.py".
  // The ".py" check minds case, so "MAIN.PY" gets a second extension. The string with the null
  // needs its length of 2 spelled out, or the null would be lost.
  const std::pair<std::string, std::string> accepted[] = {
      {"", "main.py"},          {"main", "main.py"},      {"worker.py", "worker.py"}, {"MAIN.PY", "MAIN.PY.py"},
      {"ab", "ab.py"},          {" worker.py\r\n", "worker.py"}, {std::string("w\0", 2), "w.py"},
      {"\n", "main.py"},        {"my worker.py", "my worker.py"}};
  for (const auto& [text, name] : accepted) EXPECT_EQ(EntryScriptName(text).value_or("(refused)"), name) << text;
  // Names with folder or drive parts could lead out of the package, and a leading dash would be
  // read by Python as an option. Device names, quotes and control characters are refused too.
  const char* refused[] = {"a/b.py", "..\\b.py", "C:b.py", "-c.py", "--help", "\"q.py", "CON.py", "nul",
                           "a:b.py", "x\ty.py"};
  for (const char* text : refused) EXPECT_FALSE(EntryScriptName(text)) << text;
}

class PythonResourcesTest : public ::testing::Test {
 protected:
  PythonResourcesTest() : m_root("python-resources"), m_zip(test::MakeZip({{"main.py", "print()"}})) {}

  // Leaving out appData means the test folder, so a missing folder needs the extra flag: an empty
  // optional alone could not tell the two apart.
  bool Init(const PythonResources& r, std::optional<fs::path> appData = std::nullopt, bool noAppData = false) {
    if (!appData && !noAppData) appData = m_root.Path();
    return InitializePythonResources(*m_log, r, fs::path("/addins/Sales Tools.xll"), appData);
  }
  // The result holds views of m_zip and m_entry. Another call overwrites m_entry, so use each
  // result before asking for the next.
  PythonResources Carried(const std::string& entry) {
    m_entry = entry;
    return {Found(m_zip), Found(test::Bytes(m_entry)), {}};
  }

  TempFolder m_root;
  std::vector<std::byte> m_zip;
  std::string m_entry;
  LogCapture m_log;
};

TEST_F(PythonResourcesTest, NoArchiveIsNoPackage) {
  // An add-in without Python is a normal case and counts as success, with both getters empty.
  EXPECT_TRUE(Init({}));
  EXPECT_TRUE(m_log.Has("No Python resources found in XLL"));
  EXPECT_EQ(GetPythonDirectory(), fs::path());
  EXPECT_EQ(GetPythonEntrypoint(), "");
}

TEST_F(PythonResourcesTest, AnArchiveNeedsAnEntryPoint) {
  EXPECT_FALSE(Init({Found(m_zip), {}, {}}));
  EXPECT_TRUE(m_log.Has("Python zip found but entrypoint resource missing"));
  // The first lookup found no entry point, while this one has a status of its own for a resource
  // that could not be loaded. Each has its own message.
  EXPECT_FALSE(Init({Found(m_zip), {Status::Unavailable, {}}, {}}));
  EXPECT_TRUE(m_log.Has("Failed to load Python entrypoint resource"));
  EXPECT_EQ(GetPythonDirectory(), fs::path());
  EXPECT_EQ(GetPythonEntrypoint(), "");
}

TEST_F(PythonResourcesTest, ExtractsIntoThePerAddinFolderWithTheTrimmedEntryPoint) {
  ASSERT_TRUE(Init(Carried("worker.py\r\n"))) << m_log.Text();
  // The folder takes the add-in's file name without ".xll", so add-ins with different names do not
  // share a package.
  const fs::path python = m_root.Path() / "ombrel" / "Sales Tools" / "python";
  EXPECT_EQ(GetPythonDirectory(), python);
  EXPECT_EQ(GetPythonEntrypoint(), "worker.py");
  EXPECT_TRUE(fs::exists(python / "main.py"));
  EXPECT_FALSE(fs::exists(python / "requirements.txt"));
}

// Each failure here follows a successful run, so the getter holds a real path that has to be
// cleared.
TEST_F(PythonResourcesTest, AnyFailureClearsThePythonDirectoryForThisOpen) {
  ASSERT_TRUE(Init(Carried("main.py")));
  ASSERT_FALSE(GetPythonDirectory().empty());

  EXPECT_FALSE(Init(Carried("..\\evil.py")));
  EXPECT_TRUE(m_log.Has("is not a plain .py file name")) << m_log.Text();
  EXPECT_EQ(GetPythonDirectory(), fs::path());

  ASSERT_TRUE(Init(Carried("main.py")));
  // The flag passes an empty application data folder, so there is no place to extract to.
  EXPECT_FALSE(Init(Carried("main.py"), std::nullopt, true));
  EXPECT_TRUE(m_log.Has("Failed to get LocalAppData path"));
  EXPECT_EQ(GetPythonDirectory(), fs::path());

  ASSERT_TRUE(Init(Carried("main.py")));
  // The second entry points out of the folder, so this run fails during extraction, later than the
  // two before.
  const auto broken = test::MakeZip({{"main.py", ""}, {"../x.py", ""}});
  m_entry = "main.py";
  EXPECT_FALSE(Init({Found(broken), Found(test::Bytes(m_entry)), {}}));
  EXPECT_EQ(GetPythonDirectory(), fs::path());
}

TEST_F(PythonResourcesTest, RequirementsAreWrittenOnlyWhenCarried) {
  const std::string requirements = "pyzmq\n";
  PythonResources r = Carried("main.py");
  r.requirements = {Status::Unavailable, {}};  // an empty resource
  ASSERT_TRUE(Init(r));
  EXPECT_FALSE(fs::exists(GetPythonDirectory() / "requirements.txt"));
  // The archive is unchanged, but adding requirements makes it a different package, so it is
  // extracted again instead of being kept without the file.
  r.requirements = Found(test::Bytes(requirements));
  ASSERT_TRUE(Init(r));
  EXPECT_EQ(test::ReadFile(GetPythonDirectory() / "requirements.txt"), requirements);
}

}  // namespace
}  // namespace ombrel
