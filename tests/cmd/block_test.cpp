// Tests of the block table drawing.
#include "cmd/block.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/kedo.h"

namespace kedo::cmd {
namespace {

using service::BlockPercent;

// Ranges count both ends, so 1 to 90 draws nine of ten marks in red and 91 to 100 draws one in
// green; the expected text fixes padding, row order and colour codes byte for byte.
TEST(PrintPairListTest, Table) {
  std::ostringstream out;
  Context context;
  context.outWriter = &out;
  pairTable(context, BlockPercent{{"tundrel_cg", {1, 90}}, {"ruv", {91, 100}}}.SortPrint());
  EXPECT_EQ(out.str(),
            "    BLOCK    |     PERCENT       \n"
            "-------------+-------------------\n"
            "  ruv        | \x1b[1;32m[#.........] 10%\x1b[0m  \n"
            "  tundrel_cg | \x1b[1;31m[#########.] 90%\x1b[0m  \n");
}

}  // namespace
}  // namespace kedo::cmd
