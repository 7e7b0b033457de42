// The update-instruction file "update.xml" that every exchange with the
// controller hands over (a header, one File element per operation, a footer),
// and the hand-over itself: the drop box attached, filled, written, detached and
// given to the controller with the secure copy. Its lines in the library debug
// log are those of the staging, whose exchange this is.
#define QIRM_MODULE "CompleteCopyFile"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hostCommand.h"
#include "md5wrapper.h"
#include "qirmguard.h"
#include "qirmscope.h"
#include "secureVexil.h"
#include "xmlText.h"

std::string partitionRelative(const std::string& partitionPath)
{
    size_t slash = partitionPath.find('/');
    return slash == std::string::npos ? partitionPath : partitionPath.substr(slash + 1);
}

namespace
{

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names come from outside: they carry the XML escapes, so the controller reads them back exactly.
void element(std::ostringstream& out, const char* tag, const std::string& text)
{
    out << '<' << tag << '>' << xmlTextEscaped(text) << "</" << tag << '>';
}

void renderFile(std::ostringstream& out, const cfgEntry& entry, bool useSource)
{
    const std::string source = useSource ? entry.srcName : partitionRelative(entry.dstName);
    std::string destination = entry.dstName;
    if (entry.mode == modeDirDelete) {
        destination = entry.srcName;
    } else if (entry.mode == modeTraq) {
        destination = baseName(entry.srcName);
    }

    std::ostringstream file(std::ios::out | std::ios::binary);
    file << "\t<File"
         << " order=\"" << entry.order << "\">";
    if (entry.mode != modeSignedUnzip) {
        element(file, "Hash", entry.hash);
    }
    switch (entry.mode) {
    case modeFileCopy:
    case modeFileAppend:
        element(file, "Source", source);
        element(file, "Destination", destination);
        file << (entry.mode == modeFileCopy ? "<Mode>filecopy</Mode>" : "<Mode>fileappend</Mode>");
        break;
    case modeDirCopy:
        element(file, "SourceVEXIL", destination);
        file << '\n';
        element(file, "Destination", destination);
        file << "\n<Mode>dircopy</Mode>\n";
        break;
    case modeFileMove:
        element(file, "SourceVEXIL", entry.srcName);
        file << '\n';
        element(file, "Destination", destination);
        file << "\n<Mode>filemove</Mode>\n";
        break;
    case modeDirMove:
        element(file, "SourceVEXIL", entry.srcName);
        file << '\n';
        element(file, "Destination", destination);
        file << "<Mode>dirmove</Mode>\n";
        break;
    case modeFileDelete:
    case modeDirDelete:
        element(file, "Destination", destination);
        file << (entry.mode == modeFileDelete ? "\n<Mode>filedelete</Mode>\n" : "\n<Mode>dirdelete</Mode>\n");
        break;
    case modeDirMake:
        element(file, "Destination", destination);
        file << "<Mode>dirmake</Mode>\n";
        break;
    case modeTraq:
        element(file, "Source", destination);
        file << "\n<Mode>traq</Mode>\n";
        break;
    case modeSignedUnzip:
        element(file, "Source", source);
        element(file, "Destination", entry.dstName.substr(0, entry.dstName.find('/')) + "/.");
        file << "<Mode>signedunzip</Mode>";
        break;
    default:
        break;
    }
    if (!destination.empty() && entry.mode != modeSignedUnzip) {
        if (entry.algorithm == 1) {
            file << "<Algorithm>MD5</Algorithm>\n";
        } else if (entry.algorithm == 0) {
            file << "<Algorithm>SHA1</Algorithm>\n";
        }
    }
    file << "</File>\n";
    if (!file) {
        throw std::runtime_error("File element not rendered");
    }
    // The element goes into the pass's text whole or not at all.
    out << file.str();
    if (!out) {
        throw std::runtime_error("update.xml text not extended");
    }
}

} // namespace

void AddCfgHdr(std::ostringstream& stream)
{
    VLOG("Adding the config file header");
    stream << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           << "<VEXIL_Update>\n";
}

bool AddCfgEntry(std::ostringstream& stream, const cfgEntry& entry, bool useSource)
{
    try {
        renderFile(stream, entry, useSource);
        return true;
    } catch (...) {
        VLOG("doCopy failed");
        return false;
    }
}

void AddCfgFtr(std::ostringstream& stream)
{
    VLOG("Adding the config file footer");
    stream << "</VEXIL_Update>\n\n";
}

bool WriteCfgFile(const char* mountPoint, const std::string& text, std::string& hash)
{
    static md5wrapper updateHasher;
    VLOG("update.xml Contents: ");
    VLOG(text);
    hash = updateHasher.getHashFromString(text);
    VLOG("update.xml Hash: ");
    VLOG(hash);

    char targetFilePath[1024];
    strcpy_s(targetFilePath, sizeof(targetFilePath), mountPoint);
    strcat_s(targetFilePath, static_cast<uint32_t>(sizeof(targetFilePath) - 1 - strlen(targetFilePath)),
             updFileName.c_str());
    VLOG("Dynamic Partition volumeLabel: ");
    VLOG(targetFilePath);
    bool written = false;
    {
        std::ofstream out(targetFilePath, std::ios::out | std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        written = out.good();
    }
    runIgnored("sync");
    syncAll("sync");
    if (!written) {
        // The controller must not take a cut instruction file for the whole one.
        VLOG("update.xml could not be written");
        struct stat st;
        if (lstat(targetFilePath, &st) == 0 && S_ISREG(st.st_mode)) {
            unlink(targetFilePath);
        }
    }
    return written;
}

void handOverDropBox(secureVexil& object, QirmAttachedPartition& attached, char* mountPoint,
                     const std::function<void(const std::string&, std::ostringstream&)>& fill, HandOverAnswer& answer)
{
    answer = HandOverAnswer::notSent;
    std::ostringstream stream(std::ios::out | std::ios::binary);
    AddCfgHdr(stream);
    if (!object.AttachPartition(0, vexilPartInfo[dynPartSlot].partMask, 0)) {
        VLOG("AttachPartition failed");
        qirmThrow(QIRM_NODYNPRESENT);
    }
    attached.arm(0, vexilPartInfo[dynPartSlot].partMask, 0);
    VLOG("AttachPartition succeeded");
    if (object.getDynPartDrive(dynDriveName.c_str(), mountPoint) == 0 || mountPoint[0] == '\0') {
        VLOG("Dynamic Partition Mount Point NOT found");
        qirmThrow(QIRM_FINDMOUNTERR);
    }
    VLOG("Dynamic Partition Mount Point: ");
    VLOG(mountPoint);
    fill(mountPoint, stream);
    AddCfgFtr(stream);
    std::string text = stream.str();
    stream.str(std::string());
    std::string hash;
    if (!WriteCfgFile(mountPoint, text, hash)) {
        qirmThrow(QIRM_FINDMOUNTERR);
    }

    if (!attached.detach()) {
        VLOG("DetachPartition failed");
        qirmThrow(QIRM_DETACHFAILED);
    }
    VLOG("DetachPartition succeeded");
    const bool taken = object.SecureVexilCopy(object.curSession, hash);
    answer = taken ? HandOverAnswer::done : handOverRefused() ? HandOverAnswer::refused : HandOverAnswer::unknown;
    if (!taken) {
        VLOG("SecureVexilCopy failed");
        qirmThrow(QIRM_SMCFAILED);
    }
    VLOG("SecureVexilCopy succeeded");
}
