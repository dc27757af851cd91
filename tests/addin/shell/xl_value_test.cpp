/*
 * Checks XLValue, the wrapper around Excel's XLOPER12, from construction to copying. Scalars, text
 * and grids are built, then read back through typed accessors that throw on a wrong type. Grids
 * are read cell by cell with At, which checks its bounds. The last tests cover ownership: a view
 * borrows a record that must outlive it, whereas copies, even copies of a view, have buffers of
 * their own.
 */
#include "addin/shell/xl_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace ombrel {
namespace {

WString Repeat(WChar c, size_t n) { return WString(n, c); }

TEST(XLValue, ScalarConstructorsAndAccessors) {
  EXPECT_EQ(XLValue().Type(), xltypeNil);
  EXPECT_EQ(XLValue(2.5).AsNumber(), 2.5);
  EXPECT_EQ(XLValue(7).Type(), xltypeInt);
  // An integer is not reported as a number, yet AsNumber converts it; code that tests IsNumber
  // first would pass integers by.
  EXPECT_FALSE(XLValue(7).IsNumber());
  EXPECT_EQ(XLValue(7).AsNumber(), 7.0);
  EXPECT_TRUE(XLValue(true).AsBool());
  EXPECT_EQ(XLValue(false).Oper()->val.xbool, 0);
  EXPECT_EQ(XLValue(true).Oper()->val.xbool, 1);
  EXPECT_EQ(XLValue(WString(OMBREL_W("abc"))).AsWString(), OMBREL_W("abc"));
  EXPECT_EQ(XLValue::Error(xlerrNA).ErrorCode(), 42);
  EXPECT_TRUE(XLValue::Error(xlerrNA).IsError());
}

TEST(XLValue, AccessorsRejectOtherTypes) {
  EXPECT_THROW(
      {
        try {
          XLValue(true).AsNumber();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "XLValue is not a number");
          // Thrown on so that EXPECT_THROW sees the type as well, after the text was checked here.
          throw;
        }
      },
      std::runtime_error);
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] { XLValue(1.0).AsBool(); }, "XLValue is not a boolean"},
      {[] { XLValue(1.0).AsString(); }, "XLValue is not a string"},
      {[] { XLValue(1.0).AsWString(); }, "XLValue is not a string"},
      {[] { XLValue(true).AsInt(); }, "XLValue is not an integer"},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      // Reached only if the accessor did not throw. ADD_FAILURE records the failure without
      // throwing, so the catch below does not see it.
      ADD_FAILURE() << "no exception for " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(XLValue, AsIntTruncatesAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(XLValue(2.9).AsInt(), 2);
  EXPECT_EQ(XLValue(-2.9).AsInt(), -2);
  // The fraction goes before the range counts: 2147483647.9 becomes the largest int, while
  // 2147483648.0 is one too many. NaN and infinity have no integer at all and must be refused
  // before a cast.
  EXPECT_EQ(XLValue(2147483647.9).AsInt(), 2147483647);
  EXPECT_EQ(XLValue(-2147483648.0).AsInt(), std::numeric_limits<int>::min());
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 2147483648.0, -2147483649.0, 1e300}) {
    EXPECT_THROW(XLValue(bad).AsInt(), std::runtime_error) << bad;
  }
}

TEST(XLValue, TextIsCutAt32767UnitsWithoutSplittingAPair) {
  EXPECT_EQ(XLValue(Repeat('x', 40000)).AsWString().size(), 32767u);
  EXPECT_EQ(XLValue(Repeat('x', 32767)).AsWString().size(), 32767u);

  // A surrogate pair straddling the limit is dropped whole.
  WString straddling = Repeat('x', 32766) + WString{WChar(0xD83D), WChar(0xDE00)};
  const WString cut = XLValue(straddling).AsWString();
  EXPECT_EQ(cut, Repeat('x', 32766));

  EXPECT_EQ(XLValue::FromUtf8(std::string(40000, 'y')).AsWString().size(), 32767u);
  CellGrid grid{{CellValue{Repeat('z', 40000)}}};
  EXPECT_EQ(XLValue::FromCellGrid(grid).At(0, 0).AsWString().size(), 32767u);
}

TEST(XLValue, Utf8TextStopsAtNulAndReplacesBadBytes) {
  EXPECT_EQ(XLValue::FromUtf8("").Type(), xltypeStr);
  EXPECT_EQ(XLValue::FromUtf8("").AsWString().size(), 0u);
  // The length is passed explicitly; otherwise std::string itself would stop at the NUL and the
  // test would prove nothing.
  EXPECT_EQ(XLValue::FromUtf8(std::string("ab\0cd", 5)).AsWString(), OMBREL_W("ab"));
  EXPECT_EQ(XLValue::FromUtf8("\xC3\xA9").AsString(), "\xC3\xA9");
  // 0xC3 announces a second byte and '(' cannot be one, so only the first byte is replaced and '('
  // survives.
  EXPECT_EQ(XLValue::FromUtf8("\xC3(").AsWString(), (WString{WChar(0xFFFD), WChar('(')}));
  // AsString stops at a NUL unit and replaces an unpaired surrogate.
  EXPECT_EQ(XLValue(WString{WChar('a'), WChar(0), WChar('b')}).AsString(), "a");
  // The three bytes are U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(XLValue(WString{WChar(0xD800)}).AsString(), "\xEF\xBF\xBD");
}

