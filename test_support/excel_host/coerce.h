#pragma once
// xlCoerce: a value (or a reference, read from the workbook) turned into one of
// the requested types.
#include <cstdint>
#include <optional>

#include "test_support/excel_host/host_value.h"

namespace ombrel::host {

// The workbook's cells as xlCoerce reads them.
class CellSource {
 public:
  virtual ~CellSource() = default;
  // A cell's current value: nil for an empty cell; nothing when it holds a
  // formula that has not been calculated yet.
  virtual std::optional<Value> CellValue(std::int32_t row, std::int32_t col) const = 0;
};

struct CoerceResult {
  int code = xlretSuccess;
  Value value;
};

// `mask`: the xltype bits wanted; none means "the values" (references resolved).
CoerceResult Coerce(const Value& source, std::optional<std::uint32_t> mask, const CellSource* cells);

// Excel's text of a number in General format (up to 15 significant digits).
std::string GeneralNumberText(double number);

}  // namespace ombrel::host
