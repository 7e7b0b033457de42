// Files that the programs open as root, under a fixed name in the package
// directory or under a name from outside. A symbolic link is followed only where
// the kernel's protected-symlinks rule would follow it (older kernels lack the
// rule), nothing is opened before it has been looked at, no open waits on a FIFO,
// and only a regular file with no other name is emptied or removed (older
// kernels lack the protected-hardlinks rule too).
//
//   openForWriting   a name from outside (the result file, the "-d" log): every
//                    link on the way, the last component too, under the rule; the
//                    run's own descriptors ("/dev/stdout", "/dev/fd/N", ...) are
//                    taken as they are.
//   openFixedName    a fixed name (the list, the restore script, the generated
//                    documents, the logs): the rule on the way, no link at the
//                    name itself, and only a regular file, emptied or appended.
//   FixedNameFile    the same through stdio, for a file written piece by piece.
//   openLog          the same for a log kept in a std::ofstream.
//   removeIfStill    a file opened so that was not written whole, removed.
//   openForReading   a file read from the package: only a regular file.
//   readXmlFile      the same, parsed as an XML document.
#pragma once

#include <libxml/tree.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>

namespace safefile
{

// The rule: a link that sits in a sticky world-writable directory is followed
// only when it is root's (the follower's) or the directory owner's.
bool linkMayBeFollowed(uid_t linkOwner, mode_t directoryMode, uid_t directoryOwner);

// What is done with a link at the last component of a name.
enum class LastLink { NotFollowed, UnderTheRule };

// Where a regular file opened for writing sits: the directory that the walk to it
// ended in, held open, and the file's name and identity there. Empty when no
// regular file stood at the name itself (a device, a file reached through a link
// at the name, the run's own descriptor): that is never removed.
class Place
{
  public:
    Place() = default;
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // Takes over `directory`.
    void hold(int directory, const std::string& name, dev_t device, ino64_t inode);

  private:
    friend void removeIfStill(const Place& place);
    int directory_ = -1;
    std::string name_;
    dev_t device_ = 0;
    ino64_t inode_ = 0;
};

// open(2) for writing, the rule applied to every link met on the way; -1 with
// errno (EACCES for a link the rule refuses, ELOOP for a link at a name whose
// last link is not followed, EINVAL for a FIFO, a socket or a file with a second
// link, EISDIR for a directory). Only a regular file or a device is opened, and
// only once it is the one looked at; O_CREAT creates only a name still missing,
// O_TRUNC empties only a regular file. The open does not wait; the descriptor
// blocks afterwards, so writes behave as usual. With LastLink::UnderTheRule (a
// name from outside) the run's own descriptors "/dev/stdout", "/dev/stderr",
// "/dev/fd/N" and "/proc/self/fd/N" are opened again as the kernel opens them,
// whatever they are (a socket is shared); `place`, when given, gets where a
// regular file was opened.
int openForWriting(const char* path, int flags, mode_t mode, LastLink last, Place* place = nullptr);

// A regular file under a fixed name, created when missing with `mode` (less the
// umask), then emptied or, with `append`, written at its end; `place`, when
// given, gets where it was opened. Anything else at the name (a link, a FIFO, a
// device, a directory, a file with a second link) gives -1.
int openFixedName(const char* path, bool append, mode_t mode, Place* place = nullptr);

// Writes every byte, retrying short writes; false on the first failed write.
bool writeAll(int fd, const char* data, size_t size);

// Removes the file at `place` when it is still the regular file opened there,
// never what was put there in its place, and never through the name again.
void removeIfStill(const Place& place);

// The text as the whole file under a fixed name, replacing an earlier one; a
// file not written whole is removed.
bool writeFixedName(const std::string& path, const std::string& text, mode_t mode);

// A file under a fixed name written through stdio: opened (and emptied) as
// openFixedName does; closed by finish() or at scope exit.
class FixedNameFile
{
  public:
    FixedNameFile(const std::string& path, mode_t mode);
    // Closes what is still open; what was written stays.
    ~FixedNameFile();
    FixedNameFile(const FixedNameFile&) = delete;
    FixedNameFile& operator=(const FixedNameFile&) = delete;

    FILE* get() const
    {
        return file_;
    }
    explicit operator bool() const
    {
        return file_ != nullptr;
    }
    // Closes the file: true when every write reached it. Otherwise the file is
    // removed while it is still the one opened here.
    bool finish();

  private:
    FILE* file_ = nullptr;
    Place place_;
};

// Opens the stream on a log under a fixed name, appending (std::ios::app in
// `mode`) or emptying it. False, with the stream closed, when the name holds
// anything but a regular file or cannot be opened.
bool openLog(std::ofstream& stream, const std::string& path, std::ios::openmode mode);

// open(2) for reading of a regular file only (links followed), else -1 with
// errno (EINVAL for a name that holds anything else); nothing else is opened.
// The descriptor stays non-blocking, so a file that would block a read (such as
// "/proc/kmsg") fails the read (EAGAIN) instead.
int openForReading(const char* path);
// The same as a stdio stream ("rb"), or nullptr.
FILE* fopenForReading(const char* path);

// A package document parsed with libxml2 `options`, read only when it is a
// regular file (a FIFO would hold the parse for ever); nullptr when it cannot be
// opened or parsed.
xmlDocPtr readXmlFile(const char* path, int options);

} // namespace safefile
