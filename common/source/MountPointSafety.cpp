// The mount points of attached volumes lie in the world-writable /tmp: what the
// library accepts there as its own, and how it removes one again.
// Logs under the QueryTobrin module, with the mounts.
#define QIRM_MODULE "QueryTobrin"

#include "mountPointSafety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hostCommand.h"
#include "qirmguard.h"
#include "qirmscope.h"
#include "safeFile.h"
#include "secureVexil.h"

namespace
{

// Undoes the octal escapes (\040 and the like) of a path in the kernel's mount table.
std::string unescapeMountPath(const char* text)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            out += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

// Whether one mount table names the path: true or false, or no answer when the
// table cannot be read. `field` is the 0-based field of the mount point.
int tableNames(const char* table, int field, const std::string& path)
{
    QirmFile file(safefile::fopenForReading(table));
    if (!file) {
        return -1;
    }
    char line[4096];
    while (fgets(line, sizeof(line), file.get()) != nullptr) {
        char* save = nullptr;
        char* word = strtok_r(line, " ", &save);
        for (int i = 0; word != nullptr && i < field; ++i) {
            word = strtok_r(nullptr, " ", &save);
        }
        if (word != nullptr && unescapeMountPath(word) == path) {
            return 1;
        }
    }
    return 0;
}

} // namespace

// A directory counts as a mount point while the kernel's mount table of this
// process names it. Comparing device numbers with the parent would miss bind
// mounts from the same file system. Kernels before 2.6.26 have no mountinfo;
// their /proc/mounts names the same mount points.
bool isMounted(const std::string& path)
{
    // mountinfo: id parent major:minor root mount-point ...
    int named = tableNames("/proc/self/mountinfo", 4, path);
    if (named < 0) {
        // mounts: device mount-point type options ...
        named = tableNames("/proc/mounts", 1, path);
    }
    // Without a table nothing can be shown to be unmounted: keep the directory.
    return named != 0;
}

// The mount points lie in the world-writable /tmp. The library uses one only
// when it is a real directory owned by root: such a directory cannot be
// replaced by another user in the sticky /tmp, so no mount, write or removal
// can be redirected through a link planted in its place.
bool isRootDirectory(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

// Clears the place of a mount point of what is not a directory: a link goes (as
// a link, never what it points at), and so does a regular file of root's. Any
// other entry (another user's file, a device, a FIFO) is left alone, and false
// tells that the place is taken.
bool removePlanted(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return true;
    }
    if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_uid == 0)) {
        VLOG("Removing unexpected entry " + path);
        unlink(path.c_str());
        return true;
    }
    VLOG("Mount point is not a directory owned by root: " + path);
    return false;
}

// "rm -rf" of a mount point, only when nothing is mounted on it. What is not a
// directory goes as removePlanted lets it; a directory of another user is left alone.
void removeMountPoint(const std::string& path, const char* redirect)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        static_cast<void>(removePlanted(path));
        return;
    }
    if (st.st_uid != 0 || isMounted(path)) {
        return;
    }
    std::string command = "rm -rf " + path + redirect;
    runCleanUp(command);
}
