// The table renderer: layout of cells into lines, wrapping, alignment and colours.
#include "table/table.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>

#include "table/width.h"

namespace kedo::table {

// Lays out cell texts as lines, tracks how wide each column must be, and writes the rows padded to
// those widths. Header and appended cells go through layout() as they arrive, which wraps them and
// widens widths_; writeRow() and writeRule() later read the same widths_, so rows and rules line
// up. Rows supplied by callback are run through twice, measured first and then drawn, because no
// line can be written before the widths are final. Widths only grow, and a new wrap width does not
// touch texts already laid out.
const std::vector<int> RedColor = {1, 31};
const std::vector<int> GreenColor = {1, 32};
const std::vector<int> YellowColor = {1, 33};

Cell Colored(std::string text, std::vector<int> codes) {
  return Cell{std::move(text), std::move(codes)};
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Gives at least one part, even for an empty string, so layout() can take the first line without a
// check. Neighbouring separators give empty parts, which lets balance() put repeated blanks inside
// a line back as they were.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Breaks `words` into lines of at most `limit` columns (every word fits, the caller made sure)
// so that the sum of the squared gaps at the ends of all lines but the last is smallest.
std::vector<std::string> balance(const std::vector<std::string>& words, int limit) {
  const size_t n = words.size();
  std::vector<int64_t> width(n);
  for (size_t i = 0; i < n; ++i) {
    width[i] = DisplayWidth(words[i]);
  }
  // cost[i]: best cost of the words from i on; next[i]: where the line starting at i ends.
  std::vector<int64_t> cost(n + 1, 0);
  std::vector<size_t> next(n, n);
  // Goes from the last word to the first, because the cost of a line starting at k needs the cost
  // of the words after it.
  for (size_t k = n; k-- > 0;) {
    // Starts at -1 because each word adds a blank as well: words of 3 and 4 columns give -1 + 4 +
    // 5 = 8, the width of both with one blank between.
    int64_t len = -1;
    size_t j = k;
    for (; j < n; ++j) {
      len += 1 + width[j];
      if (len > limit) {
        break;
      }
    }
    // The remaining words fit on one line, which is the last one, so its gap costs nothing.
    if (j == n) {
      cost[k] = 0;
      next[k] = n;
      continue;
    }
    // The first word alone fits the limit, so the loop below finds at least one line and replaces
    // this maximum. With a wider word it would stay, and adding a gap to it would overflow.
    cost[k] = std::numeric_limits<int64_t>::max();
    len = -1;
    for (size_t e = k; e < n; ++e) {
      len += 1 + width[e];
      if (len > limit) {
        break;
      }
      const int64_t gap = limit - len;
      const int64_t c = gap * gap + cost[e + 1];
      // Example with limit 6 and words of 3, 2, 2 and 5 columns: filling the first line with two
      // words costs 0 + 16, while breaking after the first costs 9 + 1, so the lines become 3, 5
      // and 5 wide. On a tie the strict comparison keeps the shorter line.
      if (c < cost[k]) {
        cost[k] = c;
        next[k] = e + 1;
      }
    }
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; i = next[i]) {
    std::string line;
    for (size_t j = i; j < next[i]; ++j) {
      if (j > i) {
        line += ' ';
      }
      line += words[j];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Appends `text` (`width` columns wide) padded to `columnWidth`, in the colour that `sgr` starts
// when it is not empty.
void appendPadded(std::string& buf, std::string_view text, int width, std::string_view sgr,
                  int columnWidth, int align) {
  const int pad = std::max(0, columnWidth - width);
  int left = 0;
  if (align > 0) {
    left = pad;
  } else if (align == 0) {
    // An odd blank goes to the right: a pad of 3 gives 1 before and 2 after.
    left = pad / 2;
  }
  buf.append(static_cast<size_t>(left), ' ');
  if (sgr.empty()) {
    buf += text;
  } else {
    // The sequences take up no columns, so they are not counted in `width`; the padding stays
    // outside them and uncoloured.
    buf += sgr;
    buf += text;
    buf += "\x1b[0m";
  }
  buf.append(static_cast<size_t>(pad - left), ' ');
}

// Rendered text is handed to the stream in pieces of about this size, so that a long table is
// never held whole.
constexpr size_t kFlushSize = 64 * 1024;

}  // namespace

// Checks the form only and converts nothing, so length is no limit. "-1,234.50" passes; "1234,567"
// fails on its four leading digits, "12,34" on its short group, and "-", ".5" and "5." for lack of
// digits.
bool IsNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    ++i;
  }
  const size_t start = i;
  while (i < s.size() && isDigit(s[i])) {
    ++i;
  }
  const size_t lead = i - start;
  if (lead == 0) {
    return false;
  }
  if (i < s.size() && s[i] == ',') {
    // Grouped: 1 to 3 leading digits, then groups of exactly three.
    if (lead > 3) {
      return false;
    }
    while (i < s.size() && s[i] == ',') {
      ++i;
      for (int k = 0; k < 3; ++k, ++i) {
        if (i >= s.size() || !isDigit(s[i])) {
          return false;
        }
      }
    }
    if (i < s.size() && isDigit(s[i])) {
      return false;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t frac = i;
    while (i < s.size() && isDigit(s[i])) {
      ++i;
    }
    if (i == frac) {
      return false;
    }
  }
  return i == s.size();
}

Table::Table(std::ostream& out, bool color) : out_(out), color_(color) {}

Table::Lines Table::layout(std::string text, const std::vector<int>& colors, bool right,
                           size_t column) {
  Lines cell;
  cell.sgr = sgrOf(colors);
  cell.right = right;
  int widest = 0;
  int whole = 0;
  // `whole` is measured only when there is no line break; the second condition relies on that
  // order.
  if (text.find('\n') == std::string::npos && (whole = DisplayWidth(text)) <= wrapWidth_) {
    // As it is: nothing to split or wrap.
    widest = whole;
    cell.first = std::move(text);
    cell.firstWidth = whole;
  } else {
    std::vector<std::string> lines;
    for (std::string& part : split(text, '\n')) {
      const int w = DisplayWidth(part);
      if (w <= wrapWidth_) {
        widest = std::max(widest, w);
        lines.push_back(std::move(part));
        continue;
      }
      std::vector<std::string> words = split(part, ' ');
      int limit = wrapWidth_;
      // A word wider than the wrap width raises the limit for this part, as balance() needs every
      // word to fit. With width 30 and a word of 40 columns, the other lines of the part may also
      // grow to 40.
      for (const std::string& word : words) {
        limit = std::max(limit, DisplayWidth(word));
      }
      for (std::string& line : balance(words, limit)) {
        widest = std::max(widest, DisplayWidth(line));
        lines.push_back(std::move(line));
      }
    }
    cell.first = std::move(lines.front());
    cell.firstWidth = DisplayWidth(cell.first);
    cell.more.assign(std::make_move_iterator(lines.begin() + 1),
                     std::make_move_iterator(lines.end()));
  }
  // Done for empty texts too, so a column exists once a cell was given for it.
  if (widths_.size() <= column) {
    widths_.resize(column + 1, 0);
  }
  widths_[column] = std::max(widths_[column], widest);
  return cell;
}

// Must widen the column exactly as layout() would for the same text, or drawn rows would overrun
// the measured columns. Texts that need splitting therefore go through layout(), its result
// dropped.
void Table::measure(const std::string& text, size_t column) {
  if (text.find('\n') != std::string::npos) {
    layout(text, {}, false, column);
    return;
  }
  const int w = DisplayWidth(text);
  if (w > wrapWidth_) {
    layout(text, {}, false, column);
    return;
  }
  if (widths_.size() <= column) {
    widths_.resize(column + 1, 0);
  }
  widths_[column] = std::max(widths_[column], w);
}

// Each distinct colour list is stored once, and a cell keeps only its number, counted from 1
// because 0 means plain. colorSets_ and sgrs_ grow together, so one index fits both; {1, 31}
// becomes "\x1b[1;31m".
uint16_t Table::sgrOf(const std::vector<int>& colors) {
  if (colors.empty()) {
    return 0;
  }
  for (size_t i = 0; i < colorSets_.size(); ++i) {
    if (colorSets_[i] == colors) {
      return static_cast<uint16_t>(i + 1);
    }
  }
  std::string sgr = "\x1b[";
  for (size_t i = 0; i < colors.size(); ++i) {
    if (i > 0) {
      sgr += ';';
    }
    sgr += std::to_string(colors[i]);
  }
  sgr += 'm';
  colorSets_.push_back(colors);
  sgrs_.push_back(std::move(sgr));
  return static_cast<uint16_t>(sgrs_.size());
}

void Table::SetHeader(std::vector<std::string> header) {
  header_.clear();
  static const std::vector<int> kPlain;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string title = std::move(header[i]);
    // Runs before the layout, so a long title can also wrap where it had "_". Only ASCII letters
    // change; the bytes of other characters stay as they are.
    for (char& c : title) {
      if (c == '_') {
        c = ' ';
      } else if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
    header_.push_back(layout(std::move(title), kPlain, false, i));
  }
}

void Table::Append(std::vector<std::string> row) {
  static const std::vector<int> kPlain;
  for (size_t i = 0; i < row.size(); ++i) {
    // Decided before the text is moved into layout().
    const bool right = IsNumber(row[i]);
    cells_.push_back(layout(std::move(row[i]), kPlain, right, i));
  }
  // Rows of 2 and 3 cells give the ends 2 and 5; a row without cells repeats the previous end.
  rowEnds_.push_back(cells_.size());
}

void Table::AppendCells(std::vector<Cell> row) {
  for (size_t i = 0; i < row.size(); ++i) {
    const bool right = row[i].colors.empty() && IsNumber(row[i].text);
    cells_.push_back(layout(std::move(row[i].text), row[i].colors, right, i));
  }
  rowEnds_.push_back(cells_.size());
}

void Table::SetRowLine(bool on) {
  rowLine_ = on;
}

void Table::SetColWidth(int width) {
  wrapWidth_ = width;
}

void Table::ClearRows() {
  cells_.clear();
  rowEnds_.clear();
}

void Table::writeRow(std::string& buf, const Lines* row, size_t cells, bool header,
                     bool color) const {
  // The cell with the most lines sets the height of the row; shorter cells and missing trailing
  // ones are filled with blanks, so the separators stay in place.
  size_t height = 1;
  for (size_t i = 0; i < cells; ++i) {
    height = std::max(height, row[i].count());
  }
  for (size_t line = 0; line < height; ++line) {
    buf += ' ';
    for (size_t col = 0; col < widths_.size(); ++col) {
      buf += ' ';
      const Lines* cell = col < cells ? &row[col] : nullptr;
      if (cell != nullptr && line < cell->count()) {
        const int align = header ? 0 : (cell->right ? 1 : -1);
        const std::string_view sgr =
            color && cell->sgr != 0 ? std::string_view(sgrs_[cell->sgr - 1]) : std::string_view();
        if (line == 0) {
          appendPadded(buf, cell->first, cell->firstWidth, sgr, widths_[col], align);
        } else {
          const std::string& text = cell->more[line - 1];
          // Only the first line's width is stored, so later lines are measured again here.
          appendPadded(buf, text, DisplayWidth(text), sgr, widths_[col], align);
        }
      } else {
        appendPadded(buf, "", 0, {}, widths_[col], -1);
      }
      buf += ' ';
      buf += col + 1 < widths_.size() ? '|' : ' ';
    }
    buf += '\n';
  }
}

void Table::writeRule(std::string& buf) const {
  buf += '-';
  for (size_t col = 0; col < widths_.size(); ++col) {
    // The extra 2 stands for the blanks on both sides of a cell. Widths 8 and 6 give 1 + 10 + 1 +
    // 8 + 1 = 21 columns, as long as a row line.
    buf.append(static_cast<size_t>(widths_[col]) + 2, '-');
    buf += col + 1 < widths_.size() ? '+' : '-';
  }
  buf += '\n';
}

void Table::Render() {
  RenderRows(0, nullptr);
}

void Table::RenderRows(size_t count, const std::function<void(size_t, std::vector<Cell>&)>& cells) {
  std::vector<Cell> row;
  auto laidOut = [&](size_t i, std::vector<Lines>& out) {
    row.clear();
    cells(i, row);
    out.clear();
    for (size_t c = 0; c < row.size(); ++c) {
      const bool right = row[c].colors.empty() && IsNumber(row[c].text);
      out.push_back(layout(std::move(row[c].text), row[c].colors, right, c));
    }
  };
  // Has to finish before anything is written, since a wide text in the last row also widens the
  // header.
  for (size_t i = 0; i < count; ++i) {  // the widths only
    row.clear();
    cells(i, row);
    for (size_t c = 0; c < row.size(); ++c) {
      measure(row[c].text, c);
    }
  }
  std::vector<Lines> laid;
  // Without a single column nothing is written, not even empty lines.
  if (widths_.empty()) {
    return;
  }
  // A coloured cell keeps its place and alignment; only the sequences are left out.
  const bool color = color_;
  std::string buf;
  buf.reserve(kFlushSize + 4096);
  auto write = [&](const Lines* cellsOfRow, size_t n) {
    writeRow(buf, cellsOfRow, n, /*header=*/false, color);
    if (rowLine_) {
      writeRule(buf);
    }
    // Checked after a whole row, so the buffer can pass kFlushSize by one row; the extra reserve
    // above leaves room for that.
    if (buf.size() >= kFlushSize) {
      out_ << buf;
      buf.clear();
    }
  };
  if (!header_.empty()) {
    writeRow(buf, header_.data(), header_.size(), /*header=*/true, color);
    writeRule(buf);
  }
  size_t start = 0;
  for (const size_t end : rowEnds_) {
    // Appended cells are only read here, so the table can be rendered again.
    write(cells_.data() + start, end - start);
    start = end;
  }
  for (size_t i = 0; i < count; ++i) {
    laidOut(i, laid);
    write(laid.data(), laid.size());
  }
  // Writes what is left below kFlushSize, which for a short table is all of it.
  out_ << buf;
}

}  // namespace kedo::table
