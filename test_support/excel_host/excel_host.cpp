/*
 * Plays Excel for an add-in: loads its DLL, runs xlAutoOpen and xlAutoClose, answers its Excel12
 * calls and runs the macros and worksheet functions it registered. The add-in's calls enter at
 * Entry, which finds the one current host; Dispatch checks and logs them, and Respond picks the
 * handler. What xlfRegister stores is later looked up by name for macros, timers and formulas,
 * whose code may call back into Dispatch. Settings, registrations and problems are shared between
 * threads under m_mutex, which is released before add-in code runs. The order of use is Load,
 * Open, Close, Unload.
 */
#include "test_support/excel_host/excel_host.h"

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/platform.h"
#include "common/text_conversion.h"
#include "test_support/excel_host/md_callback.h"
#include "test_support/excel_host/value_format.h"
#include "test_support/excel_host/watchdog.h"

namespace ombrel::host {

// Entry is a plain function pointer with no room for an object, so it finds its host here. Null
// before a host is constructed and after it is destroyed.
std::atomic<ExcelHost*> ExcelHost::s_current{nullptr};

namespace {

// Earliest sensible OnTime: 1900-01-01.
constexpr double kEarliestTime = 1.0;

// What the host is doing on this thread, and the nesting of callbacks.
thread_local std::vector<Activity> t_activity;
thread_local int t_depth = 0;
// The cell being calculated on this thread.
thread_local const std::string* t_cell = nullptr;

// A stack and not a single value, because a macro can run inside another call: when the inner
// scope ends, the outer activity is current again. Scopes must end on the thread that opened them,
// as t_activity belongs to the thread.
class ActivityScope {
 public:
  explicit ActivityScope(Activity a) { t_activity.push_back(a); }
  ~ActivityScope() { t_activity.pop_back(); }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;
};

Activity CurrentActivity() { return t_activity.empty() ? Activity::None : t_activity.back(); }

// Functions Excel serves only on its main thread.
bool MainThreadOnly(int xlfn) {
  switch (xlfn) {
    case xlFree:
    case xlCoerce:
    case xlGetName:
    case xlfNow:
      return false;
    default:
      return true;
  }
}

std::string Narrow(WStringView text) { return WideToUtf8(text); }

WString Lower(WStringView text) {
  WString out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<WChar>(c - 'A' + 'a');
  return out;
}

// Treats an argument that was left out at the end and one passed as Missing alike: both give null.
// The pointer points into args and is valid only as long as that vector is.
const Value* Arg(const std::vector<Value>& args, size_t i) {
  if (i >= args.size()) return nullptr;
  const Value& v = args[i];
  return v.kind == Kind::Missing ? nullptr : &v;
}

// Accepts both number kinds, an Int being held in the value's code field. Text is not parsed: "5"
// gives nothing, as does a missing argument.
std::optional<double> NumberArg(const std::vector<Value>& args, size_t i) {
  const Value* v = Arg(args, i);
  if (v == nullptr) return std::nullopt;
  if (v->kind == Kind::Number) return v->number;
  if (v->kind == Kind::Int) return static_cast<double>(v->code);
  return std::nullopt;
}

WString TextArg(const std::vector<Value>& args, size_t i) {
  const Value* v = Arg(args, i);
  return v != nullptr && v->kind == Kind::Text ? v->text : WString();
}

// Calls a worksheet function with `count` XLOPER12* arguments.
using Oper = XLOPER12*;
// The comma expression turns each index into one Oper, so three indices make the function type
// Oper(Oper, Oper, Oper) and pass args[0] to args[2].
template <size_t... I>
Oper InvokeWith(void* address, Oper* args, std::index_sequence<I...>) {
  using Fn = Oper(OMBREL_STDCALL*)(decltype((void)I, Oper{})...);
  return reinterpret_cast<Fn>(address)(args[I]...);
}
// Builds a table whose entry n calls a function with exactly n arguments. The number is known only
// at run time, from the type text, while a C++ call needs it at compile time.
template <size_t... N>
constexpr auto MakeInvokers(std::index_sequence<N...>) {
  return std::array<Oper (*)(void*, Oper*), sizeof...(N)>{
      [](void* a, Oper* args) { return InvokeWith(a, args, std::make_index_sequence<N>{}); }...};
}
constexpr size_t kMaxParams = 32;
// One more entry than kMaxParams, because the table starts with the call without arguments; index
// 32 is the last valid one.
const auto kInvokers = MakeInvokers(std::make_index_sequence<kMaxParams + 1>{});

// Q and U both pass an XLOPER12 pointer, so one signature per argument count is enough. Other
// codes would need other C++ types and are turned away in CallFunction.
bool CallableType(const std::string& code) { return code == "Q" || code == "U"; }

// Looks the name up in the running executable, as an add-in would, and compares the address, so an
// export of the same name that leads elsewhere does not count.
bool ExecutableExportsCallback() {
  return reinterpret_cast<Excel12Proc>(platform::LoadedModuleExport(nullptr, "MdCallBack12")) == &MdCallBack12;
}

}  // namespace

EntryMode DefaultEntryMode() {
  // Only the exact text "SetExcel12EntryPt" selects that mode; an unset variable or another value
  // falls back to the exported callback.
  const std::optional<std::string> mode = platform::GetEnv(kEntryModeVariable);
  return mode && *mode == "SetExcel12EntryPt" ? EntryMode::SetEntryPoint : EntryMode::ExportedCallback;
}

// ---------------------------------------------------------------------------
// Life of the host and the add-in

ExcelHost::ExcelHost(HostOptions options) : m_options(options), m_clock(options.clockStart) {
  // The exchange succeeds only while no host is registered, so a second one throws before it has
  // changed anything and leaves the first in place.
  ExcelHost* expected = nullptr;
  if (!s_current.compare_exchange_strong(expected, this)) throw std::logic_error("only one ExcelHost at a time");
  // The constructing thread becomes Excel's main thread for KindOfThread, so the host must be
  // built on the thread that will open the add-in and run its macros.
  m_mainThread = GetCurrentThreadId();
  m_calc = &CalcThreads::Shared(std::max(0, options.calcThreads));
  if (options.rtd) m_rtd = std::make_unique<ExcelRtd>(*options.rtd, m_log, options.timings);
}

ExcelHost::~ExcelHost() {
  bool open;
  {
    // The state is copied and the lock released first, because Close takes the same mutex.
    std::lock_guard lock(m_mutex);
    open = m_state == State::Open;
  }
  if (open) Close();
  if (m_module != nullptr) Unload();
  // Cleared last: xlAutoClose and the code that runs while the DLL is unloaded may still call
  // Entry, which fails every call once this is null.
  s_current.store(nullptr);
}

bool ExcelHost::Load(const std::filesystem::path& xll, std::string* error) {
  if (m_module != nullptr) {
    if (error) *error = "an add-in is already loaded";
    return false;
  }
  HMODULE module = LoadLibraryW(xll.c_str());
  if (module == nullptr) {
    if (error) *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return false;
  }
  m_module = module;
  // GetModuleFileNameW returns the buffer's size when the path did not fit, so only a smaller
  // result is accepted. The buffer doubles from 260 to 520 and on; after a failure at a size above
  // 32768, or a result of 0, the path as given is used. DoRegister compares the add-in's module
  // argument with m_path.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n > 0 && n < buffer.size()) {
      m_path.assign(buffer.data(), n);
      break;
    }
    if (n == 0 || buffer.size() > 32768) {
      m_path = xll.wstring();
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  {
    std::lock_guard lock(m_mutex);
    m_state = State::Loaded;
  }
  m_log.AddEvent("LoadLibrary", Narrow(m_path));
  // Looked up once here and kept for CallFunction. It stays null when the add-in has no such
  // export, which matters only if a function returns a record marked xlbitDLLFree.
  m_autoFree = reinterpret_cast<void (*)(XLOPER12*)>(Export("xlAutoFree12"));
  if (m_options.entry == EntryMode::ExportedCallback) {
    m_log.AddEvent("MdCallBack12 exported", "");
    if (!ExecutableExportsCallback()) AddProblem("the host executable does not export MdCallBack12");
  } else if (auto set = reinterpret_cast<void(OMBREL_STDCALL*)(Excel12Proc)>(Export("SetExcel12EntryPt"))) {
    m_log.AddEvent("SetExcel12EntryPt", "");
    set(&ExcelHost::Entry);
  } else {
    AddProblem("the add-in does not export SetExcel12EntryPt");
  }
  return true;
}

void* ExcelHost::Export(const char* name) const {
  if (m_module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(m_module, name));
}

// Gives nothing when the export is absent, and then leaves the state as it was. Otherwise the
// state is set before the call, so callbacks made from inside it already see the new one.
std::optional<int> ExcelHost::RunLifecycleExport(const char* name, State state, Activity activity) {
  auto entry = reinterpret_cast<int(OMBREL_STDCALL*)()>(Export(name));
  if (entry == nullptr) {
    AddProblem(std::string("the add-in does not export ") + name);
    return std::nullopt;
  }
  m_log.AddEvent(name, "");
  {
    std::lock_guard lock(m_mutex);
    m_state = state;
  }
  int rc;
  {
    // Covers only the add-in's own code: the watchdog ends with this block, before the return is
    // logged.
    Watchdog watchdog(name, m_options.callTimeout, kCallHangExitCode);
    ActivityScope scope(activity);
    rc = entry();
  }
  m_log.AddEvent(std::string(name) + " returned", std::to_string(rc));
  return rc;
}

int ExcelHost::Open() { return RunLifecycleExport("xlAutoOpen", State::Open, Activity::Open).value_or(0); }

int ExcelHost::Close() {
  const std::optional<int> rc = RunLifecycleExport("xlAutoClose", State::Closing, Activity::Close);
  // Done even when xlAutoClose is not exported. The state becomes Closed only after this, so calls
  // made during the RTD shutdown are not reported as coming after xlAutoClose.
  if (m_rtd) m_rtd->Shutdown();
  if (!rc) return 0;
  // Excel forgets the add-in's functions once it is closed.
  std::lock_guard lock(m_mutex);
  std::fill(m_active.begin(), m_active.end(), false);
  m_state = State::Closed;
  return *rc;
}

void ExcelHost::Unload() {
  if (m_module == nullptr) return;
  // A timer left behind would later run a macro whose code is gone, so each one is reported by
  // name before the list is emptied.
  for (const ScheduledMacro& timer : m_timers.Pending()) {
    AddProblem("OnTime of " + Narrow(timer.macro) + " still pending when the add-in is unloaded");
  }
  m_timers.Clear();
  {
    std::lock_guard lock(m_mutex);
    std::fill(m_active.begin(), m_active.end(), false);
  }
  if (m_rtd) m_rtd->Shutdown();

  m_log.AddEvent("FreeLibrary", "");
  const auto begin = std::chrono::steady_clock::now();
  // The members are emptied before the library goes, so that Export returns null and no stale
  // xlAutoFree12 pointer is left while FreeLibrary runs.
  HMODULE module = std::exchange(m_module, nullptr);
  m_autoFree = nullptr;
  {
    Watchdog watchdog("unloading the add-in", m_options.unloadTimeout, kUnloadHangExitCode);
    FreeLibrary(module);
  }
  // Something else may still hold a reference (libstdc++ pins a DLL for each
  // thread that holds one of its thread_local objects with a destructor).
  HMODULE again = nullptr;
  // Asks whether the old base address still belongs to a loaded module. The unchanged-refcount
  // flag keeps the question itself from adding a reference that would hold the DLL in memory.
  m_stillMapped = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                     reinterpret_cast<LPCWSTR>(module), &again) != FALSE;
  m_unloadMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  {
    std::lock_guard lock(m_mutex);
    m_state = State::Unloaded;
  }
  m_log.AddEvent("FreeLibrary returned", FormatNumber(m_unloadMs) + " ms" + (m_stillMapped ? ", still mapped" : ""));
}

