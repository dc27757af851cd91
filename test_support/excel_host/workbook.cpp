/*
 * Turns the text of a workbook into cells and then serves those cells while their formulas are
 * calculated. Parse cuts the text into lines, splits each at its first colon and hands the rest to
 * a LineParser, which throws WorkbookError at the first thing it cannot read. The cell list and
 * the position index are filled together and stay unchanged in size afterwards, so lookups read
 * the index without a lock. Only calculated values change later: Store writes them and CellValue
 * reads them under the same mutex.
 */
#include "test_support/excel_host/workbook.h"

// Workbook file format, one cell per line (the host's README gives it in full):
//
//   # a comment (only at the start of a line: "#N/A" is a value)
//   A1: =ombrel.OK()
//   A2: =STUB_LUAU_001(1, -2.5e3, "say ""hi""", TRUE, #N/A, , {1,2;3,"x"}, C9)
//   B1: 42
//   B2: "a constant"
//
// A cell is an address, a colon and either a constant or "=" with one call of a
// registered function (no operators, no nested calls). Arguments are literals,
// references (C9, $C$9, or a range C9:D10) or nothing (an omitted argument).
// Literals: numbers, text in double quotes (a doubled quote stands for one),
// TRUE and FALSE, the errors #NULL! #DIV/0! #VALUE! #REF! #NAME? #NUM! #N/A,
// and arrays of scalar literals in braces, "," between columns and ";" between
// rows. A reference may name empty cells and constants but not formula cells.
// Cells are listed in file order.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/text_conversion.h"

namespace ombrel::host {

WorkbookError::WorkbookError(int line, const std::string& message)
    : std::runtime_error("line " + std::to_string(line) + ": " + message), m_line(line) {}

namespace {

constexpr std::int32_t kMaxRows = 1048576;
// Also the stride of PositionKey, so a column index must stay below it for keys to be unique.
constexpr std::int32_t kMaxCols = 16384;

// Numbers the cells row by row: row 0, column 16383 gives 16383 and row 1, column 0 gives 16384.
// The row is widened before the multiplication because the last row's keys reach nearly 2^34,
// beyond 32 bits.
std::int64_t PositionKey(std::int32_t row, std::int32_t col) {
  return static_cast<std::int64_t>(row) * kMaxCols + col;
}

// A recursive descent parser over the content of one cell. It holds a view, not a copy, so the
// line it was given must outlive it. m_pos only moves forward, except where Scalar backs out of a
// word that is not a literal.
class LineParser {
 public:
  LineParser(std::string_view text, int line) : m_text(text), m_line(line) {}

  // The column is one-based and counted within m_text, which begins after the colon that follows
  // the address. Being noreturn lets callers such as Error end with it and return no value.
  [[noreturn]] void Fail(const std::string& message) const {
    throw WorkbookError(m_line, message + " at column " + std::to_string(m_pos + 1));
  }

  void SkipSpace() {
    while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t')) ++m_pos;
  }
  bool AtEnd() {
    SkipSpace();
    return m_pos >= m_text.size();
  }
  // Skips blanks first, so m_pos stands on the returned character. At the end of the text it gives
  // '\0', which is why Accept must not be called with '\0': it would move past the end.
  char Peek() {
    SkipSpace();
    return m_pos < m_text.size() ? m_text[m_pos] : '\0';
  }
  bool Accept(char c) {
    if (Peek() != c) return false;
    ++m_pos;
    return true;
  }
  void Expect(char c) {
    if (!Accept(c)) Fail(std::string("expected '") + c + "'");
  }

