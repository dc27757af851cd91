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
// workers run at once; prints its version (FAKE_PYTHON_VERSION, on standard
// error as Python 2 did with FAKE_PYTHON_VERSION_ON_STDERR); makes the
// Windows layout for the environments it creates; pip prints the file
// FAKE_PIP_OUTPUT; a worker sleeps until it is stopped.
constexpr const char* kFakePython = R"(#!/bin/sh
line=$(printf '%s\t%s' "$PWD" "$0"); for a in "$@"; do line=$(printf '%s\t%s' "$line" "$a"); done
printf '%s\n' "$line" >> "$FAKE_PYTHON_LOG"
case "$*" in
  *"--version"*)
    if [ -n "$FAKE_PYTHON_VERSION_ON_STDERR" ]; then echo "Python ${FAKE_PYTHON_VERSION:-3.11.2}" >&2
    else echo "Python ${FAKE_PYTHON_VERSION:-3.11.2}"; fi
    exit 0 ;;
  *"-m venv "*|*"-m virtualenv "*)
    case "$*" in *"-m venv "*) [ -n "$FAKE_VENV_EXIT" ] && exit "$FAKE_VENV_EXIT";; esac
    for venv; do :; done
    mkdir -p "$venv/Scripts" && cp "$0" "$venv/Scripts/python.exe" && cp "$0" "$venv/Scripts/pythonw.exe"
    exit 0 ;;
  *"-m pip install"*) [ -n "$FAKE_PIP_OUTPUT" ] && cat "$FAKE_PIP_OUTPUT"; exit "${FAKE_PIP_EXIT:-0}" ;;
  *"-m ombrel"*) exec sleep 120 ;;
esac
exit 0
)";

