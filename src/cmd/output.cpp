// The renderer of the reading commands: tables or one JSON document from the same rows.
#include "cmd/output.h"

#include <algorithm>
#include <ostream>
#include <string_view>
#include <utility>

#include "base/terminal.h"
#include "cmd/kedo.h"
#include "json/encode.h"

namespace kedo::cmd {
namespace {

// A monostate value writes nothing, which after a Key call would leave a member without a value.
// Callers therefore filter with inJson first.
void writeValue(json::Writer& w, const JsonValue& value) {
  if (const auto* s = std::get_if<std::string>(&value))
    w.String(*s);
  else if (const auto* i = std::get_if<int64_t>(&value))
    w.Int(*i);
  else if (const auto* b = std::get_if<bool>(&value))
    w.Bool(*b);
  else if (const auto* raw = std::get_if<RawJson>(&value))
    w.Raw(raw->text);
}

bool inJson(const Field& f) {
  return !std::holds_alternative<std::monostate>(f.value);
}

// Writes no braces of its own, so JsonText can merge several field parts into one object.
void writeMembers(json::Writer& w, const Row& row) {
  for (const Field& f : row) {
    if (!inJson(f))
      continue;
    w.Key(f.key);
    writeValue(w, f.value);
  }
}

// Counts the fields JSON can show before choosing the form. One field with key "" and value "web"
// is written as "web"; with key "name" it becomes {"name":"web"}. Two or more fields, or none,
// always give an object.
void writeRow(json::Writer& w, const Row& row) {
  const Field* bare = nullptr;
  size_t members = 0;
  for (const Field& f : row) {
    if (inJson(f)) {
      ++members;
      bare = &f;
    }
  }
  // A count of 1 also guarantees that `bare` was set.
  if (members == 1 && bare->key.empty()) {
    writeValue(w, bare->value);
    return;
  }
  w.BeginObject();
  writeMembers(w, row);
  w.EndObject();
}

// `count` has a meaning only together with `make`; for stored rows it is ignored.
size_t rowCount(const Rows& rows) {
  return rows.make ? rows.count : rows.rows.size();
}

// Calls `f` with each row in order, made one at a time when the rows are made.
template <class F>
void forEachRow(const Rows& rows, F&& f) {
  if (!rows.make) {
    for (const Row& row : rows.rows)
      f(row);
    return;
  }
  for (size_t i = 0; i < rows.count; ++i) {
    // The row is gone after this pass, so `f` must not keep pointers into it.
    Row row = rows.make(i);
    f(row);
  }
}

void writeRows(json::Writer& w, const Rows& rows) {
  w.BeginArray();
  forEachRow(rows, [&](const Row& row) { writeRow(w, row); });
  w.EndArray();
}

// The cell of the field `key` of `row`; nullptr when the row has none.
const table::Cell* findCell(const Row& row, const std::string& key) {
  // A field with the right key but no cell is passed over, and a later one with the same key can
  // still match. The pointer is good only as long as the row is.
  for (const Field& f : row) {
    if (f.key == key && f.cell)
      return &*f.cell;
  }
  return nullptr;
}

// The cell of the field `key` of `row`; an empty plain cell when the row has none.
table::Cell cellOf(const Row& row, const std::string& key) {
  const table::Cell* cell = findCell(row, key);
  return cell != nullptr ? *cell : table::Cell{};
}

// Cells() of a row that is no longer needed, into `cells`: the cells are moved out of it, but
// for the columns `shown` marks as showing a field that a later column shows too.
void takeCells(Row& row, const std::vector<Column>& columns, const std::vector<bool>& shown,
               std::vector<table::Cell>& cells) {
  cells.reserve(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    // The key is looked up anew for each column. A cell that was moved from still counts as
    // present, so a second column with this key would find it and show what the move left behind;
    // hence the copy for marked columns.
    const std::string& key = columns[c].key;
    // Fields mostly stand in the order of the columns.
    auto f = c < row.size() && row[c].key == key && row[c].cell
                 ? row.begin() + static_cast<std::ptrdiff_t>(c)
                 : std::find_if(row.begin(), row.end(),
                                [&](const Field& field) { return field.key == key && field.cell; });
    if (f == row.end())
      cells.emplace_back();
    else if (shown[c])
      cells.push_back(*f->cell);
    else
      cells.push_back(std::move(*f->cell));
  }
}

}  // namespace

// Copies the cells, so the row stays usable, and gives exactly one cell for each column, which
// keeps later cells under their headers.
std::vector<table::Cell> Cells(const Row& row, const std::vector<Column>& columns) {
  std::vector<table::Cell> cells;
  cells.reserve(columns.size());
  for (const Column& c : columns)
    cells.push_back(cellOf(row, c.key));
  return cells;
}

std::vector<std::string> Header(const std::vector<Column>& columns) {
  std::vector<std::string> header;
  header.reserve(columns.size());
  for (const Column& c : columns)
    header.push_back(c.header);
  return header;
}

Field Shown(std::string key, JsonValue value, std::string text) {
  return {std::move(key), std::move(value), table::Cell{std::move(text), {}}};
}

Field Shown(std::string key, JsonValue value, table::Cell cell) {
  return {std::move(key), std::move(value), std::move(cell)};
}

// Having no cell, the field is invisible to findCell: a column with its key would be blank.
Field Hidden(std::string key, JsonValue value) {
  return {std::move(key), std::move(value), std::nullopt};
}

void DrawRows(Context& ctx, const Rows& rows) {
  // Tests whether a text is set, not whether it has content: an empty string prints nothing and
  // still returns, while an unset one goes on to draw the header.
  if (rowCount(rows) == 0 && rows.whenEmpty) {
    *ctx.outWriter << *rows.whenEmpty;
    return;
  }
  // Comes before the general line form so that no Row is built when the cells can be made
  // directly. One vector serves all rows and is cleared each time, as makeCells expects it empty.
  if (rows.look == Look::Lines && rows.make && rows.makeCells) {
    std::vector<table::Cell> cells;
    for (size_t i = 0; i < rows.count; ++i) {
      cells.clear();
      rows.makeCells(i, cells);
      *ctx.outWriter << (cells.empty() ? std::string_view() : std::string_view(cells[0].text))
                     << "\n";
    }
    return;
  }
  if (rows.look == Look::Lines) {
    // Only the first column counts in this look. A row without a cell for it still takes up a
    // line, a blank one.
    const std::string key = rows.columns.empty() ? "" : rows.columns.front().key;
    forEachRow(rows, [&](const Row& row) {
      const table::Cell* cell = findCell(row, key);
      *ctx.outWriter << (cell != nullptr ? std::string_view(cell->text) : std::string_view())
                     << "\n";
    });
    return;
  }
  table::Table t(*ctx.outWriter, !ctx.env.noColor);
  if (rows.colWidth > 0)
    t.SetColWidth(rows.colWidth);
  t.SetRowLine(rows.rowLine);
  t.SetHeader(Header(rows.columns));
  // Must be tested before `make` alone, since `make` is set here too and would build full rows for
  // nothing.
  if (rows.make && rows.makeCells) {
    t.RenderRows(rows.count, rows.makeCells);
    return;
  }
  if (rows.make) {
    // Marks the columns whose key comes up again further right: keys a, b, a give true, false,
    // false. It depends on the columns alone, so it is worked out once and not for each row.
    std::vector<bool> shownAgain(rows.columns.size());
    for (size_t c = 0; c < rows.columns.size(); ++c) {
      shownAgain[c] =
          std::any_of(rows.columns.begin() + static_cast<std::ptrdiff_t>(c) + 1, rows.columns.end(),
                      [&](const Column& o) { return o.key == rows.columns[c].key; });
    }
    t.RenderRows(rows.count, [&](size_t i, std::vector<table::Cell>& cells) {
      // Made afresh on each call and dropped afterwards, which is why takeCells may empty it.
      Row row = rows.make(i);
      takeCells(row, rows.columns, shownAgain, cells);
    });
    return;
  }
  // These rows belong to the caller and are const, so their cells are copied with Cells and not
  // moved.
  for (const Row& row : rows.rows)
    t.AppendCells(Cells(row, rows.columns));
  t.Render();
}

void PrintNames(Context& ctx, const std::vector<std::string>& names) {
  Rows rows;
  rows.look = Look::Lines;
  // The empty key serves both forms: it links the column to the field below, and it makes writeRow
  // print the name as a bare string.
  rows.columns = {{"", ""}};
  // The JSON value keeps the name unchanged, as the writer does its own encoding; only the cell is
  // passed through ShowForeign.
  for (const std::string& name : names)
    rows.rows.push_back({Shown("", name, ShowForeign(name))});
  Output().List("", std::move(rows)).Print(ctx);
}

Output& Output::Text(std::string text) {
  Part p{Part::kText, std::move(text), {}, Form::TableOnly};
  parts_.push_back(std::move(p));
  return *this;
}

// Stores exactly one row, which JsonText depends on when it takes the front one.
Output& Output::Fields(Row fields, std::vector<Column> columns) {
  Rows rows;
  rows.columns = std::move(columns);
  rows.rows.push_back(std::move(fields));
  parts_.push_back({Part::kFields, "", std::move(rows), Form::Both});
  return *this;
}

Output& Output::List(std::string key, Rows rows, Form form) {
  parts_.push_back({Part::kList, std::move(key), std::move(rows), form});
  return *this;
}

Output& Output::Single() {
  single_ = true;
  return *this;
}

void Output::Print(Context& ctx) const {
  if (ctx.jsonOutput())
    writeJson(ctx);
  else
    drawTables(ctx);
}

void Output::drawTables(Context& ctx) const {
  for (const Part& p : parts_) {
    if (p.form == Form::JsonOnly)
      continue;
    switch (p.kind) {
      case Part::kText:
        *ctx.outWriter << p.text;
        break;
      case Part::kFields:
        // Fields without columns are meant for JSON alone, as in limitGet, where the bucket and
        // type do not appear above the table.
        if (!p.rows.columns.empty())
          DrawRows(ctx, p.rows);
        break;
      case Part::kList:
        DrawRows(ctx, p.rows);
        break;
    }
  }
}

void Output::writeJson(Context& ctx) const {
  *ctx.outWriter << JsonText() << '\n';
}

std::string Output::JsonText() const {
  json::Writer w;
  const Part* whole = nullptr;  // the unnamed list that is the whole document
  // An unnamed list that JSON may show takes over the document, and the other parts are then left
  // out. If there are several, the last one wins.
  for (const Part& p : parts_) {
    if (p.kind == Part::kList && p.form != Form::TableOnly && p.text.empty())
      whole = &p;
  }
  if (whole != nullptr) {
    // Single needs a first row to print, stored or made. With an empty list neither test holds and
    // the result is [], not an object.
    if (single_ && !whole->rows.rows.empty() && !whole->rows.make)
      writeRow(w, whole->rows.rows.front());
    else if (single_ && whole->rows.make && whole->rows.count > 0)
      writeRow(w, whole->rows.make(0));
    else
      writeRows(w, whole->rows);
    return w.Take();
  }
  w.BeginObject();
  for (const Part& p : parts_) {
    // Text parts are always TableOnly, so they end here and only fields and named lists go
    // further.
    if (p.form == Form::TableOnly)
      continue;
    if (p.kind == Part::kFields) {
      writeMembers(w, p.rows.rows.front());
    } else if (p.kind == Part::kList) {
      w.Key(p.text);
      writeRows(w, p.rows);
    }
  }
  w.EndObject();
  return w.Take();
}

}  // namespace kedo::cmd
