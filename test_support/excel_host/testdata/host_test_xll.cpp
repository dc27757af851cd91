// A small add-in for the Excel host's own tests: each export exercises one
// thing the host must answer or catch.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "addin/shell/excel_api.h"

namespace {

std::atomic<int> g_autoFreeCalls{0};
int g_macroRuns = 0;

// A text argument that lives for one call.
struct Text {
  explicit Text(const wchar_t* s) {
    const size_t n = std::wcslen(s);
    buffer.resize(n + 1);
    buffer[0] = static_cast<XCHAR>(n);
    std::memcpy(buffer.data() + 1, s, n * sizeof(XCHAR));
    oper.xltype = xltypeStr;
    oper.val.str = buffer.data();
  }
  std::vector<XCHAR> buffer;
  XLOPER12 oper{};
};

XLOPER12 Num(double d) {
  XLOPER12 x{};
  x.xltype = xltypeNum;
  x.val.num = d;
  return x;
}

XLOPER12 Bool(bool b) {
  XLOPER12 x{};
  x.xltype = xltypeBool;
  x.val.xbool = b ? 1 : 0;
  return x;
}

int Call(int xlfn, XLOPER12* result, std::vector<XLOPER12*> args) {
  return ombrel::excel::Excel12v(xlfn, result, static_cast<int>(args.size()), args.data());
}

void Free(XLOPER12& x) { Call(xlFree, nullptr, {&x}); }

// Results live in per-thread storage until the next call on the thread.
XLOPER12* ReturnNum(double d) {
  thread_local XLOPER12 slot;
  slot = Num(d);
  return &slot;
}

XLOPER12* ReturnErr(int code) {
  thread_local XLOPER12 slot;
  slot.xltype = xltypeErr;
  slot.val.err = code;
  return &slot;
}

// Plain thread-local storage only: a thread_local with a destructor would pin
// the DLL (libstdc++ holds a module reference per thread) and FreeLibrary
// would not unload it.
XLOPER12* ReturnText(const std::wstring& s, bool dllFree = false) {
  thread_local XCHAR buffer[1024];
  thread_local XLOPER12 slot;
  const size_t n = s.size() < 1023 ? s.size() : 1023;
  buffer[0] = static_cast<XCHAR>(n);
  std::memcpy(buffer + 1, s.data(), n * sizeof(XCHAR));
  slot.xltype = xltypeStr | (dllFree ? xlbitDLLFree : 0);
  slot.val.str = buffer;
  return &slot;
}

std::wstring Describe(const XLOPER12* x) {
  switch (ombrel::BaseType(x->xltype)) {
    case xltypeNum: {
      wchar_t b[64];
      std::swprintf(b, 64, L"num:%g", x->val.num);
      return b;
    }
    case xltypeStr:
      return L"str:" + std::wstring(x->val.str + 1, static_cast<std::uint16_t>(x->val.str[0]));
    case xltypeBool:
      return x->val.xbool ? L"bool:1" : L"bool:0";
    case xltypeErr:
      return L"err:" + std::to_wstring(x->val.err);
    case xltypeMissing:
      return L"missing";
    case xltypeNil:
      return L"nil";
    case xltypeMulti: {
      std::wstring s = L"multi:" + std::to_wstring(x->val.array.rows) + L"x" + std::to_wstring(x->val.array.columns) + L"[";
      const int n = x->val.array.rows * x->val.array.columns;
      for (int i = 0; i < n; ++i) s += (i ? L"," : L"") + Describe(&x->val.array.lparray[i]);
      return s + L"]";
    }
    case xltypeSRef:
      return L"sref:" + std::to_wstring(x->val.sref.ref.rwFirst) + L"," + std::to_wstring(x->val.sref.ref.colFirst) +
             L":" + std::to_wstring(x->val.sref.ref.rwLast) + L"," + std::to_wstring(x->val.sref.ref.colLast);
    default:
      return L"type:" + std::to_wstring(x->xltype);
  }
}

void Register(const XLOPER12& name, const wchar_t* proc, const wchar_t* type, const wchar_t* text, const wchar_t* macroType) {
  Text p(proc), t(type), f(text), a(L""), m(macroType), c(L"host test");
  XLOPER12 nameCopy = name;
  XLOPER12 id{};
  if (Call(xlfRegister, &id, {&nameCopy, &p.oper, &t.oper, &f.oper, &a.oper, &m.oper, &c.oper}) == xlretSuccess) Free(id);
}


std::wstring TextOf(const XLOPER12* x) {
  if ((ombrel::BaseType(x->xltype)) != xltypeStr) return {};
  return std::wstring(x->val.str + 1, static_cast<std::uint16_t>(x->val.str[0]));
}

bool IsMissing(const XLOPER12* x) { return (x->xltype & 0xFFF) == xltypeMissing || (x->xltype & 0xFFF) == xltypeNil; }

// A scalar kept beyond a call (what the real add-in's result cache holds).
struct Kept {
  std::uint32_t type = xltypeErr;
  double num = 0;
  int code = xlerrValue;
  std::wstring text;
};

Kept Keep(const XLOPER12* x) {
  Kept k;
  k.type = ombrel::BaseType(x->xltype);
  switch (k.type) {
    case xltypeNum: k.num = x->val.num; break;
    case xltypeStr: k.text = TextOf(x); break;
    case xltypeBool: k.code = x->val.xbool; break;
    case xltypeErr: k.code = x->val.err; break;
    default: k.type = xltypeErr; k.code = xlerrValue; break;
  }
  return k;
}

XLOPER12* ReturnKept(const Kept& k) {
  thread_local XLOPER12 slot;
  switch (k.type) {
    case xltypeNum: return ReturnNum(k.num);
    case xltypeStr: return ReturnText(k.text);
    case xltypeBool: slot = Bool(k.code != 0); return &slot;
    default: return ReturnErr(k.code);
  }
}

// Final values by topic: a cell whose topic has one answers it without subscribing.
std::map<std::wstring, Kept> g_finals;
Kept g_keepalive;  // the keepalive macro's last xlfRtd result

// xlfRtd(progId, <missing>, topics...); Excel's result kept, then given back.
int Subscribe(const wchar_t* progId, std::vector<XLOPER12*> topics, Kept* out) {
  Text prog(progId);
  XLOPER12 server{};
  server.xltype = xltypeMissing;
  std::vector<XLOPER12*> args{&prog.oper, &server};
  args.insert(args.end(), topics.begin(), topics.end());
  XLOPER12 result{};
  const int rc = Call(xlfRtd, &result, args);
  if (rc == xlretSuccess) {
    *out = Keep(&result);
    Free(result);
  }
  return rc;
}

// What the real add-in does at open: the RTD server registered for the user,
// here from the library that HOST_TEST_XLL_REGISTER_RTD names.
void InstallRtdServer() {
  wchar_t path[1024];
  const DWORD n = GetEnvironmentVariableW(L"HOST_TEST_XLL_REGISTER_RTD", path, 1024);
  if (n == 0 || n >= 1024) return;
  HMODULE server = LoadLibraryW(path);
  if (server == nullptr) return;
  using Install = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
  if (auto install = reinterpret_cast<Install>(reinterpret_cast<void*>(GetProcAddress(server, "DllInstall")))) {
    install(TRUE, L"user");
  }
  FreeLibrary(server);
}

}  // namespace