// The fake interpreter is reached through PATH and steered by environment variables, both of which
// belong to the whole process. The constructor therefore sets them up and the destructor puts them
// back for the next test. A test first carries a package, which sets m_python, then calls Run(),
// and then compares Runs() with lines built by Line(), Check() and Worker().
class PythonRuntimeTest : public ::testing::Test {
 protected:
  PythonRuntimeTest() : m_root("python-runtime"), m_record(m_root.Path() / "runs.txt") {
    const fs::path bin = m_root.Path() / "bin dir";
    // The folder name holds a space, so a command that failed to quote the interpreter's path
    // would break here. The file must also be made executable, as it is started as a program.
    test::WriteFile(bin / "python", kFakePython);
    ::chmod((bin / "python").c_str(), 0755);
    // Copied into a string before PATH is changed, because the pointer from getenv may no longer
    // hold the old value after setenv.
    m_oldPath = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + m_oldPath).c_str(), 1);
    ::setenv("FAKE_PYTHON_LOG", m_record.c_str(), 1);
    m_interpreter = bin / "python";
  }
  ~PythonRuntimeTest() override {
    // Workers sleep for 120 seconds unless stopped, so they are ended first, while the log and the
    // temporary folder still exist. Members are destroyed only after this body.
    ExternalProcessManager::ShutdownProcesses(m_log.Logger());
    ::setenv("PATH", m_oldPath.c_str(), 1);
    // A variable left set would change the fake's version, exit codes or output in later tests of
    // the same process.
    for (const char* v : {"FAKE_PYTHON_LOG", "FAKE_VENV_EXIT", "FAKE_PIP_EXIT", "FAKE_PIP_OUTPUT",
                          "FAKE_PYTHON_VERSION", "FAKE_PYTHON_VERSION_ON_STDERR"}) {
      ::unsetenv(v);
    }
  }

  // Extracts a package with these files into <root>/appdata/ombrel/Sales Tools/python.
  void Carry(std::vector<test::ZipItem> files, const char* requirements = nullptr) {
    // The archive, the entry script and the requirements are held in members, so their storage
    // lasts beyond this call.
    m_zip = test::MakeZip(files);
    m_entry = "main.py\n";
    PythonResources r{{platform::ResourceLookup::Status::Found, m_zip},
                      {platform::ResourceLookup::Status::Found, test::Bytes(m_entry)},
                      {}};
    // Without requirements the third resource keeps its default value, which stands for a package
    // that carries none.
    if (requirements) {
      // The assignment inside the argument fills the member first, and the bytes are then taken
      // from the member, not from the caller's pointer.
      r.requirements = {platform::ResourceLookup::Status::Found, test::Bytes(m_requirements = requirements)};
    }
    // A failed ASSERT returns from this helper only. The calling test goes on, with m_python not
    // updated.
    ASSERT_TRUE(InitializePythonResources(*m_log, r, fs::path("/x/Sales Tools.xll"), m_root.Path() / "appdata"));
    m_python = GetPythonDirectory();
  }
  // The pyproject.toml is what makes the carried folder installable. Without it and without
  // requirements the set-up is refused.
  void CarryProject(const char* requirements = nullptr) {
    Carry({{"main.py", ""}, {"pyproject.toml", "[project]\n"}, {"ombrel/__main__.py", ""}}, requirements);
  }
  bool Run(PythonConfig config = {}) {
    std::error_code ec;
    // Clearing the record first means that Runs() shows the runs of this call only, so the
    // expected counts start from zero each time.
    fs::remove(m_record, ec);
    return InitializePythonRuntime(m_log.Logger(), config, "Sales Tools");
  }
  // The recorded runs; waits for `atLeast` of them (workers start unawaited).
  std::vector<std::string> Runs(size_t atLeast = 0) const {
    // Reads the record every 20 ms for up to 60 seconds. After the deadline it returns what is
    // there, so a missing worker shows up as a failed comparison and not as a hang. With the
    // default of 0 the first reading is returned at once, which is enough for programs that Run()
    // has waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::vector<std::string> lines = test::Lines(test::ReadFile(m_record));
      if (lines.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Builds a line as the fake records it. The folder is m_python each time, so comparing whole
  // lines also checks the working directory of the process. Tabs separate the fields because paths
  // and names here contain spaces.
  std::string Line(const fs::path& program, const std::string& arguments) const {
    return m_python.string() + "\t" + program.string() + "\t" + arguments;
  }
  fs::path Venv(const char* file) const { return m_python / "venv" / "Scripts" / file; }
  // "Sales Tools" stands in one field, so this also checks that the name reaches the worker as a
  // single argument.
  std::string Worker() const {
    return Line(Venv("pythonw.exe"), "-m\tombrel\tmain.py\t--xll-name\tSales Tools\t--reload");
  }
  std::string Check() const { return Line(m_interpreter, "-I\t--version"); }

  // Declared first because m_record is built from its path, and members are initialized in the
  // order of declaration. It is also destroyed last.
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
  // Four runs in a fixed order: version check, venv, pip, worker. The worker is not awaited by
  // Run(), so the record is polled until its line arrives. With no requirements pip gets
  // --no-index and can only use the carried wheels.
  EXPECT_EQ(Runs(4), (std::vector<std::string>{
                         Check(),
                         Line(m_interpreter, "-I\t-m\tvenv\t" + py + "/venv"),
                         Line(Venv("python.exe"), "-I\t-m\tpip\tinstall\t--no-index\t--find-links\t" + py +
                                                      "/wheels\t--no-build-isolation\t" + py),
                         Worker(),
                     }));
  // The logged command is one quoted string, while the recorded line above holds the arguments
  // after they were split and unquoted.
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
  // Both workers write the same line, so the order in which they start does not matter.
  EXPECT_EQ(Runs(3), (std::vector<std::string>{Check(), Worker(), Worker()}));
  // Still one alert in total: a ready environment shows no creation notice.
  EXPECT_EQ(m_excel.Calls(xlcAlert).size(), 1u);
}

TEST_F(PythonRuntimeTest, AnEnvironmentWithoutItsMarkerIsRebuilt) {
  CarryProject("pyzmq\n");
  // A venv folder that holds files but no .ombrel-ready marker, as an interrupted build would
  // leave it.
  test::WriteFile(m_python / "venv" / "half-made", "");
  ASSERT_TRUE(Run()) << m_log.Text();
  const auto runs = Runs(4);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1], Line(m_interpreter, "-I\t-m\tvenv\t" + m_python.string() + "/venv"));
  // The requirements, and the carried package with them from its folder.
  EXPECT_EQ(runs[2], Line(Venv("python.exe"), "-I\t-m\tpip\tinstall\t-r\t" + m_python.string() +
                                                  "/requirements.txt\t--find-links\t" + m_python.string() +
                                                  "/wheels\t--no-build-isolation\t" + m_python.string()));
  // The stray file is gone, which shows that the old folder was removed and not built over.
  EXPECT_FALSE(fs::exists(m_python / "venv" / "half-made"));
}