// ---------------------------------------------------------------------------
// Settings

void ExcelHost::SetDocument(std::optional<WString> name, std::int32_t noWorkbookError) {
  std::lock_guard lock(m_mutex);
  m_document = std::move(name);
  m_noWorkbookError = noWorkbookError;
}

void ExcelHost::FailFunction(int xlfn, int code) {
  // The code is returned for each later call of this function that passes the argument and thread
  // checks, until ClearFailures; setting it again replaces the code.
  std::lock_guard lock(m_mutex);
  m_failures[xlfn] = code;
}

void ExcelHost::ClearFailures() {
  std::lock_guard lock(m_mutex);
  m_failures.clear();
}

void ExcelHost::RefuseRegistration(WString name, std::optional<int> code) {
  std::lock_guard lock(m_mutex);
  // Stored in lower case because DoRegister looks names up that way. With a code the call itself
  // fails with it; without one it succeeds but returns #VALUE!.
  m_refused[Lower(name)] = code;
}

std::vector<std::string> ExcelHost::Problems() const {
  std::lock_guard lock(m_mutex);
  return m_problems;
}

std::vector<WString> ExcelHost::StatusBar() const {
  std::lock_guard lock(m_mutex);
  return m_statusBar;
}

std::vector<WString> ExcelHost::Alerts() const {
  std::lock_guard lock(m_mutex);
  return m_alerts;
}

