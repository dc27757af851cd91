// The library as COM sees it before any registration: exports, class object,
// lock count, IDispatch from the embedded type library, resources.
#include <gtest/gtest.h>

#include <string>

#include "rtd_server/com/com_guards.h"
#include "rtd_server/com/rtd_interfaces.h"
#include "tests/rtd_server/wine/tarvello_library.h"

namespace ombrel::rtd::testing {
namespace {

// Enters a single-threaded apartment once before the first test and leaves it after the last, so
// the tests can create and call COM objects without setting COM up themselves.
class ComApartment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }
};
// Initialising this variable registers the environment before the tests start. GoogleTest takes
// ownership of the pointer, so it must not be deleted here.
const auto* const kApartment = ::testing::AddGlobalTestEnvironment(new ComApartment);

TEST(TarvelloModule, ExportsTheFiveEntryPointsByOrdinal) {
  TarvelloLibrary lib;
  ASSERT_NE(lib.module(), nullptr);
  const char* names[] = {"DllCanUnloadNow", "DllGetClassObject", "DllInstall", "DllRegisterServer",
                         "DllUnregisterServer"};
  // The names stand in ordinal order, one place ahead of the index: ordinal 3 is names[2],
  // DllInstall. Looking up the ordinal and the name must give the same address, so renumbering the
  // exports breaks this test.
  for (int ordinal = 1; ordinal <= 5; ++ordinal) {
    FARPROC byName = GetProcAddress(lib.module(), names[ordinal - 1]);
    ASSERT_NE(byName, nullptr) << names[ordinal - 1];
    EXPECT_EQ(GetProcAddress(lib.module(), MAKEINTRESOURCEA(ordinal)), byName) << names[ordinal - 1];
  }
}

// Follows what keeps the library loaded: first a class object, then a server object, then an
// explicit lock. S_FALSE means something still holds it, S_OK that the count is back to zero.
TEST(TarvelloModule, LockCountFollowsObjectsAndClassObjects) {
  TarvelloLibrary lib;
  EXPECT_EQ(lib.CanUnloadNow(), S_OK);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(lib.GetClassObject(CLSID_Tarvello, IID_IClassFactory, reinterpret_cast<void**>(factory.put())), S_OK);
  EXPECT_EQ(lib.CanUnloadNow(), S_FALSE);

  ComPtr<IRtdServer> server;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IRtdServer, reinterpret_cast<void**>(server.put())), S_OK);
  // The server serves merely as a non-null outer object, which is enough to make the call a
  // request for aggregation.
  IUnknown* outer = server.get();
  void* aggregated = nullptr;
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &aggregated), CLASS_E_NOAGGREGATION);
  factory.reset();
  EXPECT_EQ(lib.CanUnloadNow(), S_FALSE);  // the object still lives

  long beat = 0;
  EXPECT_EQ(server->Heartbeat(&beat), S_OK);
  EXPECT_EQ(beat, 1);
  EXPECT_EQ(server->Heartbeat(nullptr), E_POINTER);
  server.reset();
  EXPECT_EQ(lib.CanUnloadNow(), S_OK);

  ASSERT_EQ(lib.GetClassObject(CLSID_Tarvello, IID_IClassFactory, reinterpret_cast<void**>(factory.put())), S_OK);
  // The lock belongs to the module and not to the factory that took it: it must outlast that
  // factory, and a second factory can release it.
  factory->LockServer(TRUE);
  factory.reset();
  EXPECT_EQ(lib.CanUnloadNow(), S_FALSE);
  ASSERT_EQ(lib.GetClassObject(CLSID_Tarvello, IID_IClassFactory, reinterpret_cast<void**>(factory.put())), S_OK);
  factory->LockServer(FALSE);
  factory.reset();
  EXPECT_EQ(lib.CanUnloadNow(), S_OK);
}

