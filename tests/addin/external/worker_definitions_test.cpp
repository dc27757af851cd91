/*
 * Checks that WaitForWorkerDefinitions ends when definition files differ from an earlier
 * DefinitionFiles snapshot, and gives up when they don't. The snapshot must be taken before the
 * change, since the wait compares the folder with it.
 */
#include "addin/external/worker_definitions.h"

#include <gtest/gtest.h>

#include <thread>

#include "external_test_support.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TempFolder;
using test::WriteFile;

TEST(WorkerDefinitions, WaitEndsOnceNewDefinitionsSettle) {
  TempFolder dir("definitions");
  WriteFile(dir.Path() / "old.json", R"({"functions": []})");
  LogCapture log;
  const DefinitionFiles before = DefinitionFiles::Of(dir.Path());
  EXPECT_FALSE(before.Empty());

  // Nothing new, or only runtime.json and other files: the wait runs out.
  WriteFile(dir.Path() / "runtime.json", "{}");
  WriteFile(dir.Path() / "notes.txt", "");
  EXPECT_FALSE(WaitForWorkerDefinitions(*log, dir.Path(), before, 200ms, 50ms));
  EXPECT_TRUE(log.Has("No worker definitions appeared")) << log.Text();

  // The file appears while the main thread is already waiting, so this shows that the folder is
  // looked at again and not just once.
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    WriteFile(dir.Path() / "worker.json", R"({"functions": [{"config_name": "Add"}]})");
  });
  EXPECT_TRUE(WaitForWorkerDefinitions(*log, dir.Path(), before, 60s, 50ms));
  writer.join();

  // A rewritten file counts as well.
  const DefinitionFiles now = DefinitionFiles::Of(dir.Path());
  // The name stays the same and the text grows by one character, so a comparison of names alone
  // would miss it.
  WriteFile(dir.Path() / "old.json", R"({"functions": [1]})");
  EXPECT_TRUE(WaitForWorkerDefinitions(*log, dir.Path(), now, 60s, 50ms));
}

TEST(WorkerDefinitions, AMissingFolderIsNoDefinitions) {
  TempFolder dir("definitions-missing");
  LogCapture log;
  EXPECT_TRUE(DefinitionFiles::Of(dir.Path() / "absent").Empty());
  EXPECT_FALSE(WaitForWorkerDefinitions(*log, dir.Path() / "absent", {}, 100ms, 10ms));
}

}  // namespace
}  // namespace ombrel
