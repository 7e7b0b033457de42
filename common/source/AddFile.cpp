// Queueing one operation of a copy session. Queueing reads only the host: the
// source file's status and hash, so the staging can size the drop box and the
// verification can compare the copies.
#define QIRM_MODULE "AddFile"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "md5wrapper.h"
#include "qirmguard.h"
#include "qirmscope.h"
#include "safeFile.h"
#include "secureVexil.h"
#include "xmlText.h"

namespace
{

md5wrapper& queueHasher()
{
    static md5wrapper hasher;
    return hasher;
}

bool needsBothPaths(exmlMode mode)
{
    switch (mode) {
    case modeFileCopy:
    case modeDirCopy:
    case modeFileMove:
    case modeDirMove:
    case modeFileAppend:
    case modeSignedUnzip:
        return true;
    default:
        return false;
    }
}

std::string firstComponent(const std::string& path)
{
    return path.substr(0, path.find('/'));
}

// The status of a regular host file whose size the record can hold; errno
// tells why not. A link to a regular file counts as that file.
bool statSource(const std::string& path, struct stat& status)
{
    if (stat(path.c_str(), &status) != 0) {
        return false;
    }
    // A FIFO or a device would hold the hash and the copy for ever, and a
    // directory is no file to copy.
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // A size beyond the record's 32-bit field would be staged cut short.
    if (status.st_size > INT32_MAX) {
        errno = EOVERFLOW;
        return false;
    }
    return true;
}

// The MD5 of a source whose status showed a regular file. It is opened without
// blocking and hashed only while it is still one, so a FIFO or a device put in
// its place since cannot hold the queueing; false (errno set) for such a swap.
// A source gone since its status is recorded with the hash "-1".
bool hashSource(const std::string& path, std::string& hash)
{
    QirmDescriptor source(safefile::openForReading(path.c_str()));
    if (source.get() < 0) {
        if (errno == EINVAL) {
            return false;
        }
        hash = "-1";
        return true;
    }
    hash = queueHasher().getHashFromDescriptor(source.get());
    return true;
}

// True when "update.xml" can carry the name: every byte belongs to a character
// that an XML document may hold (no control byte, nothing that is not UTF-8).
bool documentCanHold(const std::string& name)
{
    const auto* text = reinterpret_cast<const unsigned char*>(name.c_str());
    size_t at = 0;
    while (at < name.size()) {
        const size_t length = xmlCharLength(text + at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

// The copies put a destination at its drop-box path under the mount point; it
// stays below the mount point only without a ".." component and with a
// partition, not "/", first.
bool staysInDropBox(const std::string& partitionPath)
{
    if (!partitionPath.empty() && partitionPath[0] == '/') {
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = partitionPath.find('/', start);
        const size_t length = end == std::string::npos ? std::string::npos : end - start;
        if (partitionPath.compare(start, length, "..") == 0) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

[[noreturn]] void refuseSource(secureVexil& v, int error)
{
    v.accessState = static_cast<uint8_t>(error & 0xFF);
    qirmThrow(QIRM_SRCFILEMISSING);
}

// The names an operation records, before anything is read: refused (8) when
// "update.xml" could not carry them, or when the copies would place the
// destination (`copiedToDropBox`) outside the drop box.
void checkNames(secureVexil& v, const std::string& recordedSource, const std::string& recordedDestination,
                bool copiedToDropBox)
{
    if (!documentCanHold(recordedSource) || !documentCanHold(recordedDestination)) {
        refuseSource(v, EILSEQ);
    }
    if (copiedToDropBox && !staysInDropBox(recordedDestination)) {
        refuseSource(v, EINVAL);
    }
}

// Status and hash of a copied source (filecopy, fileappend, traq, the older form).
void readSource(secureVexil& v, const std::string& source, cfgEntry& entry)
{
    struct stat status;
    if (!statSource(source, status) || !hashSource(source, entry.hash)) {
        refuseSource(v, errno);
    }
    entry.fileMode = status.st_mode;
    entry.size = static_cast<int32_t>(status.st_size);
}

// The checks of both forms before an operation is queued: the paths it needs
// (`bothPaths`) and an open copy session. True when the same source and
// destination are queued already, which queues nothing more.
bool checkedAndQueued(secureVexil& v, const std::string& source, const std::string& destination, bool bothPaths)
{
    if (bothPaths) {
        if (source.empty()) {
            v.detailCode = 4;
            qirmThrow(QIRM_NOSRCFILE);
        }
        if (destination.empty()) {
            v.detailCode = 3;
            qirmThrow(QIRM_NODESTFILE);
        }
    }
    if (v.l_state == 0) {
        v.detailCode = 6;
        qirmThrow(QIRM_ADDORDERERROR);
    }
    for (const cfgEntry& queued : v.cfgEntries) {
        if (queued.srcName == source && queued.dstName == destination) {
            return true;
        }
    }
    return false;
}

} // namespace

bool secureVexil::AddFile(const std::string& source, const std::string& destination, exmlMode mode)
{
    auto body = [&]() -> bool {
        if (checkedAndQueued(*this, source, destination, needsBothPaths(mode))) {
            return true;
        }

        cfgEntry entry;
        entry.mode = mode;
        entry.algorithm = 1;
        switch (mode) {
        case modeFileCopy:
        case modeFileAppend:
            checkNames(*this, source, destination, mode == modeFileCopy);
            readSource(*this, source, entry);
            entry.srcName = source;
            entry.dstName = destination;
            entry.partIndex = getPartIndex(firstComponent(destination));
            break;
        case modeTraq:
            checkNames(*this, source, "", false);
            readSource(*this, source, entry);
            entry.srcName = source;
            break;
        case modeFileMove:
        case modeDirMove:
            checkNames(*this, source, destination, false);
            entry.srcName = source;
            entry.dstName = destination;
            entry.partIndex = getPartIndex(firstComponent(source));
            break;
        case modeFileDelete:
        case modeDirMake:
            checkNames(*this, "", destination, mode == modeDirMake);
            entry.dstName = destination;
            entry.partIndex = getPartIndex(firstComponent(destination));
            break;
        case modeDirDelete:
            checkNames(*this, source, "", false);
            entry.srcName = source;
            entry.partIndex = getPartIndex(firstComponent(source));
            break;
        case modeSignedUnzip: {
            checkNames(*this, source, destination, true);
            struct stat status;
            struct stat signature;
            struct stat description;
            bool haveSource = statSource(source, status);
            int sourceError = errno;
            bool haveSignature = statSource(source + ".sig", signature);
            int signatureError = errno;
            bool haveDescription = statSource("package.xml", description);
            int descriptionError = errno;
            if (!haveSource) {
                accessState = static_cast<uint8_t>(sourceError & 0xFF);
                qirmThrow(QIRM_SRCFILEMISSING);
            }
            if (!haveSignature) {
                accessState = static_cast<uint8_t>(signatureError & 0xFF);
                qirmThrow(QIRM_SIGNFILEMISSING);
            }
            if (!haveDescription) {
                accessState = static_cast<uint8_t>(descriptionError & 0xFF);
                qirmThrow(QIRM_PACKAGEXMLMISSING);
            }
            int64_t total = static_cast<int64_t>(status.st_size) + signature.st_size + description.st_size;
            if (total > INT32_MAX) {
                accessState = static_cast<uint8_t>(EOVERFLOW & 0xFF);
                qirmThrow(QIRM_SRCFILEMISSING);
            }
            entry.srcName = source;
            entry.dstName = destination;
            entry.fileMode = status.st_mode;
            entry.size = static_cast<int32_t>(total);
            entry.partIndex = getPartIndex(firstComponent(destination));
            break;
        }
        default:
            // No staging pass performs these kinds: queueing one would report
            // as done an operation that never reaches the controller.
            VLOG("Unhandled mode");
            qirmThrow(QIRM_INTERROR);
        }
        entry.order = entryNumber;
        cfgEntries.push_back(entry);
        ++entryNumber;
        return true;
    };
    return QIRM_GUARDED(*this, false, body, [](uint8_t) {});
}

bool secureVexil::AddFile(const std::string& source, const std::string& destination, bool /*flag*/)
{
    auto body = [&]() -> bool {
        if (checkedAndQueued(*this, source, destination, true)) {
            return true;
        }
        checkNames(*this, source, destination, true);
        cfgEntry entry;
        readSource(*this, source, entry);
        // This older form numbers from the counter's next value.
        entry.order = entryNumber + 1;
        entry.mode = modeFileCopy;
        entry.algorithm = 1;
        entry.srcName = source;
        entry.dstName = destination;
        entry.partIndex = GetPartNum(destination);
        cfgEntries.push_back(entry);
        ++entryNumber;
        return true;
    };
    return QIRM_GUARDED(*this, false, body, [](uint8_t) {});
}

uint16_t GetPartNum(const std::string& path)
{
    if (path.empty()) {
        return 0;
    }
    std::string number = path.substr(0, path.find(RecordSep));
    return static_cast<uint16_t>(strtoll(number.c_str(), nullptr, 10));
}