TEST(TarvelloModule, OtherClassesAreNotAvailable) {
  TarvelloLibrary lib;
  // Starts as a non-null dummy, so the null check below proves that the failing call cleared the
  // out pointer.
  void* object = reinterpret_cast<void*>(1);
  // An interface id stands in for a class id the library does not serve. The next request names
  // the right class but an interface its class object lacks, which has to give a different error.
  EXPECT_EQ(lib.GetClassObject(IID_IRtdServer, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(lib.GetClassObject(CLSID_Tarvello, IID_IRtdServer, &object), E_NOINTERFACE);
  // Refused requests must not leave a count behind.
  EXPECT_EQ(lib.CanUnloadNow(), S_OK);
}

TEST(TarvelloModule, IDispatchIsServedFromTheTypeLibrary) {
  TarvelloLibrary lib;
  auto server = CreateServer(lib);
  ASSERT_TRUE(server);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(server->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.put())), S_OK);

  const struct {
    const wchar_t* name;
    DISPID id;
  } members[] = {{L"ServerStart", 10}, {L"ConnectData", 11}, {L"RefreshData", 12},
                 {L"DisconnectData", 13}, {L"Heartbeat", 14}, {L"ServerTerminate", 15}};
  for (const auto& m : members) {
    LPOLESTR name = const_cast<LPOLESTR>(m.name);
    // Preset to a value that matches no expected id, so a lookup that writes nothing is noticed.
    DISPID id = -1;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, m.id);
  }

  DISPPARAMS none{};
  VariantGuard result;
  // Calls Heartbeat by its id, 14, with no arguments. Its pointer parameter is the return value in
  // the type library, so the 1 arrives in the result variant as a VT_I4.
  ASSERT_EQ(dispatch->Invoke(14, IID_NULL, 0, DISPATCH_METHOD, &none, result.get(), nullptr, nullptr), S_OK);
  EXPECT_EQ((*result).vt, VT_I4);
  EXPECT_EQ((*result).lVal, 1);
}

