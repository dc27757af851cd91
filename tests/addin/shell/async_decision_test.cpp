/*
 * Checks whether functions run asynchronously, first as a decision made from a resource flag and
 * then as the folder scan that can overturn it. The decision receives the scan as a callback, so
 * the table can record whether it was asked for at all. The scan is tested on real files in a
 * temporary folder, which starts without definitions and gains a valid one only at the end.
 */
#include "addin/shell/async_decision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "spdlog/sinks/ostream_sink.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using Status = platform::ResourceLookup::Status;

TEST(AsyncDecision, Table) {
  const std::byte zero[] = {std::byte{0}};
  // The second byte is zero to show that only the first one counts.
  const std::byte one[] = {std::byte{1}, std::byte{0}};
  struct Case {
    const char* name;
    platform::ResourceLookup flag;
    bool definitions;
    bool expected;
    bool folderAsked;
    const char* logged;
  };
  // Asynchronous is the default: a missing, unreadable or empty flag enables it. Only a first byte
  // of zero can disable it, and only then is the folder searched, where a definition enables it
  // again.
  const Case cases[] = {
      {"no resource", {Status::NotFound, {}}, false, true, false,
       "Async execution: enabled (default - no resource flag found)"},
      {"unreadable resource", {Status::Unavailable, {}}, false, true, false, ""},
      {"empty resource", {Status::Found, {}}, false, true, false, ""},
      {"first byte 1", {Status::Found, one}, false, true, false, "Async execution: enabled (from resource)"},
      {"zero byte, no definitions", {Status::Found, zero}, false, false, true,
       "Async execution: disabled (from resource)"},
      {"zero byte, definitions", {Status::Found, zero}, true, true, true, "Found external functions - enabling async"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    spdlog::logger log("t", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    bool asked = false;
    EXPECT_EQ(DecideAsync(c.flag, [&] { asked = true; return c.definitions; }, log), c.expected);
    EXPECT_EQ(asked, c.folderAsked);
    // An empty text means that nothing at all may be logged, which is stricter than not looking
    // for a message.
    if (*c.logged) {
      EXPECT_NE(out.str().find(c.logged), std::string::npos) << out.str();
    } else {
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST(AsyncDecision, OnlyRegularFilesEndingExactlyInJsonCount) {
  const fs::path root = fs::temp_directory_path() / ("ombrel-xrpc-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path xrpc = XrpcFolder(root, "/addins/My Addin.xll");
  EXPECT_EQ(xrpc, root / "ombrel" / "My Addin" / "xrpc");
  EXPECT_FALSE(FolderHasDefinitions(xrpc));  // missing folder
  fs::create_directories(xrpc);
  EXPECT_FALSE(FolderHasDefinitions(xrpc));  // empty folder
  // Near misses: another letter case, a further extension, and the word without its dot.
  for (const char* name : {"a.JSON", "a.json.txt", "json"}) std::ofstream(xrpc / name) << "{}";
  // A folder with a matching name is not a definition, and the real one in the subfolder is not
  // found because the search does not descend.
  fs::create_directories(xrpc / "b.json");
  fs::create_directories(xrpc / "sub");
  std::ofstream(xrpc / "sub" / "c.json") << "{}";
  EXPECT_FALSE(FolderHasDefinitions(xrpc));
  std::ofstream(xrpc / "a.json") << "{}";
  EXPECT_TRUE(FolderHasDefinitions(xrpc));
  EXPECT_FALSE(FolderHasDefinitions(xrpc / "a.json"));  // a file is not a folder
  fs::remove_all(root);
}

}  // namespace
}  // namespace ombrel
