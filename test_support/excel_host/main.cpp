// excel_host: runs an add-in the way Excel would and prints the workbook's cells.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text_conversion.h"
#include "test_support/excel_host/excel_host.h"
#include "test_support/excel_host/host_paths.h"
#include "test_support/excel_host/value_format.h"

namespace {

using namespace ombrel;
using namespace ombrel::host;

// Goes to stdout for --help and to stderr when the arguments cannot be parsed. The defaults are
// written out by hand and must be kept equal to the initializers in Options. Of the exit codes,
// Run itself returns only 0, 1 and 2.
constexpr const char* kUsage =
    "usage: excel_host.exe [options] <xll> <workbook>\n"
    "Loads the add-in, opens it, calculates the workbook, runs the RTD loop until no cell\n"
    "waits for a topic, prints every cell, then closes and unloads the add-in.\n"
    "  --threads N          calculation threads (default 4; 0: every cell on the main thread)\n"
    "  --no-workbook        GET.DOCUMENT reports that no workbook is open\n"
    "  --document NAME      name of the open workbook (default: the workbook file's name)\n"
    "  --recalc N           calculate the workbook N times, all before the RTD loop (default 1)\n"
    "  --stable             fail when a cell's value changes between calculations\n"
    "  --advance SECONDS    then move the virtual clock forward, running OnTime macros as they come due\n"
    "  --now SERIAL         start of the virtual clock, an Excel date serial (default 46000.5)\n"
    "  --refuse NAME        refuse the registration of NAME (function text or procedure) as Excel does:\n"
    "                       xlfRegister succeeds with #VALUE!; repeatable\n"
    "  --refuse-code NAME CODE  refuse it with the return code CODE instead; repeatable\n"
    "  --set-entry-point    hand the add-in the callback with SetExcel12EntryPt (default: the add-in\n"
    "                       finds MdCallBack12 exported by this program, as in Excel; the environment\n"
    "                       variable OMBREL_HOST_ENTRY=SetExcel12EntryPt chooses this too)\n"
    "  --rtd-connect WHEN   when a new RTD topic gets ConnectData: call (inside the xlfRtd call,\n"
    "                       default) or after-calc (once the calculation pass has ended)\n"
    "  --rtd-stretch-pass MS  a calculation pass that asked for a new RTD topic lasts MS longer: the\n"
    "                       host waits at its end, before it connects or disconnects topics\n"
    "  --rtd-limit SECONDS  end the RTD loop after this long even if cells still wait (default 30)\n"
    "  --first-values       after the cells, print what each formula cell showed first\n"
    "  --dump-calls         after the cells, print every Excel call and host event\n"
    "  --timings            print on stderr how long each step took (load, open, each calculation\n"
    "                       pass, the RTD loop, printing, close, unload)\n"
    "  --unload-timeout MS  watchdog on FreeLibrary (default 5000)\n"
    "  --exit-loaded        after xlAutoClose, end the process with the add-in loaded (as Excel does on quit)\n"
    "Exit codes: 0 all good; 1 a check failed (leak, bad free, problem, unstable value, xlAutoOpen not 1);\n"
    "2 usage, workbook or load error; 3 unload did not finish in time; 4 xlAutoOpen or xlAutoClose hung (60 s).\n";

// Writes by length, so a text with a NUL inside comes out whole.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void Note(const std::string& text) { std::fprintf(stderr, "excel_host: %s\n", text.c_str()); }

std::string Seconds(std::chrono::steady_clock::duration time) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f s", std::chrono::duration<double>(time).count());
  return buffer;
}

// With --timings, notes how long each step of the run took.
class StepTimer {
 public:
  explicit StepTimer(bool on) : m_on(on), m_last(std::chrono::steady_clock::now()) {}
  // Reports the time since the previous Lap, or since construction, so it belongs right after the
  // step it names: work done in between is charged to that step too. The clock is read before the
  // note is written, so the writing counts towards the following step.
  void Lap(const std::string& step) {
    if (!m_on) return;
    const auto now = std::chrono::steady_clock::now();
    Note("time: " + step + ": " + Seconds(now - m_last));
    m_last = now;
  }

