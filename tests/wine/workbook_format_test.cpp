// The workbook file format and the printed form of values.
#include "gtest/gtest.h"
#include "test_support/excel_host/value_format.h"
#include "test_support/excel_host/workbook.h"

namespace ombrel::host {
namespace {

// Flattens the parsed arguments into one string, so a table row can check their number, order,
// kind and value in a single comparison. A call without arguments gives an empty string.
std::string Args(const Formula& f) {
  std::string out;
  for (const Argument& a : f.args) {
    // Testing the text so far is enough to place separators, because an omitted argument also adds
    // a word: `f(, 1, , )` becomes `omitted | 1 | omitted | omitted`.
    if (!out.empty()) out += " | ";
    switch (a.type) {
      case Argument::Type::Omitted:
        out += "omitted";
        break;
      case Argument::Type::Literal:
        out += FormatInline(a.literal);
        break;
      case Argument::Type::Reference:
        // The name is built from the parsed area, not the source text, so `$D$10` prints as `D10`
        // and the reversed `E2:D1` as `D1:E2`.
        out += "ref " + AreaName(a.ref);
        break;
    }
  }
  return out;
}

TEST(WorkbookFormat, ReadsCallsWithLiteralArguments) {
  struct Case {
    const char* line;
    const char* args;
  };
  const Case cases[] = {
      {"A1: =ombrel.OK()", ""},
      {"A1: =f(1, -2.5e3, .5)", "1 | -2500 | 0.5"},
      {"A1: =f(\"say \"\"hi\"\"\", \"\")", "\"say \"\"hi\"\"\" | \"\""},
      {"A1: =f(TRUE, false)", "TRUE | FALSE"},
      {"A1: =f(#N/A, #value!, #DIV/0!, #NAME?, #NULL!, #REF!, #NUM!)", "#N/A | #VALUE! | #DIV/0! | #NAME? | #NULL! | #REF! | #NUM!"},
      {"A1: =f(, 1, , )", "omitted | 1 | omitted | omitted"},
      {"A1: =f({1,2;3,\"x\"})", "{1,2;3,\"x\"}"},
      {"A1: =f(C9, $D$10, E2:D1)", "ref C9 | ref D10 | ref D1:E2"},
      {"  XFD1048576 :   =STUB_LUAU_001( 1 )  ", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Workbook book = Workbook::Parse(c.line);
    // These two checks must be fatal: the lines after them index the first cell and dereference
    // its formula.
    ASSERT_EQ(book.Cells().size(), 1u);
    ASSERT_TRUE(book.Cells()[0].formula);
    EXPECT_EQ(Args(*book.Cells()[0].formula), c.args);
  }
}

TEST(WorkbookFormat, ReadsConstantsCommentsAndAddresses) {
  Workbook book = Workbook::Parse("# comment\n\nb2: 42\r\n$C$3: \"text\"\nAA10: {1;2}\n");
  ASSERT_EQ(book.Cells().size(), 3u);
  EXPECT_EQ(book.Cells()[0].address, "B2");
  EXPECT_EQ(book.Cells()[0].row, 1);
  EXPECT_EQ(book.Cells()[0].col, 1);
  EXPECT_EQ(book.Cells()[1].value, Value::Str(L"text"));
  EXPECT_EQ(book.Cells()[2].address, "AA10");
  EXPECT_EQ(book.Cells()[2].col, 26);
  EXPECT_EQ(*book.CellValue(1, 1), Value::Num(42));
  EXPECT_EQ(*book.CellValue(7, 7), Value::Nil());
  EXPECT_EQ(book.Find("$c$3"), &book.Cells()[1]);
  EXPECT_EQ(book.Find("AA10"), &book.Cells()[2]);
  EXPECT_EQ(book.Find("B3"), nullptr);
}

TEST(WorkbookFormat, ReferencesMayNameConstantsAndEmptyCells) {
  // A range smaller than the workbook is checked cell by cell, a larger one by a walk through the cells.
  for (const char* text : {"A1: 1\nB1: 2\nC1: =g(A1:B1, D1)", "A1: 1\nC1: =g(A1:B1000)"}) {
    SCOPED_TRACE(text);
    Workbook book = Workbook::Parse(text);
    Cell* formula = book.Find("C1");
    ASSERT_NE(formula, nullptr);
    EXPECT_TRUE(formula->formula);
    EXPECT_FALSE(book.CellValue(0, 2).has_value());  // not calculated yet
  }
}

TEST(WorkbookFormat, RejectsMalformedLinesWithTheirLineNumber) {
  const char* bad[] = {
      "A1 =f()",            // no colon
      "1A: 3",              // not an address
      "XFE1: 3",            // past the last column
      "A0: 3",              // row 0
      "A1: =f(",            // unclosed
      "A1: =f() extra",     // trailing text
      "A1: =f(\"open)",     // unterminated text
      "A1: =f({1,2;3})",    // ragged array
      "A1: =f({1,})",       // empty array element
      "A1: =f(#WHAT)",      // unknown error
      "A1: =f(nan)",        // neither literal nor reference
      "A1: inf",            // not a constant
      "A1: =f(g())",        // nested call
      "A1: 1\nA1: 2",       // defined twice
      "B7: 1\nC1: 2\n$b$7: 3",  // defined twice, apart
      "A1: =f()\nB1: =g(A1)",  // reference to a formula cell
      "A1: =f()\nB1: 1\nC1: =g(B1:A1)",  // a range, smaller than the workbook, holding a formula cell
      "A1: 1\nC5: =f()\nB1: =g(C2:XFD1048576)",  // a range larger than the workbook holding one
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Workbook::Parse(text), WorkbookError);
  }
  try {
    Workbook::Parse("A1: 1\n\nA2: =f(\n");
    FAIL();
  } catch (const WorkbookError& e) {
    EXPECT_EQ(e.Line(), 3);
  }
}

TEST(ValueFormat, PrintsStableDiffableText) {
  struct Case {
    Value value;
    const char* text;
  };
  // The expected texts pin the edge cases: negative zero keeps its sign, an inner quote is
  // doubled, a line feed becomes a visible code, and an unknown error keeps its number.
  const Case cases[] = {
      {Value::Num(1), "1"},
      {Value::Num(0.1), "0.1"},
      {Value::Num(1.0 / 3), "0.3333333333333333"},
      {Value::Num(1e300), "1e+300"},
      {Value::Num(-0.0), "-0"},
      {Value::Integer(7), "int 7"},
      {Value::Str(L"ombrel OK"), "\"ombrel OK\""},
      {Value::Str(L"a\"b\nc"), "\"a\"\"b<U+000A>c\""},
      {Value::Utf8("\xC3\xA9\xF0\x9F\x98\x80"), "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {Value::Boolean(false), "FALSE"},
      {Value::Err(xlerrNA), "#N/A"},
      {Value::Err(99), "#ERR(99)"},
      {Value::Nil(), "empty"},
      {Value::Missing(), "missing"},
      {Value::RangeRef(0, 0, 1, 1), "ref A1:B2"},
      {Value::Array(2, 2, {Value::Num(1), Value::Num(2), Value::Num(3), Value::Str(L"x")}), "{1,2;3,\"x\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatInline(c.value), c.text);
  EXPECT_EQ(FormatCell("A1", Value::Str(L"ombrel OK")), "A1 = \"ombrel OK\"");
  // The four values fill the array row by row. Unlike the inline form, a cell's array gets a size
  // header and one indented line per row.
  EXPECT_EQ(FormatCell("B2", Value::Array(2, 2, {Value::Num(1), Value::Num(2), Value::Num(3), Value::Str(L"x")})),
            "B2 = array 2x2\n  1, 2\n  3, \"x\"");
}

}  // namespace
}  // namespace ombrel::host
