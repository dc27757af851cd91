/*
 * Checks that a file lock has one owner at a time and passes to a waiter once released. The error
 * number tells a time-out, which leaves 0, from a lock file that could not be made, which leaves
 * something else.
 */
#include "common/platform_file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/test_support/scratch_folder.h"

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using test::ScratchFolder;

TEST(FileLock, OneOwnerAtATimeAndAWaiterGetsItWhenItIsReleased) {
  const fs::path file = ScratchFolder("ombrel-file-lock") / "python.lock";
  unsigned long error = 1;
  auto first = FileLock::Acquire(file, milliseconds(0), error);
  ASSERT_TRUE(first) << error;

  // Held: refused at once, and after a wait that runs out, as a time-out (no error).
  for (const auto wait : {milliseconds(0), milliseconds(300)}) {
    // Preset to 1, so the 0 expected below must have been written by Acquire.
    error = 1;
    EXPECT_FALSE(FileLock::Acquire(file, wait, error)) << wait.count();
    EXPECT_EQ(error, 0u);
  }

  std::atomic<bool> released{false};
  std::thread owner([&] {
    std::this_thread::sleep_for(milliseconds(500));
    // Set before the reset: a waiter that gets the lock through the release then sees true.
    released = true;
    first.reset();
  });
  auto second = FileLock::Acquire(file, milliseconds(30000), error);
  const bool afterRelease = released;
  owner.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(afterRelease) << "the waiter got the lock while its owner still held it";

  // Moved, the lock stays held; destroyed, it is free again.
  FileLock moved = std::move(*second);
  // Destroying the moved-from lock must not release what `moved` now holds.
  second.reset();
  EXPECT_FALSE(FileLock::Acquire(file, milliseconds(0), error));
  { FileLock gone = std::move(moved); }
  EXPECT_TRUE(FileLock::Acquire(file, milliseconds(0), error));
}

TEST(FileLock, ALockFileThatCannotBeMadeIsAnError) {
  const fs::path file = ScratchFolder("ombrel-file-lock-missing") / "no such folder" / "python.lock";
  unsigned long error = 0;
  EXPECT_FALSE(FileLock::Acquire(file, milliseconds(5000), error));
  EXPECT_NE(error, 0u);
}

}  // namespace
}  // namespace ombrel::platform