// The table order and parameter types that Excel's early binding relies on.
TEST(TarvelloModule, TypeLibraryDeclaresTheInterfacesAsExcelExpects) {
  // Goes from the server's type information to the library that contains it, checks the library's
  // attributes, then the functions of both interfaces and finally the coclass with its default
  // interface.
  TarvelloLibrary lib;
  auto server = CreateServer(lib);
  ASSERT_TRUE(server);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(server->GetTypeInfo(0, 0, info.put()), S_OK);
  ComPtr<ITypeLib> library;
  UINT index = 0;
  ASSERT_EQ(info->GetContainingTypeLib(library.put(), &index), S_OK);

  TLIBATTR* libAttr = nullptr;
  ASSERT_EQ(library->GetLibAttr(&libAttr), S_OK);
  EXPECT_TRUE(IsEqualGUID(libAttr->guid, LIBID_OmbrelTarvelloLib));
  EXPECT_EQ(libAttr->lcid, 0x409u);
  EXPECT_EQ(libAttr->syskind, SYS_WIN64);
  EXPECT_EQ(libAttr->wMajorVerNum, 1);
  EXPECT_EQ(libAttr->wMinorVerNum, 0);
  library->ReleaseTLibAttr(libAttr);

  // The slot is the position in the vtable. IUnknown takes three and IDispatch four, so an
  // interface's own methods begin at slot 7, which is byte offset 56 with 8-byte pointers.
  struct Member {
    const wchar_t* name;
    MEMBERID id;
    INVOKEKIND kind;
    int slot;
    std::vector<VARTYPE> params;
  };
  // An ASSERT inside the lambda leaves only the lambda, so a fatal failure in one interface does
  // not keep the other from being checked.
  auto check = [&](REFGUID iid, const std::vector<Member>& expected) {
    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(library->GetTypeInfoOfGuid(iid, ti.put()), S_OK);
    // Dual interfaces: the vtable half carries the slots.
    HREFTYPE ref = 0;
    ComPtr<ITypeInfo> vtable;
    // Index -1 asks a dual interface for its other half. If there is none, ti stays as it was and
    // the checks go on with it.
    if (SUCCEEDED(ti->GetRefTypeOfImplType(-1, &ref)) && SUCCEEDED(ti->GetRefTypeInfo(ref, vtable.put()))) ti = vtable;
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
    EXPECT_NE(attr->wTypeFlags & TYPEFLAG_FDUAL, 0);
    EXPECT_NE(attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION, 0);
    // Copied out because attr is invalid once it has been released.
    const UINT count = attr->cFuncs;
    ti->ReleaseTypeAttr(attr);
    // Must be fatal: the loop uses i to index expected, which would run past its end if the
    // library had more functions.
    ASSERT_EQ(count, expected.size());
    for (UINT i = 0; i < count; ++i) {
      FUNCDESC* f = nullptr;
      ASSERT_EQ(ti->GetFuncDesc(i, &f), S_OK);
      const Member& m = expected[i];
      BSTR name = nullptr;
      ti->GetDocumentation(f->memid, &name, nullptr, nullptr, nullptr);
      // The caller owns the string that GetDocumentation returns, hence the guard.
      BstrGuard nameGuard(name);
      EXPECT_EQ(std::wstring(name ? name : L""), m.name);
      EXPECT_EQ(f->memid, m.id) << i;
      EXPECT_EQ(f->invkind, m.kind) << i;
      EXPECT_EQ(f->oVft, m.slot * static_cast<int>(sizeof(void*))) << i;
      EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_HRESULT) << i;
      ASSERT_EQ(static_cast<size_t>(f->cParams), m.params.size()) << i;
      for (size_t p = 0; p < m.params.size(); ++p) {
        const TYPEDESC& t = f->lprgelemdescParam[p].tdesc;
        VARTYPE vt = t.vt;
        // A pointer is described as VT_PTR with its target in a second descriptor. One level is
        // folded into the by-reference form, so a pointer to VT_I4 compares as VT_I4 | VT_BYREF.
        // The element type of a SAFEARRAY is not compared.
        if (vt == VT_PTR) vt = static_cast<VARTYPE>(t.lptdesc->vt | VT_BYREF);
        EXPECT_EQ(vt, m.params[p]) << "member " << i << " parameter " << p;
      }
      ti->ReleaseFuncDesc(f);
    }
  };
  const auto kByRef = VT_BYREF;
  // The getter and the setter of HeartbeatInterval share id 11 but have slots of their own, 8 and
  // 9; the invoke kind tells them apart.
  check(IID_IRTDUpdateEvent, {{L"UpdateNotify", 10, INVOKE_FUNC, 7, {}},
                              {L"HeartbeatInterval", 11, INVOKE_PROPERTYGET, 8, {VT_I4 | kByRef}},
                              {L"HeartbeatInterval", 11, INVOKE_PROPERTYPUT, 9, {VT_I4}},
                              {L"Disconnect", 12, INVOKE_FUNC, 10, {}}});
  // The first parameter of ServerStart is an interface pointer, which the type library describes
  // as a pointer to a user-defined type.
  check(IID_IRtdServer, {{L"ServerStart", 10, INVOKE_FUNC, 7, {VT_USERDEFINED | kByRef, VT_I4 | kByRef}},
                         {L"ConnectData", 11, INVOKE_FUNC, 8,
                          {VT_I4, VT_SAFEARRAY | kByRef, VT_BOOL | kByRef, VT_VARIANT | kByRef}},
                         {L"RefreshData", 12, INVOKE_FUNC, 9, {VT_I4 | kByRef, VT_SAFEARRAY | kByRef}},
                         {L"DisconnectData", 13, INVOKE_FUNC, 10, {VT_I4}},
                         {L"Heartbeat", 14, INVOKE_FUNC, 11, {VT_I4 | kByRef}},
                         {L"ServerTerminate", 15, INVOKE_FUNC, 12, {}}});

  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(library->GetTypeInfoOfGuid(CLSID_Tarvello, coclass.put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_NE(attr->wTypeFlags & TYPEFLAG_FCANCREATE, 0);
  coclass->ReleaseTypeAttr(attr);
  INT flags = 0;
  // Index 0 is the first interface the coclass lists. It must carry the default flag, and the GUID
  // check below makes sure that it is IRtdServer.
  ASSERT_EQ(coclass->GetImplTypeFlags(0, &flags), S_OK);
  EXPECT_NE(flags & IMPLTYPEFLAG_FDEFAULT, 0);
  HREFTYPE ref = 0;
  ComPtr<ITypeInfo> defaultInterface;
  ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &ref), S_OK);
  ASSERT_EQ(coclass->GetRefTypeInfo(ref, defaultInterface.put()), S_OK);
  ASSERT_EQ(defaultInterface->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(IsEqualGUID(attr->guid, IID_IRtdServer));
  defaultInterface->ReleaseTypeAttr(attr);
  BSTR help = nullptr;
  // MEMBERID_NIL asks for the documentation of the coclass itself instead of one of its members.
  coclass->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr, nullptr);
  BstrGuard helpGuard(help);
  EXPECT_EQ(std::wstring(help ? help : L""), L"Tarvello Class");
}

