// The Python road under Wine: the package this program carries is extracted,
// the environment made by the python.exe stand-in, the carried package
// installed from its folder, and the worker started and stopped.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "addin/external/external_process_manager.h"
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

bool LinuxProcessEnds(long pid) {
  const std::wstring proc = L"Z:\\proc\\" + std::to_wstring(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (GetFileAttributesW(proc.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(PythonRoadWine, ExtractsBuildsOfflineAndStartsTheQuotedWorker) {
  LogCapture log;
  test::FakeExcel excel;
  TempFolder dir("python-road");
  const fs::path bin = dir.Path() / "Python 3";
  fs::create_directories(bin);
  fs::copy_file(test::WinePath(PYTHON_SHIM), bin / "python.exe");
  std::vector<wchar_t> old(32768);
  old.resize(GetEnvironmentVariableW(L"PATH", old.data(), static_cast<DWORD>(old.size())));
  SetEnvironmentVariableW(L"PATH", (bin.wstring() + L";" + std::wstring(old.begin(), old.end())).c_str());
  const fs::path shimLog = dir.Path() / "shim.log";
  SetEnvironmentVariableW(L"OMBREL_PYTHON_SHIM_LOG", shimLog.c_str());
  const auto appData = platform::LocalAppDataFolder();
  ASSERT_TRUE(appData);
  SetEnvironmentVariableW(L"LOCALAPPDATA", appData->c_str());

  const std::string stem = AddinStem(*platform::ModuleFileName(nullptr)).string();
  const fs::path base = *appData / "ombrel" / stem;
  fs::remove_all(base);
  ASSERT_TRUE(InitializePythonResources(log.Logger(), nullptr)) << log.Text();
  const fs::path python = GetPythonDirectory();
  ASSERT_EQ(python, base / "python");
  EXPECT_EQ(GetPythonEntrypoint(), "main.py");
  EXPECT_EQ(test::FilesBelow(python),
            (std::vector<std::string>{".ombrel-package", "_build/ombrel_build.py", "main.py", "ombrel/__init__.py",
                                      "ombrel/__main__.py", "pyproject.toml"}));

  const fs::path xrpc = base / "xrpc";
  fs::create_directories(xrpc);
  DefinitionFiles before = DefinitionFiles::Of(xrpc);
  ASSERT_TRUE(InitializePythonRuntime(log.Logger(), PythonConfig{}, stem)) << log.Text();
  ASSERT_TRUE(WaitForWorkerDefinitions(*log, xrpc, before, std::chrono::seconds(120))) << log.Text();

  const auto report = nlohmann::json::parse(test::ReadFile(xrpc / "road_worker.json"));
  EXPECT_EQ(report["argv"], nlohmann::json({"main.py", "--xll-name", stem, "--reload"}));
  EXPECT_EQ(report["installed"], "0.1");  // from the extracted folder, with no index
  EXPECT_TRUE(report["entry_found"].get<bool>());
  EXPECT_TRUE(report["prefix"].get<std::string>().ends_with("/" + stem + "/python/venv")) << report.dump();

  // The add-in's own command lines, as the stand-in received them, each in the python folder.
  const std::string py = python.string(), interpreter = (bin / "python.exe").string();
  const std::string venv = (python / "venv").string();
  EXPECT_EQ(Lines(test::ReadFile(shimLog)),
            (std::vector<std::string>{
                py + "\t\"" + interpreter + "\" -I --version",
                py + "\t\"" + interpreter + "\" -I -m venv \"" + venv + "\"",
                py + "\t\"" + venv + "\\Scripts\\python.exe\" -I -m pip install --no-index --find-links \"" + py +
                    "\\wheels\" --no-build-isolation \"" + py + "\"",
                py + "\t\"" + venv + "\\Scripts\\pythonw.exe\" -m ombrel \"main.py\" --xll-name \"" + stem +
                    "\" --reload",
            }));
  EXPECT_EQ(excel.Calls(xlcAlert).size(), 1u);

  // Stopping the worker ends its Linux interpreter as well.
  ExternalProcessManager::ShutdownProcesses(log.Logger());
  EXPECT_TRUE(LinuxProcessEnds(report["pid"].get<long>()));

  // The next open keeps package and environment: the check, then the worker.
  fs::remove(shimLog);
  log.Clear();
  ASSERT_TRUE(InitializePythonResources(log.Logger(), nullptr));
  EXPECT_TRUE(log.Has("Python directory already exists, skipping extraction")) << log.Text();
  before = DefinitionFiles::Of(xrpc);
  ASSERT_TRUE(InitializePythonRuntime(log.Logger(), PythonConfig{}, stem)) << log.Text();
  ASSERT_TRUE(WaitForWorkerDefinitions(*log, xrpc, before, std::chrono::seconds(120))) << log.Text();
  const auto lines = Lines(test::ReadFile(shimLog));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("-I --version"), std::string::npos);
  EXPECT_NE(lines[1].find("-m ombrel \"main.py\""), std::string::npos);
  ExternalProcessManager::ShutdownProcesses(log.Logger());
  EXPECT_EQ(excel.Calls(xlcAlert).size(), 1u);
  SetEnvironmentVariableW(L"PATH", std::wstring(old.begin(), old.end()).c_str());
  fs::remove_all(base);
}

}  // namespace
}  // namespace ombrel
