// Opening files as root under fixed names and names from outside: the name is
// walked one component at a time through directories held open for reading, so
// that every symbolic link met on the way is judged where it sits, as the
// kernel's protected-symlinks rule judges it, and each name is looked at before
// anything is opened. Only calls with the meanings that the kernels of the hosts
// the library recognises give them are used: O_NOFOLLOW, O_NONBLOCK and O_EXCL,
// and fstatat, readlinkat, openat and unlinkat on a held directory (2.6.16).
// Nothing but a regular file (or, for a name from outside, a device) is ever
// opened.
#include "safeFile.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "qirmscope.h"

namespace safefile
{

namespace
{

// The kernel's own bound on the links one name may pass through.
const int MAX_LINKS = 40;

// The components of a name; a name that ends in "/" must end in a directory.
void prependComponents(std::deque<std::string>& rest, const std::string& path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > at) {
            parts.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    if (parts.empty() || path.back() == '/') {
        parts.emplace_back(".");
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

// A kernel before 2.6.23 ignores O_CLOEXEC: the descriptor is kept from the
// programs the run starts all the same.
int keptFromChildren(int fd)
{
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags != -1) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    return fd;
}

// Where a name starts: the root directory or the current one.
int startOf(const std::string& path)
{
    return open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The target of the link `name` in `directory`.
bool readTarget(int directory, const std::string& name, std::string& target)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlinkat(directory, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            return false;
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Whether the link that sits in `directory` may be followed.
bool mayFollow(int directory, const struct stat64& link)
{
    struct stat64 holder {
    };
    return fstat64(directory, &holder) == 0 && linkMayBeFollowed(link.st_uid, holder.st_mode, holder.st_uid);
}

bool sameFile(const struct stat64& a, const struct stat64& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void blockAgain(int fd)
{
    const int status = fcntl(fd, F_GETFL);
    if (status != -1) {
        fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
}

// How the links of a name are followed.
struct Links {
    bool judged; // every link under the rule; otherwise every link is followed
    LastLink last;
};
const Links READ_LINKS = {false, LastLink::UnderTheRule};

// The last component of a name as the walk found it: the directory that holds
// it (held open), its name there, and what stands there, if anything.
struct Found {
    QirmDescriptor directory;
    std::string name;
    bool throughLink = false; // reached through a link at the name itself
    bool exists = false;
    struct stat64 status {
    };
};

// Walks `path` to its last component without opening anything but directories;
// false with errno (EACCES for a link the rule refuses, ELOOP for a link at a
// name whose last link is not followed).
bool walk(const char* path, Links links, Found& found)
{
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return false;
    }
    QirmDescriptor& directory = found.directory;
    directory.reset(startOf(path));
    if (directory.get() < 0) {
        return false;
    }
    std::deque<std::string> rest;
    prependComponents(rest, path);
    int followed = 0;
    for (;;) {
        found.name = rest.front();
        rest.pop_front();
        const bool atName = rest.empty();
        struct stat64& status = found.status;
        if (fstatat64(directory.get(), found.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && atName) {
                found.exists = false;
                return true;
            }
            return false;
        }
        if (S_ISLNK(status.st_mode)) {
            if (atName && links.judged && links.last == LastLink::NotFollowed) {
                errno = ELOOP;
                return false;
            }
            if (links.judged && !mayFollow(directory.get(), status)) {
                errno = EACCES;
                return false;
            }
            found.throughLink = found.throughLink || atName;
            if (++followed > MAX_LINKS) {
                errno = ELOOP;
                return false;
            }
            std::string target;
            if (!readTarget(directory.get(), found.name, target)) {
                return false;
            }
            if (target.empty()) {
                errno = ENOENT;
                return false;
            }
            if (target[0] == '/') {
                directory.reset(startOf(target));
                if (directory.get() < 0) {
                    return false;
                }
            }
            prependComponents(rest, target);
            continue;
        }
        if (atName) {
            found.exists = true;
            return true;
        }
        if (!S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        QirmDescriptor next(
            openat(directory.get(), found.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat64 opened {
        };
        if (next.get() < 0 || fstat64(next.get(), &opened) != 0) {
            return false;
        }
        // Only the directory that was looked at is walked on.
        if (!sameFile(opened, status)) {
            errno = ESTALE;
            return false;
        }
        directory.reset(next.release());
    }
}

// What may be written at a name: a regular file, or at a name from outside a
// device; never a file that has another name too, which could be anyone's.
int writableKind(const struct stat64& status, bool devices)
{
    if (S_ISDIR(status.st_mode)) {
        return EISDIR;
    }
    const bool kind = S_ISREG(status.st_mode) || (devices && (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)));
    return kind && status.st_nlink == 1 ? 0 : EINVAL;
}

// The run's own descriptor that a name from outside stands for ("/dev/stdout",
// "/dev/stderr", "/dev/fd/N", "/proc/self/fd/N"), or -1.
int ownDescriptor(const char* path)
{
    if (strcmp(path, "/dev/stdout") == 0) {
        return STDOUT_FILENO;
    }
    if (strcmp(path, "/dev/stderr") == 0) {
        return STDERR_FILENO;
    }
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t length = strlen(prefix);
        if (strncmp(path, prefix, length) != 0) {
            continue;
        }
        const char* digits = path + length;
        const size_t count = strspn(digits, "0123456789");
        if (count == 0 || count > 9 || digits[count] != '\0') {
            return -1;
        }
        return static_cast<int>(strtol(digits, nullptr, 10));
    }
    return -1;
}

// The descriptor's file opened again, as the kernel opens these names, whatever
// it is (terminal, file, pipe); a socket, which cannot be opened again, is
// shared. The open does not wait on a pipe that no one reads.
int openOwnDescriptor(int own, int flags)
{
    struct stat64 status {
    };
    if (fstat64(own, &status) != 0) {
        return -1;
    }
    if (S_ISSOCK(status.st_mode)) {
        return keptFromChildren(dup(own));
    }
    char name[32];
    snprintf(name, sizeof name, "/proc/self/fd/%d", own);
    const int fd = open(name, (flags & ~(O_CREAT | O_EXCL)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        blockAgain(fd);
    }
    return keptFromChildren(fd);
}

// open(2) for writing of a walked name: created when missing (O_CREAT) and
// emptied (O_TRUNC) only once it is known to be the file looked at.
int openWalked(const char* path, int flags, mode_t mode, LastLink last, bool devices, Place* place)
{
    Found found;
    if (!walk(path, {true, last}, found)) {
        return -1;
    }
    const int always = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    QirmDescriptor fd;
    if (!found.exists) {
        if ((flags & O_CREAT) == 0) {
            errno = ENOENT;
            return -1;
        }
        // Nothing put at the name since it was looked at is opened.
        fd.reset(openat(found.directory.get(), found.name.c_str(), (flags & ~O_TRUNC) | O_EXCL | always, mode));
    } else {
        const int refused = writableKind(found.status, devices);
        if (refused != 0) {
            errno = refused;
            return -1;
        }
        fd.reset(openat(found.directory.get(), found.name.c_str(), (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | always));
    }
    struct stat64 opened {
    };
    if (fd.get() < 0 || fstat64(fd.get(), &opened) != 0) {
        return -1;
    }
    if (found.exists && !sameFile(opened, found.status)) {
        errno = ESTALE;
        return -1;
    }
    const int refused = writableKind(opened, devices);
    if (refused != 0) {
        errno = refused;
        return -1;
    }
    if ((flags & O_TRUNC) != 0 && S_ISREG(opened.st_mode) && ftruncate(fd.get(), 0) != 0) {
        return -1;
    }
    blockAgain(fd.get());
    // A file reached through a link at the name is not the name's to remove.
    if (place != nullptr && S_ISREG(opened.st_mode) && !found.throughLink) {
        place->hold(keptFromChildren(found.directory.release()), found.name, opened.st_dev, opened.st_ino);
    }
    return keptFromChildren(fd.release());
}

} // namespace

Place::~Place()
{
    if (directory_ >= 0) {
        close(directory_);
    }
}

void Place::hold(int directory, const std::string& name, dev_t device, ino64_t inode)
{
    if (directory_ >= 0) {
        close(directory_);
    }
    directory_ = directory;
    name_ = name;
    device_ = device;
    inode_ = inode;
}

bool linkMayBeFollowed(uid_t linkOwner, mode_t directoryMode, uid_t directoryOwner)
{
    const mode_t shared = S_ISVTX | S_IWOTH;
    if ((directoryMode & shared) != shared) {
        return true;
    }
    return linkOwner == 0 || linkOwner == directoryOwner;
}

int openForWriting(const char* path, int flags, mode_t mode, LastLink last, Place* place)
{
    if (last == LastLink::UnderTheRule && path != nullptr) {
        const int own = ownDescriptor(path);
        if (own >= 0) {
            return openOwnDescriptor(own, flags);
        }
    }
    return openWalked(path, flags, mode, last, last == LastLink::UnderTheRule, place);
}

int openFixedName(const char* path, bool append, mode_t mode, Place* place)
{
    return openWalked(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), mode, LastLink::NotFollowed, false,
                      place);
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void removeIfStill(const Place& place)
{
    if (place.directory_ < 0) {
        return;
    }
    // Looked at and removed in the one directory held since the open, so a link
    // on the way changed meanwhile leads nowhere else.
    struct stat64 named {
    };
    if (fstatat64(place.directory_, place.name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
        named.st_dev == place.device_ && named.st_ino == place.inode_) {
        unlinkat(place.directory_, place.name_.c_str(), 0);
    }
}

bool writeFixedName(const std::string& path, const std::string& text, mode_t mode)
{
    Place place;
    const int fd = openFixedName(path.c_str(), false, mode, &place);
    if (fd < 0) {
        return false;
    }
    bool written = writeAll(fd, text.data(), text.size());
    if (close(fd) != 0) {
        written = false;
    }
    if (!written) {
        removeIfStill(place);
    }
    return written;
}

FixedNameFile::FixedNameFile(const std::string& path, mode_t mode)
{
    QirmDescriptor fd(openFixedName(path.c_str(), false, mode, &place_));
    if (fd.get() < 0) {
        return;
    }
    file_ = fdopen(fd.get(), "w");
    if (file_ != nullptr) {
        static_cast<void>(fd.release());
    }
}

FixedNameFile::~FixedNameFile()
{
    if (file_ != nullptr) {
        fclose(file_);
    }
}

bool FixedNameFile::finish()
{
    if (file_ == nullptr) {
        return false;
    }
    bool written = fflush(file_) == 0 && ferror(file_) == 0;
    if (fclose(file_) != 0) {
        written = false;
    }
    file_ = nullptr;
    if (!written) {
        removeIfStill(place_);
    }
    return written;
}

bool openLog(std::ofstream& stream, const std::string& path, std::ios::openmode mode)
{
    if (stream.is_open()) {
        stream.close();
    }
    QirmDescriptor fd(openFixedName(path.c_str(), (mode & std::ios::app) != 0, 0666));
    if (fd.get() >= 0) {
        // The stream takes over the descriptor opened here, so the name is not
        // opened a second time.
        __gnu_cxx::stdio_filebuf<char> opened(fd.get(), mode);
        if (opened.is_open()) {
            static_cast<void>(fd.release());
            *stream.rdbuf() = std::move(static_cast<std::filebuf&>(opened));
        }
    }
    // As std::ofstream::open leaves the stream.
    if (stream.is_open()) {
        stream.clear();
        return true;
    }
    stream.setstate(std::ios::failbit);
    return false;
}

int openForReading(const char* path)
{
    Found found;
    if (!walk(path, READ_LINKS, found)) {
        return -1;
    }
    if (!found.exists) {
        errno = ENOENT;
        return -1;
    }
    if (!S_ISREG(found.status.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Large files open on i386 too, so that their size can be judged.
    QirmDescriptor fd(openat(found.directory.get(), found.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_LARGEFILE));
    struct stat64 opened {
    };
    if (fd.get() < 0 || fstat64(fd.get(), &opened) != 0) {
        return -1;
    }
    if (!sameFile(opened, found.status) || !S_ISREG(opened.st_mode)) {
        errno = ESTALE;
        return -1;
    }
    return keptFromChildren(fd.release());
}

FILE* fopenForReading(const char* path)
{
    QirmDescriptor fd(openForReading(path));
    if (fd.get() < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd.get(), "rb");
    if (file != nullptr) {
        static_cast<void>(fd.release());
    }
    return file;
}

xmlDocPtr readXmlFile(const char* path, int options)
{
    QirmDescriptor fd(openForReading(path));
    if (fd.get() < 0) {
        return nullptr;
    }
    return xmlReadFd(fd.get(), path, nullptr, options);
}

} // namespace safefile
