// The files the tool reads from outside: the list file of the rollback mode
// (one path a line) and the Device records of the log entry.
#pragma once

#include <istream>
#include <string>
#include <vector>

// The next path of the list: the next line that is not empty, taken as it is
// (nothing trimmed, a CR kept). False at the list's end or on a read failure.
bool nextListedPath(std::istream& list, std::string& path);

// Every path of the list open at `fd`, read to its end. False when a read
// fails part way: a list that was not read whole names nothing.
bool readListedPaths(int fd, std::vector<std::string>& paths);
