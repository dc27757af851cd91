#pragma once
// An Excel stand-in for native tests: records every call the add-in makes,
// answers through per-function handlers, and counts the values it handed out
// that still wait for xlFree.
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "addin/shell/excel_api.h"
#include "addin/shell/xl_value.h"

namespace ombrel::test {

struct ExcelCall {
  int xlfn;
  std::vector<XLValue> args;
};

class FakeExcel {
 public:
  using Handler = std::function<int(const std::vector<XLValue>& args, XLValue& result)>;

  FakeExcel();
  ~FakeExcel();

  void On(int xlfn, Handler handler) { m_handlers[xlfn] = std::move(handler); }
  std::vector<ExcelCall> Calls(int xlfn) const;
  std::vector<ExcelCall> AllCalls() const;
  // Values handed out by Excel that were not yet given back with xlFree.
  int Outstanding() const;
  // xlFree calls for memory Excel never handed out (or freed twice).
  int BadFrees() const;

 private:
  static int OMBREL_STDCALL Entry(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result);
  int Handle(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result);

  mutable std::mutex m_mutex;
  std::map<int, Handler> m_handlers;
  std::vector<ExcelCall> m_calls;
  std::map<const void*, XLValue> m_handedOut;  // by the memory the value points to
  int m_badFrees = 0;
};

}  // namespace ombrel::test
