// Staging the copy session's queue through the drop box. The update-instruction
// file "update.xml" that every pass hands to the controller is written here.
#define QIRM_MODULE "CompleteCopyFile"

#include <sstream>
#include <stdexcept>
#include <string>

#include "qirmguard.h"
#include "secureVexil.h"

namespace
{

// A partition path less its first component: what the path is inside the drop box.
std::string dropBoxPath(const std::string& partitionPath)
{
    size_t slash = partitionPath.find('/');
    return slash == std::string::npos ? partitionPath : partitionPath.substr(slash + 1);
}

std::string baseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void element(std::ostringstream& out, const char* tag, const std::string& text)
{
    out << '<' << tag << '>' << text << "</" << tag << '>';
}

void renderFile(std::ostringstream& out, const cfgEntry& entry, bool useSource)
{
    const std::string source = useSource ? entry.srcName : dropBoxPath(entry.dstName);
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
