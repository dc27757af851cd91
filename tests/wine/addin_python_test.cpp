// The Python road with a test add-in that carries the worker package and an
// entry script: opening it extracts the package, makes the virtual
// environment with the python.exe stand-in, installs the carried package from
// its folder, starts the worker with a quoted command line and loads the
// definitions it writes; a cell then computes the script's function.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"
#include "common/text_conversion.h"
#include "test_support/excel_host/host_paths.h"
#include "test_support/rtd_client/rtd_ports.h"
#include "tests/wine/addin_session.h"
#include "tests/wine/worker_processes.h"

namespace ombrel::wine_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::Value;

std::vector<std::string> FileLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// PATH with a folder holding the stand-in as python.exe in front, and the
// stand-in's record of command lines; both undone at the end.
class PythonOnPath {
 public:
  explicit PythonOnPath(const fs::path& folder) : m_bin(folder / "Python 3") {
    fs::create_directories(m_bin);
    fs::copy_file(host::CommandLinePath(Utf8ToWide(PYTHON_SHIM)), m_bin / "python.exe",
                  fs::copy_options::overwrite_existing);
    m_oldPath.resize(32768);
    m_oldPath.resize(GetEnvironmentVariableW(L"PATH", m_oldPath.data(), static_cast<DWORD>(m_oldPath.size())));
    SetEnvironmentVariableW(L"PATH", (m_bin.wstring() + L";" + m_oldPath).c_str());
    SetEnvironmentVariableW(L"OMBREL_PYTHON_SHIM_LOG", Log().c_str());
  }
  ~PythonOnPath() {
    SetEnvironmentVariableW(L"PATH", m_oldPath.c_str());
    SetEnvironmentVariableW(L"OMBREL_PYTHON_SHIM_LOG", nullptr);
  }
  fs::path Interpreter() const { return m_bin / "python.exe"; }
  fs::path Log() const { return m_bin.parent_path() / "shim.log"; }

 private:
  fs::path m_bin;
  std::wstring m_oldPath;
};

// The test add-in loaded and opened in our host, with the stand-in on PATH.
class AddinPython : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rtd_client::WaitUntilRtdEndpointsFree(20s));
    host::HostOptions options;
    options.rtd = host::RtdOptions{};
    m_copy = std::make_unique<AddinCopy>(OMBREL_PYTHON_XLL, TestStem());
    // The Linux interpreter finds the add-in's folders through LOCALAPPDATA.
    const auto appData = platform::LocalAppDataFolder();
    ASSERT_TRUE(appData);
    SetEnvironmentVariableW(L"LOCALAPPDATA", appData->c_str());
    m_python = std::make_unique<PythonOnPath>(m_copy->LogFolder().parent_path() / (TestStem() + "-bin"));
    fs::remove(m_python->Log());

    m_excel = std::make_unique<host::ExcelHost>(options);
    std::string error;
    ASSERT_TRUE(m_excel->Load(m_copy->Xll(), &error)) << error;
    ASSERT_EQ(m_excel->Open(), 1);
  }
  void TearDown() override {
    if (m_excel && m_excel->Loaded()) {
      m_excel->Close();
      m_excel->Unload();
    }
    m_excel.reset();
    m_python.reset();
    m_copy.reset();
  }
  // Calculates the book once, then runs Excel's RTD loop until no cell waits.
  void Calculate(host::Workbook& book) {
    m_excel->Recalculate(book);
    const auto run = m_excel->RunRtd(book, 120s);
    ASSERT_TRUE(run.settled) << ::testing::PrintToString(run.waiting);
  }

  std::unique_ptr<AddinCopy> m_copy;
  std::unique_ptr<PythonOnPath> m_python;
  std::unique_ptr<host::ExcelHost> m_excel;
};

