#pragma once
// Where the RTD side plugs into the host. Without a handler, xlfRtd answers
// #N/A (as Excel does when it cannot reach the server) and nothing refreshes.
#include <chrono>
#include <string>
#include <vector>

#include "test_support/excel_host/host_value.h"

namespace ombrel::host {

struct RtdAnswer {
  int code = xlretSuccess;
  Value value = Value::Err(xlerrNA);
};

class RtdHandler {
 public:
  virtual ~RtdHandler() = default;

  // xlfRtd(ProgID, server, topic...) on Excel's main thread. `caller` is the
  // cell being calculated ("A1"), empty when the call comes from a macro or
  // from start-up.
  virtual RtdAnswer Rtd(const std::vector<Value>& args, const std::string& caller) = 0;

  // After a cell was calculated: the xlfRtd argument lists it made during that
  // calculation. Excel keeps those topics for the cell and disconnects the rest.
  virtual void CellCalculated(const std::string& cell, const std::vector<std::vector<Value>>& subscriptions) {
    (void)cell;
    (void)subscriptions;
  }

  // Between recalculation passes: cells whose topics changed, waiting at most `wait`.
  virtual std::vector<std::string> TakeDirtyCells(std::chrono::milliseconds wait) {
    (void)wait;
    return {};
  }

  // After xlAutoClose and before the add-in is unloaded: Excel ends its RTD
  // servers.
  virtual void Shutdown() {}
};

}  // namespace ombrel::host
