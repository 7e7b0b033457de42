// The files the tool reads from outside: the list file of the rollback mode and
// the Device records of the log entry.
#include "ListFile.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <sstream>

#include "DebugLog.h"
#include "qirm.h"
#include "safeFile.h"

namespace
{

// The most of a records file that is read: the entry goes to the controller in
// one drop box of at most 2 GiB that also holds its 32 KiB margin, and a 32-bit
// process could not hold more beside the parse.
const uint64_t RECORDS_MAX = MAXCHUNK_SZ - DYNCHUNK_SZ;

} // namespace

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

bool readRecordsFile(const char* name, std::string& contents)
{
    std::ofstream& runLog = DebugLog::getInstance()->Log();
    int fd = safefile::openForReading(name);
    if (fd < 0) {
        runLog << "File non-existent or already open:  " << name << std::endl;
        return false;
    }
    off64_t size = lseek64(fd, 0, SEEK_END);
    bool complete = size >= 0 && lseek64(fd, 0, SEEK_SET) == 0;
    if (complete) {
        runLog << "XMLSize=" << size << std::endl;
        // A larger file is not read at all, so no allocation of its size is ever tried.
        complete = static_cast<uint64_t>(size) <= RECORDS_MAX && static_cast<uint64_t>(size) <= contents.max_size();
    }
    if (complete) {
        try {
            contents.assign(static_cast<size_t>(size), '\0');
        } catch (const std::bad_alloc&) {
            complete = false;
        }
    }
    if (complete) {
        size_t done = 0;
        while (done < contents.size()) {
            ssize_t got = read(fd, &contents[done], contents.size() - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            done += static_cast<size_t>(got);
        }
        // A file that reads shorter than its size was not read whole.
        complete = done == contents.size();
    }
    if (!complete) {
        runLog << "error reading file: " << name << std::endl;
        std::string().swap(contents);
    }
    close(fd);
    return complete;
}
