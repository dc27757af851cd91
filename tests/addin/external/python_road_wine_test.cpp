// The Python road under Wine: the package this program carries is extracted,
// the environment made by the python.exe stand-in, the carried package
// installed from its folder, and the worker started and stopped; a set-up
// that fails says why, once; names and lock files that would mislead it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "addin/external/external_process_manager.h"
#include "addin/external/python_folder.h"
#include "addin/external/python_resources.h"
#include "addin/external/python_runtime.h"
#include "addin/external/worker_definitions.h"
#include "addin/shell/excel_api.h"
#include "addin/shell/logging_setup.h"
#include "common/platform.h"
#include "external_test_support.h"
#include "fake_excel.h"
#include "nlohmann/json.hpp"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::Lines;
using test::LogCapture;
using test::TempFolder;

// Wine shows the Linux file system as drive Z:, where a process has a folder under /proc until it
// is gone. A killed process may take a moment to vanish, so this polls every 50 ms and gives up
// after 60 seconds.
bool LinuxProcessEnds(long pid) {
  const std::wstring proc = L"Z:\\proc\\" + std::to_wstring(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (GetFileAttributesW(proc.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The stand-in on PATH as python.exe, recording its command lines, and this
// program's own add-in folder, removed before and after.
class PythonRoadWine : public ::testing::Test {
 protected:
  PythonRoadWine() : m_dir("python-road") {
    m_bin = m_dir.Path() / "Python 3";
    fs::create_directories(m_bin);
    fs::copy_file(test::WinePath(PYTHON_SHIM), m_bin / "python.exe");
    m_oldPath.resize(32768);
    m_oldPath.resize(GetEnvironmentVariableW(L"PATH", m_oldPath.data(), static_cast<DWORD>(m_oldPath.size())));
    SetEnvironmentVariableW(L"PATH", (m_bin.wstring() + L";" + m_oldPath).c_str());
    m_shimLog = m_dir.Path() / "shim.log";
    SetEnvironmentVariableW(L"OMBREL_PYTHON_SHIM_LOG", m_shimLog.c_str());
    const auto appData = platform::LocalAppDataFolder();
    EXPECT_TRUE(appData);
    SetEnvironmentVariableW(L"LOCALAPPDATA", appData->c_str());
    m_stem = AddinStem(*platform::ModuleFileName(nullptr)).string();
    m_base = *appData / "ombrel" / m_stem;
    RemoveBase();
  }
  ~PythonRoadWine() override {
    ExternalProcessManager::ShutdownProcesses(m_log.Logger());
    SetEnvironmentVariableW(L"PATH", m_oldPath.c_str());
    SetEnvironmentVariableW(L"OMBREL_PYTHON_SHIM_VERSION", nullptr);
    RemoveBase();
  }
  // Wine lets go of a finished process's working folder (the python folder)
  // a moment after the process has ended.
  void RemoveBase() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code ec;
    while (fs::remove_all(m_base, ec), ec && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(ec) << ec.message();
  }
  std::vector<std::string> ShimRuns() const { return Lines(test::ReadFile(m_shimLog)); }
  // The alerts shown so far.
  std::vector<std::string> Alerts() const {
    std::vector<std::string> texts;
    for (const auto& call : m_excel.Calls(xlcAlert)) texts.push_back(call.args.at(0).AsString());
    return texts;
  }

  TempFolder m_dir;
  fs::path m_bin, m_shimLog, m_base;
  std::wstring m_oldPath;
  std::string m_stem;
  LogCapture m_log;
  test::FakeExcel m_excel;
};

TEST_F(PythonRoadWine, ExtractsBuildsOfflineAndStartsTheQuotedWorker) {
  ASSERT_TRUE(InitializePythonResources(m_log.Logger(), nullptr)) << m_log.Text();
  const fs::path python = GetPythonDirectory();
  ASSERT_EQ(python, m_base / "python");
  EXPECT_EQ(GetPythonEntrypoint(), "main.py");
  EXPECT_EQ(test::FilesBelow(python),
            (std::vector<std::string>{".ombrel-package", "_build/ombrel_build.py", "main.py", "ombrel/__init__.py",
                                      "ombrel/__main__.py", "pyproject.toml"}));

  const fs::path xrpc = m_base / "xrpc";
  fs::create_directories(xrpc);
  DefinitionFiles before = DefinitionFiles::Of(xrpc);
  ASSERT_TRUE(InitializePythonRuntime(m_log.Logger(), PythonConfig{}, m_stem)) << m_log.Text();
  ASSERT_TRUE(WaitForWorkerDefinitions(*m_log, xrpc, before, std::chrono::seconds(120))) << m_log.Text();
  // The interpreter's version, as it printed it through the captured output.
  EXPECT_TRUE(m_log.Has("Python version: 3.11.2; the carried wheels serve any Python")) << m_log.Text();

  const auto report = nlohmann::json::parse(test::ReadFile(xrpc / "road_worker.json"));
  EXPECT_EQ(report["argv"], nlohmann::json({"main.py", "--xll-name", m_stem, "--reload"}));
  EXPECT_EQ(report["installed"], "0.1");  // from the extracted folder, with no index
  EXPECT_TRUE(report["entry_found"].get<bool>());
  EXPECT_TRUE(report["prefix"].get<std::string>().ends_with("/" + m_stem + "/python/venv")) << report.dump();

  // The add-in's own command lines, as the stand-in received them, each in the python folder.
  const std::string py = python.string(), interpreter = (m_bin / "python.exe").string();
  const std::string venv = (python / "venv").string();
  EXPECT_EQ(Lines(test::ReadFile(m_shimLog)),
            (std::vector<std::string>{
                py + "\t\"" + interpreter + "\" -I --version",
                py + "\t\"" + interpreter + "\" -I -m venv \"" + venv + "\"",
                py + "\t\"" + venv + "\\Scripts\\python.exe\" -I -m pip install --no-index --find-links \"" + py +
                    "\\wheels\" --no-build-isolation \"" + py + "\"",
                py + "\t\"" + venv + "\\Scripts\\pythonw.exe\" -m ombrel \"main.py\" --xll-name \"" + m_stem +
                    "\" --reload",
            }));
  EXPECT_EQ(m_excel.Calls(xlcAlert).size(), 1u);
  // What the steps printed is kept beside the python folder.
  EXPECT_NE(test::ReadFile(m_base / "python_setup.log").find("Successfully installed ombrel"), std::string::npos)
      << test::ReadFile(m_base / "python_setup.log");

  // Stopping the worker ends its Linux interpreter as well.
  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  EXPECT_TRUE(LinuxProcessEnds(report["pid"].get<long>()));

  // The next open keeps package and environment: the check, then the worker.
  fs::remove(m_shimLog);
  m_log.Clear();
  ASSERT_TRUE(InitializePythonResources(m_log.Logger(), nullptr));
  EXPECT_TRUE(m_log.Has("Python directory already exists, skipping extraction")) << m_log.Text();
  before = DefinitionFiles::Of(xrpc);
  ASSERT_TRUE(InitializePythonRuntime(m_log.Logger(), PythonConfig{}, m_stem)) << m_log.Text();
  ASSERT_TRUE(WaitForWorkerDefinitions(*m_log, xrpc, before, std::chrono::seconds(120))) << m_log.Text();
  const auto lines = Lines(test::ReadFile(m_shimLog));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("-I --version"), std::string::npos);
  EXPECT_NE(lines[1].find("-m ombrel \"main.py\""), std::string::npos);
  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  EXPECT_EQ(m_excel.Calls(xlcAlert).size(), 1u);
}

// The package's dependency has a carried wheel for Windows only, as when a
// user's Python has no wheel among those carried: pip fails offline.
void NeedAWheelThatDoesNotInstall(const fs::path& python) {
  test::WriteFile(python / "pyproject.toml",
                  test::ReadFile(python / "pyproject.toml") + "dependencies = [\"pyzmq\"]\n");
  test::WriteFile(python / "wheels" / "pyzmq-27.3.0-cp311-cp311-win_amd64.whl", "");
}

TEST_F(PythonRoadWine, AFailedInstallTellsWhyOnceAndIsNotBuiltAgainForTheSameInputs) {
  ASSERT_TRUE(InitializePythonResources(m_log.Logger(), nullptr)) << m_log.Text();
  const fs::path python = GetPythonDirectory();
  NeedAWheelThatDoesNotInstall(python);

  EXPECT_FALSE(InitializePythonRuntime(m_log.Logger(), PythonConfig{}, m_stem));
  // The interpreter's version, the versions the wheels serve, pip's own words.
  EXPECT_TRUE(m_log.Has("Python version: 3.11.2; the carried wheels serve CPython 3.11")) << m_log.Text();
  EXPECT_TRUE(m_log.Has("ombrel-python installation failed with exit code: 1")) << m_log.Text();
  EXPECT_TRUE(m_log.Has("Output of pip")) << m_log.Text();
  EXPECT_TRUE(m_log.Has("  | ERROR: No matching distribution found for pyzmq")) << m_log.Text();
  EXPECT_FALSE(fs::exists(python / "venv"));
  std::vector<std::string> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_NE(alerts[0].find("unresponsive"), std::string::npos) << alerts[0];
  EXPECT_NE(alerts[1].find("could not be set up: pip could not install its packages"), std::string::npos) << alerts[1];
  EXPECT_NE(alerts[1].find((m_base / "ombrel.log").string()), std::string::npos) << alerts[1];

  // The next open: the check only, and the failure once, without the notice.
  fs::remove(m_shimLog);
  m_log.Clear();
  EXPECT_FALSE(InitializePythonRuntime(m_log.Logger(), PythonConfig{}, m_stem));
  ASSERT_EQ(ShimRuns().size(), 1u);
  EXPECT_NE(ShimRuns()[0].find("-I --version"), std::string::npos);
  alerts = Alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_NE(alerts[2].find("in an earlier open"), std::string::npos) << alerts[2];
  EXPECT_NE(alerts[2].find((m_base / "python_setup.failed").string()), std::string::npos) << alerts[2];
}

TEST_F(PythonRoadWine, APythonOutsideTheCarriedWheelsIsRefusedBeforeAnythingIsBuilt) {
  ASSERT_TRUE(InitializePythonResources(m_log.Logger(), nullptr)) << m_log.Text();
  const fs::path python = GetPythonDirectory();
  NeedAWheelThatDoesNotInstall(python);
  SetEnvironmentVariableW(L"OMBREL_PYTHON_SHIM_VERSION", L"3.9.7");
  EXPECT_FALSE(InitializePythonRuntime(m_log.Logger(), PythonConfig{}, m_stem));
  EXPECT_TRUE(m_log.Has("Python version: 3.9.7; the carried wheels serve CPython 3.11")) << m_log.Text();
  EXPECT_TRUE(m_log.Has("Python 3.9.7 is outside the versions that the carried wheels serve")) << m_log.Text();
  ASSERT_EQ(ShimRuns().size(), 1u);
  EXPECT_FALSE(fs::exists(python / "venv"));
  const std::vector<std::string> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("Python 3.9.7 ("), std::string::npos) << alerts[0];
  EXPECT_NE(alerts[0].find("which serve CPython 3.11 only"), std::string::npos) << alerts[0];
}

// The 8.3 name Wine gave a file.
std::wstring ShortName(const fs::path& file) {
  std::vector<wchar_t> buffer(MAX_PATH);
  const DWORD n = GetShortPathNameW(file.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  return fs::path(std::wstring(buffer.data(), n)).filename().wstring();
}

TEST_F(PythonRoadWine, AVenvFolderGivenByTheShortNameOfAPackageFileIsRefused) {
  ASSERT_TRUE(InitializePythonResources(m_log.Logger(), nullptr)) << m_log.Text();
  const fs::path python = GetPythonDirectory();
  const std::wstring shortName = ShortName(python / "pyproject.toml");
  ASSERT_NE(shortName, L"pyproject.toml");
  ASSERT_NE(shortName.find(L'~'), std::wstring::npos) << fs::path(shortName).string();
  for (const std::wstring& name : {shortName, shortName + L"\\venv"}) {
    const std::string venvDir = fs::path(name).string();
    SCOPED_TRACE(venvDir);
    m_log.Clear();
    EXPECT_FALSE(InitializePythonRuntime(m_log.Logger(), PythonConfig{venvDir, 1, "python"}, m_stem));
    EXPECT_TRUE(m_log.Has("names 'pyproject.toml', which is part of the Python package")) << m_log.Text();
  }
  EXPECT_NE(test::ReadFile(python / "pyproject.toml").find("[build-system]"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(python / "ombrel"));
  EXPECT_FALSE(fs::exists(m_shimLog));

  // A package that lost a file is extracted again at the next open.
  fs::remove(python / "pyproject.toml");
  m_log.Clear();
  ASSERT_TRUE(InitializePythonResources(m_log.Logger(), nullptr)) << m_log.Text();
  EXPECT_TRUE(m_log.Has("lacks pyproject.toml of its package")) << m_log.Text();
  EXPECT_TRUE(fs::exists(python / "pyproject.toml"));
}

TEST_F(PythonRoadWine, ALockFileThatCannotBeOpenedFailsAtOnce) {
  // A folder of that name is no other instance (access denied; a read-only
  // file would be the same on Windows, but this runs as root under Wine).
  const fs::path lock = m_base / "python.lock";
  fs::create_directories(lock);
  EXPECT_FALSE(LockPythonFolder(*m_log, m_base / "python", std::chrono::seconds(20)));
  EXPECT_TRUE(m_log.Has("Failed to open the lock file " + lock.string() + ": error 5")) << m_log.Text();
  EXPECT_FALSE(m_log.Has("Another instance")) << m_log.Text();

  // Extraction, then the set-up of an extracted package, fail at once too.
  m_log.Clear();
  EXPECT_FALSE(InitializePythonResources(m_log.Logger(), nullptr));
  EXPECT_TRUE(m_log.Has("Failed to open the lock file")) << m_log.Text();
  fs::remove(lock);
  ASSERT_TRUE(InitializePythonResources(m_log.Logger(), nullptr)) << m_log.Text();
  fs::remove(lock);  // the lock file it made
  fs::create_directories(lock);
  m_log.Clear();
  EXPECT_FALSE(InitializePythonRuntime(m_log.Logger(), PythonConfig{}, m_stem));
  EXPECT_TRUE(m_log.Has("Failed to open the lock file")) << m_log.Text();
  EXPECT_FALSE(fs::exists(m_shimLog));
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_NE(Alerts()[0].find("could not be set up: the lock file " + lock.string() + " could not be had"),
            std::string::npos)
      << Alerts()[0];
}

}  // namespace
}  // namespace ombrel
