/*
 * Runs LoadPythonConfig and LoadRuntimeConfig over the same runtime.json and compares what each
 * makes of it. A table pairs file contents with the expected fields of both results and a log
 * line, and each row gets its own folder and log capture. The two readers fall back differently:
 * without usable settings the Python side still has a count of 1, while the runtime side has 0,
 * which means no workers.
 */
#include "addin/external/runtime_config.h"

#include <gtest/gtest.h>

#include "external_test_support.h"

namespace ombrel {
namespace {

using test::LogCapture;
using test::TempFolder;
using test::WriteFile;

// The rows fill this by position, so the order of the fields matters. The first three come from
// the Python reader, the next four from the runtime reader.
struct Expected {
  std::string venv;
  int pythonCount;
  std::string version;
  std::string command;
  std::string folder;
  int runtimeCount;
  std::string process;
  std::string logged;  // a line the readers must have logged
};

TEST(RuntimeConfig, ReadersOverFileContents) {
  struct Case {
    const char* file;  // nullptr: no runtime.json
    Expected want;
  };
  // A fractional count is cut toward zero, so 2.9 gives 2 and -2.9 gives -2. On a type error the
  // runtime reader keeps what it had read before it: with the count "2" as text, the command w.exe
  // stays but the count is 0. The Python reader drops everything, so a valid venv_dir of env goes
  // back to venv when python_version is a number.
  const Case cases[] = {
      {nullptr, {"venv", 1, "python", "", "", 0, "", "No runtime.json found in xRPC directory"}},
      {"{}", {"venv", 1, "python", "", "", 0, "", "No runtime object found in runtime.json"}},
      {R"({"runtime": {}})", {"venv", 1, "python", "", ".", 1, "external", "spawn_count=1, process_name='external'"}},
      {R"({"venv_dir": "env", "python_version": "py", "runtime": {"command": "w.exe -x", "working_directory": "C:\\w",
          "spawn_count": 3, "process_name": "calc"}} trailing text is not read)",
       {"env", 3, "py", "w.exe -x", "C:\\w", 3, "calc", "venv_dir=env, spawn_count=3, python_version=py"}},
      {R"({"runtime": {"spawn_count": 2.9}})", {"venv", 2, "python", "", ".", 2, "external", ""}},
      {R"({"runtime": {"spawn_count": -2.9}})", {"venv", -2, "python", "", ".", -2, "external", ""}},
      {R"({"runtime": {"spawn_count": true}})", {"venv", 1, "python", "", ".", 1, "external", ""}},
      {R"({"runtime": {"spawn_count": false}})", {"venv", 0, "python", "", ".", 0, "external", ""}},
      {R"({"runtime": {"spawn_count": -4}})", {"venv", -4, "python", "", ".", -4, "external", ""}},
      // Out of range is held at the 32-bit limits, never wrapped to a small count.
      {R"({"runtime": {"spawn_count": 4294967297}})",
       {"venv", 2147483647, "python", "", ".", 2147483647, "external", ""}},
      {R"({"runtime": {"spawn_count": -1e12}})",
       {"venv", -2147483647 - 1, "python", "", ".", -2147483647 - 1, "external", ""}},
      // Type errors: defaults for Python, no workers.
      {R"({"runtime": {"command": "w.exe", "spawn_count": "2"}})",
       {"venv", 1, "python", "w.exe", ".", 0, "", "Failed to parse runtime.json: [json.exception.type_error.302]"}},
      {R"({"venv_dir": "env", "python_version": 3, "runtime": {"command": 7}})",
       {"venv", 1, "python", "", "", 0, "", ", using defaults"}},
      {R"({"runtime": []})", {"venv", 1, "python", "", "", 0, "", "No runtime object found in runtime.json"}},
      {R"([1, 2])", {"venv", 1, "python", "", "", 0, "", "Loaded Python config from runtime.json: venv_dir=venv"}},
      {"// comment\n{}", {"venv", 1, "python", "", "", 0, "", "Failed to parse runtime.json"}},
      {"", {"venv", 1, "python", "", "", 0, "", "Failed to parse runtime.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    // A new folder for each row keeps the file of one row from being read by the next.
    TempFolder dir("runtime-config");
    if (c.file) WriteFile(dir.Path() / "runtime.json", c.file);
    // One capture spans both readers, so the expected line may come from either.
    LogCapture log;
    const PythonConfig py = LoadPythonConfig(dir.Path());
    const RuntimeConfig rt = LoadRuntimeConfig(dir.Path());
    EXPECT_EQ(py.venv_dir, c.want.venv);
    EXPECT_EQ(py.spawn_count, c.want.pythonCount);
    EXPECT_EQ(py.python_version, c.want.version);
    EXPECT_EQ(rt.command, c.want.command);
    EXPECT_EQ(rt.working_directory, c.want.folder);
    EXPECT_EQ(rt.spawn_count, c.want.runtimeCount);
    EXPECT_EQ(rt.process_name, c.want.process);
    EXPECT_TRUE(log.Has(c.want.logged)) << log.Text();
  }
}

TEST(RuntimeConfig, MissingFolderOrFolderInPlaceOfTheFile) {
  TempFolder dir("runtime-config-missing");
  LogCapture log;
  // An absent folder gives the same defaults as an absent file, but its own log message.
  EXPECT_EQ(LoadRuntimeConfig(dir.Path() / "absent").spawn_count, 0);
  EXPECT_EQ(LoadPythonConfig(dir.Path() / "absent").venv_dir, "venv");
  EXPECT_TRUE(log.Has("xRPC directory does not exist")) << log.Text();

  // The path now exists but is a directory, and it must be treated as if there were no file.
  std::filesystem::create_directories(dir.Path() / "runtime.json");
  // Otherwise a message from the first half could satisfy the check below.
  log.Clear();
  EXPECT_EQ(LoadRuntimeConfig(dir.Path()).spawn_count, 0);
  EXPECT_TRUE(log.Has("No runtime.json found in xRPC directory")) << log.Text();
}

}  // namespace
}  // namespace ombrel