TEST(XLValue, CellGridMapsErrorLiteralsExactly) {
  struct Case {
    const WChar* text;
    std::uint32_t type;
    int code;
  };
  // Literals must match in full, including case and trailing spaces. Only "#ERROR:" is a prefix,
  // so any message may follow it, but without the colon it is plain text. The code 0 in the text
  // rows is not compared.
  const Case cases[] = {
      {OMBREL_W("#NULL!"), xltypeErr, 0},        {OMBREL_W("#DIV/0!"), xltypeErr, 7},
      {OMBREL_W("#VALUE!"), xltypeErr, 15},      {OMBREL_W("#REF!"), xltypeErr, 23},
      {OMBREL_W("#NAME?"), xltypeErr, 29},       {OMBREL_W("#NAME!"), xltypeErr, 29},
      {OMBREL_W("#NUM!"), xltypeErr, 36},        {OMBREL_W("#N/A"), xltypeErr, 42},
      {OMBREL_W("#ERROR:"), xltypeErr, 15},      {OMBREL_W("#ERROR: boom"), xltypeErr, 15},
      {OMBREL_W("#n/a"), xltypeStr, 0},          {OMBREL_W("#ERROR"), xltypeStr, 0},
      {OMBREL_W("#N/A "), xltypeStr, 0},         {OMBREL_W("plain"), xltypeStr, 0},
  };
  for (const auto& c : cases) {
    const XLValue cell = XLValue::FromCellGrid({{CellValue{WString(c.text)}}}).At(0, 0);
    EXPECT_EQ(cell.Type(), c.type);
    if (c.type == xltypeErr) {
      EXPECT_EQ(cell.ErrorCode(), c.code);
    }
  }
  // The single-text constructor never makes an error.
  EXPECT_TRUE(XLValue(WString(OMBREL_W("#N/A"))).IsString());
}

TEST(XLValue, GridsHaveTheShapeOfTheirFirstRow) {
  const XLValue mixed = XLValue::FromCellGrid({{CellValue{1.5}, CellValue{true}, CellValue{WString(OMBREL_W("t"))}},
                                               {CellValue{2.0}, CellValue{false}, CellValue{WString()}}});
  ASSERT_TRUE(mixed.IsMulti());
  EXPECT_EQ(mixed.Rows(), 2);
  EXPECT_EQ(mixed.Cols(), 3);
  EXPECT_EQ(mixed.At(0, 0).AsNumber(), 1.5);
  EXPECT_TRUE(mixed.At(0, 1).AsBool());
  EXPECT_EQ(mixed.At(0, 2).AsWString(), OMBREL_W("t"));
  EXPECT_FALSE(mixed.At(1, 1).AsBool());

  const XLValue numbers = XLValue::FromNumberGrid({{1, 2}, {3, 4}, {5, 6}});
  EXPECT_EQ(numbers.Rows(), 3);
  EXPECT_EQ(numbers.Cols(), 2);
  EXPECT_EQ(numbers.At(2, 1).AsNumber(), 6);

  // No rows gives 0 by 0, whereas two empty rows still count as rows and give 2 by 0.
  const XLValue none = XLValue::FromCellGrid({});
  EXPECT_EQ(none.Rows(), 0);
  EXPECT_EQ(none.Cols(), 0);
  const XLValue emptyRows = XLValue::FromNumberGrid({{}, {}});
  EXPECT_EQ(emptyRows.Rows(), 2);
  EXPECT_EQ(emptyRows.Cols(), 0);

  // A short row leaves its missing cells nil and reads nothing beyond its end.
  const XLValue ragged = XLValue::FromNumberGrid({{1, 2, 3}, {4}});
  EXPECT_EQ(ragged.At(1, 0).AsNumber(), 4);
  EXPECT_EQ(ragged.At(1, 2).Type(), xltypeNil);
}

