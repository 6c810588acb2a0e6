// Tests of the renderer: the table form and the JSON form of the same rows.
#include "cmd/output.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "cmd/kedo.h"

namespace kedo::cmd {
namespace {

// What `print` writes on outWriter with the output option set to `format`.
std::string printed(const std::string& format, const std::function<void(Context&)>& print) {
  // The context only points at this local stream, so print has to finish its writing before it
  // returns.
  std::ostringstream out;
  Context context;
  context.outWriter = &out;
  context.outputFlag = format;
  print(context);
  return out.str();
}

// The first row holds each kind of field: shown text that differs from its JSON value, a hidden
// field, and mark, whose empty value keeps it out of JSON and which no column asks for. The second
// row has no port, giving a blank cell and no JSON key.
Rows nodes() {
  Rows rows;
  rows.columns = {{"ADDRESS", "address"}, {"PORT", "port"}};
  rows.rows.push_back({Shown("address", std::string("a\x01"), "a?"),
                       Shown("port", int64_t{80}, "80"), Hidden("ok", true),
                       Shown("mark", std::monostate(), "x")});
  rows.rows.push_back({Shown("address", std::string("b"), "b"), Hidden("ok", false)});
  return rows;
}

// Each case runs the same callback once per format, so the callbacks build their rows afresh on
// every call.
TEST(OutputTest, BothFormsFromTheSameRows) {
  struct Case {
    const char* what;
    std::function<void(Context&)> print;
    std::string table;
    std::string json;
  } cases[] = {
      {"a list: hidden fields only in JSON, table-only values and absent cells only in the table",
       [](Context& ctx) { Output().List("", nodes()).Print(ctx); },
       "  ADDRESS | PORT  \n"
       "----------+-------\n"
       "  a?      |   80  \n"
       "  b       |       \n",
       R"([{"address":"a\u0001","port":80,"ok":true},{"address":"b","ok":false}])"
       "\n"},
      {"names: one a line escaped, or an array of strings",
       [](Context& ctx) {
         PrintNames(ctx, {"web", "a\x1b[2Jb"});
       },
       "web\na\\x1b[2Jb\n",
       R"(["web","a\u001b[2Jb"])"
       "\n"},
      {"one record: its line, or one object",
       [](Context& ctx) {
         Rows rows;
         rows.look = Look::Lines;
         rows.columns = {{"NAME", "name"}};
         rows.rows.push_back({Shown("name", std::string("offline"), "offline"),
                              Hidden("prefix", std::string("config"))});
         // Single turns the one-row list into a bare object; without it the JSON would be an array
         // of one.
         Output().List("", std::move(rows)).Single().Print(ctx);
       },
       "offline\n",
       R"({"name":"offline","prefix":"config"})"
       "\n"},
      {"members, text and a named list make one object",
       [](Context& ctx) {
         // Fields given without columns add JSON members and draw nothing, while those with
         // columns also draw a one-row table. Text goes to the table form alone. The list's name
         // becomes its key in the object.
         Output()
             .Fields({Hidden("name", std::string("web")), Hidden("n", int64_t{2})})
             .Text("Title:\n")
             .Fields({Shown("try", int64_t{3}, "3(10s)"), Hidden("try_timeout", int64_t{10})},
                     {{"TRY", "try"}})
             .List("servers", nodes())
             .Print(ctx);
       },
       "Title:\n"
       "   TRY    \n"
       "----------\n"
       "  3(10s)  \n"
       "  ADDRESS | PORT  \n"
       "----------+-------\n"
       "  a?      |   80  \n"
       "  b       |       \n",
       R"({"name":"web","n":2,"try":3,"try_timeout":10,"servers":[{"address":"a\u0001",)"
       R"("port":80,"ok":true},{"address":"b","ok":false}]})"
       "\n"},
      {"no rows: the text for none, or an empty array",
       [](Context& ctx) {
         // The columns stay set, yet no header is drawn for zero rows: the text for none replaces
         // the whole table, without a newline added.
         Rows rows = nodes();
         rows.rows.clear();
         rows.whenEmpty = "Nothing";
         Output().List("", std::move(rows)).Print(ctx);
       },
       "Nothing", "[]\n"},
      {"parts of one form only",
       [](Context& ctx) {
         // The unnamed list is kept out of JSON, so the named one can supply the nodes there.
         // RawJson is inserted as it stands, not quoted as a string.
         Rows raw;
         raw.rows.push_back({Hidden("raw", RawJson{R"({"x":[1]})"})});
         Output()
             .List("", nodes(), Form::TableOnly)
             .Fields({Hidden("preview", false)})
             .List("nodes", std::move(raw), Form::JsonOnly)
             .Print(ctx);
       },
       "  ADDRESS | PORT  \n"
       "----------+-------\n"
       "  a?      |   80  \n"
       "  b       |       \n",
       R"({"preview":false,"nodes":[{"raw":{"x":[1]}}]})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printed("table", c.print), c.table);
    EXPECT_EQ(printed("json", c.print), c.json);
  }
}

// The same rows made one at a time as they are printed; with `cells`, the table's cells made
// apart.
Rows made(Rows rows, bool cells) {
  // Shared ownership keeps the rows alive after this function returns, for both callbacks and any
  // copies of them.
  auto stored = std::make_shared<std::vector<Row>>(std::move(rows.rows));
  // A moved-from vector has unspecified content, so it is cleared to make sure that no held rows
  // remain beside the maker.
  rows.rows.clear();
  rows.count = stored->size();
  rows.make = [stored](size_t i) { return (*stored)[i]; };
  if (cells) {
    // The columns are captured by copy because rows itself is returned. Assigning to out replaces
    // whatever cells it held before.
    rows.makeCells = [stored, columns = rows.columns](size_t i, std::vector<table::Cell>& out) {
      out = Cells((*stored)[i], columns);
    };
  }
  return rows;
}

// The held rows are the reference: rows made on demand, with or without separate cells, must print
// the same bytes in both formats.
TEST(OutputTest, RowsMadeWhilePrintedPrintAsTheRowsHeld) {
  struct Case {
    const char* what;
    std::function<Rows()> rows;
    bool single;
  } cases[] = {
      {"a table", [] { return nodes(); }, false},
      {"a column shown twice",
       [] {
         Rows rows = nodes();
         // Two columns now read the one address field, so filling the first must leave the value
         // intact for the second.
         rows.columns.push_back({"AGAIN", "address"});
         return rows;
       },
       false},
      {"one a line",
       [] {
         Rows rows = nodes();
         rows.look = Look::Lines;
         return rows;
       },
       false},
      {"one record", [] { return nodes(); }, true},
      {"none",
       [] {
         Rows rows = nodes();
         // With no rows the count is 0, and the made form must still print the text for none, or
         // [] in JSON.
         rows.rows.clear();
         rows.whenEmpty = "Nothing";
         return rows;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* format : {"table", "json"}) {
      enum How { kHeld, kMade, kMadeWithCells };
      auto print = [&](How how) {
        return printed(format, [&](Context& ctx) {
          Output out;
          // The rows are built anew for each print, because both List and made take them over.
          out.List("", how == kHeld ? c.rows() : made(c.rows(), how == kMadeWithCells));
          if (c.single)
            out.Single();
          out.Print(ctx);
        });
      };
      EXPECT_EQ(print(kMade), print(kHeld)) << format;
      EXPECT_EQ(print(kMadeWithCells), print(kHeld)) << format;
      // Guards against a hollow pass, where all three ways print nothing and so compare equal.
      EXPECT_FALSE(print(kHeld).empty());
    }
  }
}

}  // namespace
}  // namespace kedo::cmd
