// Staging a firmware image for the controller's update firmware: the rotation of
// the component's rollback directories, "package.xml", the payload and the
// component-ID file go to VEX022; the Traq file goes to the root of the drop box.
#define QIRM_MODULE "QuorvexWrapper"

#include "QuorvexWrapper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "qirmguard.h"
#include "safeFile.h"

namespace
{

// Stages an update in two stages: operations are queued through AddFile, then
// updateFirmwarePartition has them copied and closed. The constructor brings the session up or
// throws its error byte. addPayloadFiles starts the copy and queues the directory rotation, the
// package description and the payload, in that order. createComponentIdFile and
// createTRAQUpdateFile write a generated document to a local directory and queue it too. Since
// addPayloadFiles alone calls StartCopyFile and updateFirmwarePartition alone calls
// CompleteCopyFile and EndCopyFile, those two bracket the others. Apart from the constructor,
// failures come back as nonzero codes and 0 means success.
const char* const traqFile = "traqinput.xml";
const char* const vex022_lower = "vex022";
const char* const pkgFile = "package.xml";
const char* const NDir = "current";
const char* const N_1Dir = "previous";
const char* const fileSeparator = "/";

// Pieces of the two generated documents.
const char* const GENERIC_XML_TAG = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
const char* const TRAQ_HEAD_TAG = "<TRAQ>";
const char* const TRAQ_TAIL_TAG = "</TRAQ>";
const char* const REC_BEG_TAG = "<Record";
const char* const GEN_END_TAG = " />";
const char* const QUOT_TAG = "\"";
const char* const TYPE_TAG = " type=";
const char* const BLKID_TAG = " blockid=";
const char* const REBOOT_REQD_TAG = " reboot_required=";
const char* const REBOOT_TYPE_TAG = " reboot_type=";
const char* const TIMEOUT_TAG = " timeout=";
const char* const RET_CODE_TAG = " returncode=";
const char* const RETRY_CNT_TAG = " retrycount=";
const char* const CMD_BEG_TAG = " cmd=";
const char* const UP_TAG = " /u frmw:\\";
// Brings its own closing quote, because the command is pieced together by hand in traqDocument and
// not through attribute().
const char* const CMD_END_TAG = " ramfs:\\output.xml\"";
const char* const IMPACTS_TP_MEASUREMENTS_TAG = " impactsTPMmeasurements=";
const char* const FIELDSERVICE_TAG = " fieldservice=";
const char* const FMPINFO_TAG = "<FmpInfo vendorcode=";
const char* const WRAPPER_BEG_TAG = "<Wrapper";
const char* const WRAPPER_END_TAG = "</Wrapper>";
const char* const NAME_TAG = " name=";
const char* const FILE_PATH_NAME_TAG = " filePathName=";
const char* const DIG_SIG_TAG = " digitalSignature=";
const char* const CLOSE_TAG = " >";
const char* const SUPPORTED_DEVICES_BEG_TAG = "<SupportedDevices>";
const char* const SUPPORTED_DEVICES_END_TAG = "</SupportedDevices>";
const char* const DEVICE_BEG_TAG = "<Device";
const char* const DEVICE_END_TAG = "</Device>";
const char* const COMP_ID_TAG = " componentID=";
const char* const INV_BEG_TAG = "<Inventory";
const char* const SUPPORTED_TAG = " supported=";
const char* const SOURCE_TAG = " source=";
const char* const UPDATE_BEG_TAG = "<Update";
const char* const ROLLBACK_TAG = " rollback=";
const char* const VALIDATION_TAG = " validationNeeded=";
const char* const FORCED_TAG = "forced";
const char* const VENDORCODETYPE_TAG = " vendorcodetype=";
const char* const FILEEXTENSION_TAG = " FileExtension=";
const char* const FMPGUID_TAG = " fmpGUID=";

// Messages of the module.
const char* const secureVexilError = "Could not create Secure Vexil object";
const char* const secureInitError = "Could not initialize Secure Vexil";
const char* const secureVexilSuccess = "Secure Vexil initialized successfully";
const char* const startcopyError = "StartCopyFile Error : ";
const char* const startcopySuccess = "StartCopyFile done successfully";
const char* const createFileListError = "Could not create FileList";
const char* const createFileListSuccess = "FileList constructed successfully";
const char* const addError = "Could not add files to FileList";
const char* const noCompID = "Could not get Component ID";
const char* const noOpen = "Could not open file ";
const char* const writing = " for writing";
const char* const addcompIDError = "Could not add component ID file to FileList";
const char* const addTRAQError = "Could not add TRAQ file to FileList";
const char* const statError = "Could not stat file ";
const char* const payload = " in the Payload Directory";
const char* const noPayload = "No Files found in Payload Directory";
const char* const completeCopyError = "CompleteCopyFile Error : ";
const char* const copySuccess = "Payload copied and copy verified successfully";
const char* const endCopyError = "EndCopyFile Error : ";
const char* const currentDirError = "Could not get current working directory";

// A message followed by one character whose byte value is the error code.
std::string withCode(const char* message, uint8_t code)
{
    return std::string(message) + static_cast<char>(code);
}

// The tag supplies the leading space and the equals sign, so " timeout=" with "300" gives
// timeout="300" ready to append. The value is inserted unescaped and must already be free of
// quotes and markup.
std::string attribute(const char* tag, const std::string& value)
{
    return std::string(tag) + QUOT_TAG + value + QUOT_TAG;
}

// The component ID travels into the firmware's command line and into attribute
// values; an ID that would add words to that command or end an attribute is
// not used.
bool fitsCommandLine(const std::string& id)
{
    for (const char c : id) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test;
        // the cast keeps such bytes acceptable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&')
            return false;
    }
    // An empty ID passes the loop untouched, so it is refused here.
    return !id.empty();
}

