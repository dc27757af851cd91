#pragma once
// ExcelHost: does to an add-in what Excel does. Loads the XLL, offers it the
// Excel12 callback, opens and closes it, answers and records its Excel C API
// calls, calculates workbook cells on a main thread and calculation threads,
// runs OnTime macros on a virtual clock, drives RTD servers, and unloads it
// under a watchdog. One host exists at a time (the callback is a plain function).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support/excel_host/calc_threads.h"
#include "test_support/excel_host/call_log.h"
#include "test_support/excel_host/excel_rtd.h"
#include "test_support/excel_host/handed_out_memory.h"
#include "test_support/excel_host/host_clock.h"
#include "test_support/excel_host/host_value.h"
#include "test_support/excel_host/on_time_scheduler.h"
#include "test_support/excel_host/registration.h"
#include "test_support/excel_host/step_timings.h"
#include "test_support/excel_host/workbook.h"

namespace ombrel::host {

// How the add-in gets the Excel12 callback.
enum class EntryMode {
  // As a desktop Excel: the host's executable exports MdCallBack12 and the
  // add-in finds it itself; SetExcel12EntryPt is never called.
  ExportedCallback,
  // As hosts that load add-ins outside Excel: SetExcel12EntryPt right after
  // LoadLibrary.
  SetEntryPoint,
};
// Environment variable that chooses the default mode: "SetExcel12EntryPt"
// for SetEntryPoint; unset or "MdCallBack12" for ExportedCallback.
inline constexpr char kEntryModeVariable[] = "OMBREL_HOST_ENTRY";
EntryMode DefaultEntryMode();

struct HostOptions {
  EntryMode entry = DefaultEntryMode();
  // RTD as Excel does it; without it xlfRtd answers #N/A (as Excel does when
  // it cannot reach a server) and nothing refreshes.
  std::optional<RtdOptions> rtd;
  int calcThreads = 4;
  double clockStart = HostClock::kDefaultStart;
  std::chrono::milliseconds unloadTimeout{5000};
  // xlAutoOpen and xlAutoClose that take longer end the process (a hang).
  std::chrono::milliseconds callTimeout{60000};
  // Write a bogus text pointer into the result record of every failed call, so
  // that an add-in that reads or frees it is caught.
  bool poisonFailedResults = false;
  // When set, how long worksheet functions, Excel callbacks and the RTD
  // server's methods take is added up here. It must outlive the host.
  StepTimings* timings = nullptr;
};

class ExcelHost {
 public:
  // Exit code of the process when unloading the add-in does not finish in time.
  static constexpr int kUnloadHangExitCode = 3;
  // Exit code when xlAutoOpen or xlAutoClose does not return in time.
  static constexpr int kCallHangExitCode = 4;

  explicit ExcelHost(HostOptions options = {});
  ExcelHost(const ExcelHost&) = delete;
  ExcelHost& operator=(const ExcelHost&) = delete;
  // Closes (if open) and unloads the add-in.
  ~ExcelHost();

  // --- the add-in's life ---
  // LoadLibrary; in SetEntryPoint mode then SetExcel12EntryPt with the host's
  // callback.
  bool Load(const std::filesystem::path& xll, std::string* error = nullptr);
  bool Loaded() const { return m_module != nullptr; }
  const WString& XllPath() const { return m_path; }
  void* Export(const char* name) const;
  int Open();   // xlAutoOpen; its result
  // xlAutoClose, then ServerTerminate and release of every RTD server; the
  // result of xlAutoClose.
  int Close();
  // FreeLibrary under the watchdog. When it does not return within the unload
  // time-out the process ends at once with kUnloadHangExitCode.
  void Unload();
  double LastUnloadMilliseconds() const { return m_unloadMs; }
  // True when the module was still mapped after the last FreeLibrary: someone
  // else holds a reference, and the add-in's unload path did not run.
  bool StillMappedAfterUnload() const { return m_stillMapped; }

  // --- what the add-in sees ---
  // The active workbook's name for GET.DOCUMENT(1); nothing: no workbook open
  // (GET.DOCUMENT answers the error value `noWorkbookError`).
  void SetDocument(std::optional<WString> name, std::int32_t noWorkbookError = xlerrNA);
  // Every call of `xlfn` fails with `code` and writes no result.
  void FailFunction(int xlfn, int code);
  void ClearFailures();
  // Refuses the registration whose function text or procedure is `name`: as
  // Excel does, xlfRegister succeeds with #VALUE! as its result; with a `code`,
  // it fails with that return code instead.
  void RefuseRegistration(WString name, std::optional<int> code = std::nullopt);
  // The RTD side (HostOptions::rtd); null without it.
  ExcelRtd* Rtd() { return m_rtd.get(); }

  // --- clock and OnTime ---
  HostClock& Clock() { return m_clock; }
  // Moves the clock forward, running each scheduled macro when its time comes.
  // Returns the number of macros run.
  int AdvanceSeconds(double seconds);
  int RunDueTimers();
  std::vector<ScheduledMacro> PendingTimers() const { return m_timers.Pending(); }

