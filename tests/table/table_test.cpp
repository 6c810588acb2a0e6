// Tests of the table renderer: exact lines for every rule of the look.
#include "table/table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kedo::table {
namespace {

// Shows ESC visibly so that a failing comparison of coloured output is readable.
std::string visible(std::string s) {
  // The replacement text holds no ESC itself, so searching again from the same position moves on
  // to the next one and the loop ends.
  size_t pos = 0;
  while ((pos = s.find('\x1b', pos)) != std::string::npos) {
    s.replace(pos, 1, "\\e");
  }
  return s;
}

// Gives each test its own empty table and output buffer, so rows, widths and settings never carry
// over from one test to another.
class TableTest : public testing::Test {
 protected:
  // Returns all that out_ has gathered, not just the latest drawing. A test that calls this twice
  // gets both tables in one string unless it empties out_ in between.
  std::string Rendered() {
    table_.Render();
    return visible(out_.str());
  }

  // Declared before table_ because members are built in this order, and the table is handed this
  // stream in its constructor.
  std::ostringstream out_;
  Table table_{out_, /*color=*/true};
};

// Fixes the basic frame: two blanks before the first column, a blank on both sides of the bar, two
// blanks after the last column. The address takes 9 columns, so its part of the rule is 2 + 9 + 1
// = 12 dashes long.
TEST_F(TableTest, HeaderRuleAndRow) {
  table_.SetHeader({"address", "locate"});
  table_.Append({"127.0.0.1", "orvane"});
  EXPECT_EQ(Rendered(),
            "   ADDRESS  | LOCATE  \n"
            "------------+---------\n"
            "  127.0.0.1 | orvane  \n");
}

TEST_F(TableTest, HeaderUnderscoresAndCentring) {
  // MAX_FAILS is shown with a blank; an odd remainder of spaces goes to the right; a header
  // wider than its cells sets the column width.
  table_.SetHeader({"name", "max_fails", "id"});
  // The five columns of abcde leave three spare around ID, which are split into one on the left
  // and two on the right.
  table_.Append({"orvane", "3", "abcde"});
  EXPECT_EQ(Rendered(),
            "   NAME  | MAX FAILS |  ID    \n"
            "---------+-----------+--------\n"
            "  orvane |         3 | abcde  \n");
}

// Alignment is decided cell by cell, not for a whole column: -2.50 is pushed right by four blanks
// to fill the 9 columns of 1,000,000, while its neighbours that are not numbers stay at the left.
TEST_F(TableTest, NumbersRightAlignedOthersLeft) {
  table_.SetHeader({"value", "kind"});
  table_.Append({"1,000,000", "grouped"});
  table_.Append({"-2.50", "negative fraction"});
  // The comma is followed by two digits instead of three, so this counts as text and stays left.
  table_.Append({"1,00", "bad grouping"});
  table_.Append({"+5", "plus sign"});
  table_.Append({"", "empty"});
  EXPECT_EQ(Rendered(),
            "    VALUE   |       KIND         \n"
            "------------+--------------------\n"
            "  1,000,000 | grouped            \n"
            "      -2.50 | negative fraction  \n"
            "  1,00      | bad grouping       \n"
            "  +5        | plus sign          \n"
            "            | empty              \n");
}

// A number is an optional minus, then digits, then optionally a point with at least one digit
// after it. Commas are accepted only when the first group has one to three digits and the later
// groups exactly three, so 12,345,678 passes while 1234,567 and 1,2345 do not.
TEST(IsNumberTest, DecimalForms) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"0", true},     {"42", true},         {"-7", true},      {"1234567", true},
      {"1,234", true}, {"12,345,678", true}, {"3.14", true},    {"-1,000.5", true},
      {"", false},     {"-", false},         {"1.", false},     {".5", false},
      {"1,23", false}, {"1234,567", false},  {"1,2345", false}, {"1,000,", false},
      {"1e5", false},  {"+1", false},        {"1.2.3", false},  {" 1", false},
      {"0x10", false}, {"1,000.", false},    {"--1", false},    {"12a", false},
  };
  for (const auto& c : cases) {
    // The cases share one expectation, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsNumber(c.text), c.want);
  }
}

