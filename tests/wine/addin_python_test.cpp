// The Python road with a test add-in that carries the worker package and an
// entry script: opening it extracts the package, makes the virtual
// environment with the python.exe stand-in, installs the carried package from
// its folder, starts the worker with a quoted command line and loads the
// definitions it writes; a cell then computes the script's function.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "common/platform.h"
#include "common/text_conversion.h"
#include "test_support/excel_host/host_paths.h"
#include "test_support/rtd_client/rtd_ports.h"
#include "tests/wine/addin_session.h"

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

// The test add-in in our host with RTD, the stand-in on PATH, and the
// add-in's folders where the Linux interpreter finds them.
class AddinPython : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rtd_client::WaitUntilRtdEndpointsFree(20s));
    // The Linux interpreter finds the add-in's folders through LOCALAPPDATA.
    const auto appData = platform::LocalAppDataFolder();
    ASSERT_TRUE(appData);
    SetEnvironmentVariableW(L"LOCALAPPDATA", appData->c_str());
    python = std::make_unique<PythonOnPath>(copy.LogFolder().parent_path() / (TestStem() + "-bin"));
    fs::remove(python->Log());
    host::HostOptions options;
    options.rtd = host::RtdOptions{};
    excel = std::make_unique<host::ExcelHost>(options);
  }
  void TearDown() override {
    if (excel && excel->Loaded()) {
      excel->Close();
      excel->Unload();
    }
    for (DWORD pid : ownWorkers) {
      if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        TerminateProcess(process, 9);
        WaitForSingleObject(process, 20000);
        CloseHandle(process);
      }
    }
  }
  void LoadAndOpen() {
    std::string error;
    ASSERT_TRUE(excel->Load(copy.Xll(), &error)) << error;
    ASSERT_EQ(excel->Open(), 1);
  }
  void Calculate(host::Workbook& book) {
    excel->Recalculate(book);
    const auto run = excel->RunRtd(book, 120s);
    EXPECT_TRUE(run.settled) << ::testing::PrintToString(run.waiting);
  }
  // Starts the worker again as the add-in started it, in the python folder.
  void StartWorkerAgain() {
    std::string command;
    for (const std::string& m : copy.Messages()) {
      if (m.rfind("Starting process 1/", 0) == 0) command = m.substr(m.find(": ") + 2);
    }
    ASSERT_FALSE(command.empty());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const std::string folder = (copy.LogFolder() / "python").string();
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               folder.c_str(), &startup, &info));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    ownWorkers.push_back(info.dwProcessId);
  }

  AddinCopy copy{OMBREL_PYTHON_XLL, TestStem()};
  std::unique_ptr<PythonOnPath> python;
  std::unique_ptr<host::ExcelHost> excel;
  std::vector<DWORD> ownWorkers;
};

TEST_F(AddinPython, TheCarriedPackageRunsAndItsFunctionComputesACell) {
  ASSERT_NO_FATAL_FAILURE(LoadAndOpen());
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
  EXPECT_EQ(FileLines(python->Log()),
            (std::vector<std::string>{
                dir + "\t\"" + python->Interpreter().string() + "\" -I --version",
                dir + "\t\"" + python->Interpreter().string() + "\" -I -m venv \"" + venv + "\"",
                dir + "\t\"" + venv + "\\Scripts\\python.exe\" -I -m pip install --no-index --find-links \"" + dir +
                    "\\wheels\" --no-build-isolation \"" + dir + "\"",
                dir + "\t\"" + venv + "\\Scripts\\pythonw.exe\" -m ombrel \"road_functions.py\" --xll-name \"" +
                    TestStem() + "\" --reload",
            }));
  EXPECT_TRUE(fs::exists(py / "road_functions.py"));
  EXPECT_TRUE(fs::exists(copy.LogFolder() / "xrpc" / "python_functions.json"));

  const auto scale = excel->FindRegistration(L"py.Scale");
  ASSERT_TRUE(scale.has_value());
  EXPECT_EQ(scale->procedure, L"STUB_EXT_001");
  EXPECT_EQ(scale->argumentText, L"x,factor");
  EXPECT_EQ(scale->category, L"Python");

  host::Workbook book = host::Workbook::Parse("A1: =py.Scale(21, 2)\nA2: =py.Scale(\"ab\", 3)\n");
  Calculate(book);
  EXPECT_EQ(book.Find("A1")->value, Value::Num(42));
  EXPECT_EQ(book.Find("A2")->value, Value::Str(L"ababab"));

  EXPECT_EQ(excel->Close(), 1);
  excel->Unload();
  EXPECT_LT(excel->LastUnloadMilliseconds(), 5000.0);
  for (const auto& problem : excel->Problems()) ADD_FAILURE() << "host problem: " << problem;
}

// os._exit(3) in a function ends one of two Python workers; sent again, the
// call ends the other too, and is not sent a third time: its cell shows
// #VALUE! and the log names it. The other function's cells keep their values,
// and a worker started again serves.
TEST_F(AddinPython, ACallThatEndsItsWorkersShowsTheErrorAfterTheSecondAndARestartedWorkerServes) {
  fs::create_directories(copy.LogFolder() / "xrpc");
  std::ofstream(copy.LogFolder() / "xrpc" / "runtime.json") << R"({"runtime": {"spawn_count": 2}})";
  ASSERT_NO_FATAL_FAILURE(LoadAndOpen());
  size_t started = 0;
  for (const std::string& m : copy.Messages()) started += m.find(" started with PID ") != std::string::npos;
  ASSERT_EQ(started, 2u);
  host::Workbook others = host::Workbook::Parse("B1: =py.Scale(21, 2)\n");
  Calculate(others);
  ASSERT_EQ(others.Find("B1")->value, Value::Num(42));
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       CountMessages(copy.Messages(), "A worker joined the broker's backend; 2 worker(s)") == 0 &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }

  host::Workbook poison = host::Workbook::Parse("A1: =py.Exit(3)\n");
  Calculate(poison);
  EXPECT_EQ(poison.Find("A1")->value, Value::Err(xlerrValue));
  EXPECT_EQ(FindInOrder(copy.Messages(), {"A worker left the broker's backend; 1 worker(s) left",
                                          "A worker left the broker's backend; 0 worker(s) left",
                                          "[ExternalRPC] Call of py.Exit lost with a second worker: not sent again"}),
            "");
  Calculate(others);
  EXPECT_EQ(others.Find("B1")->value, Value::Num(42));

  ASSERT_NO_FATAL_FAILURE(StartWorkerAgain());
  host::Workbook after = host::Workbook::Parse("C1: =py.Scale(2, 3)\n");
  Calculate(after);
  EXPECT_EQ(after.Find("C1")->value, Value::Num(6));
}

}  // namespace
}  // namespace ombrel::wine_tests
