// Table: the text table renderer every command draws its listings with.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kedo::table {

// One table cell. `colors` holds SGR codes (e.g. {1, 31}); empty means a plain cell.
struct Cell {
  std::string text;
  std::vector<int> colors;
};

// A cell drawn in the given SGR codes.
Cell Colored(std::string text, std::vector<int> codes);

extern const std::vector<int> RedColor;     // {1, 31}: old values, FAILED
extern const std::vector<int> GreenColor;   // {1, 32}: new values, OK
extern const std::vector<int> YellowColor;  // {1, 33}: a node that DIFFERS

// True when `text` is a decimal number as tables right-align it: an optional "-", digits
// (optionally grouped by "," in threes) and an optional "." fraction.
bool IsNumber(std::string_view text);

// Draws rows of cells as text without an outer frame:
//
//      NAME   | WEIGHT
//   ----------+---------
//    orvane   |     10
//
// Every line starts with a blank; cells are padded by one blank on each side and separated by
// "|"; the last column ends with a blank. Headers are upper-cased with "_" shown as a blank and
// centred; a rule follows the header row (and every row with SetRowLine). Plain cells holding a
// decimal number are right-aligned, everything else left-aligned. A text wider than the wrap
// width is broken at blanks into several lines with line lengths kept as even as possible; a
// word longer than the width stays whole and widens its column. "\n" in a text starts a new
// line. Widths count display columns. With NO_COLOR set, coloured cells are drawn plain (still
// left-aligned).
class Table {
 public:
  // `color`: whether coloured cells are written with their colour sequences (false under
  // NO_COLOR: the texts keep their places).
  Table(std::ostream& out, bool color);

  // Sets the header row; its texts count towards the column widths from now on.
  void SetHeader(std::vector<std::string> header);
  // Appends a row of plain cells.
  void Append(std::vector<std::string> row);
  // Appends a row of possibly coloured cells.
  void AppendCells(std::vector<Cell> row);
  // Draws a rule after every row, the last one included.
  void SetRowLine(bool on);
  // Sets the wrap width (default 30) for texts given from now on.
  void SetColWidth(int width);
  // Drops the rows; the header and the column widths computed so far are kept.
  void ClearRows();
  // Writes the whole table to the output stream.
  void Render();
  // The same with `count` more rows after those appended, which are never held: cells(i, row)
  // puts the cells of row i in the empty `row`. Each row is asked for twice, for the column
  // widths and then to be drawn, so the same i must give the same cells.
  void RenderRows(size_t count, const std::function<void(size_t, std::vector<Cell>&)>& cells);

 private:
  // A cell laid out: most cells are one line, held without a list of lines.
  struct Lines {
    std::string first;
    std::vector<std::string> more;  // the lines after the first
    int firstWidth = 0;             // the display width of `first`
    uint16_t sgr = 0;               // 1 + the index of its colour sequence in sgrs_; 0: plain
    bool right = false;

    size_t count() const { return 1 + more.size(); }
  };

  Lines layout(std::string text, const std::vector<int>& colors, bool right, size_t column);
  // What layout() does to the column widths, without making the lines when there is one.
  void measure(const std::string& text, size_t column);
  uint16_t sgrOf(const std::vector<int>& colors);
  void writeRow(std::string& buf, const Lines* row, size_t cells, bool header, bool color) const;
  void writeRule(std::string& buf) const;

  std::ostream& out_;
  bool color_;
  std::vector<Lines> header_;
  std::vector<Lines> cells_;     // the cells of every row, one row after the other
  std::vector<size_t> rowEnds_;  // where each row's cells end in cells_
  std::vector<int> widths_;
  std::vector<std::vector<int>> colorSets_;  // the colours met so far
  std::vector<std::string> sgrs_;            // the escape sequence that starts each of them
  int wrapWidth_ = 30;
  bool rowLine_ = false;
};

}  // namespace kedo::table
