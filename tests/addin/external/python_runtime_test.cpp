// The bootstrap against a recording interpreter stand-in (a shell script).
#include "addin/external/python_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "addin/external/external_process_manager.h"
#include "addin/external/python_folder.h"
#include "addin/external/python_resources.h"
#include "addin/shell/excel_api.h"
#include "external_test_support.h"
#include "fake_excel.h"
#include "zip_builder.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempFolder;

// Records "<folder>\t<program>\t<arg>..." per run, in one write, since
// workers run at once; makes the Windows layout for the environments it
// creates; a worker sleeps until it is stopped.
constexpr const char* kFakePython = R"(#!/bin/sh
line=$(printf '%s\t%s' "$PWD" "$0"); for a in "$@"; do line=$(printf '%s\t%s' "$line" "$a"); done
printf '%s\n' "$line" >> "$FAKE_PYTHON_LOG"
case "$*" in
  *"-m venv "*|*"-m virtualenv "*)
    case "$*" in *"-m venv "*) [ -n "$FAKE_VENV_EXIT" ] && exit "$FAKE_VENV_EXIT";; esac
    for venv; do :; done
    mkdir -p "$venv/Scripts" && cp "$0" "$venv/Scripts/python.exe" && cp "$0" "$venv/Scripts/pythonw.exe"
    exit 0 ;;
  *"-m pip install"*) exit "${FAKE_PIP_EXIT:-0}" ;;
  *"-m ombrel"*) exec sleep 120 ;;
esac
exit 0
)";

class PythonRuntimeTest : public ::testing::Test {
 protected:
  PythonRuntimeTest() : m_root("python-runtime"), m_record(m_root.Path() / "runs.txt") {
    const fs::path bin = m_root.Path() / "bin dir";
    test::WriteFile(bin / "python", kFakePython);
    ::chmod((bin / "python").c_str(), 0755);
    m_oldPath = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + m_oldPath).c_str(), 1);
    ::setenv("FAKE_PYTHON_LOG", m_record.c_str(), 1);
    m_interpreter = bin / "python";
  }
  ~PythonRuntimeTest() override {
    ExternalProcessManager::ShutdownProcesses(m_log.Logger());
    ::setenv("PATH", m_oldPath.c_str(), 1);
    for (const char* v : {"FAKE_PYTHON_LOG", "FAKE_VENV_EXIT", "FAKE_PIP_EXIT"}) ::unsetenv(v);
  }

  // Extracts a package with these files into <root>/appdata/ombrel/Sales Tools/python.
  void Carry(std::vector<test::ZipItem> files, const char* requirements = nullptr) {
    m_zip = test::MakeZip(files);
    m_entry = "main.py\n";
    PythonResources r{{platform::ResourceLookup::Status::Found, m_zip},
                      {platform::ResourceLookup::Status::Found, test::Bytes(m_entry)},
                      {}};
    if (requirements) {
      r.requirements = {platform::ResourceLookup::Status::Found, test::Bytes(m_requirements = requirements)};
    }
    ASSERT_TRUE(InitializePythonResources(*m_log, r, fs::path("/x/Sales Tools.xll"), m_root.Path() / "appdata"));
    m_python = GetPythonDirectory();
  }
  void CarryProject(const char* requirements = nullptr) {
    Carry({{"main.py", ""}, {"pyproject.toml", "[project]\n"}, {"ombrel/__main__.py", ""}}, requirements);
  }
  bool Run(PythonConfig config = {}) {
    std::error_code ec;
    fs::remove(m_record, ec);
    return InitializePythonRuntime(m_log.Logger(), config, "Sales Tools");
  }
  // The recorded runs; waits for `atLeast` of them (workers start unawaited).
  std::vector<std::string> Runs(size_t atLeast = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::vector<std::string> lines = test::Lines(test::ReadFile(m_record));
      if (lines.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string Line(const fs::path& program, const std::string& arguments) const {
    return m_python.string() + "\t" + program.string() + "\t" + arguments;
  }
  fs::path Venv(const char* file) const { return m_python / "venv" / "Scripts" / file; }
  std::string Worker() const {
    return Line(Venv("pythonw.exe"), "-m\tombrel\tmain.py\t--xll-name\tSales Tools\t--reload");
  }
  std::string Check() const { return Line(m_interpreter, "-I\t--version"); }

  TempFolder m_root;
  fs::path m_record;
  fs::path m_interpreter;
  fs::path m_python;
  std::string m_oldPath;
  std::vector<std::byte> m_zip;
  std::string m_entry, m_requirements;
  LogCapture m_log;
  test::FakeExcel m_excel;
};

TEST_F(PythonRuntimeTest, FirstOpenBuildsTheEnvironmentOfflineAndStartsTheWorker) {
  CarryProject();
  ASSERT_TRUE(Run()) << m_log.Text();
  const std::string py = m_python.string();
  EXPECT_EQ(Runs(4), (std::vector<std::string>{
                         Check(),
                         Line(m_interpreter, "-I\t-m\tvenv\t" + py + "/venv"),
                         Line(Venv("python.exe"), "-I\t-m\tpip\tinstall\t--no-index\t--find-links\t" + py +
                                                      "/wheels\t--no-build-isolation\t" + py),
                         Worker(),
                     }));
  EXPECT_TRUE(m_log.Has("Constructed command: \"" + Venv("pythonw.exe").string() +
                        "\" -m ombrel \"main.py\" --xll-name \"Sales Tools\" --reload"))
      << m_log.Text();
  EXPECT_TRUE(fs::exists(m_python / "venv" / ".ombrel-ready"));
  const auto listed = ExternalProcessManager::Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].config.working_directory, py);
  EXPECT_EQ(listed[0].config.process_name, "python");
  EXPECT_EQ(m_excel.Calls(xlcAlert).size(), 1u);  // the creation notice

  // A later open finds the environment ready: the check, then the workers.
  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  ASSERT_TRUE(Run(PythonConfig{"venv", 2, "python"}));
  EXPECT_EQ(Runs(3), (std::vector<std::string>{Check(), Worker(), Worker()}));
  EXPECT_EQ(m_excel.Calls(xlcAlert).size(), 1u);
}