// A path and one more component.
std::string joined(const std::string& path, const std::string& name)
{
    std::string out = path;
    out += fileSeparator;
    out += name;
    return out;
}

// The same directory is the parent of the rotated payload and of the component-ID file, so both
// have to build it here.
std::string componentDir(const std::string& id)
{
    return std::string(vex022_lower) + fileSeparator + id;
}

} // namespace

// Builds the whole document on one line, in strict order: each piece assumes that the tag before
// it has been left open or closed as it needs. The ID must already have passed fitsCommandLine.
std::string componentIdDocument(const std::string& componentName, const std::string& wrapperFileName,
                                const std::string& componentID)
{
    // The comparison is exact and case-sensitive; "bios" would get the general form.
    const bool bios = componentName == "BIOS";
    std::string doc = WRAPPER_BEG_TAG;
    doc += attribute(NAME_TAG, componentName);
    doc += attribute(FILE_PATH_NAME_TAG, wrapperFileName);
    doc += attribute(DIG_SIG_TAG, "false");
    doc += attribute(TIMEOUT_TAG, "300");
    doc += CLOSE_TAG;
    doc += SUPPORTED_DEVICES_BEG_TAG;
    doc += DEVICE_BEG_TAG;
    doc += attribute(COMP_ID_TAG, componentID);
    // The extra attributes belong to the Device start tag, so they must come before CLOSE_TAG;
    // FmpInfo is a child element and must come after it. Both branches close the start tag exactly
    // once.
    if (bios) {
        doc += attribute(IMPACTS_TP_MEASUREMENTS_TAG, "true");
        doc += attribute(FIELDSERVICE_TAG, FORCED_TAG);
        doc += CLOSE_TAG;
        // FMPINFO_TAG already ends in "vendorcode=", so the two quotes form an empty attribute
        // value.
        doc += std::string(FMPINFO_TAG) + QUOT_TAG + QUOT_TAG;
        doc += attribute(VENDORCODETYPE_TAG, "UINT32");
        doc += attribute(FILEEXTENSION_TAG, ".hdr");
        doc += attribute(FMPGUID_TAG, "true");
        doc += GEN_END_TAG;
    } else {
        doc += CLOSE_TAG;
    }
    doc += DEVICE_END_TAG;
    doc += SUPPORTED_DEVICES_END_TAG;
    doc += INV_BEG_TAG;
    doc += attribute(SUPPORTED_TAG, "true");
    doc += attribute(SOURCE_TAG, bios ? "Device" : "TOBRIN");
    doc += GEN_END_TAG;
    doc += UPDATE_BEG_TAG;
    doc += attribute(SUPPORTED_TAG, "true");
    doc += attribute(ROLLBACK_TAG, "true");
    doc += attribute(VALIDATION_TAG, "true");
    doc += GEN_END_TAG;
    doc += WRAPPER_END_TAG;
    doc += "\n";
    return doc;
}