void ExcelHost::AddProblem(std::string problem) {
  // Takes m_mutex itself, so callers must not hold it; the handlers here report before they lock
  // or after they have unlocked.
  std::lock_guard lock(m_mutex);
  m_problems.push_back(std::move(problem));
}

// Foreign is what remains when the id is neither the main thread, nor in the pool, nor announced
// by a CalcThreadScope. Dispatch refuses calls from such threads.
ThreadKind ExcelHost::KindOfThread(unsigned long threadId) const {
  if (threadId == m_mainThread) return ThreadKind::Main;
  if (m_calc && m_calc->IsCalcThread(threadId)) return ThreadKind::Calc;
  std::lock_guard lock(m_mutex);
  if (std::find(m_extraCalcThreads.begin(), m_extraCalcThreads.end(), threadId) != m_extraCalcThreads.end())
    return ThreadKind::Calc;
  return ThreadKind::Foreign;
}

ExcelHost::CalcThreadScope::CalcThreadScope(ExcelHost& host) : m_host(host) {
  std::lock_guard lock(m_host.m_mutex);
  // The id of the calling thread is stored, so the scope must be created and destroyed on the
  // thread it announces.
  m_host.m_extraCalcThreads.push_back(GetCurrentThreadId());
}

ExcelHost::CalcThreadScope::~CalcThreadScope() {
  std::lock_guard lock(m_host.m_mutex);
  auto& ids = m_host.m_extraCalcThreads;
  // Removes every entry of this thread, so scopes nested on one thread do not add up: the inner
  // one's end also ends the outer one's effect.
  ids.erase(std::remove(ids.begin(), ids.end(), GetCurrentThreadId()), ids.end());
}

// ---------------------------------------------------------------------------
// The callback

int OMBREL_STDCALL ExcelHost::Entry(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result) {
  ExcelHost* host = s_current.load();
  if (host == nullptr) return xlretFailed;
  return host->Dispatch(xlfn, count, opers, result);
}

