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

// The records file of "-f" whole, opened only when it is a regular file. False,
// with `contents` empty, when it cannot be opened, holds more than one drop box
// takes beside its margin (2 GiB less 32 KiB) or than a text can, or is not read
// to its end; a larger file is not read at all.
bool readRecordsFile(const char* name, std::string& contents);