TEST_F(TableTest, WrapsAtThirtyColumnsByDefault) {
  table_.SetHeader({"k", "err"});
  // The first line stops after 24 columns because the next word would bring it to 33. The number
  // in the other column stands on the first line only, with blanks below it.
  table_.Append({"1", "dial tcp 127.0.0.1:1992: connect: connection refused by the remote peer"});
  // A text of exactly 30 columns still fits, so the limit is inclusive.
  table_.Append({"2", "exactly thirty columns of text"});
  EXPECT_EQ(Rendered(),
            "  K |              ERR                \n"
            "----+---------------------------------\n"
            "  1 | dial tcp 127.0.0.1:1992:        \n"
            "    | connect: connection refused by  \n"
            "    | the remote peer                 \n"
            "  2 | exactly thirty columns of text  \n");
}

TEST_F(TableTest, WrapWidthThirtyFive) {
  // 34 columns: wrapped at the default width, kept whole at 35.
  table_.SetColWidth(35);
  table_.SetHeader({"message"});
  table_.Append({"this line has thirty-four columns."});
  // These 53 columns split into two lines of 26. The column is then 34 wide, as its widest line
  // is, because the wrap width is an upper limit and not a fixed size.
  table_.Append({"a text that is longer than thirty-five columns in all"});
  EXPECT_EQ(Rendered(),
            "               MESSAGE                \n"
            "--------------------------------------\n"
            "  this line has thirty-four columns.  \n"
            "  a text that is longer than          \n"
            "  thirty-five columns in all          \n");
}

TEST_F(TableTest, LongWordIsNotBrokenAndWidensColumn) {
  const std::string word = "http://192.0.2.10:8500/v1/kv/config/tesk";  // 40 columns
  table_.SetHeader({"url"});
  // With the 40-column word beside it, "see" would make a line of 44, so it stands alone. The
  // words after the long one are joined into a line again.
  table_.Append({"see " + word + " and also the rest of it"});
  EXPECT_EQ(Rendered(),
            "                    URL                     \n"
            "--------------------------------------------\n"
            "  see                                       \n"
            "  http://192.0.2.10:8500/v1/kv/config/tesk  \n"
            "  and also the rest of it                   \n");
}

TEST_F(TableTest, WrappedLinesAreBalanced) {
  // Filling each line greedily would give "aaa bb" / "cc" / "ddddd"; the even break is chosen.
  table_.SetColWidth(6);
  // Of the 6 columns allowed, the even break leaves 3, 1 and 1 unused where the greedy one would
  // leave 0, 4 and 1. No header is set, so neither header nor rule is drawn.
  table_.Append({"aaa bb cc ddddd", "x"});
  EXPECT_EQ(Rendered(),
            "  aaa   | x  \n"
            "  bb cc |    \n"
            "  ddddd |    \n");
}

// A line break inside a cell always starts a new line, and the tallest cell sets the height of its
// row. Cells with fewer lines are filled with blanks so that the bars stay in place.
TEST_F(TableTest, MultiLineRowsPadOtherColumns) {
  table_.SetHeader({"a", "b", "c"});
  table_.Append({"one", "two\nlines", "12"});
  table_.Append({"x", "y", "z"});
  EXPECT_EQ(Rendered(),
            "   A  |   B   | C   \n"
            "------+-------+-----\n"
            "  one | two   | 12  \n"
            "      | lines |     \n"
            "  x   | y     | z   \n");
}