// Copies the arguments into a log record, decides whether the call may be served, and hands the
// answer out. Problems with a call are noted in the problem list as well as answered with a return
// code. The call is logged whatever the answer is.
int ExcelHost::Dispatch(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result) {
  const std::string name = FunctionName(xlfn);
  const TimedStep step(m_options.timings, name);
  CallRecord record;
  // Taken before the call is served, so calls made by a macro that it runs get higher numbers than
  // the call itself.
  record.seq = m_log.NextSeq();
  record.xlfn = xlfn;
  record.threadId = GetCurrentThreadId();
  record.thread = KindOfThread(record.threadId);
  record.activity = CurrentActivity();
  // Read before the counter goes up: a direct call has depth 0, and a call made by a macro that
  // xlcRun started has depth 1.
  record.depth = t_depth;
  struct Depth {
    Depth() { ++t_depth; }
    ~Depth() { --t_depth; }
  } depth;

  Answer answer;
  bool badArgs = false;
  if (count < 0 || (count > 0 && opers == nullptr)) {
    AddProblem(name + " called with count " + std::to_string(count) + " and no argument list");
    badArgs = true;
  } else {
    for (int i = 0; i < count; ++i) {
      if (opers[i] == nullptr) {
        // A placeholder keeps args and nullArgs the same length, which FormatCall relies on. The
        // loop goes on, so each null argument of the call is reported.
        record.args.push_back(Value::Nil());
        record.nullArgs.push_back(true);
        badArgs = true;
        AddProblem(name + " called with a null argument " + std::to_string(i + 1));
        continue;
      }
      if (xlfn == xlFree) {
        // The record may be bogus: keep its type only.
        Value v;
        v.kind = Kind::Other;
        v.rawType = opers[i]->xltype;
        const std::uint32_t type = BaseType(opers[i]->xltype);
        // Strings, arrays and multi-area references point to further memory that may already be
        // freed, so they are not followed. The remaining types are copied in full.
        if (type != xltypeStr && type != xltypeMulti && type != xltypeRef) v = Value::FromOper(*opers[i]);
        record.args.push_back(std::move(v));
      } else {
        record.args.push_back(Value::FromOper(*opers[i]));
      }
      record.nullArgs.push_back(false);
    }
  }

  std::optional<int> injected;
  State state;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_failures.find(xlfn);
    if (it != m_failures.end()) injected = it->second;
    state = m_state;
  }
  // Only a report: the call is still served below. xlFree is exempt, since results may be given
  // back late.
  if (state == State::Closed && xlfn != xlFree) {
    AddProblem(name + " called after xlAutoClose");
  }

  // The first matching case wins. Bad arguments come before everything else, so handlers may
  // dereference every operand; an injected failure comes after the thread checks and does not hide
  // them.
  if (badArgs) {
    answer.code = xlretInvXloper;
  } else if (record.thread == ThreadKind::Foreign) {
    AddProblem(name + " called from a thread Excel does not know (" + std::to_string(record.threadId) + ")");
    answer.code = xlretFailed;
  } else if (record.thread == ThreadKind::Calc && MainThreadOnly(xlfn)) {
    answer.code = xlretNotThreadSafe;
  } else if (injected) {
    answer.code = *injected;
  } else {
    answer = Respond(xlfn, count, opers, record);
  }

  record.code = answer.code;
  // The value goes to m_memory only when there is a record to receive it. With a null result
  // pointer the call still succeeds, and the log shows no result.
  if (answer.code == xlretSuccess && answer.value && result != nullptr) {
    m_memory.HandOut(*answer.value, *result, record.seq, name);
    record.result = std::move(answer.value);
  } else if (answer.code != xlretSuccess && result != nullptr && m_options.poisonFailedResults) {
    // Fills the record with a string at a made-up address, marked as Excel's to free, so that an
    // add-in which uses the result without looking at the return code does not get by unnoticed.
    result->xltype = xltypeStr | xlbitXLFree;
    result->val.str = reinterpret_cast<XCHAR*>(static_cast<std::uintptr_t>(0xDEADBEEF0000ull));
  }
  m_log.Add(std::move(record));
  return answer.code;
}

// An answer has two parts: the return code, and a value that is empty when nothing is to be
// written. A function can thus succeed and still return an Excel error such as #VALUE!.
ExcelHost::Answer ExcelHost::Respond(int xlfn, int count, LPXLOPER12* opers, const CallRecord& record) {
  const std::vector<Value>& args = record.args;
  switch (xlfn) {
    case xlFree:
      return DoFree(count, opers);
    case xlGetName:
      if (count != 0) return {xlretInvCount, {}};
      return {xlretSuccess, Value::Str(m_path)};
    case xlCoerce:
      return DoCoerce(args);
    case xlfRegister:
      return DoRegister(args);
    case xlfNow:
      if (count != 0) return {xlretInvCount, {}};
      return {xlretSuccess, Value::Num(m_clock.Now())};
    case xlfGetDocument:
      return DoGetDocument(args);
    case xlfRtd:
      return DoRtd(args);
    case xlcRun:
      return DoRun(args);
    case xlcOnTime:
      return DoOnTime(args, record.seq);
    case xlcMessage:
      return DoMessage(args);
    case xlcAlert: {
      if (args.empty()) return {xlretInvCount, {}};
      std::lock_guard lock(m_mutex);
      m_alerts.push_back(Arg(args, 0) && args[0].kind == Kind::Text ? args[0].text : WString());
      return {xlretSuccess, Value::Boolean(true)};
    }
    default:
      return {xlretInvXlfn, {}};
  }
}

