// DllRegisterServer, DllUnregisterServer and DllInstall, read back from the
// registry. Per-user registration stays on for the process once chosen, so
// the machine-wide phase runs first in the same test.
#include <gtest/gtest.h>

#include <cwctype>

#include "rtd_server/com/rtd_interfaces.h"
#include "tests/rtd_server/wine/registry_access.h"
#include "tests/rtd_server/wine/tarvello_library.h"

namespace ombrel::rtd::testing {
namespace {

const std::wstring kMachineClasses = L"Software\\Classes\\";
const std::wstring kUserClasses = L"Software\\Classes\\";
const std::wstring kProgId = L"ombrel.tarvello";
const std::wstring kClsidKey = std::wstring(L"CLSID\\") + kTarvelloClsidText;
const std::wstring kTypeLibKey = std::wstring(L"TypeLib\\") + kTarvelloLibIdText;

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The keys of one complete registration under `root\classes`.
void ExpectRegistered(HKEY root, const std::wstring& classes) {
  SCOPED_TRACE(root == HKEY_CURRENT_USER ? "per user" : "machine-wide");
  EXPECT_EQ(StringValue(root, classes + kProgId), L"Tarvello Class");
  EXPECT_EQ(StringValue(root, classes + kProgId + L"\\CLSID"), kTarvelloClsidText);
  EXPECT_EQ(StringValue(root, classes + kClsidKey), L"Tarvello Class");
  const auto server = StringValue(root, classes + kClsidKey + L"\\InprocServer32");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(Lower(*server), Lower(TarvelloPath()));
  EXPECT_EQ(StringValue(root, classes + kClsidKey + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
  EXPECT_FALSE(KeyExists(root, classes + kClsidKey + L"\\ProgID"));
  EXPECT_FALSE(KeyExists(root, classes + kClsidKey + L"\\TypeLib"));
}

void ExpectUnregistered(HKEY root, const std::wstring& classes) {
  EXPECT_FALSE(KeyExists(root, classes + kProgId));
  EXPECT_FALSE(KeyExists(root, classes + kClsidKey));
  EXPECT_TRUE(KeyExists(root, classes + L"CLSID"));
}

std::optional<std::wstring> TypeLibPath(HKEY root, const std::wstring& classes) {
  return StringValue(root, classes + kTypeLibKey + L"\\1.0\\409\\win64");
}

// Registrations left by other test programs in this prefix.
void ClearRegistrations() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const auto& key : {kProgId, kClsidKey, kTypeLibKey}) DeleteTree(root, kMachineClasses + key);
  }
}

TEST(TarvelloRegistration, MachineWideThenPerUserRoundTrips) {
  ClearRegistrations();
  TarvelloLibrary lib;
  ASSERT_NE(lib.module(), nullptr);

  // Machine-wide.
  ASSERT_EQ(lib.Register(), S_OK);
  ExpectRegistered(HKEY_LOCAL_MACHINE, kMachineClasses);
  ASSERT_TRUE(TypeLibPath(HKEY_LOCAL_MACHINE, kMachineClasses).has_value());
  EXPECT_EQ(Lower(*TypeLibPath(HKEY_LOCAL_MACHINE, kMachineClasses)), Lower(TarvelloPath()));

  // A second registration rewrites the class key whole.
  CreateKey(HKEY_LOCAL_MACHINE, kMachineClasses + kClsidKey + L"\\Stray");
  ASSERT_EQ(lib.Register(), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClasses + kClsidKey + L"\\Stray"));
  ExpectRegistered(HKEY_LOCAL_MACHINE, kMachineClasses);

  ASSERT_EQ(lib.Unregister(), S_OK);
  ExpectUnregistered(HKEY_LOCAL_MACHINE, kMachineClasses);
  EXPECT_FALSE(TypeLibPath(HKEY_LOCAL_MACHINE, kMachineClasses).has_value());

  // A command line that only begins with "user" is not per-user.
  ASSERT_EQ(lib.Install(TRUE, L"users"), S_OK);
  ExpectRegistered(HKEY_LOCAL_MACHINE, kMachineClasses);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUserClasses + kProgId));
  ASSERT_EQ(lib.Install(FALSE, nullptr), S_OK);
  ExpectUnregistered(HKEY_LOCAL_MACHINE, kMachineClasses);

  // Per user, "user" in capitals.
  ASSERT_EQ(lib.Install(TRUE, L"USER"), S_OK);
  ExpectRegistered(HKEY_CURRENT_USER, kUserClasses);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClasses + kProgId));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClasses + kClsidKey));
  // Wine registers per-user type libraries machine-wide; Windows under HKCU.
  const auto userTypeLib = TypeLibPath(HKEY_CURRENT_USER, kUserClasses);
  const auto machineTypeLib = TypeLibPath(HKEY_LOCAL_MACHINE, kMachineClasses);
  EXPECT_TRUE(userTypeLib.has_value() || machineTypeLib.has_value());

  // Later plain registrations stay per user.
  ASSERT_EQ(lib.Register(), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClasses + kProgId));

  ASSERT_EQ(lib.Install(FALSE, L"user"), S_OK);
  ExpectUnregistered(HKEY_CURRENT_USER, kUserClasses);
  EXPECT_FALSE(TypeLibPath(HKEY_CURRENT_USER, kUserClasses).has_value());
}

}  // namespace
}  // namespace ombrel::rtd::testing
