// The add-in in our Excel host: start-up, registrations, the load check, the log.
#include <windows.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <thread>

#include "common/text_conversion.h"
#include "tests/wine/addin_session.h"

namespace ombrel::wine_tests {
namespace {

using host::Value;

// Runs `work` on a new thread and waits for the thread to end. One that has
// not ended 20 s after its work was done hangs in its exit, and the process
// cannot end normally either: report it and end the process.
class WorkerThread {
 public:
  explicit WorkerThread(std::function<void()> work) : m_work(std::move(work)) {
    m_handle = CreateThread(nullptr, 0, &WorkerThread::Run, this, 0, nullptr);
  }
  ~WorkerThread() { CloseHandle(m_handle); }
  void JoinOrEnd() {
    if (WaitForSingleObject(m_handle, 20000) == WAIT_TIMEOUT) {
      ADD_FAILURE() << "a thread that called ombrel.OK did not end within 20 s";
      std::fprintf(stderr, "FAILED: a thread that called ombrel.OK hangs in its exit (done: %d)\n", m_done.load() ? 1 : 0);
      std::fflush(stderr);
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), 1);
    }
  }

 private:
  static DWORD WINAPI Run(void* self) {
    auto* t = static_cast<WorkerThread*>(self);
    t->m_work();
    t->m_done = true;
    return 0;
  }
  std::function<void()> m_work;
  std::atomic<bool> m_done{false};
  HANDLE m_handle;
};

void ExpectRegisteredWith(const host::ExcelHost& excel, const wchar_t* functionText,
                          const std::vector<const wchar_t*>& texts) {
  auto reg = excel.FindRegistration(functionText);
  ASSERT_TRUE(reg) << "not registered";
  ASSERT_EQ(reg->rawArgs.size(), 10u) << "xlfRegister takes ten arguments here";
  // The first is the add-in's full name, as xlGetName gave it.
  EXPECT_EQ(reg->rawArgs[0], Value::Str(excel.XllPath()));
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(reg->rawArgs[i + 1], Text(texts[i])) << "argument " << i + 2 << " is " << host::FormatInline(reg->rawArgs[i + 1]);
  }
}

TEST(AddinStartup, RegistersLoadCheckAndKeepaliveWithTheirArguments) {
  AddinSession s;
  s.LoadAndOpen();
  ExpectRegisteredWith(s.host, L"ombrel.OK",
                       {L"ombrelLoadedOK", L"Q", L"ombrel.OK", L"", L"1", L"ombrel", L"", L"", L"Returns 'ombrel OK' if ombrel loaded"});
  ExpectRegisteredWith(s.host, L"InitKAMacro",
                       {L"InitKAMacro", L"A", L"InitKAMacro", L"", L"2", L"ombrel", L"", L"", L"Initialize keepalive"});
  // The add-in's name was asked for once, for the script functions'
  // registration and the others alike, and given back.
  const auto names = s.host.Log().Calls(xlGetName);
  EXPECT_EQ(names.size(), 1u);
  for (const auto& call : names) EXPECT_EQ(call.code, xlretSuccess);
  s.CloseAndUnload();
  s.ExpectClean();
}

TEST(AddinStartup, LogsStartUpInItsPerAddinFolder) {
  AddinSession s;
  s.LoadAndOpen();
  ASSERT_TRUE(std::filesystem::exists(s.copy.LogFile())) << s.copy.LogFile();
  const std::string path = WideToUtf8(s.host.XllPath());
  EXPECT_EQ(FindInOrder(s.Messages(), {"ombrel v0.9.10 xlAutoOpened", "XLL path: " + path,
                                       "Running InitKAMacro (will retry later if no workbooks open)",
                                       "All good, xlAutoOpen ran OK."}),
            "");
  s.CloseAndUnload();
  s.ExpectClean();
}

TEST(AddinStartup, RefusedRegistrationsDoNotStopStartUp) {
  AddinSession s;
  s.host.RefuseRegistration(L"InitKAMacro", xlretFailed);
  s.host.RefuseRegistration(L"ombrel.OK", xlretFailed);
  s.LoadAndOpen();
  EXPECT_FALSE(s.host.FindRegistration(L"ombrel.OK"));
  EXPECT_FALSE(s.host.FindRegistration(L"InitKAMacro"));
  EXPECT_EQ(FindInOrder(s.Messages(), {"InitKAMacro registration failed with code: 32",
                                       "Running InitKAMacro (will retry later if no workbooks open)",
                                       "All good, xlAutoOpen ran OK."}),
            "");
  // The macro is still run, and Excel cannot find it.
  const auto runs = s.host.Log().Calls(xlcRun);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].code, xlretSuccess);
  s.CloseAndUnload();
  s.ExpectClean();
}

TEST(AddinLoadCheck, AnswersOkInCellsOnTheMainThread) {
  AddinSession s;
  s.LoadAndOpen();
  host::Workbook book = host::Workbook::Parse("A1: =ombrel.OK()\nA2: =OMBREL.ok()\nB1: =ombrel.OK()\n");
  for (int pass = 0; pass < 20; ++pass) {
    s.host.Recalculate(book);
    for (const auto& cell : book.Cells()) {
      ASSERT_EQ(cell.value, Text(L"ombrel OK")) << cell.address << " in pass " << pass;
      // Registered without the thread-safe mark: Excel calls it on its main thread.
      ASSERT_TRUE(cell.lastOnMainThread) << cell.address;
    }
  }
  // Each text result carries xlbitDLLFree, so Excel handed every one back.
  EXPECT_EQ(s.host.AutoFreeCalls(), 60u);
  s.CloseAndUnload();
  s.ExpectClean();
}

TEST(AddinLoadCheckThreads, StaysCorrectPastTheTwelveSlotRingOnTwoThreads) {
  AddinSession s;
  s.LoadAndOpen();
  auto reg = s.host.FindRegistration(L"ombrel.OK");
  ASSERT_TRUE(reg);
  using Fn = XLOPER12*(OMBREL_STDCALL*)();
  const auto fn = reinterpret_cast<Fn>(reg->address);
  constexpr int kCalls = 2000;
  std::atomic<int> bad{0};
  auto hammer = [&] {
    std::vector<XLOPER12*> recent;
    for (int i = 0; i < kCalls; ++i) {
      XLOPER12* r = fn();
      if (r == nullptr || (r->xltype & xlbitDLLFree) == 0 || Value::FromOper(*r) != Text(L"ombrel OK")) ++bad;
      recent.push_back(r);
      if (recent.size() > 12) recent.erase(recent.begin());
      // The twelve latest results of this thread are still valid.
      if (i % 97 == 0)
        for (XLOPER12* old : recent)
          if (Value::FromOper(*old) != Text(L"ombrel OK")) ++bad;
    }
  };
  WorkerThread a(hammer);
  WorkerThread b(hammer);
  // A thread that ran the add-in must also be able to end.
  a.JoinOrEnd();
  b.JoinOrEnd();
  EXPECT_EQ(bad.load(), 0);
  s.CloseAndUnload();
  s.ExpectClean();
}

}  // namespace
}  // namespace ombrel::wine_tests
