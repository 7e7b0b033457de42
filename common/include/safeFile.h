// Files that the programs open as root, under a fixed name in the package
// directory or under a name from outside. A symbolic link is followed only where
// the kernel's protected-symlinks rule would follow it (older kernels lack the
// rule), no open waits on a FIFO, and only a regular file is emptied or removed.
//
//   openForWriting   a name from outside (the result file, the "-d" log): every
//                    link on the way, the last component too, under the rule.
//   openFixedName    a fixed name (the list, the restore script, the generated
//                    documents, the logs): the rule on the way, no link at the
//                    name itself, and only a regular file, emptied or appended.
//   FixedNameFile    the same through stdio, for a file written piece by piece.
//   openLog          the same for a log kept in a std::ofstream.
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

// open(2) for writing, the rule applied to every link met on the way; -1 with
// errno (EACCES for a link the rule refuses, ELOOP for a link at a name whose
// last link is not followed). The open does not wait on a FIFO; the descriptor
// blocks again afterwards, so writes behave as usual.
int openForWriting(const char* path, int flags, mode_t mode, LastLink last);

// A regular file under a fixed name, created when missing with `mode` (less the
// umask), then emptied or, with `append`, written at its end; `status`, when
// given, gets the opened file's status. Anything else at the name (a link, a
// FIFO, a device, a directory) gives -1.
int openFixedName(const char* path, bool append, mode_t mode, struct stat* status = nullptr);

// Writes every byte, retrying short writes; false on the first failed write.
bool writeAll(int fd, const char* data, size_t size);

// Removes the name when it is still the regular file that `opened` describes,
// never what was put there in its place.
void removeIfStill(const char* path, const struct stat& opened);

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
    std::string path_;
    FILE* file_ = nullptr;
    struct stat opened_ {
    };
};

// Opens the stream on a log under a fixed name, appending (std::ios::app in
// `mode`) or emptying it. False, with the stream closed, when the name holds
// anything but a regular file or cannot be opened.
bool openLog(std::ofstream& stream, const std::string& path, std::ios::openmode mode);

// open(2) for reading that does not wait on a FIFO; only a regular file, else -1
// with errno (EINVAL for a name that holds anything else). The descriptor blocks
// again afterwards.
int openForReading(const char* path);
// The same as a stdio stream ("rb"), or nullptr.
FILE* fopenForReading(const char* path);

// A package document parsed with libxml2 `options`, read only when it is a
// regular file (a FIFO would hold the parse for ever); nullptr when it cannot be
// opened or parsed.
xmlDocPtr readXmlFile(const char* path, int options);

} // namespace safefile
