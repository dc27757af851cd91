#pragma once
// Stable, diffable text of host values, for cell listings and call dumps.
//   number  shortest text that reads back to the same double: 1, 0.1, 1e+300, -0
//   integer int 42          text    "say ""hi"""  (quotes doubled, control units as <U+000A>)
//   boolean TRUE / FALSE    error   #N/A, #VALUE! ... (unknown codes as #ERR(99))
//   empty   empty           missing missing          references  ref A1:B2
//   arrays  inline {1,2;3,"x"}; in cell listings "array RxC" then one indented line per row
#include <string>

#include "test_support/excel_host/host_value.h"

namespace ombrel::host {

std::string FormatNumber(double number);
std::string FormatText(WStringView text);
// One line; arrays as {a,b;c,d}.
std::string FormatInline(const Value& value);
// A cell listing entry: "A1 = value", arrays over several lines.
std::string FormatCell(const std::string& address, const Value& value);

// "A1" for zero-based row and column; "A1:B2" for a range.
std::string CellName(std::int32_t row, std::int32_t col);
std::string AreaName(const XLREF12& area);

}  // namespace ombrel::host