ExcelHost::Answer ExcelHost::DoFree(int count, LPXLOPER12* opers) {
  if (count < 1) return {xlretInvCount, {}};
  for (int i = 0; i < count; ++i) {
    std::string message;
    // A record that cannot be freed is noted as a problem, but the rest are still tried and xlFree
    // reports success.
    if (!m_memory.Free(*opers[i], message)) AddProblem(message);
  }
  return {xlretSuccess, {}};
}

ExcelHost::Answer ExcelHost::DoRegister(const std::vector<Value>& args) {
  // The usual refusal: the call succeeds and its result is #VALUE!, so an add-in must look at the
  // value and not only at the return code.
  const Answer refused{xlretSuccess, Value::Err(xlerrValue)};
  if (args.size() < 3) {
    AddProblem("xlfRegister with fewer than 3 arguments");
    return refused;
  }
  Registration reg;
  reg.rawArgs = args;
  reg.procedure = TextArg(args, 1);
  reg.typeText = TextArg(args, 2);
  reg.functionText = TextArg(args, 3);
  reg.argumentText = TextArg(args, 4);
  // The macro type may arrive as text or as a number: "2" and 2.0 both give 2. If it is neither,
  // the default stays.
  if (const Value* macroType = Arg(args, 5)) {
    if (macroType->kind == Kind::Text) {
      reg.macroType = std::atoi(macroType->Utf8Text().c_str());
    } else if (auto n = NumberArg(args, 5)) {
      reg.macroType = static_cast<int>(*n);
    }
  }
  reg.category = TextArg(args, 6);
  reg.shortcut = TextArg(args, 7);
  reg.helpTopic = TextArg(args, 8);
  reg.functionHelp = TextArg(args, 9);
  for (size_t i = 10; i < args.size(); ++i) reg.argumentHelp.push_back(TextArg(args, i));

  {
    std::lock_guard lock(m_mutex);
    // A refusal set by RefuseRegistration matches the function text or the procedure name, and the
    // function text is tried first. Empty names are skipped.
    for (const WString* key : {&reg.functionText, &reg.procedure}) {
      auto it = m_refused.find(Lower(*key));
      if (key->empty() || it == m_refused.end()) continue;
      if (it->second) return {*it->second, {}};
      return refused;
    }
  }
  const Value* module = Arg(args, 0);
  if (module == nullptr || module->kind != Kind::Text || !SameName(module->text, m_path)) {
    AddProblem("xlfRegister of " + Narrow(reg.procedure) + " names module " +
               (module ? FormatInline(*module) : std::string("missing")) + ", not the add-in " + Narrow(m_path));
    return refused;
  }
  auto type = ParseTypeText(reg.typeText);
  if (!type) {
    AddProblem("xlfRegister of " + Narrow(reg.procedure) + " with a bad type text " + Narrow(reg.typeText));
    return refused;
  }
  reg.type = *type;
  // Resolved now, so a missing export shows up at registration and not at the first call. The
  // address is valid only while the DLL is loaded.
  reg.address = Export(Narrow(reg.procedure).c_str());
  if (reg.address == nullptr) {
    AddProblem("xlfRegister of " + Narrow(reg.procedure) + ": no such export");
    return refused;
  }
  if (reg.functionText.empty()) reg.functionText = reg.procedure;

  std::lock_guard lock(m_mutex);
  // Registering a name again replaces the old entry for lookups but does not erase it:
  // Registrations still lists both. m_active runs parallel to m_registrations, so the two must
  // grow together.
  for (size_t i = 0; i < m_registrations.size(); ++i) {
    if (m_active[i] && SameName(m_registrations[i].functionText, reg.functionText)) m_active[i] = false;
  }
  reg.id = m_nextRegisterId++;
  m_registrations.push_back(reg);
  m_active.push_back(true);
  return {xlretSuccess, Value::Num(reg.id)};
}

ExcelHost::Answer ExcelHost::DoRun(const std::vector<Value>& args) {
  const Value* name = Arg(args, 0);
  if (name == nullptr || name->kind != Kind::Text) return {xlretFailed, {}};
  int result = 0;
  // Runs the macro right here, on the calling thread and with no lock held, so the macro can make
  // callbacks of its own before xlcRun returns.
  if (!RunMacroNamed(name->text, "xlcRun", &result)) return {xlretFailed, {}};
  return {xlretSuccess, Value::Boolean(result != 0)};
}