// The rule also follows the last row, so it closes the table. The addresses are left-aligned
// because more than one point makes them text.
TEST_F(TableTest, RowLineAfterEveryRow) {
  table_.SetHeader({"host", "status"});
  table_.SetRowLine(true);
  table_.Append({"192.0.2.1", "OK"});
  table_.Append({"192.0.2.22", "FAILED"});
  EXPECT_EQ(Rendered(),
            "     HOST    | STATUS  \n"
            "-------------+---------\n"
            "  192.0.2.1  | OK      \n"
            "-------------+---------\n"
            "  192.0.2.22 | FAILED  \n"
            "-------------+---------\n");
}

TEST_F(TableTest, ClearRowsKeepsHeaderAndWidths) {
  table_.SetHeader({"name", "weight"});
  table_.Append({"a-rather-long-name", "1000"});
  // Drops the rows but not the 18 columns that the long name gave to the first column, so b is
  // padded to that width below.
  table_.ClearRows();
  table_.Append({"b", "7"});
  EXPECT_EQ(Rendered(),
            "         NAME        | WEIGHT  \n"
            "---------------------+---------\n"
            "  b                  |      7  \n");
  // Empties the buffer, since the next comparison would otherwise see the first table too.
  out_.str("");
  table_.ClearRows();
  EXPECT_EQ(Rendered(),
            "         NAME        | WEIGHT  \n"
            "---------------------+---------\n");
}

TEST_F(TableTest, ColouredCellsAreLeftAlignedWithPaddingOutside) {
  table_.SetHeader({"field", "before", "after"});
  // A coloured 5 goes to the left although a plain number would go right, as 100 does in the next
  // row. The padding follows the reset sequence and so takes no colour.
  table_.AppendCells({{"weight", {}}, Colored("5", RedColor), Colored("10", GreenColor)});
  // An empty coloured cell still writes its start and reset sequences, with the codes joined by a
  // semicolon, and then fills the column with blanks.
  table_.AppendCells({{"max_fails", {}}, {"100", {}}, Colored("", {1, 34})});
  EXPECT_EQ(Rendered(),
            "    FIELD   | BEFORE | AFTER  \n"
            "------------+--------+--------\n"
            "  weight    | \\e[1;31m5\\e[0m      | \\e[1;32m10\\e[0m     \n"
            "  max_fails |    100 | \\e[1;34m\\e[0m       \n");
}

TEST_F(TableTest, NoColorDrawsColouredCellsPlainInTheirPlace) {
  for (bool noColor : {true, false}) {
    SCOPED_TRACE(noColor);
    std::ostringstream out;
    // A table of its own is needed here because the one in the fixture is always built with colour
    // on.
    Table t(out, /*color=*/!noColor);
    t.SetHeader({"field", "before", "after"});
    t.AppendCells({{"weight", {}}, Colored("5", RedColor), Colored("10", GreenColor)});
    t.Render();
    EXPECT_EQ(visible(out.str()),
              std::string("  FIELD  | BEFORE | AFTER  \n"
                          "---------+--------+--------\n") +
                  (noColor ? "  weight | 5      | 10     \n"
                           : "  weight | \\e[1;31m5\\e[0m      | \\e[1;32m10\\e[0m     \n"));
  }
}

// Each wrapped line opens and resets the colour by itself. A single pair around the whole cell
// would let the colour run into the bar and the next column.
TEST_F(TableTest, ColouredWrappedCellColoursEachLine) {
  table_.SetColWidth(5);
  table_.AppendCells({Colored("ab cd ef", {31}), {"n", {}}});
  EXPECT_EQ(Rendered(),
            "  \\e[31mab cd\\e[0m | n  \n"
            "  \\e[31mef\\e[0m    |    \n");
}

TEST_F(TableTest, EscapeSequencesInPlainTextDoNotCount) {
  // These 14 bytes show as 3 columns, so two blanks of padding bring the cell level with green.
  table_.Append({"\x1b[1;31mred\x1b[0m", "x"});
  table_.Append({"green", "y"});
  EXPECT_EQ(Rendered(),
            "  \\e[1;31mred\\e[0m   | x  \n"
            "  green | y  \n");
}

