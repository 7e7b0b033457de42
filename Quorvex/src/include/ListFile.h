// The list file of the rollback mode: one path a line.
#pragma once

#include <istream>
#include <string>

// The next path of the list: the next line that is not empty, taken as it is
// (nothing trimmed, a CR kept). False at the list's end or on a read failure.
bool nextListedPath(std::istream& list, std::string& path);
