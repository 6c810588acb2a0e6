// One output path for the reading commands: a command builds its rows once, and the renderer
// prints them either as the tables (and text) the operator reads or, under -o json, as the one
// JSON document scripts parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "table/table.h"

namespace kedo::cmd {

struct Context;

// Pre-encoded JSON text, written as it is.
struct RawJson {
  std::string text;
};

// A typed JSON value; monostate marks a value only the table shows.
using JsonValue = std::variant<std::monostate, std::string, int64_t, bool, RawJson>;

// One value of a row: the JSON member `key` and the table cell the column of that key shows.
// A field without a cell is left out of the table; one with a monostate value out of the JSON.
// A row whose only JSON field has an empty key stands in the JSON as that bare value.
struct Field {
  std::string key;
  JsonValue value;
  std::optional<table::Cell> cell;
};

using Row = std::vector<Field>;

// A field with a plain table cell.
Field Shown(std::string key, JsonValue value, std::string text);
// A field with a coloured table cell.
Field Shown(std::string key, JsonValue value, table::Cell cell);
// A field only the JSON holds.
Field Hidden(std::string key, JsonValue value);

// A table column: its header and the key of the field it shows.
struct Column {
  std::string header;
  std::string key;
};

// How rows look outside JSON.
enum class Look {
  Table,  // a table with the columns' headers
  Lines,  // the cell of the first column of each row, one a line
};

// Which of the two forms shows a part.
enum class Form { Both, TableOnly, JsonOnly };

// A list of rows and how the table form draws it.
struct Rows {
  std::vector<Column> columns;
  std::vector<Row> rows;
  // When set, the rows instead: `count` of them, row i made by make(i) each time it is printed
  // (twice in the table form: first for the column widths), so that a long list is never held
  // whole. The same i must give the same row.
  std::function<Row(size_t)> make;
  // With make, when set: the table form's cells of row i, in the order of the columns, put in
  // the empty vector by makeCells(i, cells) in place of the fields of the row, which the JSON
  // form alone then makes.
  std::function<void(size_t, std::vector<table::Cell>&)> makeCells;
  size_t count = 0;
  Look look = Look::Table;
  bool rowLine = false;
  int colWidth = 0;  // 0: the table's default
  // Printed instead of the table when there are no rows; none: the header alone is drawn.
  std::optional<std::string> whenEmpty;
};

// What one command prints, as a sequence of parts. Outside JSON every part shown in the table
// form is printed in order. Under -o json: a document of a single unnamed list is that list (a
// JSON array, or the one row as an object when `single` is set); otherwise one object holding
// the members of the field parts and each named list as an array, in the order given.
class Output {
 public:
  // Text only the table form prints.
  Output& Text(std::string text);
  // Members of the JSON object; outside JSON drawn as a one-row table when `columns` are given.
  Output& Fields(Row fields, std::vector<Column> columns = {});
  // A list: the array `key` of the JSON object (the whole document when `key` is empty).
  Output& List(std::string key, Rows rows, Form form = Form::Both);
  // The whole document is the one row of the unnamed list, as a JSON object.
  Output& Single();

  // Prints the table form, or the JSON document under -o json, on outWriter.
  void Print(Context& ctx) const;
  // The JSON document, without a line end, whatever -o says.
  std::string JsonText() const;

 private:
  struct Part {
    enum Kind { kText, kFields, kList } kind;
    std::string text;  // the text, or the key of a list
    Rows rows;         // a field part is one row
    Form form = Form::Both;
  };

  void drawTables(Context& ctx) const;
  void writeJson(Context& ctx) const;

  std::vector<Part> parts_;
  bool single_ = false;
};

// The cells of `row` in the order of `columns`; a column the row has no cell for is empty.
std::vector<table::Cell> Cells(const Row& row, const std::vector<Column>& columns);
// The headers of `columns`.
std::vector<std::string> Header(const std::vector<Column>& columns);

// Draws `rows` as their look asks on outWriter.
void DrawRows(Context& ctx, const Rows& rows);

// The names one a line, control characters shown escaped; under -o json one array of strings.
void PrintNames(Context& ctx, const std::vector<std::string>& names);

}  // namespace kedo::cmd
