#pragma once
// The host's workbook: one sheet of cells, each a constant or a call of one
// registered function with literal arguments, read from a text file.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "test_support/excel_host/coerce.h"
#include "test_support/excel_host/host_value.h"

namespace ombrel::host {

class WorkbookError : public std::runtime_error {
 public:
  WorkbookError(int line, const std::string& message);
  int Line() const { return m_line; }

 private:
  int m_line;
};

struct Argument {
  enum class Type { Literal, Reference, Omitted };
  Type type = Type::Omitted;
  Value literal;   // Literal
  XLREF12 ref{};   // Reference, zero-based; one cell or a range
};

struct Formula {
  WString name;                 // function text as written
  std::vector<Argument> args;   // as written, omitted ones included
  std::string text;             // the formula as written, for messages
};

struct Cell {
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::string address;          // "A1"
  std::optional<Formula> formula;
  Value value;                  // the constant, or the last calculated value
  std::optional<Value> first;   // formulas: the value of the first calculation
  bool calculated = false;      // formulas: calculated at least once
  std::uint64_t calculations = 0;
  unsigned long lastThread = 0; // thread of the last calculation
  bool lastOnMainThread = false;
};

class Workbook : public CellSource {
 public:
  static Workbook Parse(std::string_view text);
  static Workbook Load(const std::filesystem::path& path);

  Workbook() = default;
  Workbook(Workbook&& other) noexcept;
  Workbook& operator=(Workbook&& other) noexcept;

  // Cells in file order, the list fixed once read. Values of formula cells change during calculation:
  // read them through CellValue or after the calculation.
  std::vector<Cell>& Cells() { return m_cells; }
  const std::vector<Cell>& Cells() const { return m_cells; }
  Cell* Find(std::string_view address);

  std::optional<Value> CellValue(std::int32_t row, std::int32_t col) const override;
  // Stores a calculated value (thread-safe against CellValue).
  void Store(size_t index, Value value, unsigned long thread, bool mainThread);

  // "A1" or "$A$1" to zero-based (row, col).
  static std::optional<std::pair<std::int32_t, std::int32_t>> ParseAddress(std::string_view text);

 private:
  // The index in m_cells of the cell at a position, or none.
  std::optional<size_t> IndexAt(std::int32_t row, std::int32_t col) const;

  std::vector<Cell> m_cells;
  std::unordered_map<std::int64_t, size_t> m_byPosition;  // row * columns + col -> index in m_cells
  mutable std::mutex m_mutex;
};

}  // namespace ombrel::host
