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

TEST(AddinPython, TheCarriedPackageRunsAndItsFunctionComputesACell) {
  ASSERT_TRUE(rtd_client::WaitUntilRtdEndpointsFree(20s));
  host::HostOptions options;
  options.rtd = host::RtdOptions{};
  AddinCopy copy(OMBREL_PYTHON_XLL, TestStem());
  // The Linux interpreter finds the add-in's folders through LOCALAPPDATA.
  const auto appData = platform::LocalAppDataFolder();
  ASSERT_TRUE(appData);
  SetEnvironmentVariableW(L"LOCALAPPDATA", appData->c_str());
  PythonOnPath python(copy.LogFolder().parent_path() / (TestStem() + "-bin"));
  fs::remove(python.Log());

  host::ExcelHost excel(options);
  std::string error;
  ASSERT_TRUE(excel.Load(copy.Xll(), &error)) << error;
  ASSERT_EQ(excel.Open(), 1);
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

  // A million rows and an unrelated result finished with them both arrive.
  host::Workbook big = host::Workbook::Parse("A1: =py.Column(1000000)\nA2: =py.Scale(5, 3)\n");
  const auto started = std::chrono::steady_clock::now();
  excel.Recalculate(big);
  const auto bigRun = excel.RunRtd(big, 180s);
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

  EXPECT_EQ(excel.Close(), 1);
  excel.Unload();
  EXPECT_LT(excel.LastUnloadMilliseconds(), 5000.0);
  for (const auto& problem : excel.Problems()) ADD_FAILURE() << "host problem: " << problem;
}

}  // namespace
}  // namespace ombrel::wine_tests