TEST_F(PythonRuntimeTest, AFailedInstallLeavesNoReadyEnvironment) {
  CarryProject();
  ::setenv("FAKE_PIP_EXIT", "1", 1);
  EXPECT_FALSE(Run());
  EXPECT_TRUE(m_log.Has("ombrel-python installation failed with exit code: 1"));
  // The marker is what later opens go by, so it must not exist after pip has failed, even though
  // the venv step succeeded.
  EXPECT_FALSE(fs::exists(m_python / "venv" / ".ombrel-ready"));
  EXPECT_TRUE(ExternalProcessManager::Listed().empty());

  // Once the cause is gone (and the record of the failure with it), the next open builds again.
  ::unsetenv("FAKE_PIP_EXIT");
  // The record of the failure would make the next open refuse the same interpreter and package
  // without trying, so it has to go first.
  fs::remove(m_python.parent_path() / "python_setup.failed");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Runs(4).size(), 4u);  // check, venv, install, worker again
  EXPECT_FALSE(fs::exists(m_python.parent_path() / "python_setup.failed"));
}

// The alerts shown so far.
std::vector<std::string> AlertTexts(const test::FakeExcel& excel) {
  std::vector<std::string> texts;
  // A call without arguments yields an empty text and is not skipped, so the number of texts
  // equals the number of alerts.
  for (const auto& call : excel.Calls(xlcAlert)) texts.push_back(call.args.empty() ? "" : call.args[0].AsString());
  return texts;
}

