// The run's journal and the fast clock's ledger.
#pragma once

#include <string>

namespace sim
{

// Seconds slept so far according to $SIM_STATE/clock; 0 when the file is missing.
long clockNow();

// Appends "t=<clock> <line>\n" to $SIM_STATE/journal in one write (O_APPEND), so
// lines of several processes interleave whole.
void journal(const std::string& line);

} // namespace sim
