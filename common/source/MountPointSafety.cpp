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

} // namespace

// A directory counts as a mount point while the kernel's mount table of this
// process names it. Comparing device numbers with the parent would miss bind
// mounts from the same file system.
bool isMounted(const std::string& path)
{
    QirmFile table(fopen("/proc/self/mountinfo", "r"));
    if (!table) {
        // Without the table nothing can be shown to be unmounted: keep the directory.
        return true;
    }
    bool found = false;
    char line[4096];
    while (!found && fgets(line, sizeof(line), table.get()) != nullptr) {
        // id parent major:minor root mount-point ...
        char* save = nullptr;
        char* field = strtok_r(line, " ", &save);
        for (int i = 1; field != nullptr && i < 5; ++i) {
            field = strtok_r(nullptr, " ", &save);
        }
        if (field != nullptr && unescapeMountPath(field) == path) {
            found = true;
        }
    }
    return found;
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

// Removes a link or file planted where a mount point belongs (never what it points at).
void removePlanted(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        VLOG("Removing unexpected entry " + path);
        unlink(path.c_str());
    }
}

// "rm -rf" of a mount point, only when nothing is mounted on it. A planted
// link goes as a link; a directory of another user is left alone.
void removeMountPoint(const std::string& path, const char* redirect)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    if (st.st_uid != 0 || isMounted(path)) {
        return;
    }
    std::string command = "rm -rf " + path + redirect;
    runIgnored(command);
}