TEST_F(PythonRuntimeTest, AFailedBuildSaysWhyOnceAndIsNotRepeatedForTheSameInputs) {
  CarryProject();
  // pip's own words at the end of more output than the log keeps.
  const fs::path pipOutput = m_root.Path() / "pip-output.txt";
  // The telling lines sit at opposite ends: the first must be dropped from the log and the last
  // kept. The filler lines are 58 bytes each, so the loop stops after 3531 of them at 204823
  // bytes, just past 200 KiB.
  std::string printed = "Looking in links: wheels\n";
  while (printed.size() < 200 * 1024) printed += "Processing ./something-long-enough-to-fill-the-output.whl\n";
  printed += "ERROR: Could not find a version that satisfies the requirement pyzmq (from versions: none)\n"
             "ERROR: No matching distribution found for pyzmq\n";
  test::WriteFile(pipOutput, printed);
  ::setenv("FAKE_PIP_OUTPUT", pipOutput.c_str(), 1);
  ::setenv("FAKE_PIP_EXIT", "1", 1);
  // The record lies beside the python folder, not in it, so it is apart from the venv that is
  // removed after a failure.
  const fs::path record = m_python.parent_path() / "python_setup.failed";
  const std::string logFile = (m_python.parent_path() / "ombrel.log").string();

  EXPECT_FALSE(Run());
  EXPECT_TRUE(m_log.Has("Python version: 3.11.2; the carried wheels serve any Python")) << m_log.Text();
  EXPECT_TRUE(m_log.Has("ombrel-python installation failed with exit code: 1"));
  EXPECT_TRUE(m_log.Has("Output of pip (its last ")) << m_log.Text();
  EXPECT_TRUE(m_log.Has("  | ERROR: No matching distribution found for pyzmq")) << m_log.Text();
  EXPECT_FALSE(m_log.Has("Looking in links")) << "more than the kept end was logged";
  EXPECT_LE(m_log.Text().size(), 100 * 1024u);
  // The log gets only the end of the output, while python_setup.log has its beginning too.
  EXPECT_NE(test::ReadFile(m_python.parent_path() / "python_setup.log").find("Looking in links"), std::string::npos);
  // Nothing half-made stays; the failure is recorded.
  EXPECT_FALSE(fs::exists(m_python / "venv"));
  EXPECT_TRUE(fs::exists(record));
  // The creation notice, then the failure, naming the log.
  std::vector<std::string> alerts = AlertTexts(m_excel);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_NE(alerts[0].find("unresponsive"), std::string::npos);
  EXPECT_NE(alerts[1].find("could not be set up: pip could not install its packages"), std::string::npos) << alerts[1];
  EXPECT_NE(alerts[1].find(logFile), std::string::npos) << alerts[1];

  // The next open with the same interpreter and package builds nothing and
  // shows the failure alone.
  m_log.Clear();
  EXPECT_FALSE(Run());
  // The version check still runs, because the recorded failure counts only for the same
  // interpreter version.
  EXPECT_EQ(Runs(), std::vector<std::string>{Check()});
  alerts = AlertTexts(m_excel);
  // The fake keeps counting across runs: two alerts from the first open and one from this one,
  // with no creation notice.
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_NE(alerts[2].find("pip could not install its packages, in an earlier open"), std::string::npos) << alerts[2];
  EXPECT_NE(alerts[2].find(record.string()), std::string::npos) << alerts[2];
  EXPECT_TRUE(m_log.Has("an earlier build with this interpreter and package failed")) << m_log.Text();

  // Another interpreter version is another set-up: built again.
  ::setenv("FAKE_PYTHON_VERSION", "3.12.1", 1);
  ::unsetenv("FAKE_PIP_EXIT");
  ::unsetenv("FAKE_PIP_OUTPUT");
  // The package is unchanged and only the version differs from the default 3.11.2, so that alone
  // must lift the recorded failure. The pip settings are cleared so that this build can succeed.
  ASSERT_TRUE(Run()) << m_log.Text();
  EXPECT_EQ(Runs(4).size(), 4u);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(AlertTexts(m_excel).size(), 4u);  // the creation notice only
}