TEST_F(PythonRuntimeTest, AnEnvironmentWithoutItsMarkerIsRebuilt) {
  CarryProject("pyzmq\n");
  test::WriteFile(m_python / "venv" / "half-made", "");
  ASSERT_TRUE(Run()) << m_log.Text();
  const auto runs = Runs(4);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1], Line(m_interpreter, "-I\t-m\tvenv\t" + m_python.string() + "/venv"));
  EXPECT_EQ(runs[2], Line(Venv("python.exe"), "-I\t-m\tpip\tinstall\t-r\t" + m_python.string() + "/requirements.txt"));
  EXPECT_FALSE(fs::exists(m_python / "venv" / "half-made"));
}

TEST_F(PythonRuntimeTest, AFailedInstallLeavesNoReadyEnvironment) {
  CarryProject();
  ::setenv("FAKE_PIP_EXIT", "1", 1);
  EXPECT_FALSE(Run());
  EXPECT_TRUE(m_log.Has("ombrel-python installation failed with exit code: 1"));
  EXPECT_FALSE(fs::exists(m_python / "venv" / ".ombrel-ready"));
  EXPECT_TRUE(ExternalProcessManager::Listed().empty());

  ::unsetenv("FAKE_PIP_EXIT");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Runs(4).size(), 4u);  // check, venv, install, worker again
}

TEST_F(PythonRuntimeTest, WithoutRequirementsOrAProjectNothingIsInstalled) {
  Carry({{"main.py", ""}, {"ombrel/__main__.py", ""}});
  EXPECT_FALSE(Run());
  EXPECT_TRUE(m_log.Has("No requirements.txt and no installable package")) << m_log.Text();
  for (const auto& run : Runs()) EXPECT_EQ(run.find("pip"), std::string::npos) << run;
}

TEST_F(PythonRuntimeTest, AFailingVenvModuleFallsBackToAnInstalledVirtualenvOnly) {
  CarryProject();
  ::setenv("FAKE_VENV_EXIT", "1", 1);
  ASSERT_TRUE(Run()) << m_log.Text();
  const auto runs = Runs(5);
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[2], Line(m_interpreter, "-I\t-m\tvirtualenv\t" + m_python.string() + "/venv"));
  for (const auto& run : runs) EXPECT_EQ(run.find("install\tvirtualenv"), std::string::npos) << run;
}