// Padding is counted in terminal columns, not bytes: the first name has 9 bytes but 6 columns, and
// gets two blanks to reach the 8 of the fullwidth text.
TEST_F(TableTest, WideAndCombiningCharacters) {
  table_.SetHeader({"name", "n"});
  table_.Append({"中文名", "1"});      // 6 columns
  table_.Append({"cafe\u0301", "2"});  // 4 columns: the accent combines
  table_.Append({"ｆｕｌｌ", "3"});    // fullwidth, 8 columns
  EXPECT_EQ(Rendered(),
            "    NAME   | N  \n"
            "-----------+----\n"
            "  中文名   | 1  \n"
            "  cafe\u0301     | 2  \n"
            "  ｆｕｌｌ | 3  \n");
}

TEST_F(TableTest, HeaderOnlyAndEmptyTable) {
  // A table without header and rows writes nothing, which is why the buffer needs no emptying
  // before the second comparison.
  EXPECT_EQ(Rendered(), "");
  table_.SetHeader({"server", "weight", "max_fails"});
  EXPECT_EQ(Rendered(),
            "  SERVER | WEIGHT | MAX FAILS  \n"
            "---------+--------+------------\n");
}

TEST_F(TableTest, RowsWiderThanHeaderGetBlankCells) {
  table_.SetHeader({"a"});
  // The second cell adds a column that the header lacks, so the header shows blanks there. The
  // empty row below is still drawn, as a line of blank cells.
  table_.Append({"1", "extra"});
  table_.Append({});
  EXPECT_EQ(Rendered(),
            "  A |        \n"
            "----+--------\n"
            "  1 | extra  \n"
            "    |        \n");
}

// Rows drawn without being held come out as the same rows appended would, after any rows that
// were appended, with or without colour.
TEST(TableRenderRowsTest, DrawsWhatAppendedRowsDraw) {
  struct Case {
    const char* name;
    std::vector<std::vector<Cell>> rows;
    // Zero leaves the table at its default wrap width.
    int width;
    bool rowLine;
  } cases[] = {
      {"plain, numbers and colours",
       {{{"orvane", {}}, {"10", {}}, {"OK", GreenColor}},
        {{"b", {}}, {"-2.5", {}}, {"FAILED", RedColor}}},
       0,
       false},
      {"wrapped, several lines and missing cells",
       {{{"1", {}}, {"dial tcp 127.0.0.1:1992: connect: connection refused", {}}},
        {{"two\nlines", YellowColor}},
        {}},
       0,
       true},
      {"a wide wrap width", {{{"aaa bb cc ddddd", {}}, {"x", {}}}}, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool color : {true, false}) {
      // Tries each split between appended and streamed rows, from none appended to all appended,
      // where RenderRows is asked for zero rows.
      for (size_t held = 0; held <= c.rows.size(); ++held) {
        // Draws the case on a fresh table, either wholly through Render or with the first rows
        // appended and the rest supplied through RenderRows.
        auto draw = [&](bool stream) {
          std::ostringstream out;
          Table t(out, color);
          if (c.width > 0)
            t.SetColWidth(c.width);
          t.SetRowLine(c.rowLine);
          t.SetHeader({"name", "value", "state"});
          const size_t appended = stream ? held : c.rows.size();
          for (size_t i = 0; i < appended; ++i)
            t.AppendCells(c.rows[i]);
          if (!stream) {
            t.Render();
          } else {
            t.RenderRows(c.rows.size() - held, [&](size_t i, std::vector<Cell>& row) {
              // The row must arrive empty each time, so a callback may add cells without clearing
              // what an earlier row left.
              EXPECT_TRUE(row.empty());
              // The index counts from zero among the streamed rows only, so the appended ones have
              // to be skipped.
              row = c.rows[held + i];
            });
          }
          return visible(out.str());
        };
        EXPECT_EQ(draw(true), draw(false)) << "held " << held << ", colour " << color;
      }
    }
  }
}

}  // namespace
}  // namespace kedo::table