TEST_F(PythonRuntimeTest, AnInterpreterOutsideTheCarriedWheelsIsRefusedBeforeAnythingIsBuilt) {
  // The wheels an add-in carries for Windows.
  Carry({{"main.py", ""}, {"pyproject.toml", "[project]\n"}, {"ombrel/__main__.py", ""},
         {"wheels/pyzmq-27.3.0-cp310-cp310-win_amd64.whl", ""}, {"wheels/pyzmq-27.3.0-cp311-cp311-win_amd64.whl", ""},
         {"wheels/pyzmq-27.3.0-cp312-abi3-win_amd64.whl", ""}});
  // 3.9.7 is below every wheel, and 2.7.18 and 4.0.0 have another major version. 3.10.11 has its
  // own wheel, while 3.14.0 and the pre-release 3.15.0a1 are served by the cp312-abi3 wheel, whose
  // stable ABI holds for later versions of Python 3.
  const struct {
    const char* version;
    bool onStderr;
    bool served;
  } cases[] = {{"3.9.7", false, false},  {"2.7.18", true, false}, {"4.0.0", false, false},
               {"3.10.11", false, true}, {"3.14.0", false, true}, {"3.15.0a1", false, true}};
  size_t alerts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ::setenv("FAKE_PYTHON_VERSION", c.version, 1);
    if (c.onStderr) {
      ::setenv("FAKE_PYTHON_VERSION_ON_STDERR", "1", 1);
    } else {
      ::unsetenv("FAKE_PYTHON_VERSION_ON_STDERR");
    }
    m_log.Clear();
    const bool ran = Run();
    // A served case leaves a worker running from the venv, so it is stopped before that folder is
    // removed.
    ExternalProcessManager::ShutdownProcesses(m_log.Logger());
    EXPECT_TRUE(m_log.Has(std::string("Python version: ") + c.version +
                          "; the carried wheels serve CPython 3.10, 3.11 and 3.12 or later"))
        << m_log.Text();
    if (c.served) {
      EXPECT_TRUE(ran) << m_log.Text();
      alerts += 1;  // the creation notice
      // Without this the next case would find a ready environment and skip the build.
      fs::remove_all(m_python / "venv");
      continue;
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(Runs(), std::vector<std::string>{Check()});
    EXPECT_FALSE(fs::exists(m_python / "venv"));
    // A refusal is not a failed build, so no failure is recorded.
    EXPECT_FALSE(fs::exists(m_python.parent_path() / "python_setup.failed"));
    EXPECT_TRUE(m_log.Has("is outside the versions that the carried wheels serve")) << m_log.Text();
    const std::vector<std::string> shown = AlertTexts(m_excel);
    // The alerts add up over the loop. The refused cases come first, so their expected totals are
    // 1, 2 and 3.
    ASSERT_EQ(shown.size(), ++alerts);
    EXPECT_NE(shown.back().find(std::string("Python ") + c.version + " ("), std::string::npos) << shown.back();
    EXPECT_NE(shown.back().find("which serve CPython 3.10, 3.11 and 3.12 or later only"), std::string::npos)
        << shown.back();
  }
}

TEST_F(PythonRuntimeTest, WithoutRequirementsOrAProjectNothingIsInstalled) {
  Carry({{"main.py", ""}, {"ombrel/__main__.py", ""}});
  EXPECT_FALSE(Run());
  EXPECT_TRUE(m_log.Has("No requirements.txt and no installable package")) << m_log.Text();
  // Only pip is ruled out here, whatever other programs were run.
  for (const auto& run : Runs()) EXPECT_EQ(run.find("pip"), std::string::npos) << run;
}

TEST_F(PythonRuntimeTest, AFailingVenvModuleFallsBackToAnInstalledVirtualenvOnly) {
  CarryProject();
  ::setenv("FAKE_VENV_EXIT", "1", 1);
  ASSERT_TRUE(Run()) << m_log.Text();
  // Five runs: check, the failing venv, virtualenv, pip and the worker. The exit code set above
  // applies to the venv module alone, so virtualenv succeeds.
  const auto runs = Runs(5);
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[2], Line(m_interpreter, "-I\t-m\tvirtualenv\t" + m_python.string() + "/venv"));
  // The words are joined by a tab because the record separates arguments that way. A virtualenv
  // that is not there must not be fetched through pip.
  for (const auto& run : runs) EXPECT_EQ(run.find("install\tvirtualenv"), std::string::npos) << run;
}

TEST_F(PythonRuntimeTest, SettingsThatWouldLeaveThePythonFolderOrTheSearchPathAreRefused) {
  CarryProject();
  // These climb out, are absolute, hold a quote that would end a quoted argument, or name no
  // folder of their own. On this platform "C:\venv" is an ordinary relative name, so it has to be
  // recognized by its form.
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
  // The current folder belongs to the whole process, so it is moved out of the temporary folder
  // before that is removed.
  fs::current_path(m_root.Path().parent_path());
  EXPECT_EQ(Runs().size(), 0u);
  // The refusal of each venv_dir, then the missing-interpreter notice each time.
  EXPECT_EQ(m_excel.Calls(xlcAlert).size(), 9u);
  EXPECT_TRUE(Run(PythonConfig{"venv", 1, m_interpreter.string()}));
}