  // Letters, digits, '.', '_', '$', ':' (a name or an address/range).
  std::string Word() {
    // The result is empty when the next character cannot be part of a word; callers have to test
    // for that. Since ':' counts as a word character, C9:D10 comes back as one word.
    SkipSpace();
    const size_t start = m_pos;
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos];
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '$' || c == ':') {
        ++m_pos;
      } else {
        break;
      }
    }
    return std::string(m_text.substr(start, m_pos - start));
  }

  Value Text() {
    Expect('"');
    std::string utf8;
    // Reads m_text directly instead of through Peek, because blanks inside the quotes belong to
    // the value.
    for (;;) {
      if (m_pos >= m_text.size()) Fail("unterminated text");
      const char c = m_text[m_pos++];
      if (c == '"') {
        // A quote directly followed by another is text, and a quote followed by anything else ends
        // it: "say ""hi""" gives say "hi".
        if (m_pos < m_text.size() && m_text[m_pos] == '"') {
          utf8 += '"';
          ++m_pos;
          continue;
        }
        break;
      }
      utf8 += c;
    }
    return Value::Utf8(utf8);
  }

  Value Number() {
    SkipSpace();
    // strtod needs a terminated string, which a view into the line is not, hence the copy.
    const std::string rest(m_text.substr(m_pos));
    char* stop = nullptr;
    const double number = std::strtod(rest.c_str(), &stop);
    if (stop == rest.c_str()) Fail("expected a number");
    // Only plain decimal notation: strtod also reads "inf", "nan" and hex.
    for (const char* p = rest.c_str(); p != stop; ++p) {
      // A sign is enough for Scalar to choose this method, so -inf arrives here and strtod takes
      // it whole; the letter i then rejects it. In the same way 0x10 fails at its x.
      if (!(std::isdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-'))
        Fail("expected a number");
    }
    m_pos += static_cast<size_t>(stop - rest.c_str());
    return Value::Num(number);
  }

  Value Error() {
    SkipSpace();
    for (const char* name : {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"}) {
      const std::string_view n(name);
      const std::int32_t code = ErrorCodeFromName(n);
      // Compares codes, not characters, so a spelling that ErrorCodeFromName maps to the same code
      // is accepted too. Only as many characters as the name has are looked at; with #N/Ax the x
      // is left over and the caller's next check fails on it.
      if (ErrorCodeFromName(m_text.substr(m_pos, n.size())) == code) {
        m_pos += n.size();
        return Value::Err(code);
      }
    }
    Fail("unknown error literal");
  }

  // A scalar literal; nothing when the next token is not one.
  std::optional<Value> Scalar() {
    const char c = Peek();
    if (c == '"') return Text();
    if (c == '#') return Error();
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') return Number();
    // Peek has already skipped the blanks, so this is the start of the word. A word such as C9 is
    // put back here for Arg to read again as a reference.
    const size_t save = m_pos;
    std::string word = Word();
    for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (word == "TRUE") return Value::Boolean(true);
    if (word == "FALSE") return Value::Boolean(false);
    m_pos = save;
    return std::nullopt;
  }

  Value Array() {
    Expect('{');
    // Starts with one open row; each ';' opens another. {1,2;3,4} ends as two rows of two.
    std::vector<std::vector<Value>> rows(1);
    for (;;) {
      // Scalar rather than Literal, so an array inside an array is refused. An empty {} fails here
      // as well, since every position needs an element.
      std::optional<Value> v = Scalar();
      if (!v) Fail("array elements must be number, text, boolean or error literals");
      rows.back().push_back(std::move(*v));
      if (Accept(',')) continue;
      if (Accept(';')) {
        rows.emplace_back();
        continue;
      }
      Expect('}');
      break;
    }
    const size_t cols = rows.front().size();
    std::vector<Value> cells;
    // The first row sets the width, so {1,2;3} fails at its second row. The elements are then laid
    // out row after row in one list.
    for (auto& row : rows) {
      if (row.size() != cols) Fail("array rows differ in length");
      for (auto& v : row) cells.push_back(std::move(v));
    }
    return Value::Array(static_cast<std::int32_t>(rows.size()), static_cast<std::int32_t>(cols), std::move(cells));
  }

  std::optional<Value> Literal() {
    if (Peek() == '{') return Array();
    return Scalar();
  }

  // Reads one argument and leaves the ',' or ')' after it for FormulaCall.
  Argument Arg() {
    Argument arg;
    const char c = Peek();
    // The delimiter is not consumed, so F(1,,2) gives three arguments with the middle one omitted,
    // and F(1,) gives two.
    if (c == ',' || c == ')') return arg;  // omitted
    if (std::optional<Value> v = Literal()) {
      arg.type = Argument::Type::Literal;
      arg.literal = std::move(*v);
      return arg;
    }
    const std::string word = Word();
    if (word.empty()) Fail("expected an argument");
    const size_t colon = word.find(':');
    auto first = Workbook::ParseAddress(word.substr(0, colon));
    // Without a colon both corners are the same cell. In A1:B2:C3 the second part is B2:C3, which
    // ParseAddress refuses because of its colon.
    auto last = colon == std::string::npos ? first : Workbook::ParseAddress(word.substr(colon + 1));
    if (!first || !last) Fail("'" + word + "' is neither a literal nor a cell reference");
    arg.type = Argument::Type::Reference;
    // The corners may be written in either order: B2:A1 becomes rows 0 to 1 and columns 0 to 1,
    // like A1:B2. The check in Parse relies on first not exceeding last.
    arg.ref.rwFirst = std::min(first->first, last->first);
    arg.ref.rwLast = std::max(first->first, last->first);
    arg.ref.colFirst = std::min(first->second, last->second);
    arg.ref.colLast = std::max(first->second, last->second);
    return arg;
  }

  Formula FormulaCall() {
    Formula formula;
    formula.text = std::string(m_text.substr(m_pos));
    const std::string name = Word();
    // Word also takes ':' and '$' for the sake of references, so they have to be excluded from
    // names here.
    if (name.empty() || name.find(':') != std::string::npos || name.find('$') != std::string::npos)
      Fail("expected a function name");
    formula.name = Utf8ToWide(name);
    Expect('(');
    // An immediate ')' means no arguments at all; without this test F() would get one omitted
    // argument.
    if (!Accept(')')) {
      for (;;) {
        formula.args.push_back(Arg());
        if (Accept(',')) continue;
        Expect(')');
        break;
      }
    }
    return formula;
  }

  size_t Pos() const { return m_pos; }
  void SetPos(size_t pos) { m_pos = pos; }

 private:
  std::string_view m_text;
  int m_line;
  size_t m_pos = 0;
};

std::string Trim(std::string_view s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

}  // namespace

// Accepts the whole text or nothing, and reports a failure as an empty result so that each caller
// can word its own error.
std::optional<std::pair<std::int32_t, std::int32_t>> Workbook::ParseAddress(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '$') ++i;
  std::int64_t col = 0;
  size_t letters = 0;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
    // Letters are digits 1 to 26 in base 26, with no zero: AA is 1*26+1 = 27, so index 26. XFD is
    // 24*676+6*26+4 = 16384, the last column allowed, and XFE is refused below.
    col = col * 26 + (std::toupper(static_cast<unsigned char>(text[i])) - 'A' + 1);
    ++i;
    // Stopping at three letters, and at seven digits further down, keeps the sums small however
    // long the input is.
    if (++letters > 3) return std::nullopt;
  }
  if (letters == 0) return std::nullopt;
  if (i < text.size() && text[i] == '$') ++i;
  std::int64_t row = 0;
  size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    row = row * 10 + (text[i] - '0');
    ++i;
    if (++digits > 7) return std::nullopt;
  }
  // The row is checked from 1 because A0 would otherwise become row -1. Text left over, as in A1x,
  // makes the address invalid.
  if (digits == 0 || i != text.size() || row < 1 || row > kMaxRows || col > kMaxCols) return std::nullopt;
  return std::make_pair(static_cast<std::int32_t>(row - 1), static_cast<std::int32_t>(col - 1));
}