 private:
  bool m_on;
  std::chrono::steady_clock::time_point m_last;
};

struct Options {
  int threads = 4;
  bool workbookOpen = true;
  std::optional<std::wstring> document;
  int recalc = 1;
  bool stable = false;
  double advance = 0;
  double now = HostClock::kDefaultStart;
  std::vector<std::pair<std::wstring, std::optional<int>>> refuse;
  EntryMode entry = DefaultEntryMode();
  ConnectOrder connect = ConnectOrder::InRtdCall;
  double rtdLimit = 30;
  int stretchPassMs = 0;
  bool firstValues = false;
  bool dumpCalls = false;
  bool timings = false;
  int unloadTimeoutMs = 5000;
  bool exitLoaded = false;
  std::wstring xll;
  std::wstring workbook;
};

// Reads from left to right, so a repeated option keeps its last value, while each --refuse adds an
// entry. Returns false on a usage error; std::stoi and std::stod throw on text that is no number,
// which main treats the same way. --help ends the process from here.
bool ParseArgs(const std::vector<std::wstring>& args, Options& o) {
  std::vector<std::wstring> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    // Takes the next argument as the option's value and moves `i` past it, even when it starts
    // with '-', so --advance -5 reads -5. At the end of the list it returns false, the option's
    // own branch is not taken, and the chain falls through to the incomplete-option message.
    auto value = [&](std::wstring& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::wstring v;
    if (a == L"--help" || a == L"-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == L"--threads" && value(v)) {
      o.threads = std::stoi(v);
    } else if (a == L"--no-workbook") {
      o.workbookOpen = false;
    } else if (a == L"--document" && value(v)) {
      o.document = v;
    } else if (a == L"--recalc" && value(v)) {
      o.recalc = std::stoi(v);
    } else if (a == L"--stable") {
      o.stable = true;
    } else if (a == L"--advance" && value(v)) {
      o.advance = std::stod(v);
    } else if (a == L"--now" && value(v)) {
      o.now = std::stod(v);
    } else if (a == L"--refuse" && value(v)) {
      o.refuse.emplace_back(v, std::nullopt);
    } else if (a == L"--refuse-code" && value(v)) {
      std::wstring code;
      if (!value(code)) return false;
      o.refuse.emplace_back(v, std::stoi(code));
    } else if (a == L"--set-entry-point") {
      o.entry = EntryMode::SetEntryPoint;
    } else if (a == L"--rtd-connect" && value(v)) {
      if (v == L"call") {
        o.connect = ConnectOrder::InRtdCall;
      } else if (v == L"after-calc") {
        o.connect = ConnectOrder::AfterCalculation;
      } else {
        Note("--rtd-connect takes call or after-calc");
        return false;
      }
    } else if (a == L"--rtd-stretch-pass" && value(v)) {
      o.stretchPassMs = std::stoi(v);
    } else if (a == L"--rtd-limit" && value(v)) {
      o.rtdLimit = std::stod(v);
    } else if (a == L"--first-values") {
      o.firstValues = true;
    } else if (a == L"--dump-calls") {
      o.dumpCalls = true;
    } else if (a == L"--timings") {
      o.timings = true;
    } else if (a == L"--unload-timeout" && value(v)) {
      o.unloadTimeoutMs = std::stoi(v);
    } else if (a == L"--exit-loaded") {
      o.exitLoaded = true;
    } else if (a.size() > 1 && a[0] == L'-') {
      // Reached by unknown options and by known ones whose value is missing. A lone "-" is too
      // short for this branch and counts as a positional argument.
      Note("unknown or incomplete option " + WideToUtf8(a));
      return false;
    } else {
      positional.push_back(a);
    }
  }
  // The negated comparison also refuses a NaN, which std::stod accepts as "nan"; a limit of 0
  // passes.
  if (positional.size() != 2 || o.threads < 0 || o.recalc < 1 || !(o.rtdLimit >= 0)) return false;
  o.xll = positional[0];
  o.workbook = positional[1];
  return true;
}

