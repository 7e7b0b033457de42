// Queueing one operation of a copy session. Queueing reads only the host: the
// source file's status and hash, so the staging can size the drop box and the
// verification can compare the copies.
#define QIRM_MODULE "AddFile"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "md5wrapper.h"
#include "qirmguard.h"
#include "secureVexil.h"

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

// The status of a host file whose size the record can hold; errno tells why not.
bool statSource(const std::string& path, struct stat& status)
{
    if (stat(path.c_str(), &status) != 0) {
        return false;
    }
    // A size beyond the record's 32-bit field would be staged cut short.
    if (status.st_size > INT32_MAX) {
        errno = EOVERFLOW;
        return false;
    }
    return true;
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
        struct stat status;
        switch (mode) {
        case modeFileCopy:
        case modeFileAppend:
        case modeTraq:
            if (!statSource(source, status)) {
                accessState = static_cast<uint8_t>(errno & 0xFF);
                qirmThrow(QIRM_SRCFILEMISSING);
            }
            entry.srcName = source;
            entry.fileMode = status.st_mode;
            entry.size = static_cast<int32_t>(status.st_size);
            entry.hash = queueHasher().getHashFromFile(source);
            if (mode != modeTraq) {
                entry.dstName = destination;
                entry.partIndex = getPartIndex(firstComponent(destination));
            }
            break;
        case modeFileMove:
        case modeDirMove:
            entry.srcName = source;
            entry.dstName = destination;
            entry.partIndex = getPartIndex(firstComponent(source));
            break;
        case modeFileDelete:
        case modeDirMake:
            entry.dstName = destination;
            entry.partIndex = getPartIndex(firstComponent(destination));
            break;
        case modeDirDelete:
            entry.srcName = source;
            entry.partIndex = getPartIndex(firstComponent(source));
            break;
        case modeSignedUnzip: {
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
        struct stat status;
        if (!statSource(source, status)) {
            accessState = static_cast<uint8_t>(errno & 0xFF);
            qirmThrow(QIRM_SRCFILEMISSING);
        }
        cfgEntry entry;
        // This older form numbers from the counter's next value.
        entry.order = entryNumber + 1;
        entry.mode = modeFileCopy;
        entry.algorithm = 1;
        entry.fileMode = status.st_mode;
        entry.size = static_cast<int32_t>(status.st_size);
        entry.hash = queueHasher().getHashFromFile(source);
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