Workbook Workbook::Parse(std::string_view text) {
  Workbook book;
  int lineNumber = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++lineNumber;
    // Trimming also removes the '\r' of a CRLF line ending.
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') {
      if (end == text.size()) break;
      continue;
    }
    // The first colon ends the address; later ones, as in =F(C9:D10), stay in the content.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) throw WorkbookError(lineNumber, "expected 'ADDRESS: content'");
    const std::string address = Trim(std::string_view(line).substr(0, colon));
    auto rc = ParseAddress(address);
    if (!rc) throw WorkbookError(lineNumber, "'" + address + "' is not a cell address");
    Cell cell;
    cell.row = rc->first;
    cell.col = rc->second;
    cell.address = address;
    for (auto& ch : cell.address)
      if (ch != '$') ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The stored address is in one form, so $a$1 is kept and shown as A1.
    cell.address.erase(std::remove(cell.address.begin(), cell.address.end(), '$'), cell.address.end());
    // The index entry is made before the cell is appended, so the present size is the position the
    // cell will get. Keys come from row and column, so A1 and $a$1 count as the same cell.
    if (!book.m_byPosition.emplace(PositionKey(cell.row, cell.col), book.m_cells.size()).second)
      throw WorkbookError(lineNumber, "cell " + cell.address + " is defined twice");

    // The view points into line, which lives until the end of this pass.
    LineParser parser(std::string_view(line).substr(colon + 1), lineNumber);
    if (parser.Accept('=')) {
      cell.formula = parser.FormulaCall();
      // The formula has no value yet; CellValue tells this Nil from an empty cell by the
      // calculated flag.
      cell.value = Value::Nil();
    } else {
      std::optional<Value> v = parser.Literal();
      if (!v) parser.Fail("expected a constant or '=' and a function call");
      cell.value = std::move(*v);
    }
    if (!parser.AtEnd()) parser.Fail("unexpected text after the cell's content");
    book.m_cells.push_back(std::move(cell));
    if (end == text.size()) break;
  }
  // References may not name formula cells: their order of calculation is not modelled.
  // A range is checked cell by cell through the index when that is shorter
  // than a walk through every cell.
  for (const Cell& cell : book.m_cells) {
    // Runs after all lines are read, because a reference may name a cell that is defined further
    // down.
    if (!cell.formula) continue;
    for (const Argument& arg : cell.formula->args) {
      if (arg.type != Argument::Type::Reference) continue;
      const XLREF12& ref = arg.ref;
      const auto refersTo = [&](const Cell& other) {
        // A formula that refers to its own cell is caught here too, as that cell has a formula.
        if (other.formula) throw WorkbookError(0, "cell " + cell.address + " refers to formula cell " + other.address);
      };
      // Widened before multiplying: A1:XFD1048576 has 2^34 cells. With ten cells in the book,
      // A1:B2 (4) is looked up by position, while A1:A100 (100) walks the ten cells.
      const std::int64_t size = (static_cast<std::int64_t>(ref.rwLast) - ref.rwFirst + 1) * (ref.colLast - ref.colFirst + 1);
      if (size <= static_cast<std::int64_t>(book.m_cells.size())) {
        for (std::int32_t row = ref.rwFirst; row <= ref.rwLast; ++row) {
          for (std::int32_t col = ref.colFirst; col <= ref.colLast; ++col) {
            if (const std::optional<size_t> index = book.IndexAt(row, col)) refersTo(book.m_cells[*index]);
          }
        }
      } else {
        for (const Cell& other : book.m_cells) {
          if (other.row >= ref.rwFirst && other.row <= ref.rwLast && other.col >= ref.colFirst && other.col <= ref.colLast)
            refersTo(other);
        }
      }
    }
  }
  return book;
}

