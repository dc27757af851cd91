// The add-in deploys the RTD server it carries: the library in the per-user
// runtime folder, the per-user COM keys; a second open while the library is
// loaded; a carried resource that is no library.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/platform.h"
#include "test_support/excel_host/host_paths.h"
#include "tests/rtd_server/wine/registry_access.h"
#include "tests/wine/addin_session.h"

namespace ombrel::wine_tests {
namespace {

namespace fs = std::filesystem;
using rtd::testing::StringValue;

const std::wstring kClasses = L"Software\\Classes\\";
// Built from kClasses, so it must stay below it: constants in one file are initialised in order of
// definition.
const std::wstring kClass = kClasses + L"CLSID\\{9B4C7A21-8F3E-4D3E-1A2F-5C6B7D8E9F0A}";

// Dereferences the folder unchecked. The tests call it only once a session exists.
fs::path DeployedLibrary() { return *platform::LocalAppDataFolder() / "ombrel" / "runtime" / "Tarvello.dll"; }

// A file that cannot be opened gives an empty string, not an error, so a caller comparing two
// files must first check that one of them has content.
std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Windows paths are equal whatever their case, so both sides are folded before comparing. Each
// wide character is cut to one byte, which makes the result fit for comparison only.
std::string Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
  return std::string(s.begin(), s.end());
}

// The evidence is a shutdown message, so ask only after the add-in has closed; before that the
// answer is false even with async on. A count of two would fail as well.
bool AsyncWasOn(const std::vector<std::string>& messages) {
  return CountMessages(messages, "Shutting down RTDCache first to unblock RTD server") == 1;
}

TEST(AddinDeployment, WritesTheServerAndItsPerUserKeys) {
  AddinSession s;
  s.LoadAndOpen();
  s.CloseAndUnload();
  s.ExpectClean();
  const auto messages = s.Messages();
  EXPECT_EQ(FindInOrder(messages, {"Extracting and registering COM server for async",
                                   "Tarvello COM server registered successfully (HKCU)",
                                   "All good, xlAutoOpen ran OK."}),
            "");
  EXPECT_TRUE(AsyncWasOn(messages));

  // The carried library, byte for byte.
  ASSERT_TRUE(fs::exists(DeployedLibrary()));
  const std::string carried = OMBREL_EMBEDDED_TARVELLO;
  const std::string embedded = Bytes(host::CommandLinePath(std::wstring(carried.begin(), carried.end())));
  // Without this, two unreadable files would compare equal below and the test would pass on
  // nothing.
  ASSERT_FALSE(embedded.empty());
  EXPECT_EQ(Bytes(DeployedLibrary()), embedded);
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(DeployedLibrary().parent_path())) {
    // The extension would show a write that was never finished or renamed into place.
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // The keys, read back.
  EXPECT_EQ(StringValue(HKEY_CURRENT_USER, kClasses + L"ombrel.tarvello"), L"Tarvello Class");
  EXPECT_EQ(StringValue(HKEY_CURRENT_USER, kClasses + L"ombrel.tarvello\\CLSID"),
            L"{9B4C7A21-8F3E-4D3E-1A2F-5C6B7D8E9F0A}");
  const auto server = StringValue(HKEY_CURRENT_USER, kClass + L"\\InprocServer32");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(Lower(*server), Lower(DeployedLibrary().wstring()));
  EXPECT_EQ(StringValue(HKEY_CURRENT_USER, kClass + L"\\InprocServer32", L"ThreadingModel"), L"Both");
  EXPECT_EQ(StringValue(HKEY_CURRENT_USER, kClass + L"\\ProgID"), L"ombrel.tarvello");
  EXPECT_EQ(StringValue(HKEY_CURRENT_USER, kClass + L"\\TypeLib"), L"{8F3E7A21-9B4C-4D3E-8A1F-2C5B6D7E8F9A}");
  // Below the type library's id come its version 1.0, the neutral locale 0 and the platform, the
  // layout COM looks up.
  const auto typeLib =
      StringValue(HKEY_CURRENT_USER, kClasses + L"TypeLib\\{8F3E7A21-9B4C-4D3E-8A1F-2C5B6D7E8F9A}\\1.0\\0\\win64");
  ASSERT_TRUE(typeLib.has_value());
  EXPECT_EQ(Lower(*typeLib), Lower(DeployedLibrary().wstring()));
}

TEST(AddinDeployment, ASecondOpenWithTheLibraryLoadedSucceeds) {
  {
    // This first run makes sure the deployed library exists for LoadLibraryW below. The scope ends
    // the session before the next one begins.
    AddinSession first;
    first.LoadAndOpen();
    first.CloseAndUnload();
  }
  // Another Excel process has the server loaded now.
  HMODULE loaded = LoadLibraryW(DeployedLibrary().c_str());
  ASSERT_NE(loaded, nullptr);
  AddinSession s;
  s.LoadAndOpen();
  s.CloseAndUnload();
  // Released only after the second session has closed, so the library stays loaded, and its file
  // in use, through the whole of that session.
  FreeLibrary(loaded);
  s.ExpectClean();
  const auto messages = s.Messages();
  // Both checks are needed: no failure was logged at the open, and the close really had something
  // to shut down.
  EXPECT_EQ(CountMessages(messages, "Failed to initialize RTD - async functions will not be available"), 0u);
  EXPECT_TRUE(AsyncWasOn(messages));
}

TEST(AddinDeployment, ACarriedResourceThatIsNoLibraryTurnsAsyncOff) {
  // The copy is declared before the host and so destroyed after it, which lets the host go before
  // the file is removed.
  AddinCopy copy(OMBREL_BAD_RTD_XLL, TestStem());
  host::ExcelHost excel;
  std::string error;
  ASSERT_TRUE(excel.Load(copy.Xll(), &error)) << error;
  // The open still reports success: losing async must not cost the user the rest of the add-in.
  ASSERT_EQ(excel.Open(), 1);
  // An asynchronous function is still registered, and answers #N/A.
  EXPECT_EQ(excel.CallFunction(L"TestNoYield", {}), host::Value::Err(xlerrNA));
  EXPECT_EQ(excel.Close(), 1);
  excel.Unload();
  const auto messages = copy.Messages();
  bool explained = false;
  for (const auto& m : messages) {
    // Compares only the start of the message, since the text goes on after the part given here.
    explained = explained || m.find("Embedded DLL resource is not a Windows library (no PE signature") == 0;
  }
  EXPECT_TRUE(explained) << "no log line says what is wrong with the resource";
  EXPECT_EQ(FindInOrder(messages, {"Failed to extract Tarvello.dll from resources - RTD functions will not be available",
                                   "Failed to initialize RTD - async functions will not be available",
                                   "All good, xlAutoOpen ran OK.", "Async was not initialized, skipping RTD shutdown"}),
            "");
  // The keepalive macro still runs (it subscribes its topic); no cell subscribes.
  for (const auto& call : excel.Log().Calls(xlfRtd)) {
    // The arguments are program id, server and topic, so index 2 holds the topic. A cell's
    // subscription would show up here with another topic.
    ASSERT_EQ(call.args.size(), 3u);
    EXPECT_EQ(call.args[2], Text(L"__OMBREL_KEEPALIVE__"));
  }
}

}  // namespace
}  // namespace ombrel::wine_tests