// Produces a single Record whose command points the wrapper at the file that createComponentIdFile
// stages, so the two must be given the same component ID.
std::string traqDocument(const std::string& wrapperFileName, const std::string& componentID)
{
    std::string doc = GENERIC_XML_TAG;
    doc += TRAQ_HEAD_TAG;
    doc += REC_BEG_TAG;
    doc += attribute(TYPE_TAG, "0");
    doc += attribute(BLKID_TAG, "6");
    doc += attribute(REBOOT_REQD_TAG, "1");
    doc += attribute(REBOOT_TYPE_TAG, "1");
    doc += attribute(TIMEOUT_TAG, "300");
    doc += attribute(RET_CODE_TAG, "0");
    doc += attribute(RETRY_CNT_TAG, "0");
    // With wrapper "w.efi" and ID "1234" the value reads w.efi /u frmw:\1234\1234.xml
    // ramfs:\output.xml. The path repeats the staged destination of the component-ID file without
    // its leading vex022 directory.
    doc += std::string(CMD_BEG_TAG) + QUOT_TAG + wrapperFileName + UP_TAG + componentID + "\\" + componentID + ".xml" +
           CMD_END_TAG;
    doc += GEN_END_TAG;
    doc += TRAQ_TAIL_TAG;
    doc += "\n";
    return doc;
}

// Reports failure by throwing an unsigned char. C++ handlers do not convert between integer types,
// so a caller has to catch exactly that type; a handler for int would miss it.
QuorvexWrapper::QuorvexWrapper()
{
    // An error already recorded at this point means there is nothing sound to initialize, so the
    // init call is not attempted.
    if (getQIRMError() != 0) {
        VLOG(secureVexilError);
        throw static_cast<unsigned char>(getQIRMError());
    }
    // The result is dropped on purpose: initDone decides whether initialization worked.
    static_cast<void>(secureVexilInit());
    if (!initDone) {
        // Read once, so that the logged code and the thrown code are the same.
        const uint8_t code = getQIRMError();
        VLOG(withCode(secureInitError, code));
        throw static_cast<unsigned char>(code);
    }
    VLOG(secureVexilSuccess);
}

QuorvexWrapper::~QuorvexWrapper() = default;

// Builds the complete list before anything is passed to AddFile, so a missing package description
// or an unreadable payload entry is found while nothing from the list has been queued yet.
int QuorvexWrapper::addPayloadFiles(const std::string& payloadPath, bool isFile)
{
    if (!StartCopyFile()) {
        const uint8_t code = getQIRMError();
        VLOG(withCode(startcopyError, code));
        return code;
    }
    VLOG(startcopySuccess);
    FileList list;
    const int rc = createFileList(payloadPath, list, isFile);
    if (rc != 0) {
        VLOG(createFileListError);
        // createFileList can fail with entries already in the list, so they are released here as
        // well.
        freeUpList(list);
        return rc;
    }
    VLOG(createFileListSuccess);
    // List order is execution order: the rotation must reach AddFile before the copies into the
    // new directory.
    for (const fDetails* entry : list) {
        if (!AddFile(entry->src, entry->dest, entry->mode)) {
            VLOG(addError);
            freeUpList(list);
            return UPD_ADDFILEERROR;
        }
    }
    freeUpList(list);
    return 0;
}

// For ID "1234" the paths are vex022/1234, vex022/1234/current and vex022/1234/previous. After the
// rotation the old image sits in "previous" and the new one goes to an empty "current". On failure
// the entries added so far stay in the list for the caller to free.
int QuorvexWrapper::createFileList(const std::string& payloadPath, FileList& list, bool isFile)
{
    std::string id;
    if (!get_comp_id(id)) {
        VLOG(noCompID);
        return QIRM_PACKAGEXMLERROR;
    }
    const std::string component = componentDir(id);
    const std::string current = component + fileSeparator + NDir;
    const std::string previous = component + fileSeparator + N_1Dir;
    // The controller applies these in order, whatever the partition holds.
    addToList(list, "", component, modeDirMake);
    // A delete names its target as the source and leaves the destination empty; a make does the
    // reverse. The old "previous" has to go first to clear the name for the move.
    addToList(list, previous, "", modeDirDelete);
    addToList(list, current, previous, modeDirMove);
    // The move has taken "current" away, so it is made again before any file is copied into it.
    addToList(list, "", current, modeDirMake);

    // The description lies beside the payload: for the file /tmp/p/fw.bin it is looked for in
    // /tmp/p, for the directory /tmp/p/payload in /tmp/p/payload/.., which is again /tmp/p.
    const std::string packageDir = isFile ? getDirectoryFromPath(payloadPath) : payloadPath + "/..";
    const int rc = addPackageXMLToList(packageDir, current, list);
    if (rc != 0)
        return rc;
    return addPayloadToFileList(payloadPath, current, list, isFile);
}