  // --- registrations, functions, macros ---
  // Every accepted registration, in order (also those of a closed add-in).
  std::vector<Registration> Registrations() const;
  // The active registration with that function text (case-insensitive).
  std::optional<Registration> FindRegistration(WStringView functionText) const;
  // Calls a registered worksheet function on the calling thread as a cell
  // would: missing arguments as xltypeMissing, the result copied and handed
  // back (xlAutoFree12 for xlbitDLLFree). Unknown function: #NAME?.
  Value CallFunction(WStringView functionText, const std::vector<Value>& args);
  Value CallFunction(const Registration& registration, const std::vector<Value>& args);
  // Runs a registered command macro on this (the main) thread, as RUN does.
  // False when there is no such macro.
  bool RunMacro(WStringView name, int* result = nullptr);

  // --- workbook ---
  // Calculates every formula cell once: thread-safe functions on the
  // calculation threads, the others on this thread, at the same time.
  void Recalculate(Workbook& book);
  void RecalculateCells(Workbook& book, const std::vector<size_t>& indices);
  // Excel's RTD loop after a calculation: waits for UpdateNotify, refreshes,
  // recalculates the cells of the refreshed topics and disconnects topics no
  // cell asks for any more, running due OnTime macros between passes, until no
  // cell waits for a topic, `until` (checked after each pass) holds, or `limit`
  // has passed. Without RTD it returns at once.
  struct RtdRun {
    bool settled = false;              // no cell holds a topic any more
    std::vector<std::string> waiting;  // the cells that still do
    int passes = 0;                    // recalculations of refreshed cells
  };
  RtdRun RunRtd(Workbook& book, std::chrono::milliseconds limit, const std::function<bool()>& until = {});

  // --- records ---
  CallLog& Log() { return m_log; }
  const CallLog& Log() const { return m_log; }
  MemoryReport Memory() const { return m_memory.Report(); }
  // Faults the host saw in the add-in's behaviour (foreign-thread calls, bad
  // arguments, calls after close, pending timers at unload...).
  std::vector<std::string> Problems() const;
  // Every status bar text shown (empty when the add-in cleared it).
  std::vector<WString> StatusBar() const;
  std::vector<WString> Alerts() const;
  std::uint64_t AutoFreeCalls() const { return m_autoFreeCalls.load(); }

  ThreadKind KindOfThread(unsigned long threadId) const;
  unsigned long MainThreadId() const { return m_mainThread; }
  int CalcThreadCount() const { return m_calc ? m_calc->Count() : 0; }

  // Makes the calling thread count as one of Excel's calculation threads while
  // the scope lives (for tests that call functions from their own threads).
  class CalcThreadScope {
   public:
    explicit CalcThreadScope(ExcelHost& host);
    ~CalcThreadScope();
    CalcThreadScope(const CalcThreadScope&) = delete;
    CalcThreadScope& operator=(const CalcThreadScope&) = delete;

   private:
    ExcelHost& m_host;
  };

  // The Excel12 callback handed to the add-in.
  static int OMBREL_STDCALL Entry(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result);

 private:
  struct Answer {
    int code = xlretSuccess;
    std::optional<Value> value;
  };

  int Dispatch(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result);
  Answer Respond(int xlfn, int count, LPXLOPER12* opers, const CallRecord& record);
  Answer DoFree(int count, LPXLOPER12* opers);
  Answer DoRegister(const std::vector<Value>& args);
  Answer DoRun(const std::vector<Value>& args);
  Answer DoOnTime(const std::vector<Value>& args, std::uint64_t seq);
  Answer DoMessage(const std::vector<Value>& args);
  Answer DoGetDocument(const std::vector<Value>& args);
  Answer DoCoerce(const std::vector<Value>& args);
  Answer DoRtd(const std::vector<Value>& args);
  void AddProblem(std::string problem);
  bool RunMacroNamed(WStringView name, const std::string& source, int* result);
  void CalculateCell(Workbook& book, size_t index);

  HostOptions m_options;
  std::unique_ptr<ExcelRtd> m_rtd;  // used on the main thread only
  unsigned long m_mainThread = 0;
  CalcThreads* m_calc = nullptr;  // the process's threads
  HMODULE m_module = nullptr;
  WString m_path;
  enum class State { Unloaded, Loaded, Open, Closing, Closed } m_state = State::Unloaded;
  // Calls xlAutoOpen or xlAutoClose under the watchdog, entering `state`.
  // Nothing when the add-in lacks the export.
  std::optional<int> RunLifecycleExport(const char* name, State state, Activity activity);
  double m_unloadMs = 0;
  bool m_stillMapped = false;

  HostClock m_clock;
  OnTimeScheduler m_timers;
  CallLog m_log;
  HandedOutMemory m_memory;
  std::atomic<std::uint64_t> m_autoFreeCalls{0};
  void (*m_autoFree)(XLOPER12*) = nullptr;

  mutable std::mutex m_mutex;  // guards everything below
  std::vector<Registration> m_registrations;
  std::vector<bool> m_active;
  double m_nextRegisterId = 10001;
  std::map<WString, std::optional<int>> m_refused;  // lower-cased name -> return code, if one
  std::map<int, int> m_failures;     // xlfn -> code
  std::optional<WString> m_document = WString(OMBREL_W("Book1"));
  std::int32_t m_noWorkbookError = xlerrNA;
  std::vector<std::string> m_problems;
  std::vector<WString> m_statusBar;
  std::vector<WString> m_alerts;
  std::vector<unsigned long> m_extraCalcThreads;
  Workbook* m_book = nullptr;  // the workbook being calculated, for xlCoerce

  static std::atomic<ExcelHost*> s_current;
};

}  // namespace ombrel::host