ExcelHost::Answer ExcelHost::DoOnTime(const std::vector<Value>& args, std::uint64_t seq) {
  if (args.size() < 2) return {xlretInvCount, {}};
  const std::optional<double> time = NumberArg(args, 0);
  const Value* macro = Arg(args, 1);
  if (!time || !std::isfinite(*time) || macro == nullptr || macro->kind != Kind::Text) {
    AddProblem("xlcOnTime with bad arguments: " + (args.empty() ? std::string() : FormatInline(args[0])) + ", " +
               FormatInline(args[1]));
    return {xlretSuccess, Value::Err(xlerrValue)};
  }
  // Scheduling is the default; only a logical false in the fourth argument cancels. The third
  // argument is not read.
  bool schedule = true;
  if (const Value* flag = Arg(args, 3)) {
    if (flag->kind == Kind::Bool) schedule = flag->code != 0;
  }
  if (!schedule) {
    // Cancelling needs the time as well as the name, so an add-in has to remember the exact time
    // it scheduled. Without a match the result is #VALUE!.
    if (m_timers.Cancel(*time, macro->text)) return {xlretSuccess, Value::Boolean(true)};
    return {xlretSuccess, Value::Err(xlerrValue)};
  }
  if (*time < kEarliestTime) {
    AddProblem("xlcOnTime of " + Narrow(macro->text) + " at " + FormatNumber(*time) + ", before 1900");
    return {xlretSuccess, Value::Err(xlerrValue)};
  }
  m_timers.Schedule(*time, macro->text, seq);
  return {xlretSuccess, Value::Boolean(true)};
}

ExcelHost::Answer ExcelHost::DoMessage(const std::vector<Value>& args) {
  if (args.empty() || args.size() > 2) return {xlretInvCount, {}};
  const Value& flag = args[0];
  bool show;
  if (flag.kind == Kind::Bool) {
    show = flag.code != 0;
  } else if (flag.kind == Kind::Number) {
    show = flag.number != 0;
  } else {
    AddProblem("xlcMessage's first argument must be a logical, got " + FormatInline(flag));
    return {xlretSuccess, Value::Err(xlerrValue)};
  }
  std::lock_guard lock(m_mutex);
  if (show) {
    m_statusBar.push_back(TextArg(args, 1));
  } else {
    // Clearing the bar is stored as an empty text, so the list is a history: showing "a" and then
    // clearing leaves "a" and "".
    m_statusBar.push_back(WString());
  }
  return {xlretSuccess, Value::Boolean(true)};
}

ExcelHost::Answer ExcelHost::DoGetDocument(const std::vector<Value>& args) {
  if (args.empty() || args.size() > 2) return {xlretInvCount, {}};
  const std::optional<double> type = NumberArg(args, 0);
  std::lock_guard lock(m_mutex);
  // Only these two types are answered with the document's name, or with the error set by
  // SetDocument when there is none. Other types, and a missing one, give #VALUE!.
  if (type && (*type == 1 || *type == 88)) {
    if (m_document) return {xlretSuccess, Value::Str(*m_document)};
    return {xlretSuccess, Value::Err(m_noWorkbookError)};
  }
  return {xlretSuccess, Value::Err(xlerrValue)};
}

ExcelHost::Answer ExcelHost::DoCoerce(const std::vector<Value>& args) {
  if (args.empty() || args.size() > 2) return {xlretInvCount, {}};
  std::optional<std::uint32_t> mask;
  if (auto n = NumberArg(args, 1)) mask = static_cast<std::uint32_t>(*n);
  Workbook* book;
  {
    std::lock_guard lock(m_mutex);
    // Set only while RecalculateCells runs, so outside a calculation Coerce gets a null workbook.
    // The pointer is copied so that the lock is not held during the conversion.
    book = m_book;
  }
  CoerceResult r = Coerce(args[0], mask, book);
  if (r.code != xlretSuccess) return {r.code, {}};
  return {xlretSuccess, std::move(r.value)};
}

ExcelHost::Answer ExcelHost::DoRtd(const std::vector<Value>& args) {
  if (!m_rtd) return {xlretSuccess, Value::Err(xlerrNA)};
  // t_cell names the cell whose formula is being calculated on this thread; a call from outside a
  // cell passes an empty address.
  RtdAnswer a = m_rtd->Rtd(args, t_cell != nullptr ? *t_cell : std::string());
  if (a.code != xlretSuccess) return {a.code, {}};
  return {xlretSuccess, std::move(a.value)};
}

// ---------------------------------------------------------------------------
// Timers and macros

int ExcelHost::RunDueTimers() {
  int runs = 0;
  // The clock is read again after each macro, so a timer that a macro sets for a time already
  // reached runs in the same call. Macros that are not registered count as runs too.
  while (auto due = m_timers.TakeDue(m_clock.Now())) {
    if (!RunMacroNamed(due->macro, "OnTime", nullptr))
      AddProblem("OnTime macro " + Narrow(due->macro) + " is not registered");
    ++runs;
  }
  return runs;
}

int ExcelHost::AdvanceSeconds(double seconds) {
  const double target = m_clock.Now() + seconds * HostClock::kSecond;
  int runs = 0;
  // Moves the clock from timer to timer instead of jumping, so each macro sees its own time. With
  // timers at 1 and 5 seconds, advancing by 3 stops at 1, runs that macro and ends at 3; the other
  // stays pending. A timer set on the way is found by the next turn.
  while (auto next = m_timers.NextTime()) {
    if (*next > target) break;
    m_clock.AdvanceTo(*next);
    runs += RunDueTimers();
  }
  m_clock.AdvanceTo(target);
  return runs + RunDueTimers();
}

bool ExcelHost::RunMacro(WStringView name, int* result) { return RunMacroNamed(name, "host", result); }

