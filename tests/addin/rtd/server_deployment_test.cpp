// Deploying the RTD server: the library written through a temporary file,
// an in-use identical file accepted, bad resources refused, every registry
// write checked and the server path read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "addin/rtd/com_server_registration.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/rtd_lifecycle.h"
#include "addin/rtd/server_extraction.h"
#include "common/text_conversion.h"
#include "spdlog/sinks/ostream_sink.h"
#include "spdlog/spdlog.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// A small Windows image: "MZ", the header offset at 0x3C, "PE\0\0" there.
std::vector<std::byte> Image(unsigned char fill = 0x90) {
  // Each byte that is not set below keeps the fill, so Image(0x90) and Image(0x91) carry the same
  // headers and differ only in content. That is what lets a test tell a replaced file from an old
  // one.
  std::vector<std::byte> bytes(512, std::byte{fill});
  bytes[0] = std::byte{'M'};
  bytes[1] = std::byte{'Z'};
  // The offset is four bytes, low byte first: 80 00 00 00 gives 0x80. The upper three must be
  // cleared, because the fill left in them would make it 0x90909080, far past the 512 bytes.
  bytes[0x3C] = std::byte{0x80};
  bytes[0x3D] = bytes[0x3E] = bytes[0x3F] = std::byte{0};
  bytes[0x80] = std::byte{'P'};
  bytes[0x81] = std::byte{'E'};
  bytes[0x82] = bytes[0x83] = std::byte{0};
  return bytes;
}

// A file that cannot be opened reads as empty, so comparing the result with an image fails the
// test instead of throwing.
std::vector<std::byte> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

// Gives each test its own folder, a log kept as text and a registry held in a map. Only the
// registry calls and the ProgID lookup are replaced here; file operations stay as DeploymentSystem
// sets them up, so the library really is written to disk.
class Deployment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the broadcast endpoint is an ipc path below it.
    static int serial = 0;
    // The process id separates test programs running side by side, the serial separates tests
    // within one. The folder is removed but not created, so the code under test has to create it.
    m_folder = fs::temp_directory_path() / ("od-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(m_folder);
    m_log = std::make_shared<spdlog::logger>("deploy", std::make_shared<spdlog::sinks::ostream_sink_mt>(m_text));
    // The counter drops on every write and the one that finds it at zero fails. With 2, the first
    // two writes see 2 and 1 and are stored, the third sees 0 and returns 5, and later ones see
    // negative numbers and succeed. Starting at -1 it moves away from zero, so no write fails.
    m_system.writeUserString = [this](WStringView key, WStringView name, WStringView value) -> long {
      if (m_failWrite-- == 0) return 5;  // access denied
      m_registry[{WString(key), WString(name)}] = WString(value);
      return 0;
    };
    // The lookup comes before the override, so a value that was never written reads as absent even
    // when m_readBack is set.
    m_system.readUserString = [this](WStringView key, WStringView name) -> std::optional<WString> {
      auto it = m_registry.find({WString(key), WString(name)});
      if (it == m_registry.end()) return std::nullopt;
      return m_readBack ? *m_readBack : it->second;
    };
    m_system.progIdResolves = [this](WStringView) { return m_progIdResolves; };
  }
  void TearDown() override { fs::remove_all(m_folder); }

  // Only the library: no temporary file left beside it.
  std::vector<std::string> FolderEntries() const {
    // The iterator throws when the folder is missing and promises no order, so callers compare
    // against a single expected name.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_folder)) names.push_back(e.path().filename().string());
    return names;
  }
  bool Logged(const std::string& text) const { return m_text.str().find(text) != std::string::npos; }
  // The marker for an absent value keeps it apart from one that was written as an empty string.
  WString Value(const std::string& key, const std::string& name = "") const {
    auto it = m_registry.find({Utf8ToWide("Software\\Classes\\" + key), Utf8ToWide(name)});
    return it == m_registry.end() ? WString(OMBREL_W("<none>")) : it->second;
  }

  fs::path m_folder;
  std::ostringstream m_text;
  std::shared_ptr<spdlog::logger> m_log;
  DeploymentSystem m_system;
  std::map<std::pair<WString, WString>, WString> m_registry;
  // Consumed by the writes themselves, so it has to be set again before each run that should fail.
  long m_failWrite = -1;  // the index of the write that fails
  std::optional<WString> m_readBack;
  bool m_progIdResolves = false;
};

