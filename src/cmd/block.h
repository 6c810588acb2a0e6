// The drawing of the block command group, shared with its tests.
#pragma once

#include "service/blocks.h"

namespace kedo::cmd {

struct Context;

// Draws the BLOCK | PERCENT table on outWriter, one row per pair, the bar in its colour.
void pairTable(Context& ctx, const service::PrintPairList& pairs);

}  // namespace kedo::cmd