bool ExcelHost::RunMacroNamed(WStringView name, const std::string& source, int* result) {
  // A copy, so the macro may register or replace functions while it runs. The name of a worksheet
  // function is treated as not found.
  std::optional<Registration> reg = FindRegistration(name);
  if (!reg || !reg->IsCommand()) {
    m_log.AddEvent("macro not found", Narrow(name) + " (" + source + ")");
    return false;
  }
  m_log.AddEvent("macro " + Narrow(reg->functionText), source);
  int rc;
  {
    ActivityScope scope(Activity::Macro);
    rc = reinterpret_cast<int(OMBREL_STDCALL*)()>(reg->address)();
  }
  // Type "A" returns a 16-bit boolean.
  if (reg->type.result == "A") rc = static_cast<short>(rc);
  m_log.AddEvent("macro " + Narrow(reg->functionText) + " returned", std::to_string(rc));
  if (result != nullptr) *result = rc;
  return true;
}

// ---------------------------------------------------------------------------
// Registrations and worksheet functions

std::vector<Registration> ExcelHost::Registrations() const {
  std::lock_guard lock(m_mutex);
  return m_registrations;
}

std::optional<Registration> ExcelHost::FindRegistration(WStringView functionText) const {
  std::lock_guard lock(m_mutex);
  // Searches from the newest entry back and skips replaced ones. After Close or Unload no entry is
  // active, so nothing is found and no address in the unloaded DLL is called.
  for (size_t i = m_registrations.size(); i-- > 0;) {
    if (m_active[i] && SameName(m_registrations[i].functionText, functionText)) return m_registrations[i];
  }
  return std::nullopt;
}

Value ExcelHost::CallFunction(WStringView functionText, const std::vector<Value>& args) {
  std::optional<Registration> reg = FindRegistration(functionText);
  if (!reg || reg->IsCommand()) return Value::Err(xlerrName);
  return CallFunction(*reg, args);
}

Value ExcelHost::CallFunction(const Registration& reg, const std::vector<Value>& args) {
  const std::string name = Narrow(reg.functionText);
  // The table of invokers only passes and returns XLOPER12 pointers, and only up to kMaxParams of
  // them. Calling anything else through it would be undefined behaviour.
  if (!CallableType(reg.type.result) || reg.type.params.size() > kMaxParams ||
      !std::all_of(reg.type.params.begin(), reg.type.params.end(), CallableType)) {
    AddProblem("the host cannot call " + name + " with type text " + Narrow(reg.typeText));
    return Value::Err(xlerrValue);
  }
  if (args.size() > reg.type.params.size()) {
    AddProblem(name + " called with " + std::to_string(args.size()) + " arguments, registered with " +
               std::to_string(reg.type.params.size()));
    return Value::Err(xlerrValue);
  }
  std::vector<OperHolder> holders;
  // The reservation is needed: pointers holds addresses obtained from the holders, and a growing
  // vector would move them.
  holders.reserve(reg.type.params.size());
  std::vector<XLOPER12*> pointers;
  for (size_t i = 0; i < reg.type.params.size(); ++i) {
    // Parameters beyond the given arguments get a default holder, since the function reads as many
    // pointers as it registered: 2 arguments for 4 parameters still make a call with 4.
    holders.push_back(i < args.size() ? OperHolder(args[i]) : OperHolder());
    pointers.push_back(holders.back().Oper());
  }
  XLOPER12* out;
  {
    ActivityScope scope(t_cell != nullptr ? Activity::Cell : Activity::Function);
    const TimedStep step(m_options.timings, "worksheet functions");
    out = kInvokers[pointers.size()](reg.address, pointers.data());
  }
  // A null pointer from the function becomes #NUM! in the cell.
  if (out == nullptr) return Value::Err(xlerrNum);
  // Copied before the record is released, because the add-in may free or reuse its memory in
  // xlAutoFree12.
  Value value = Value::FromOper(*out);
  if (out->xltype & xlbitDLLFree) {
    ++m_autoFreeCalls;
    if (m_autoFree != nullptr) {
      m_autoFree(out);
    } else {
      AddProblem(name + " returned xlbitDLLFree but the add-in has no xlAutoFree12");
    }
  } else if (out->xltype & xlbitXLFree) {
    // The function returned a record whose memory came from the host, so the host's own memory
    // tracking takes it back here instead of xlAutoFree12.
    std::string message;
    if (!m_memory.Free(*out, message)) AddProblem(name + " returned with xlbitXLFree: " + message);
  }
  return value;
}

// ---------------------------------------------------------------------------
// Workbook calculation