TEST_F(Deployment, WritesTheLibraryThroughATemporaryFile) {
  const auto image = Image();
  const auto path = WriteServerLibrary(image, m_folder, "Tarvello.dll", *m_log, m_system);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, m_folder / "Tarvello.dll");
  EXPECT_EQ(ReadFile(*path), image);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Tarvello.dll"});
  EXPECT_TRUE(Logged("Extracting embedded DLL to:"));
  // 512 is the full size of the image, so the message also shows that nothing was cut off.
  EXPECT_TRUE(Logged("Successfully extracted embedded DLL (512 bytes)"));
  // A second open replaces it.
  const auto other = Image(0x91);
  // The different fill is needed: with the same bytes, the read that follows could not show that
  // the file was replaced.
  ASSERT_TRUE(WriteServerLibrary(other, m_folder, "Tarvello.dll", *m_log, m_system));
  EXPECT_EQ(ReadFile(*path), other);
  EXPECT_TRUE(Logged("DLL already exists at:"));
}

TEST_F(Deployment, AFileInUseCountsWhenItIsTheSameLibrary) {
  const auto image = Image();
  ASSERT_TRUE(WriteServerLibrary(image, m_folder, "Tarvello.dll", *m_log, m_system));
  // Windows refuses to replace a library that a process has loaded.
  m_system.moveReplacing = [](const fs::path&, const fs::path&, unsigned long& error) {
    // 5 is the Windows code for access denied. The file on disk is left as it was, as a refused
    // move would leave it.
    error = 5;
    return false;
  };
  // The move fails in both calls, so the content alone decides: equal bytes are accepted, and the
  // image filled with 0x91 is refused while the old file stays in place.
  EXPECT_TRUE(WriteServerLibrary(image, m_folder, "Tarvello.dll", *m_log, m_system).has_value());
  EXPECT_FALSE(WriteServerLibrary(Image(0x91), m_folder, "Tarvello.dll", *m_log, m_system).has_value());
  EXPECT_EQ(ReadFile(m_folder / "Tarvello.dll"), image);
  // The refused move must not leave the temporary file behind, or the folder would gather one for
  // each failed attempt.
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Tarvello.dll"});
  EXPECT_TRUE(Logged("Failed to replace DLL file"));
}

TEST_F(Deployment, ResourcesThatAreNoLibraryAreRefused) {
  EXPECT_FALSE(WriteServerLibrary({}, m_folder, "Tarvello.dll", *m_log, m_system));
  // As long as a valid image, so the refusal comes from the missing signatures and not from the
  // size.
  std::vector<std::byte> text(512, std::byte{'x'});
  EXPECT_FALSE(WriteServerLibrary(text, m_folder, "Tarvello.dll", *m_log, m_system));
  auto truncated = Image();
  // Bytes 0 to 0x81 remain: the 'P' and 'E' are there but the two zero bytes after them are gone.
  // A check that read all four without looking at the size would run past the buffer.
  truncated.resize(0x82);  // the header offset points past the end
  EXPECT_FALSE(WriteServerLibrary(truncated, m_folder, "Tarvello.dll", *m_log, m_system));
  EXPECT_FALSE(fs::exists(m_folder / "Tarvello.dll"));
  EXPECT_TRUE(Logged("Embedded DLL resource is empty"));
  EXPECT_TRUE(Logged("is not a Windows library (no PE signature"));
  EXPECT_TRUE(IsPeImage(Image()));
}

