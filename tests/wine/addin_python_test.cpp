// The Python road with a test add-in that carries the worker package and an
// entry script: opening it extracts the package, makes the virtual
// environment with the python.exe stand-in, installs the carried package from
// its folder, starts the worker with a quoted command line and loads the
// definitions it writes; a cell then computes the script's function. A later
// open whose set-up fails registers none of the old worker's functions. The
// shipped add-in built with a user's Python folder computes its functions.
#include <windows.h>

#include <chrono>
#include <cstdio>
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

  // A million rows and an unrelated result finished with them both arrive.
  host::Workbook big = host::Workbook::Parse("A1: =py.Column(1000000)\nA2: =py.Scale(5, 3)\n");
  const auto started = std::chrono::steady_clock::now();
  excel->Recalculate(big);
  const auto bigRun = excel->RunRtd(big, 180s);
  std::printf("[ measured ] 1,000,000 rows from the Python worker: %lld ms from the calculation to the last value\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_TRUE(bigRun.settled) << ::testing::PrintToString(bigRun.waiting);
  std::vector<Value> rows;
  rows.reserve(1000000);
  for (int k = 1; k <= 1000000; ++k) rows.push_back(Value::Num(k));
  EXPECT_TRUE(big.Find("A1")->value == Value::Array(1000000, 1, std::move(rows)));
  EXPECT_EQ(big.Find("A2")->value, Value::Num(15));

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

// The Python worker comes back after it was terminated while idle and after
// it ended its own process inside a call; cells of other functions keep their
// values.
TEST_F(AddinPython, AWorkerThatEndsIsStartedAgainAndServes) {
  ASSERT_NO_FATAL_FAILURE(LoadAndOpen());
  const std::vector<DWORD> started = StartedWorkers(copy.Messages());
  ASSERT_EQ(started.size(), 1u);
  DWORD worker = started[0];
  host::Workbook others = host::Workbook::Parse("A1: =py.Scale(21, 2)\nA2: =TestNoYield()\n");
  const auto othersAreRight = [&] {
    EXPECT_EQ(others.Find("A1")->value, Value::Num(42));
    EXPECT_EQ(others.Find("A2")->value, Value::Str(L"Immediate result"));
  };
  ASSERT_NO_FATAL_FAILURE(Calculate(others));
  othersAreRight();

  // A call of py.Exit ends the worker started again for it too, and fails.
  struct Case {
    const char* label;
    bool terminated;  // else a call of py.Exit ends it
    int exitCode;
    const char* pause;
    size_t restarts;  // of this round
  };
  int round = 0;
  size_t restarts = 0;
  for (const Case& c : {Case{"terminated while idle", true, 9, "1000", 1},
                        Case{"ending itself inside a call", false, 3, "2000", 2}}) {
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
        UntilItComputes(*excel, "=py.Scale(" + std::to_string(round) + ", 1000)", Value::Num(round * 1000), ended);
    ASSERT_TRUE(served) << c.label << ": no worker computed a call within a minute";
    std::printf("[ measured ] Python worker %s: a call computed %lld ms after it ended\n", c.label,
                static_cast<long long>(served->count()));
    const std::vector<std::string> messages = copy.Messages();
    const std::vector<DWORD> restarted = RestartedWorkers(messages);
    restarts += c.restarts;
    ASSERT_EQ(restarted.size(), restarts) << c.label;
    EXPECT_EQ(CountMessages(messages, "Process " + std::to_string(worker) + " (python) ended with exit code " +
                                          std::to_string(c.exitCode) + "; starting it again in " + c.pause + " ms"),
              1u)
        << c.label;
    worker = restarted.back();
    ASSERT_NO_FATAL_FAILURE(Calculate(others));
    othersAreRight();
  }
  EXPECT_EQ(excel->Close(), 1);
  EXPECT_TRUE(ProcessEnds(worker, 10s));
  excel->Unload();
}

// A copy of an add-in in our host, with the RTD server, and the stand-in as
// the Python on PATH; the Linux interpreter finds the add-in's folders
// through LOCALAPPDATA.
struct PythonSession {
  explicit PythonSession(const char* xll)
      : copy(xll, TestStem()), python(copy.LogFolder().parent_path() / (TestStem() + "-bin")), excel(Options()) {
    const auto appData = platform::LocalAppDataFolder();
    EXPECT_TRUE(appData);
    SetEnvironmentVariableW(L"LOCALAPPDATA", appData->c_str());
    fs::remove(python.Log());
  }
  static host::HostOptions Options() {
    EXPECT_TRUE(rtd_client::WaitUntilRtdEndpointsFree(20s));
    host::HostOptions options;
    options.rtd = host::RtdOptions{};
    return options;
  }
  void LoadAndOpen() {
    std::string error;
    ASSERT_TRUE(excel.Load(copy.Xll(), &error)) << error;
    ASSERT_EQ(excel.Open(), 1);
  }
  // The workbook computed until its RTD cells have their values.
  host::Workbook Compute(const std::string& cells) {
    host::Workbook book = host::Workbook::Parse(cells);
    excel.Recalculate(book);
    const auto run = excel.RunRtd(book, 120s);
    EXPECT_TRUE(run.settled) << ::testing::PrintToString(run.waiting);
    return book;
  }
  void CloseAndUnload() {
    EXPECT_EQ(excel.Close(), 1);
    excel.Unload();
    EXPECT_LT(excel.LastUnloadMilliseconds(), 5000.0);
    for (const auto& problem : excel.Problems()) ADD_FAILURE() << "host problem: " << problem;
  }

  AddinCopy copy;
  PythonOnPath python;
  host::ExcelHost excel;
};

TEST(AddinPythonSetUp, AnOpenWhoseSetUpFailsRegistersNoneOfTheFunctionsAnEarlierWorkerWrote) {
  PythonSession s(OMBREL_PYTHON_XLL);
  const AddinCopy& copy = s.copy;
  host::ExcelHost& excel = s.excel;
  // An open whose set-up succeeds: its worker writes its definitions.
  s.LoadAndOpen();
  ASSERT_TRUE(excel.FindRegistration(L"py.Scale").has_value());
  const fs::path definitions = copy.LogFolder() / "xrpc" / "python_functions.json";
  ASSERT_TRUE(fs::exists(definitions));
  ASSERT_EQ(excel.Close(), 1);
  const size_t alertsBefore = excel.Alerts().size();

  // The next open's interpreter is one the carried wheels do not serve.
  SetEnvironmentVariableW(L"OMBREL_PYTHON_SHIM_VERSION", L"3.9.7");
  ASSERT_EQ(excel.Open(), 1);
  SetEnvironmentVariableW(L"OMBREL_PYTHON_SHIM_VERSION", nullptr);
  EXPECT_FALSE(excel.FindRegistration(L"py.Scale").has_value());
  const std::vector<std::string> messages = copy.Messages();
  const std::string refused = "Python 3.9.7 (" + s.python.Interpreter().string() +
                              ") cannot install its packages, which serve CPython 3.11 only";
  EXPECT_EQ(FindInOrder(messages, {"Python version: 3.9.7; the carried wheels serve CPython 3.11",
                                   "Python 3.9.7 is outside the versions that the carried wheels serve (CPython "
                                   "3.11): nothing is built; install one of those, or name it as python_version in "
                                   "runtime.json",
                                   "Python functions are not available: " + refused,
                                   "FAILURE: Failed to bootstrap Python runtime",
                                   "The Python runtime did not start: the functions of " + definitions.string() +
                                       ", written by an earlier Python worker, are not registered",
                                   "Processed 0 JSON files, registered 0 external functions total"}),
            "");
  // One alert for the open, the refusal; no notice of a long set-up.
  const std::vector<WString> alerts = excel.Alerts();
  ASSERT_EQ(alerts.size(), alertsBefore + 1);
  EXPECT_EQ(WideToUtf8(alerts.back()), "The Python functions of this add-in could not be set up: " + refused +
                                          ".\r\n\r\nDetails are in " + copy.LogFile().string() + ".");
  // A cell calling the old function finds no function at all, instead of waiting for ever.
  host::Workbook book = host::Workbook::Parse("A1: =py.Scale(21, 2)\n");
  excel.Recalculate(book);
  EXPECT_EQ(book.Find("A1")->value, Value::Err(xlerrName));
  ASSERT_EQ(excel.Close(), 1);

  // The same when the package cannot even be put in place (its lock file cannot be opened).
  const fs::path lock = copy.LogFolder() / "python.lock";
  fs::remove(lock);
  fs::create_directories(lock);
  ASSERT_EQ(excel.Open(), 1);
  fs::remove(lock);
  EXPECT_FALSE(excel.FindRegistration(L"py.Scale").has_value());
  EXPECT_EQ(FindInOrder(copy.Messages(), {"Failed to initialize Python resources", "hasEmbeddedPython = false",
                                          "Python functions are not available: its Python package could not be put "
                                          "in place",
                                          "The Python runtime did not start: the functions of " + definitions.string() +
                                              ", written by an earlier Python worker, are not registered"}),
            "");
  ASSERT_EQ(excel.Alerts().size(), alertsBefore + 2);
  EXPECT_NE(WideToUtf8(excel.Alerts().back()).find("its Python package could not be put in place"), std::string::npos);
  s.CloseAndUnload();
}

// The shipped add-in built with a user's folder of Python functions
// (OMBREL_USER_PYTHON_ENTRY): opened, it sets up the user's package and a cell
// computes a function that uses the modules beside the entry script.
TEST(AddinUserPython, TheUsersOwnFunctionsComputeCells) {
  PythonSession s(OMBREL_USER_PYTHON_XLL);
  const AddinCopy& copy = s.copy;
  SetEnvironmentVariableW(L"OMBREL_PYTHON_SHIM_FIND_LINKS",
                          host::CommandLinePath(Utf8ToWide(OMBREL_LINUX_WHEELS)).c_str());
  s.LoadAndOpen();
  SetEnvironmentVariableW(L"OMBREL_PYTHON_SHIM_FIND_LINKS", nullptr);
  EXPECT_EQ(FindInOrder(copy.Messages(), {"Python entrypoint: main.py",
                                          "SUCCESS: Python runtime bootstrapped successfully",
                                          "Registered external function: user.Twice",
                                          "Registered external function: user.Scaled"}),
            "");
  const fs::path py = copy.LogFolder() / "python";
  for (const char* file : {"main.py", "helper.py", "tools/__init__.py", "tools/scale.py"}) {
    EXPECT_TRUE(fs::exists(py / file)) << file;
  }
  EXPECT_FALSE(fs::exists(py / "notes"));

  host::Workbook book = s.Compute("A1: =user.Twice(21)\nA2: =user.Scaled(\"ab\", 3)\n");
  EXPECT_EQ(book.Find("A1")->value, Value::Num(42));
  EXPECT_EQ(book.Find("A2")->value, Value::Str(L"ababab"));
  s.CloseAndUnload();
}

}  // namespace
}  // namespace ombrel::wine_tests