extern "C" {

__declspec(dllexport) void SetExcel12EntryPt(Excel12Proc entry) { ombrel::excel::SetEntryPoint(entry); }

__declspec(dllexport) int xlAutoOpen() {
  XLOPER12 name{};
  if (Call(xlGetName, &name, {}) != xlretSuccess) return 0;
  Register(name, L"TestDescribe", L"QQQQQQQQ$", L"Test.Describe", L"1");
  Register(name, L"TestThread", L"Q$", L"Test.Thread", L"1");
  Register(name, L"TestThread", L"Q", L"Test.ThreadMain", L"1");
  Register(name, L"TestName", L"Q$", L"Test.Name", L"1");
  Register(name, L"TestLeak", L"Q", L"Test.Leak", L"1");
  Register(name, L"TestDoubleFree", L"Q", L"Test.DoubleFree", L"1");
  Register(name, L"TestCoerce", L"QUQ$", L"Test.Coerce", L"1");
  Register(name, L"TestDllFree", L"Q$", L"Test.DllFree", L"1");
  Register(name, L"TestForeign", L"Q", L"Test.Foreign", L"1");
  Register(name, L"TestUnknown", L"Q", L"Test.Unknown", L"1");
  Register(name, L"TestMessageFromCalc", L"Q$", L"Test.MessageFromCalc", L"1");
  Register(name, L"TestMacro", L"A", L"Test.Macro", L"2");
  Register(name, L"TestRegisterMissing", L"A", L"Test.RegisterMissing", L"2");
  Register(name, L"TestRtd", L"QQQQ", L"Test.Rtd", L"1");
  Register(name, L"TestFinal", L"QQQ", L"Test.Final", L"1");
  Register(name, L"TestKeepalive", L"A", L"Test.Keepalive", L"2");
  Register(name, L"TestKeepaliveResult", L"Q", L"Test.KeepaliveResult", L"1");
  Free(name);
  InstallRtdServer();
  return 1;
}

__declspec(dllexport) int xlAutoClose() { return 1; }

__declspec(dllexport) void xlAutoFree12(XLOPER12*) { ++g_autoFreeCalls; }

__declspec(dllexport) XLOPER12* TestDescribe(XLOPER12* a, XLOPER12* b, XLOPER12* c, XLOPER12* d, XLOPER12* e,
                                             XLOPER12* f, XLOPER12* g) {
  std::wstring s;
  for (XLOPER12* x : {a, b, c, d, e, f, g}) s += (s.empty() ? L"" : L"|") + Describe(x);
  return ReturnText(s);
}

__declspec(dllexport) XLOPER12* TestThread() { return ReturnNum(static_cast<double>(GetCurrentThreadId())); }

__declspec(dllexport) XLOPER12* TestName() {
  XLOPER12 name{};
  if (Call(xlGetName, &name, {}) != xlretSuccess) return ReturnErr(xlerrNA);
  std::wstring s(name.val.str + 1, static_cast<std::uint16_t>(name.val.str[0]));
  Free(name);
  return ReturnText(s);
}

__declspec(dllexport) XLOPER12* TestLeak() {
  XLOPER12 name{};
  Call(xlGetName, &name, {});
  return ReturnErr(xlerrNA);
}

__declspec(dllexport) XLOPER12* TestDoubleFree() {
  XLOPER12 name{};
  Call(xlGetName, &name, {});
  Free(name);
  Free(name);
  return ReturnErr(xlerrNA);
}

// Returns Excel's own result, which carries xlbitXLFree: the host frees it.
__declspec(dllexport) XLOPER12* TestCoerce(XLOPER12* value, XLOPER12* type) {
  thread_local XLOPER12 slot;
  std::vector<XLOPER12*> args{value};
  if ((type->xltype & 0xFFF) != xltypeMissing) args.push_back(type);
  const int rc = Call(xlCoerce, &slot, args);
  if (rc != xlretSuccess) return ReturnText(L"failed:" + std::to_wstring(rc));
  return &slot;
}

__declspec(dllexport) XLOPER12* TestDllFree() { return ReturnText(L"dll text", true); }

__declspec(dllexport) XLOPER12* TestForeign() {
  int rc = -1;
  std::thread t([&] {
    XLOPER12 name{};
    rc = Call(xlGetName, &name, {});
  });
  t.join();
  return ReturnNum(rc);
}

__declspec(dllexport) XLOPER12* TestUnknown() {
  XLOPER12 r{};
  return ReturnNum(Call(9999, &r, {}));
}

__declspec(dllexport) XLOPER12* TestMessageFromCalc() {
  XLOPER12 on = Bool(true);
  Text text(L"from a calculation thread");
  XLOPER12 r{};
  return ReturnNum(Call(xlcMessage, &r, {&on, &text.oper}));
}

// Shows its run count on the status bar and runs itself again a second later, three times.
__declspec(dllexport) int TestMacro() {
  ++g_macroRuns;
  XLOPER12 on = Bool(true);
  Text text((L"macro run " + std::to_wstring(g_macroRuns)).c_str());
  XLOPER12 r{};
  if (Call(xlcMessage, &r, {&on, &text.oper}) == xlretSuccess) Free(r);
  if (g_macroRuns < 3) {
    XLOPER12 now{};
    if (Call(xlfNow, &now, {}) == xlretSuccess) {
      XLOPER12 when = Num(now.val.num + 1.0 / 86400.0);
      Text macro(L"Test.Macro");
      XLOPER12 scheduled{};
      if (Call(xlcOnTime, &scheduled, {&when, &macro.oper}) == xlretSuccess) Free(scheduled);
      Free(now);
    }
  }
  return 1;
}

// Registers a procedure this add-in does not export.
__declspec(dllexport) int TestRegisterMissing() {
  XLOPER12 name{};
  if (Call(xlGetName, &name, {}) != xlretSuccess) return 0;
  Register(name, L"TestNoSuchExport", L"Q", L"Test.Missing", L"1");
  Free(name);
  return 1;
}

// Subscribes to a topic of one or two strings (of the server progId, by default
// Tarvello) and answers Excel's value, unless a final value was kept for the
// topic: then that, without subscribing.
__declspec(dllexport) XLOPER12* TestRtd(XLOPER12* topic, XLOPER12* second, XLOPER12* progId) {
  auto final = g_finals.find(TextOf(topic));
  if ((topic->xltype & 0xFFF) == xltypeStr && final != g_finals.end()) return ReturnKept(final->second);
  std::vector<XLOPER12*> topics{topic};
  if (!IsMissing(second)) topics.push_back(second);
  const std::wstring prog = IsMissing(progId) ? std::wstring(L"ombrel.tarvello") : TextOf(progId);
  Kept value;
  const int rc = Subscribe(prog.c_str(), topics, &value);
  if (rc != xlretSuccess) return ReturnText(L"failed:" + std::to_wstring(rc));
  return ReturnKept(value);
}

// Keeps `value` as the topic's final value; a missing value forgets it.
__declspec(dllexport) XLOPER12* TestFinal(XLOPER12* topic, XLOPER12* value) {
  if (IsMissing(value)) {
    g_finals.erase(TextOf(topic));
  } else {
    g_finals[TextOf(topic)] = Keep(value);
  }
  thread_local XLOPER12 slot;
  slot = Bool(true);
  return &slot;
}

// Subscribes the keepalive topic from a macro, as the real add-in's keepalive does.
__declspec(dllexport) int TestKeepalive() {
  Text topic(L"__OMBREL_KEEPALIVE__");
  return Subscribe(L"ombrel.tarvello", {&topic.oper}, &g_keepalive) == xlretSuccess ? 1 : 0;
}

__declspec(dllexport) XLOPER12* TestKeepaliveResult() { return ReturnKept(g_keepalive); }

__declspec(dllexport) int TestAutoFreeCalls() { return g_autoFreeCalls.load(); }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    wchar_t value[32];
    if (GetEnvironmentVariableW(L"HOST_TEST_XLL_HANG_MS", value, 32) > 0) Sleep(static_cast<DWORD>(_wtoi(value)));
  }
  return TRUE;
}

}  // extern "C"