TEST_F(Deployment, RegistersPerUserAndReadsThePathBack) {
  // The file is never written in this test; registration works from the path alone.
  const fs::path library = m_folder / "Tarvello.dll";
  ASSERT_TRUE(RegisterComServer(library, *m_log, m_system));
  const WString path = PathToWide(library);
  const std::string clsid = "CLSID\\{9B4C7A21-8F3E-4D3E-1A2F-5C6B7D8E9F0A}";
  EXPECT_EQ(Value("ombrel.tarvello"), OMBREL_W("Tarvello Class"));
  EXPECT_EQ(Value("ombrel.tarvello\\CLSID"), OMBREL_W("{9B4C7A21-8F3E-4D3E-1A2F-5C6B7D8E9F0A}"));
  EXPECT_EQ(Value(clsid), OMBREL_W("Tarvello Class"));
  EXPECT_EQ(Value(clsid + "\\InprocServer32"), path);
  EXPECT_EQ(Value(clsid + "\\InprocServer32", "ThreadingModel"), OMBREL_W("Both"));
  EXPECT_EQ(Value(clsid + "\\ProgID"), OMBREL_W("ombrel.tarvello"));
  EXPECT_EQ(Value(clsid + "\\TypeLib"), OMBREL_W("{8F3E7A21-9B4C-4D3E-8A1F-2C5B6D7E8F9A}"));
  EXPECT_EQ(Value("TypeLib\\{8F3E7A21-9B4C-4D3E-8A1F-2C5B6D7E8F9A}\\1.0\\0\\win64"), path);
  // Two values under the ProgID, five under the class and one under the type library. The exact
  // count also catches a write that the checks above do not name.
  EXPECT_EQ(m_registry.size(), 8u);

  // Each write is checked: a failure at any of them fails the registration.
  for (long failing = 0; failing < 8; ++failing) {
    // Values from the previous round would otherwise be counted below.
    m_registry.clear();
    m_failWrite = failing;
    EXPECT_FALSE(RegisterComServer(library, *m_log, m_system)) << "write " << failing;
    // Registration stops at the first failed write: with failing at 3, writes 0, 1 and 2 are
    // stored and three values remain. Carrying on after the failure would leave seven.
    EXPECT_EQ(m_registry.size(), static_cast<size_t>(failing));
  }
  // A path that does not read back as written fails too.
  m_failWrite = -1;
  // Every write succeeds now, so only the comparison of the path read back can fail the call.
  m_readBack = OMBREL_W("C:\\elsewhere\\Tarvello.dll");
  EXPECT_FALSE(RegisterComServer(library, *m_log, m_system));
  EXPECT_TRUE(Logged("Registered InprocServer32 path reads back as 'C:\\elsewhere\\Tarvello.dll'"));
}

TEST_F(Deployment, InitializeNeedsTheLibraryAClassAndAPath) {
  ::setenv("OMBREL_LOCALAPPDATA", m_folder.c_str(), 1);
  const auto image = Image();
  const platform::ResourceLookup found{platform::ResourceLookup::Status::Found, image};
  const platform::ResourceLookup missing{};
  const WString xll = OMBREL_W("C:\\addins\\deploy.xll");

  EXPECT_FALSE(InitializeRTD(*m_log, missing, 1813, xll, m_system));
  EXPECT_TRUE(Logged("Failed to find embedded DLL resource: 1813"));
  EXPECT_TRUE(Logged("Failed to extract Tarvello.dll from resources - RTD functions will not be available"));

  m_failWrite = 0;
  EXPECT_FALSE(InitializeRTD(*m_log, found, 0, xll, m_system));
  EXPECT_TRUE(Logged("Tarvello COM server is not registered and registration failed - RTD functions will not work"));
  m_failWrite = 0;
  m_progIdResolves = true;  // an earlier registration still serves
  EXPECT_FALSE(InitializeRTD(*m_log, found, 0, WString(), m_system));
  EXPECT_TRUE(Logged("Tarvello COM server is already registered and available - continuing normally"));
  EXPECT_TRUE(Logged("XLL path is empty, cannot initialize RTD cache"));
  EXPECT_EQ(ReadFile(m_folder / "ombrel" / "runtime" / "Tarvello.dll"), image);

  m_failWrite = -1;
  // Broadcasts moved where any local process can read them: said in the log.
  ::setenv("OMBREL_RTD_PUB_ENDPOINT", "tcp://127.0.0.1:55556", 1);
  EXPECT_TRUE(InitializeRTD(*m_log, found, 0, xll, m_system));
  ::unsetenv("OMBREL_RTD_PUB_ENDPOINT");
  EXPECT_TRUE(Logged("OMBREL_RTD_PUB_ENDPOINT is set: RTD broadcasts go to tcp://127.0.0.1:55556, where any local"));
  EXPECT_TRUE(RTDCache::Instance().Listening());
  RTDCache::Instance().Shutdown();
  ShutdownRTD(m_log);
  ::unsetenv("OMBREL_LOCALAPPDATA");
}

}  // namespace
}  // namespace ombrel