TEST_F(PythonRuntimeTest, AVenvFolderThatNamesPartOfThePackageIsRefusedAndNothingIsRemoved) {
  CarryProject("pyzmq\n");
  // Names are matched without regard to case and after "./" is resolved, and a folder inside a
  // package folder counts as part of it. Replacing such a venv would delete the package's own
  // files.
  for (const char* venv : {"ombrel", "OMBREL", "ombrel/venv", "main.py", "pyproject.toml", "requirements.txt",
                           ".ombrel-package", "./Ombrel/x"}) {
    m_log.Clear();
    EXPECT_FALSE(Run(PythonConfig{venv, 1, "python"})) << venv;
    EXPECT_TRUE(m_log.Has("which is part of the Python package")) << venv << "\n" << m_log.Text();
  }
  EXPECT_EQ(Runs().size(), 0u);
  // The whole listing is compared, so a removed file and an added one would both be noticed.
  EXPECT_EQ(test::FilesBelow(m_python), (std::vector<std::string>{".ombrel-package", "main.py", "ombrel/__main__.py",
                                                                  "pyproject.toml", "requirements.txt"}));
  // Only whole path parts count: "ombrel-venv" merely begins like the package folder and is
  // accepted.
  EXPECT_TRUE(Run(PythonConfig{"ombrel-venv", 1, "python"})) << m_log.Text();
}

TEST_F(PythonRuntimeTest, AnotherInstanceSettingUpIsWaitedForAndItsEnvironmentUsed) {
  CarryProject();
  // Another instance holds the python folder while it builds the environment,
  // which has no marker until that instance has finished.
  test::WriteFile(m_python / "venv" / "being-built", "");
  unsigned long error = 0;
  // With no waiting time this succeeds only if the lock is free, so the test holds it before Run()
  // starts.
  auto other = platform::FileLock::Acquire(PythonFolderLockFile(m_python), std::chrono::milliseconds(0), error);
  ASSERT_TRUE(other);
  // The order matters: the interpreter and the marker are written before the lock is released,
  // since Run() looks for a ready environment once it gets the lock. The pause gives Run() time to
  // meet the held lock.
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::error_code ec;
    fs::create_directories(m_python / "venv" / "Scripts", ec);
    fs::copy_file(m_interpreter, m_python / "venv" / "Scripts" / "pythonw.exe", fs::copy_options::overwrite_existing, ec);
    test::WriteFile(m_python / "venv" / ".ombrel-ready", "ready\n");
    other.reset();
  });
  const bool ran = Run();
  // Joined before any ASSERT, because a return with the thread still joinable would end the
  // program.
  finisher.join();
  ASSERT_TRUE(ran) << m_log.Text();
  EXPECT_TRUE(m_log.Has("Another instance is setting up")) << m_log.Text();
  // The other instance's file is still there, so its environment was used and not rebuilt. The
  // runs below show neither venv nor pip.
  EXPECT_TRUE(fs::exists(m_python / "venv" / "being-built"));
  EXPECT_EQ(Runs(2), (std::vector<std::string>{Check(), Worker()}));
}

TEST_F(PythonRuntimeTest, NothingRunsWithoutAPackageOrWithoutWorkers) {
  // The directory is a global that an earlier test may have set, so it is emptied here.
  // CarryProject() sets it again below.
  g_python_directory.clear();
  EXPECT_FALSE(Run());
  EXPECT_TRUE(m_log.Has("Python directory not initialized"));
  CarryProject();
  // The environment is built first and only the start of zero workers fails, hence the three runs.
  EXPECT_FALSE(Run(PythonConfig{"venv", 0, "python"}));
  EXPECT_TRUE(m_log.Has("ExternalProcessManager::SpawnProcesses FAILED"));
  EXPECT_EQ(Runs().size(), 3u);  // check, venv, install: no worker
}

}  // namespace
}  // namespace ombrel