// Checks that the description exists now, so that its absence is reported before the payload is
// walked and not during the copy.
int QuorvexWrapper::addPackageXMLToList(const std::string& dir, const std::string& destDir, FileList& list)
{
    const std::string path = dir + fileSeparator + pkgFile;
    struct stat status {
    };
    if (stat(path.c_str(), &status) != 0) {
        VLOG(statError + path);
        return UPD_PKGERROR;
    }
    addToList(list, path, destDir + fileSeparator + pkgFile, modeFileCopy);
    return 0;
}

// Queues one file, or walks a directory tree depth first and mirrors its layout under destDir. The
// first entry that cannot be used ends the walk, and its code is passed up through every level of
// the recursion.
int QuorvexWrapper::addPayloadToFileList(const std::string& path, const std::string& destDir, FileList& list,
                                         bool isFile)
{
    struct stat status {
    };
    if (isFile) {
        if (stat(path.c_str(), &status) != 0) {
            VLOG(statError + path + payload);
            return UPD_PAYLOADERROR;
        }
        addToList(list, path, destDir + fileSeparator + getFileNameFromPath(path), modeFileCopy);
        return 0;
    }

    // The names are collected and the directory is closed before the recursion starts, so a deep
    // tree does not hold one open handle per level.
    std::vector<std::string> names;
    DIR* listing = opendir(path.c_str());
    // A directory that cannot be opened leaves the names empty and ends as UPD_NOPAYLOAD below.
    if (listing != nullptr) {
        while (const dirent* entry = readdir(listing))
            names.emplace_back(entry->d_name);
        closedir(listing);
    }
    // A listing normally includes "." and "..", so two names or fewer mean an empty directory. The
    // test runs at each level: an empty subdirectory also ends the walk with UPD_NOPAYLOAD.
    if (names.size() <= 2) {
        VLOG(noPayload);
        return UPD_NOPAYLOAD;
    }
    for (const std::string& name : names) {
        const std::string entryPath = joined(path, name);
        // stat follows links, so a link to a regular file is queued as a file and a dangling link
        // is an error.
        if (stat(entryPath.c_str(), &status) != 0) {
            VLOG(statError + name + payload);
            return UPD_PAYLOADERROR;
        }
        if (S_ISDIR(status.st_mode)) {
            // Descending into "." would repeat this directory without end, and ".." would climb
            // out of the payload.
            if (name == "." || name == "..")
                continue;
            // A linked directory could lead back into the tree and never end.
            struct stat link {
            };
            if (lstat(entryPath.c_str(), &link) != 0 || S_ISLNK(link.st_mode)) {
                VLOG(statError + name + payload);
                return UPD_PAYLOADERROR;
            }
            const std::string dest = joined(destDir, name);
            // The directory is queued before its contents, since the copies below need it to
            // exist.
            addToList(list, "", dest, modeDirMake);
            const int rc = addPayloadToFileList(entryPath, dest, list, false);
            if (rc != 0)
                return rc;
        } else {
            addToList(list, entryPath, joined(destDir, name), modeFileCopy);
        }
    }
    return 0;
}

// The list owns the entry through a raw pointer until freeUpList deletes it; dropping a list
// without that call leaks its entries.
void QuorvexWrapper::addToList(FileList& list, const std::string& src, const std::string& dest, exmlMode mode)
{
    auto* entry = new fDetails;
    entry->src = src;
    entry->dest = dest;
    entry->mode = mode;
    list.push_back(entry);
}