TEST(XLValue, AtChecksBounds) {
  const XLValue grid = XLValue::FromNumberGrid({{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(grid.At(1, 2).AsNumber(), 6);
  for (auto [r, c] : {std::pair{2, 0}, {0, 3}, {-1, 0}, {0, -1}}) {
    EXPECT_THROW(grid.At(r, c), std::out_of_range);
  }
  // A single value acts as a 1 by 1 grid, so callers can loop over cells without a special case.
  const XLValue scalar(3.0);
  EXPECT_EQ(scalar.At(0, 0).AsNumber(), 3.0);
  EXPECT_THROW(scalar.At(0, 1), std::out_of_range);
  for (const XLValue& v : {XLValue(), XLValue(1.0), XLValue(WString(OMBREL_W("x")))}) {
    EXPECT_EQ(v.Rows(), 1);
    EXPECT_EQ(v.Cols(), 1);
  }
}

// A record shaped like one Excel passes in, with its own buffers.
struct ExcelRecord {
  // Counted text: the length 3, then the three characters, with no terminator.
  XCHAR text[4] = {3, 'a', 'b', 'c'};
  XLOPER12 cells[2];
  // Points into this object's own `cells`, so a copied or moved ExcelRecord would still refer to
  // the old one; the test therefore keeps it on the heap.
  XLOPER12 array;
  ExcelRecord() {
    cells[0].xltype = xltypeStr;
    cells[0].val.str = text;
    cells[1].xltype = xltypeNum;
    cells[1].val.num = 9;
    array.xltype = xltypeMulti | xlbitXLFree;
    // The cell pointer, then one row and two columns.
    array.val.array = {cells, 1, 2};
  }
};

// A pointer must never convert to the boolean constructor.
static_assert(!std::is_constructible_v<XLValue, const XLOPER12*>);
static_assert(!std::is_constructible_v<XLValue, XLOPER12*>);
static_assert(!std::is_constructible_v<XLValue, const char*>);
// The type of a three-letter string literal, which would otherwise decay to a pointer and then
// turn into true.
static_assert(!std::is_constructible_v<XLValue, const char (&)[4]>);
static_assert(!std::is_constructible_v<XLValue, std::nullptr_t>);
static_assert(!std::is_constructible_v<XLValue, const XLOPER12*, bool>);
static_assert(std::is_constructible_v<XLValue, const WChar*>);
static_assert(std::is_constructible_v<XLValue, bool>);

TEST(XLValue, NullRecordsGiveNil) {
  EXPECT_TRUE(XLValue::View(nullptr).IsNil());
  EXPECT_TRUE(XLValue::Copy(nullptr).IsNil());
  // A null source still gives an owning value, so Owns does not tell whether there was a record to
  // copy.
  EXPECT_TRUE(XLValue::Copy(nullptr).Owns());
}

TEST(XLValue, BorrowedViewsShareAndCopiesOwn) {
  auto record = std::make_unique<ExcelRecord>();
  XLValue view = XLValue::View(&record->array);
  EXPECT_FALSE(view.Owns());
  // The same cell pointer shows that nothing was copied; the view is valid only as long as the
  // record.
  EXPECT_EQ(view.Oper()->val.array.lparray, record->cells);
  EXPECT_EQ(view.Type(), xltypeMulti);  // memory bits masked

  XLValue deep = XLValue::Copy(&record->array);
  XLValue copied(view);  // copying a view gives an owning copy
  XLValue assigned;
  assigned = view;
  for (XLValue* v : {&deep, &copied, &assigned}) {
    EXPECT_TRUE(v->Owns());
    EXPECT_NE(v->Oper()->val.array.lparray, record->cells);
    // The copy drops xlbitXLFree: its memory is its own, and Excel must not be asked to free it.
    EXPECT_EQ(v->Oper()->xltype, xltypeMulti);
  }
  record.reset();  // the copies outlive the record
  for (XLValue* v : {&deep, &copied, &assigned}) {
    EXPECT_EQ(v->At(0, 0).AsWString(), OMBREL_W("abc"));
    EXPECT_EQ(v->At(0, 1).AsNumber(), 9);
  }
}

TEST(XLValue, CopyAssignmentIsDeepAndMovesLeaveNil) {
  XLValue a(WString(OMBREL_W("first")));
  XLValue b(WString(OMBREL_W("second")));
  b = a;
  // Different buffers, so replacing the value of `a` below cannot take the text away from `b`.
  EXPECT_NE(a.Oper()->val.str, b.Oper()->val.str);
  a = XLValue(1.0);
  EXPECT_EQ(b.AsWString(), OMBREL_W("first"));

  XLValue moved(std::move(b));
  EXPECT_EQ(moved.AsWString(), OMBREL_W("first"));
  // A moved-from value is nil and owns nothing, so the buffer is released once, by its new holder.
  EXPECT_EQ(b.Type(), xltypeNil);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(b.Owns());

  // Source and target are the same object in both assignments below. Releasing the old value
  // before taking the new one would lose the text.
  XLValue& self = moved;
  moved = std::move(self);
  EXPECT_EQ(moved.AsWString(), OMBREL_W("first"));
  moved = static_cast<const XLValue&>(self);
  EXPECT_EQ(moved.AsWString(), OMBREL_W("first"));

  // Moving a view keeps it a view.
  XLOPER12 number{};
  number.xltype = xltypeNum;
  number.val.num = 4;
  XLValue view = XLValue::View(&number);
  XLValue movedView(std::move(view));
  // Had the move made it an owner, its destructor would try to release a record that lives on the
  // stack.
  EXPECT_FALSE(movedView.Owns());
}

}  // namespace
}  // namespace ombrel