void ExcelHost::CalculateCell(Workbook& book, size_t index) {
  const Cell& cell = book.Cells()[index];
  const Formula& formula = *cell.formula;
  const unsigned long thread = GetCurrentThreadId();
  const bool main = thread == m_mainThread;
  std::optional<Registration> reg = FindRegistration(formula.name);
  if (!reg || reg->IsCommand()) {
    book.Store(index, Value::Err(xlerrName), thread, main);
    return;
  }
  std::vector<Value> args;
  for (size_t i = 0; i < formula.args.size(); ++i) {
    const Argument& a = formula.args[i];
    // A parameter of type U receives the reference itself; for other types the cells are read
    // first. Arguments beyond the registered parameters count as not by reference, and
    // CallFunction then rejects the call.
    const bool byRef = i < reg->type.params.size() && reg->type.params[i] == "U";
    switch (a.type) {
      case Argument::Type::Omitted:
        args.push_back(Value::Missing());
        break;
      case Argument::Type::Literal:
        args.push_back(a.literal);
        break;
      case Argument::Type::Reference:
        if (byRef) {
          args.push_back(Value::RangeRef(a.ref.rwFirst, a.ref.colFirst, a.ref.rwLast, a.ref.colLast));
        } else {
          Value ref = Value::RangeRef(a.ref.rwFirst, a.ref.colFirst, a.ref.rwLast, a.ref.colLast);
          CoerceResult r = Coerce(ref, std::nullopt, &book);
          // If the cells cannot be read, the function is still called, with #REF! in that
          // argument's place.
          args.push_back(r.code == xlretSuccess ? std::move(r.value) : Value::Err(xlerrRef));
        }
        break;
    }
  }
  // Set only around the call: it makes CallFunction log the activity as a cell and tells DoRtd
  // which cell asks. It points at the cell's own address text, so the cell must stay in place
  // until the call returns.
  t_cell = &cell.address;
  Value value = CallFunction(*reg, args);
  t_cell = nullptr;
  book.Store(index, std::move(value), thread, main);
}

void ExcelHost::Recalculate(Workbook& book) {
  std::vector<size_t> all;
  for (size_t i = 0; i < book.Cells().size(); ++i)
    if (book.Cells()[i].formula) all.push_back(i);
  RecalculateCells(book, all);
}

// Calculates each listed formula once, in the order given and not by dependency. Functions
// registered as thread-safe go to the calculation threads; the others, and names that are not
// registered, stay on the calling thread.
void ExcelHost::RecalculateCells(Workbook& book, const std::vector<size_t>& indices) {
  {
    std::lock_guard lock(m_mutex);
    m_book = &book;
  }
  std::vector<size_t> onMain;
  std::vector<std::function<void()>> onCalc;
  for (size_t index : indices) {
    // An index outside the workbook throws here, while cells without a formula are skipped.
    const Cell& cell = book.Cells().at(index);
    if (!cell.formula) continue;
    std::optional<Registration> reg = FindRegistration(cell.formula->name);
    if (reg && reg->type.threadSafe && CalcThreadCount() > 0) {
      // The index is captured by value because it changes with each turn; the workbook can be
      // captured by reference because Run returns only when all tasks are done.
      onCalc.push_back([this, &book, index] { CalculateCell(book, index); });
    } else {
      onMain.push_back(index);
    }
  }
  m_log.AddEvent("recalculation", std::to_string(onMain.size()) + " main, " + std::to_string(onCalc.size()) + " calc");
  const TimedStep step(m_options.timings, "calculation passes");
  m_calc->Run(std::move(onCalc), [&] {
    for (size_t index : onMain) CalculateCell(book, index);
  });
  {
    std::lock_guard lock(m_mutex);
    m_book = nullptr;
  }
  if (m_rtd) {
    const TimedStep step(m_options.timings, "RTD after a calculation pass");
    // The RTD side hears of the cells only when the whole pass is over, and from this thread, so
    // the calculation threads do not take part.
    for (size_t index : indices) m_rtd->CellCalculated(book.Cells()[index].address);
    m_rtd->CalculationEnded();
  }
}

// Alternates between timers and recalculation of the cells that RTD marked, until no cell waits
// for data, `until` returns true or the limit is reached. The waiting cells are listed only in the
// last two cases.
ExcelHost::RtdRun ExcelHost::RunRtd(Workbook& book, std::chrono::milliseconds limit, const std::function<bool()>& until) {
  RtdRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A list for each address, as several entries of the workbook may share one; all of them are
  // recalculated.
  std::unordered_map<std::string, std::vector<size_t>> cellsAt;  // address -> indices
  for (size_t i = 0; i < book.Cells().size(); ++i) cellsAt[book.Cells()[i].address].push_back(i);
  for (;;) {
    RunDueTimers();
    if (!m_rtd) {
      run.settled = true;
      return run;
    }
    // Checked before the deadline, so a run whose last cell got its data just in time counts as
    // settled.
    run.settled = !m_rtd->AnyCellWaiting();
    if (run.settled) {
      run.waiting.clear();
      return run;
    }
    const auto now = std::chrono::steady_clock::now();
    if ((until && until()) || now >= deadline) {
      run.waiting = m_rtd->WaitingCells();
      return run;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waits in slices of at most 100 ms, so that timers, `until` and the deadline are looked at
    // again even when no data arrives. With 30 ms left it waits no more than 30.
    const std::vector<std::string> dirty = m_rtd->TakeDirtyCells(std::min(left, std::chrono::milliseconds(100)));
    std::vector<size_t> indices;
    for (const std::string& address : dirty) {
      if (auto it = cellsAt.find(address); it != cellsAt.end()) indices.insert(indices.end(), it->second.begin(), it->second.end());
    }
    // Nothing to calculate, either because the wait ran out or because the addresses are not in
    // this workbook; such turns are not counted as passes.
    if (indices.empty()) continue;
    // Puts the cells in workbook order, whatever order the updates came in.
    std::sort(indices.begin(), indices.end());
    RecalculateCells(book, indices);
    ++run.passes;
  }
}

}  // namespace ombrel::host