Workbook Workbook::Load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WorkbookError(0, "cannot open " + WideToUtf8(path.wstring()));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return Parse(buffer.str());
}

// Written out because a std::mutex cannot be moved: each workbook keeps its own. No lock is taken
// here or in the assignment, so no other thread may be using either workbook during a move.
Workbook::Workbook(Workbook&& other) noexcept
    : m_cells(std::move(other.m_cells)), m_byPosition(std::move(other.m_byPosition)) {}

Workbook& Workbook::operator=(Workbook&& other) noexcept {
  if (this != &other) {
    m_cells = std::move(other.m_cells);
    m_byPosition = std::move(other.m_byPosition);
  }
  return *this;
}

std::optional<size_t> Workbook::IndexAt(std::int32_t row, std::int32_t col) const {
  const auto it = m_byPosition.find(PositionKey(row, col));
  if (it == m_byPosition.end()) return std::nullopt;
  return it->second;
}

// Gives null both for a malformed address and for a cell the file does not define. The pointer
// leads into m_cells and is read without the lock, so formula values are not to be read through it
// during calculation.
Cell* Workbook::Find(std::string_view address) {
  auto rc = ParseAddress(address);
  if (!rc) return nullptr;
  const std::optional<size_t> index = IndexAt(rc->first, rc->second);
  return index ? &m_cells[*index] : nullptr;
}

std::optional<Value> Workbook::CellValue(std::int32_t row, std::int32_t col) const {
  const std::optional<size_t> index = IndexAt(row, col);
  // A position the file does not list is an empty cell, which is a value; an empty optional is
  // kept for a formula not yet calculated.
  if (!index) return Value::Nil();
  std::lock_guard lock(m_mutex);
  const Cell& cell = m_cells[*index];
  if (cell.formula && !cell.calculated) return std::nullopt;
  return cell.value;
}

void Workbook::Store(size_t index, Value value, unsigned long thread, bool mainThread) {
  std::lock_guard lock(m_mutex);
  // at() throws std::out_of_range on an index outside the list.
  Cell& cell = m_cells.at(index);
  // Has to come before the flag is set and before value is moved from. If a cell is stored as 1
  // and then 2, first stays 1 and value becomes 2.
  if (!cell.calculated) cell.first = value;
  cell.value = std::move(value);
  cell.calculated = true;
  ++cell.calculations;
  cell.lastThread = thread;
  cell.lastOnMainThread = mainThread;
}

}  // namespace ombrel::host
