// The ledger of the response blocks that the IPMI stand-in hands out and takes
// back, $SIM_STATE/blocks: every block must be freed exactly once, with the
// address it was handed out at. The sandbox's snapshot and the test fixtures
// check it after every run.
#pragma once

#include <string>
#include <vector>

namespace sim
{

// One ledger line: "given <pid>.<id>", "kept <pid>.<id>" (a library without a
// free entry: the block cannot come back), "freed <pid>.<id>", "double
// <pid>.<id>", "unknown <pid>" (an address never handed out).
void blockLedger(const std::string& event);

// What the ledger text shows amiss, one text a fault; empty when all is well.
std::vector<std::string> blockProblems(const std::string& ledger);
// The same for $SIM_STATE/blocks (a missing ledger is a clean one).
std::vector<std::string> blockProblems();

} // namespace sim