// Bad arguments are refused with an HRESULT, never read past their bounds.
TEST(TarvelloModule, TopicCallsRefuseBadArguments) {
  TarvelloLibrary lib;
  auto server = CreateServer(lib);
  ASSERT_TRUE(server);
  VARIANT_BOOL newValues = VARIANT_FALSE;
  VariantGuard value;
  // A null array behind a valid pointer is an invalid argument, while a null pointer in place of
  // the array or the flag gives E_POINTER.
  SAFEARRAY* none = nullptr;
  EXPECT_EQ(server->ConnectData(1, &none, &newValues, value.get()), E_INVALIDARG);
  EXPECT_EQ(server->ConnectData(1, nullptr, &newValues, value.get()), E_POINTER);
  EXPECT_EQ(server->ConnectData(1, &none, nullptr, value.get()), E_POINTER);

  SAFEARRAYBOUND one{1, 0};
  SafeArrayGuard strings(SafeArrayCreate(VT_BSTR, 1, &one));  // BSTR elements, not VARIANT
  // ConnectData takes the address of an array pointer, so it gets this copy while the guard keeps
  // its own.
  SAFEARRAY* raw = strings.get();
  EXPECT_EQ(server->ConnectData(1, &raw, &newValues, value.get()), E_INVALIDARG);
  // The element type is right this time, so only the second dimension can cause the refusal.
  SAFEARRAYBOUND grid[2] = {{1, 0}, {1, 0}};
  SafeArrayGuard twoDimensional(SafeArrayCreate(VT_VARIANT, 2, grid));
  raw = twoDimensional.get();
  EXPECT_EQ(server->ConnectData(1, &raw, &newValues, value.get()), E_INVALIDARG);

  // An empty array connects a topic without strings, before any ServerStart.
  SAFEARRAYBOUND empty{0, 0};
  SafeArrayGuard nothing(SafeArrayCreate(VT_VARIANT, 1, &empty));
  raw = nothing.get();
  EXPECT_EQ(server->ConnectData(1, &raw, &newValues, value.get()), S_OK);
  EXPECT_EQ((*value).vt, VT_ERROR);
  EXPECT_EQ((*value).scode, DISP_E_PARAMNOTFOUND);
  // The flag started as VARIANT_FALSE, so VARIANT_TRUE shows that the call set it.
  EXPECT_EQ(newValues, VARIANT_TRUE);

  long count = -1;
  // A dummy address that must be replaced by null when there is nothing to refresh; topic 1 is
  // connected but has had no update, so the count is 0.
  SAFEARRAY* data = reinterpret_cast<SAFEARRAY*>(1);
  EXPECT_EQ(server->RefreshData(nullptr, &data), E_POINTER);
  EXPECT_EQ(server->RefreshData(&count, nullptr), E_POINTER);
  EXPECT_EQ(server->RefreshData(&count, &data), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(server->DisconnectData(1), S_OK);
  // Disconnecting an id that was never connected succeeds too.
  EXPECT_EQ(server->DisconnectData(12345), S_OK);
  EXPECT_EQ(server->ServerTerminate(), S_OK);  // without a transport
  long result = -1;
  EXPECT_EQ(server->ServerStart(nullptr, &result), E_POINTER);
}

TEST(TarvelloModule, CarriesTheTypeLibraryStringsAndVersion) {
  TarvelloLibrary lib;
  EXPECT_NE(FindResourceW(lib.module(), MAKEINTRESOURCEW(1), L"TYPELIB"), nullptr);
  wchar_t text[64] = L"";
  // LoadStringW returns the number of characters copied and 0 when the string is missing, so each
  // call is checked before the shared buffer is compared.
  EXPECT_GT(LoadStringW(lib.module(), 200, text, 64), 0);
  EXPECT_EQ(std::wstring(text), L"ombrel_rtd_control");
  EXPECT_GT(LoadStringW(lib.module(), 201, text, 64), 0);
  EXPECT_EQ(std::wstring(text), L"ombrel.tarvello");
  // Finding the resource shows that version information is present; its contents are not read.
  EXPECT_NE(FindResourceW(lib.module(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)), nullptr);  // RT_VERSION
}

}  // namespace
}  // namespace ombrel::rtd::testing