void QuorvexWrapper::freeUpList(FileList& list)
{
    for (const fDetails* entry : list)
        delete entry;
    // Clearing removes the dangling pointers, so a second call on the same list does nothing.
    list.clear();
}

// An empty result stands for failure. It cannot be mistaken for an ID, because fitsCommandLine
// refuses the empty string.
std::string QuorvexWrapper::componentIdForFiles()
{
    std::string id;
    if (!get_comp_id(id) || !fitsCommandLine(id)) {
        VLOG(noCompID);
        return "";
    }
    return id;
}

// Writes the document locally as <ID>.xml, then queues it for the component directory. The
// directory and the ID are settled first, so a failure of either leaves no file behind.
int QuorvexWrapper::createComponentIdFile(const std::string& componentName, const std::string& wrapperFileName,
                                          const std::string& outputDir)
{
    const std::string dir = outputDir.empty() ? getCurrentDir() : outputDir;
    if (dir.empty())
        return UPD_NOCURRENTDIRECTORY;
    const std::string id = componentIdForFiles();
    if (id.empty())
        return QIRM_PACKAGEXMLERROR;
    const std::string path = dir + fileSeparator + id + ".xml";
    // Run as root in the package directory: what was planted at the name is left
    // alone, and a document not written whole is not left to be staged.
    if (!safefile::writeFixedName(path, componentIdDocument(componentName, wrapperFileName, id), 0644)) {
        VLOG(noOpen + path + writing);
        return UPD_COMPIDOPENERROR;
    }
    // For "1234" the destination is vex022/1234/1234.xml, beside "current" and "previous" and
    // therefore outside the rotation.
    if (!AddFile(path, componentDir(id) + fileSeparator + id + ".xml", modeFileCopy)) {
        VLOG(addcompIDError);
        return UPD_ADDFILEERROR;
    }
    return 0;
}

// Follows the same steps as createComponentIdFile, but the local name is fixed: writeFixedName
// truncates an existing regular file, so a later run in the same directory replaces the document.
int QuorvexWrapper::createTRAQUpdateFile(const std::string& wrapperFileName, const std::string& outputDir)
{
    const std::string dir = outputDir.empty() ? getCurrentDir() : outputDir;
    if (dir.empty())
        return UPD_NOCURRENTDIRECTORY;
    const std::string id = componentIdForFiles();
    if (id.empty())
        return QIRM_PACKAGEXMLERROR;
    const std::string path = dir + fileSeparator + traqFile;
    if (!safefile::writeFixedName(path, traqDocument(wrapperFileName, id), 0644)) {
        VLOG(noOpen + path + writing);
        return UPD_TRAQOPENERROR;
    }
    // A traq operation has no destination: staging puts it at the root of the drop box.
    if (!AddFile(path, "", modeTraq)) {
        VLOG(addTRAQError);
        return UPD_ADDFILEERROR;
    }
    return 0;
}

// Closes the sequence after everything has been queued. EndCopyFile is reached only when
// CompleteCopyFile succeeded, and each failure returns the error code read right after the failing
// call.
int QuorvexWrapper::updateFirmwarePartition()
{
    if (!CompleteCopyFile()) {
        const uint8_t code = getQIRMError();
        VLOG(withCode(completeCopyError, code));
        return code;
    }
    VLOG(copySuccess);
    if (!EndCopyFile()) {
        const uint8_t code = getQIRMError();
        VLOG(withCode(endCopyError, code));
        return code;
    }
    return 0;
}

// Cuts at the last slash or backslash, whichever comes later, and drops the separator:
// /tmp/p/fw.bin gives /tmp/p.
std::string QuorvexWrapper::getDirectoryFromPath(const std::string& path)
{
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? "" : path.substr(0, at);
}

// A path without a separator is already a name and comes back whole; one that ends in a separator
// gives an empty name.
std::string QuorvexWrapper::getFileNameFromPath(const std::string& path)
{
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string QuorvexWrapper::getCurrentDir()
{
    char buffer[1024] = {0};
    // getcwd fails when the path and its terminator do not fit the buffer. Callers take the empty
    // result as UPD_NOCURRENTDIRECTORY.
    if (getcwd(buffer, sizeof(buffer)) == nullptr) {
        VLOG(currentDirError);
        return "";
    }
    return buffer;
}
