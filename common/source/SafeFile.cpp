// Opening files as root under fixed names and names from outside: the name is
// walked one component at a time, so that every symbolic link met on the way is
// judged where it sits, as the kernel's protected-symlinks rule judges it.
#include "safeFile.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cerrno>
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

// Where a name starts: the root directory or the current one.
int startOf(const std::string& path)
{
    return open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The target of the link held open (O_PATH) as `link`.
bool readTarget(int link, std::string& target)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlinkat(link, "", buffer.data(), buffer.size());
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
bool mayFollow(int directory, const struct stat& link)
{
    struct stat holder {
    };
    return fstat(directory, &holder) == 0 && linkMayBeFollowed(link.st_uid, holder.st_mode, holder.st_uid);
}

void blockAgain(int fd)
{
    const int status = fcntl(fd, F_GETFL);
    if (status != -1) {
        fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
}

} // namespace

bool linkMayBeFollowed(uid_t linkOwner, mode_t directoryMode, uid_t directoryOwner)
{
    const mode_t shared = S_ISVTX | S_IWOTH;
    if ((directoryMode & shared) != shared) {
        return true;
    }
    return linkOwner == 0 || linkOwner == directoryOwner;
}

int openForWriting(const char* path, int flags, mode_t mode, LastLink last)
{
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    QirmDescriptor directory(startOf(path));
    if (directory.get() < 0) {
        return -1;
    }
    std::deque<std::string> rest;
    prependComponents(rest, path);
    int links = 0;
    std::string name;
    for (;;) {
        name = rest.front();
        rest.pop_front();
        const bool atName = rest.empty();
        // Held without opening it, so a FIFO or a device is looked at, not opened.
        QirmDescriptor entry(openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0) {
            if (errno == ENOENT && atName && (flags & O_CREAT) != 0) {
                break;
            }
            return -1;
        }
        struct stat status {
        };
        if (fstat(entry.get(), &status) != 0) {
            return -1;
        }
        if (S_ISLNK(status.st_mode)) {
            if (atName && last == LastLink::NotFollowed) {
                errno = ELOOP;
                return -1;
            }
            if (!mayFollow(directory.get(), status)) {
                errno = EACCES;
                return -1;
            }
            std::string target;
            if (++links > MAX_LINKS) {
                errno = ELOOP;
                return -1;
            }
            if (!readTarget(entry.get(), target)) {
                return -1;
            }
            if (target.empty()) {
                errno = ENOENT;
                return -1;
            }
            if (target[0] == '/') {
                directory.reset(startOf(target));
                if (directory.get() < 0) {
                    return -1;
                }
            }
            prependComponents(rest, target);
            continue;
        }
        if (atName) {
            break;
        }
        if (!S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        directory.reset(entry.release());
    }
    // A link put at the name since it was looked at is not followed.
    const int fd = openat(directory.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0) {
        blockAgain(fd);
    }
    return fd;
}

int openFixedName(const char* path, bool append, mode_t mode, struct stat* status)
{
    QirmDescriptor fd(openForWriting(path, O_WRONLY | O_CREAT | (append ? O_APPEND : 0), mode, LastLink::NotFollowed));
    if (fd.get() < 0) {
        return -1;
    }
    struct stat local {
    };
    struct stat& opened = status != nullptr ? *status : local;
    if (fstat(fd.get(), &opened) != 0) {
        return -1;
    }
    if (!S_ISREG(opened.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (!append && ftruncate(fd.get(), 0) != 0) {
        return -1;
    }
    return fd.release();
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

void removeIfStill(const char* path, const struct stat& opened)
{
    struct stat named {
    };
    if (S_ISREG(opened.st_mode) && lstat(path, &named) == 0 && S_ISREG(named.st_mode) &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        unlink(path);
    }
}

bool writeFixedName(const std::string& path, const std::string& text, mode_t mode)
{
    struct stat opened {
    };
    const int fd = openFixedName(path.c_str(), false, mode, &opened);
    if (fd < 0) {
        return false;
    }
    bool written = writeAll(fd, text.data(), text.size());
    if (close(fd) != 0) {
        written = false;
    }
    if (!written) {
        removeIfStill(path.c_str(), opened);
    }
    return written;
}

FixedNameFile::FixedNameFile(const std::string& path, mode_t mode) : path_(path)
{
    QirmDescriptor fd(openFixedName(path.c_str(), false, mode, &opened_));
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
        removeIfStill(path_.c_str(), opened_);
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
    // Large files open on i386 too, so that their size can be judged.
    QirmDescriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_LARGEFILE));
    if (fd.get() < 0) {
        return -1;
    }
    struct stat64 status {
    };
    if (fstat64(fd.get(), &status) != 0) {
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    blockAgain(fd.get());
    return fd.release();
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