// Calls and host events come from two lists; sorting by sequence number merges them, so events 2
// and 4 land between calls 1, 3 and 5.
void DumpCalls(const ExcelHost& host) {
  struct Line {
    std::uint64_t seq;
    std::string text;
  };
  std::vector<Line> lines;
  for (const CallRecord& c : host.Log().Calls()) lines.push_back({c.seq, FormatCall(c)});
  for (const HostEvent& e : host.Log().Events())
    lines.push_back({e.seq, "#" + std::to_string(e.seq) + " host " + e.what + (e.detail.empty() ? "" : ": " + e.detail)});
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.seq < b.seq; });
  Print("--- calls ---");
  for (const Line& l : lines) Print(l.text);
}

// Takes the add-in through one session: load, open, calculate, advance the clock, serve RTD,
// print, close, unload, then check memory and problems. Workbook and load errors return 2 at once;
// a later failed check only sets the status to 1 and the run goes on, so the cells are still
// printed.
int Run(const Options& o) {
  StepTimer timer(o.timings);
  Workbook book;
  const std::filesystem::path workbookPath = CommandLinePath(o.workbook);
  try {
    book = Workbook::Load(workbookPath);
  } catch (const std::exception& e) {
    Note(std::string("workbook ") + WideToUtf8(o.workbook) + ": " + e.what());
    return 2;
  }
  timer.Lap("reading the workbook (" + std::to_string(book.Cells().size()) + " cells)");

  HostOptions hostOptions;
  hostOptions.entry = o.entry;
  hostOptions.rtd = RtdOptions{o.connect, std::chrono::milliseconds(o.stretchPassMs)};
  hostOptions.calcThreads = o.threads;
  hostOptions.clockStart = o.now;
  hostOptions.unloadTimeout = std::chrono::milliseconds(o.unloadTimeoutMs);
  // Declared before the host, which is given a pointer to it, so that it is destroyed after the
  // host.
  StepTimings steps;
  if (o.timings) hostOptions.timings = &steps;
  ExcelHost host(hostOptions);
  // A large workbook makes millions of calls: their records only serve --dump-calls.
  host.Log().KeepRecords(o.dumpCalls);
  if (o.workbookOpen) {
    host.SetDocument(o.document.value_or(workbookPath.filename().wstring()));
  } else {
    host.SetDocument(std::nullopt);
  }
  // Set before Open, so that the refusals already apply to what xlAutoOpen registers.
  for (const auto& [name, code] : o.refuse) host.RefuseRegistration(name, code);

  std::string error;
  if (!host.Load(CommandLinePath(o.xll), &error)) {
    Note("cannot load " + WideToUtf8(o.xll) + ": " + error);
    return 2;
  }
  timer.Lap("LoadLibrary");
  int status = 0;
  const int opened = host.Open();
  timer.Lap("xlAutoOpen");
  // Any other result fails the run, but the workbook is still calculated and printed; Close is
  // skipped below.
  if (opened != 1) {
    Note("xlAutoOpen returned " + std::to_string(opened));
    status = 1;
  }

  // Used with --stable: the last value seen of each cell, at the same index as in book.Cells().
  std::vector<Value> first;
  for (int pass = 0; pass < o.recalc; ++pass) {
    host.Recalculate(book);
    host.RunDueTimers();
    timer.Lap("calculation " + std::to_string(pass + 1));
    if (!o.stable) continue;
    std::vector<Value> now;
    for (const Cell& c : book.Cells()) now.push_back(c.value);
    if (pass == 0) {
      first = std::move(now);
      continue;
    }
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] != first[i]) {
        Note("cell " + book.Cells()[i].address + " changed in calculation " + std::to_string(pass + 1) + ": " +
             FormatInline(first[i]) + " then " + FormatInline(now[i]));
        status = 1;
        // The new value becomes the baseline, so one change is reported once: values 1, 2, 2 give
        // a note for calculation 2 only, while 1, 2, 1 give one for 2 and one for 3.
        first[i] = now[i];
      }
    }
  }
  if (o.advance > 0) {
    host.AdvanceSeconds(o.advance);
    timer.Lap("advancing the clock");
  }
  // Parts of a millisecond are dropped: 1.5 s becomes 1500 ms, 0.0004 s becomes 0.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(o.rtdLimit));
  const ExcelHost::RtdRun rtd = host.RunRtd(book, limit);
  timer.Lap("RTD loop (" + std::to_string(rtd.passes) + " calculation passes)");
  // Reaching the limit is only noted and leaves the exit status alone; the cells are printed as
  // they stand.
  if (!rtd.settled) {
    std::string cells;
    for (const std::string& cell : rtd.waiting) cells += " " + cell;
    Note("RTD: still waiting after " + FormatNumber(o.rtdLimit) + " s:" + cells);
  }

  for (const Cell& c : book.Cells()) Print(FormatCell(c.address, c.value));
  if (o.firstValues) {
    Print("--- first values ---");
    for (const Cell& c : book.Cells()) {
      if (c.first) Print(FormatCell(c.address, *c.first));
    }
  }
  // Gets the cells out now, since closing or unloading can end in one of the timeouts listed in
  // the usage text.
  std::fflush(stdout);
  timer.Lap("printing the cells");

  if (opened == 1) {
    host.Close();
    timer.Lap("xlAutoClose and the RTD servers' end");
  }
  // ExitProcess does not return and runs no destructors of Run's locals, so the output buffers are
  // flushed by hand first. The status then covers only xlAutoOpen and --stable, as the memory and
  // problem checks come later.
  if (o.exitLoaded) {
    if (o.dumpCalls) DumpCalls(host);
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(static_cast<UINT>(status));
  }
  host.Unload();
  timer.Lap("FreeLibrary");
  // Empty without --timings, as the host then got no StepTimings.
  for (const StepTimings::Total& total : steps.Totals()) {
    Note("time: all " + total.step + ": " + std::to_string(total.count) + " in " + Seconds(total.time));
  }

  if (o.dumpCalls) DumpCalls(host);
  // Read after Unload, so that memory the add-in gives back while it closes or unloads is not
  // counted as a leak.
  const MemoryReport memory = host.Memory();
  Note("memory: " + std::to_string(memory.handedOut) + " handed out, " + std::to_string(memory.freed) + " freed, " +
       std::to_string(memory.badFrees) + " bad frees; unload " + FormatNumber(host.LastUnloadMilliseconds()) + " ms");
  if (host.StillMappedAfterUnload()) Note("WARNING: the add-in is still mapped after FreeLibrary (its unload path did not run)");
  for (const std::string& leak : memory.leaks) {
    Note("LEAK: " + leak);
    status = 1;
  }
  if (memory.badFrees > 0) status = 1;
  for (const std::string& problem : host.Problems()) {
    Note("PROBLEM: " + problem);
    status = 1;
  }
  return status;
}

}  // namespace

int main() {
  // Must come before the first output: binary mode stops '\n' from being written as "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  // The wide command line is read because main's own arguments would be narrowed to the code page
  // and could lose characters of a path.
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // One LocalFree releases the array with all its strings, so they are copied into `args` first.
  LocalFree(argv);
  Options options;
  try {
    if (!ParseArgs(args, options)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } catch (const std::exception&) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const int rc = Run(options);
  std::fflush(stdout);
  std::fflush(stderr);
  return rc;
}
