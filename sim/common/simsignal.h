// The signals that the library stand-ins send to the process calling them, as a
// closed terminal or a stray kill would (`signal` rules of the scenario).
#pragma once

#include <string>

namespace sim
{

// Journals "<source> signal HUP|TERM pid=<pid>" and sends the signal to this
// process; nothing for signal 0.
void signalCaller(const std::string& source, int signal);

// A `signal ... wait` rule, inside the call, after the request went out: the
// signal (journalled as signalCaller does) arrives while the library waits a
// few milliseconds for the answer with the caller's signal mask, as a library
// waiting in poll or select would. True when that wait was interrupted, which
// the library does not retry: the caller had the signal unblocked and a handler
// installed. With the signal blocked by the caller it stays pending until the
// caller unblocks it; ignored, it is dropped; at its default it ends the
// process. False, and nothing sent, for signal 0.
bool signalDuringWait(const std::string& source, int signal);

} // namespace sim
