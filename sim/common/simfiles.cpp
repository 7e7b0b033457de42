/*
 * Wraps the C and POSIX file calls for the other code, reporting failure through the return value.
 * Nothing is shared between the functions except the environment variable that names the state
 * directory.
 */
#include "simfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <ftw.h>

namespace sim
{

std::string stateDir()
{
    const char* dir = std::getenv("SIM_STATE");
    return dir ? std::string(dir) : std::string();
}

std::optional<std::string> readFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return std::nullopt;
    std::string content;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        content.append(buf, n);
    std::fclose(f);
    return content;
}

bool writeFile(const std::string& path, const std::string& content)
{
    // The temporary file lies beside the target, so the rename stays within one file system and
    // readers see the old content or the new, not a part. The process number keeps two writing
    // processes apart.
    std::string tmp = path + ".tmp" + sim::num(getpid());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool good = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose stands first so that it runs even after a short write; its flush can also bring out a
    // late write error.
    good = std::fclose(f) == 0 && good;
    if (!good || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool makeDirs(const std::string& path)
{
    std::string partial;
    std::stringstream ss(path);
    std::string piece;
    if (!path.empty() && path[0] == '/')
        partial = "/";
    while (std::getline(ss, piece, '/')) {
        if (piece.empty())
            continue;
        partial += piece;
        // "/a/b" makes /a, then /a/b. An existing name passes here even if it is a plain file,
        // which the stat at the end catches.
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        partial += "/";
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return std::remove(path) == 0 ? 0 : -1;
}

bool removeTree(const std::string& path)
{
    struct stat st;
    // lstat does not follow a link, so a link is removed and its target kept.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return std::remove(path.c_str()) == 0;
    // FTW_DEPTH visits the content before its directory, which must be empty to be removed;
    // FTW_PHYS stays out of linked directories.
    return nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

std::string hex(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

} // namespace sim
