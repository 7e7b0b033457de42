// The files the tool reads from outside: the list file of the rollback mode and
// the Device records of the log entry.
#include "ListFile.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <sstream>

bool nextListedPath(std::istream& list, std::string& path)
{
    while (std::getline(list, path)) {
        if (!path.empty()) {
            return true;
        }
    }
    path.clear();
    return false;
}

bool readListedPaths(int fd, std::vector<std::string>& paths)
{
    paths.clear();
    try {
        std::string text;
        char buffer[65536];
        for (;;) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return false;
            }
            if (got == 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        std::istringstream list(text);
        std::string path;
        while (nextListedPath(list, path)) {
            paths.push_back(path);
        }
        return true;
    } catch (const std::bad_alloc&) {
        // A list larger than memory cannot be read whole either.
        paths.clear();
        return false;
    }
}