TEST_F(PythonRuntimeTest, SettingsThatWouldLeaveThePythonFolderOrTheSearchPathAreRefused) {
  CarryProject();
  for (const char* venv : {"../venv", "/tmp/venv", "C:\\venv", "a\"b", "..", ""}) {
    m_log.Clear();
    EXPECT_FALSE(Run(PythonConfig{venv, 1, "python"})) << venv;
    EXPECT_TRUE(m_log.Has("must be a relative folder inside the Python directory")) << venv;
  }
  // The interpreter only from PATH or an absolute path, never the current folder.
  fs::current_path(m_interpreter.parent_path());
  for (const char* python : {"./python", "no-such-python", "bin dir/python"}) {
    m_log.Clear();
    EXPECT_FALSE(Run(PythonConfig{"venv", 1, python})) << python;
    EXPECT_TRUE(m_log.Has("Python not found on system PATH")) << python;
  }
  fs::current_path(m_root.Path().parent_path());
  EXPECT_EQ(Runs().size(), 0u);
  EXPECT_EQ(m_excel.Calls(xlcAlert).size(), 3u);  // the missing-interpreter notice each time
  EXPECT_TRUE(Run(PythonConfig{"venv", 1, m_interpreter.string()}));
}

TEST_F(PythonRuntimeTest, AVenvFolderThatNamesPartOfThePackageIsRefusedAndNothingIsRemoved) {
  CarryProject("pyzmq\n");
  for (const char* venv : {"ombrel", "OMBREL", "ombrel/venv", "main.py", "pyproject.toml", "requirements.txt",
                           ".ombrel-package", "./Ombrel/x"}) {
    m_log.Clear();
    EXPECT_FALSE(Run(PythonConfig{venv, 1, "python"})) << venv;
    EXPECT_TRUE(m_log.Has("which is part of the Python package")) << venv << "\n" << m_log.Text();
  }
  EXPECT_EQ(Runs().size(), 0u);
  EXPECT_EQ(test::FilesBelow(m_python), (std::vector<std::string>{".ombrel-package", "main.py", "ombrel/__main__.py",
                                                                  "pyproject.toml", "requirements.txt"}));
  EXPECT_TRUE(Run(PythonConfig{"ombrel-venv", 1, "python"})) << m_log.Text();
}

TEST_F(PythonRuntimeTest, AnotherInstanceSettingUpIsWaitedForAndItsEnvironmentUsed) {
  CarryProject();
  // Another instance holds the python folder while it builds the environment,
  // which has no marker until that instance has finished.
  test::WriteFile(m_python / "venv" / "being-built", "");
  unsigned long error = 0;
  auto other = platform::FileLock::Acquire(PythonFolderLockFile(m_python), std::chrono::milliseconds(0), error);
  ASSERT_TRUE(other);
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::error_code ec;
    fs::create_directories(m_python / "venv" / "Scripts", ec);
    fs::copy_file(m_interpreter, m_python / "venv" / "Scripts" / "pythonw.exe", fs::copy_options::overwrite_existing, ec);
    test::WriteFile(m_python / "venv" / ".ombrel-ready", "ready\n");
    other.reset();
  });
  const bool ran = Run();
  finisher.join();
  ASSERT_TRUE(ran) << m_log.Text();
  EXPECT_TRUE(m_log.Has("Another instance is setting up")) << m_log.Text();
  EXPECT_TRUE(fs::exists(m_python / "venv" / "being-built"));
  EXPECT_EQ(Runs(2), (std::vector<std::string>{Check(), Worker()}));
}

TEST_F(PythonRuntimeTest, NothingRunsWithoutAPackageOrWithoutWorkers) {
  g_python_directory.clear();
  EXPECT_FALSE(Run());
  EXPECT_TRUE(m_log.Has("Python directory not initialized"));
  CarryProject();
  EXPECT_FALSE(Run(PythonConfig{"venv", 0, "python"}));
  EXPECT_TRUE(m_log.Has("ExternalProcessManager::SpawnProcesses FAILED"));
  EXPECT_EQ(Runs().size(), 3u);  // check, venv, install: no worker
}

}  // namespace
}  // namespace ombrel