TEST_F(AddinPython, TheCarriedPackageRunsAndItsFunctionComputesACell) {
  AddinCopy& copy = *m_copy;
  PythonOnPath& python = *m_python;
  host::ExcelHost& excel = *m_excel;
  const std::vector<std::string> messages = copy.Messages();
  EXPECT_EQ(FindInOrder(messages, {"Initializing Python resources", "hasEmbeddedPython = true",
                                   "ZMQ broker started successfully (frontend: tcp://127.0.0.1:55557, backend: "
                                   "tcp://127.0.0.1:55558)",
                                   "SUCCESS: Python runtime bootstrapped successfully",
                                   "Waiting for Python to write metadata files...", "Registered external function: py.Scale",
                                   "hasExternalFunctions = true"}),
            "");

  // What the stand-in ran, each in the python folder: no fixed-name install, every path quoted.
  const fs::path py = copy.LogFolder() / "python";
  const std::string dir = py.string(), venv = (py / "venv").string();
  EXPECT_EQ(FileLines(python.Log()),
            (std::vector<std::string>{
                dir + "\t\"" + python.Interpreter().string() + "\" -I --version",
                dir + "\t\"" + python.Interpreter().string() + "\" -I -m venv \"" + venv + "\"",
                dir + "\t\"" + venv + "\\Scripts\\python.exe\" -I -m pip install --no-index --find-links \"" + dir +
                    "\\wheels\" --no-build-isolation \"" + dir + "\"",
                dir + "\t\"" + venv + "\\Scripts\\pythonw.exe\" -m ombrel \"road_functions.py\" --xll-name \"" +
                    TestStem() + "\" --reload",
            }));
  EXPECT_TRUE(fs::exists(py / "road_functions.py"));
  EXPECT_TRUE(fs::exists(copy.LogFolder() / "xrpc" / "python_functions.json"));

  const auto scale = excel.FindRegistration(L"py.Scale");
  ASSERT_TRUE(scale.has_value());
  EXPECT_EQ(scale->procedure, L"STUB_EXT_001");
  EXPECT_EQ(scale->argumentText, L"x,factor");
  EXPECT_EQ(scale->category, L"Python");

  host::Workbook book = host::Workbook::Parse("A1: =py.Scale(21, 2)\nA2: =py.Scale(\"ab\", 3)\n");
  excel.Recalculate(book);
  const auto run = excel.RunRtd(book, 120s);
  EXPECT_TRUE(run.settled) << ::testing::PrintToString(run.waiting);
  EXPECT_EQ(book.Find("A1")->value, Value::Num(42));
  EXPECT_EQ(book.Find("A2")->value, Value::Str(L"ababab"));

  EXPECT_EQ(excel.Close(), 1);
  excel.Unload();
  EXPECT_LT(excel.LastUnloadMilliseconds(), 5000.0);
  for (const auto& problem : excel.Problems()) ADD_FAILURE() << "host problem: " << problem;
}

// The Python worker comes back after it was terminated while idle and after
// it ended its own process inside a call; cells of other functions keep their
// values.
TEST_F(AddinPython, AWorkerThatEndsIsStartedAgainAndServes) {
  const std::vector<DWORD> started = StartedWorkers(m_copy->Messages());
  ASSERT_EQ(started.size(), 1u);
  DWORD worker = started[0];
  host::Workbook others = host::Workbook::Parse("A1: =py.Scale(21, 2)\nA2: =TestNoYield()\n");
  const auto othersAreRight = [&] {
    EXPECT_EQ(others.Find("A1")->value, Value::Num(42));
    EXPECT_EQ(others.Find("A2")->value, Value::Str(L"Immediate result"));
  };
  ASSERT_NO_FATAL_FAILURE(Calculate(others));
  othersAreRight();

  struct Case {
    const char* label;
    bool terminated;  // else a call of py.Exit ends it
    int exitCode;
    const char* pause;
  };
  int round = 0;
  for (const Case& c : {Case{"terminated while idle", true, 9, "1000"},
                        Case{"ending itself inside a call", false, 3, "2000"}}) {
    const auto ended = std::chrono::steady_clock::now();
    host::Workbook exit = host::Workbook::Parse("A1: =py.Exit(3)\n");
    if (c.terminated) {
      ASSERT_TRUE(Terminate(worker)) << c.label;
    } else {
      ASSERT_NO_FATAL_FAILURE(Calculate(exit));
      EXPECT_EQ(exit.Find("A1")->value, Value::Err(xlerrValue)) << c.label;
    }
    ++round;
    const auto served =
        UntilItComputes(*m_excel, "=py.Scale(" + std::to_string(round) + ", 1000)", Value::Num(round * 1000), ended);
    ASSERT_TRUE(served) << c.label << ": no worker computed a call within a minute";
    std::printf("[ measured ] Python worker %s: a call computed %lld ms after it ended\n", c.label,
                static_cast<long long>(served->count()));
    const std::vector<std::string> messages = m_copy->Messages();
    const std::vector<DWORD> restarted = RestartedWorkers(messages);
    ASSERT_EQ(restarted.size(), static_cast<size_t>(round)) << c.label;
    EXPECT_EQ(CountMessages(messages, "Process " + std::to_string(worker) + " (python) ended with exit code " +
                                          std::to_string(c.exitCode) + "; starting it again in " + c.pause + " ms"),
              1u)
        << c.label;
    worker = restarted.back();
    ASSERT_NO_FATAL_FAILURE(Calculate(others));
    othersAreRight();
  }
  EXPECT_EQ(m_excel->Close(), 1);
  EXPECT_TRUE(ProcessEnds(worker, 10s));
  m_excel->Unload();
}

}  // namespace
}  // namespace ombrel::wine_tests
