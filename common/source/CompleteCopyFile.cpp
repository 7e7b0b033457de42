// Staging the copy session's queue through the drop box: pass by pass, large
// files cut into chunk files, each filled drop box handed to the controller with
// the secure copy. The update-instruction file "update.xml" that every pass hands
// over is written here too.
#define QIRM_MODULE "CompleteCopyFile"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostCommand.h"
#include "md5wrapper.h"
#include "qirmguard.h"
#include "qirmscope.h"
#include "secureVexil.h"
#include "vexilRequest.h"

extern char** environ;

const uint32_t eps = 0x100000;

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

namespace
{

char DynMountPoint[1024];

const uint32_t SIZE_FLOOR = 0xFFFF;
const uint32_t SIZE_MINIMUM = 0x10000;
const uint32_t CREATE_STEP = 0x100000;
const uint16_t CUTTING = 2;
const uint16_t HANDLED = 1;
const uint16_t STATE_BITS = 0x3F;
const uint16_t CHUNK_SHIFT = 6;

// Starts a program directly, each argument as given, standard output (and with
// `quiet` standard error) to /dev/null. -1 when it could not be started.
int runDirect(const std::vector<std::string>& args, bool quiet)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = -1;
    int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Writes in pieces: one write of a whole chunk into the page cache is several
// times slower than the same bytes in pieces of 128 KiB.
bool writePieces(FILE* out, const char* data, size_t count)
{
    const size_t piece = size_t{128} * 1024;
    for (size_t done = 0; done < count;) {
        size_t n = count - done < piece ? count - done : piece;
        if (fwrite(data + done, 1, n, out) != n) {
            return false;
        }
        done += n;
    }
    return true;
}

// The zero-filled buffer a chunk is read into, mapped for the chunk and unmapped
// when it goes. The part the chunk is expected to fill is populated at once, which
// is much cheaper than faulting in several hundred MiB page by page.
class ChunkBuffer
{
  public:
    ChunkBuffer(size_t size, size_t expected) : size_(size)
    {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
#ifdef MADV_POPULATE_WRITE
        if (data_ != nullptr && expected > 0) {
            static_cast<void>(madvise(data_, expected < size ? expected : size, MADV_POPULATE_WRITE));
        }
#else
        static_cast<void>(expected);
#endif
    }
    ~ChunkBuffer()
    {
        release();
    }
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;

    char* get() const
    {
        return data_;
    }
    void release()
    {
        if (data_ != nullptr) {
            munmap(data_, size_);
            data_ = nullptr;
        }
    }

  private:
    char* data_ = nullptr;
    size_t size_;
};

// Space left less the margin every pass keeps; 0 when the margin is already taken.
uint32_t usable(uint32_t spaceLeft)
{
    return spaceLeft > eps ? spaceLeft - eps : 0;
}

} // namespace

int doCopy(const std::string& root, const std::string& partitionPath, const std::string& source, exmlMode kind)
{
    VLOG("doCopy");
    // cp would wait for ever on a FIFO and read a device without end: such a
    // source is not copied, and nothing is made on the drop box for it.
    struct stat from {
    };
    if ((kind == modeFileCopy || kind == modeSignedUnzip || kind == modeTraq) && stat(source.c_str(), &from) == 0 &&
        !S_ISREG(from.st_mode) && !S_ISDIR(from.st_mode)) {
        VLOG(source + " is not a regular file");
        return -1;
    }
    size_t first = partitionPath.find('/');
    if (first != std::string::npos) {
        for (size_t i = partitionPath.find('/', first + 1); i != std::string::npos;
             i = partitionPath.find('/', i + 1)) {
            std::string directory = root + partitionPath.substr(first + 1, i - first - 1);
            std::string text = "mkdir " + directory + " &> /dev/null";
            VLOG("Creating directory");
            VLOG(text);
            VLOG(runDirect({"/bin/mkdir", "--", directory}, true) < 0 ? "failed" : "succeeded");
        }
    }
    std::string text;
    std::vector<std::string> args;
    bool quiet = false;
    std::string target = root + dropBoxPath(partitionPath);
    switch (kind) {
    case modeFileCopy:
    case modeSignedUnzip:
        text = "/bin/cp " + source + " " + target + " > /dev/null";
        args = {"/bin/cp", "--", source, target};
        break;
    case modeDirMake:
        text = "/bin/mkdir -p " + target + " &> /dev/null";
        args = {"/bin/mkdir", "-p", "--", target};
        quiet = true;
        break;
    case modeTraq:
        text = "/bin/cp " + source + " " + root + " > /dev/null";
        args = {"/bin/cp", "--", source, root};
        break;
    default:
        return -1;
    }
    VLOG("Cmd: " + text);
    VLOG("Executing command ");
    VLOG(text);
    return runDirect(args, quiet);
}

bool secureVexil::CalculateAndAdjustPayloadSize(uint32_t& size)
{
    for (const cfgEntry& e : cfgEntries) {
        if (e.mode == modeFileCopy || e.mode == modeSignedUnzip) {
            size += static_cast<uint32_t>(e.size);
        }
    }
    if (size <= SIZE_FLOOR) {
        size = SIZE_MINIMUM;
    }
    if (size % DYNCHUNK_SZ != 0) {
        size += DYNCHUNK_SZ - size % DYNCHUNK_SZ;
    }
    size += eps;
    if (!cfgEntries.empty() && cfgEntries.front().mode == modeSignedUnzip) {
        size += 4 * eps;
    }
    return true;
}

bool secureVexil::SecureVexilCopy(sessionHandle session, const std::string& hash)
{
    auto hashChar = [&](size_t i) -> uint8_t { return i < hash.size() ? static_cast<uint8_t>(hash[i]) : 0; };
    memset(&IPMIReqBuf, 0, sizeof(IPMIReqBuf));
    putHandle(IPMIReqBuf, session.handle);
    IPMIReqBuf.data[5] = 0;
    putMask(IPMIReqBuf, 6, vexilPartInfo[dynPartSlot].partMask);
    IPMIRequest(VEXIL_SUBCMD_SECURECOPY, &IPMIReqBuf, UPDATEHASHHDR_REQLEN, UPDATEHASHHDR_RSPLEN);

    static const char* const partNames[] = {"Part 1 Hash: ", "Part 2 Hash: ", "Part 3 Hash: ", "Part 4 Hash: "};
    uint8_t result = 1;
    for (size_t part = 0; part < 4; ++part) {
        size_t count = part < 3 ? 10 : 2;
        memset(&IPMIReqBuf, 0, sizeof(IPMIReqBuf));
        putHandle(IPMIReqBuf, session.handle);
        IPMIReqBuf.data[5] = 1;
        std::string line = std::string("Secure Vexil Copy") + partNames[part];
        for (size_t i = 0; i < count; ++i) {
            uint8_t c = hashChar(part * 10 + i);
            IPMIReqBuf.data[6 + i] = c;
            line += static_cast<char>(c);
            line += ' ';
        }
        VLOG(line);
        result =
            IPMIRequest(VEXIL_SUBCMD_SECURECOPY, &IPMIReqBuf, SECVEXILUP_HASHDATA_REQLEN, SECVEXILUP_HASHDATA_RSPLEN);
    }
    // Only the last part tells whether the controller took the drop box.
    return result == 0;
}

bool secureVexil::populateDynPart(const std::string& mountPoint, std::ostringstream& stream, uint32_t& nextIndex,
                                  uint32_t capacity)
{
    static md5wrapper chunkHasher;
    uint32_t index = nextIndex;
    uint32_t spaceLeft = capacity;
    try {
        while (index < cfgEntries.size()) {
            cfgEntry& entry = cfgEntries[index];
            VLOG("SrcName: ");
            VLOG(entry.srcName);
            VLOG("DstName: ");
            VLOG(entry.dstName);
            auto size = static_cast<uint32_t>(entry.size);
            if (entry.mode == modeFileCopy && ((entry.copyState & STATE_BITS) == CUTTING || size > usable(capacity))) {
                // A chunk keeps the pass's margin free: in a pass that already
                // holds files it is shorter; when nothing fits it starts the next pass.
                uint32_t length = usable(spaceLeft);
                if (length == 0) {
                    VLOG("FileSize > AvailableSpace");
                    break;
                }
                VLOG("Split File: Creating Chunk");
                auto chunk = static_cast<uint16_t>(entry.copyState >> CHUNK_SHIFT);
                std::string chunkName = "FileChunk" + std::to_string(chunk);
                uint32_t remaining = entry.size > entry.splitOffset
                                         ? static_cast<uint32_t>(entry.size) - static_cast<uint32_t>(entry.splitOffset)
                                         : 0;
                ChunkBuffer buffer(size_t{length} + 1, remaining < length ? remaining : length);
                if (buffer.get() == nullptr) {
                    qirmThrow(QIRM_INTERROR);
                }
                size_t got = 0;
                {
                    QirmFile in(fopen(entry.srcName.c_str(), "rb"));
                    if (in && fseeko(in.get(), static_cast<off_t>(entry.splitOffset), SEEK_SET) == 0) {
                        got = fread(buffer.get(), 1, length, in.get());
                    }
                }
                if (got == 0) {
                    VLOG("Could not read file");
                    qirmThrow(QIRM_INTERROR);
                }
                // A chunk that did not reach the drop box whole must not be listed.
                std::string chunkPath = mountPoint + chunkName;
                QirmFile out(fopen(chunkPath.c_str(), "wb"));
                bool written = out && writePieces(out.get(), buffer.get(), got) && fflush(out.get()) == 0;
                if (out.close() != 0 || !written) {
                    VLOG("Could not write file");
                    qirmThrow(QIRM_INTERROR);
                }
                runIgnored("sync");
                entry.splitOffset += static_cast<int32_t>(got);
                buffer.release();

                cfgEntry record;
                record.order = static_cast<int32_t>(index);
                record.mode = chunk == 0 ? modeFileCopy : modeFileAppend;
                record.algorithm = 1;
                record.size = static_cast<int32_t>(got);
                record.srcName = chunkName;
                record.dstName = entry.dstName;
                record.hash = chunkHasher.getHashFromFile(chunkPath);
                if (!AddCfgEntry(stream, record, true)) {
                    VLOG("AddCfgEntry failed");
                    qirmThrow(QIRM_INTERROR);
                }
                if (entry.splitOffset < entry.size) {
                    entry.copyState = static_cast<uint16_t>(((chunk + 1) << CHUNK_SHIFT) + CUTTING);
                } else {
                    entry.copyState = HANDLED;
                    VLOG("Last Split File Chunk");
                    ++index;
                }
                VLOG("Split File: Chunk ");
                VLOG(chunkName);
                break;
            }
            if (entry.mode == modeFileCopy && size > usable(spaceLeft)) {
                VLOG("FileSize > AvailableSpace");
                break;
            }
            bool listed = true;
            int status = 0;
            bool copied = false;
            switch (entry.mode) {
            case modeFileCopy:
                VLOG("filecopy");
                status = doCopy(mountPoint, entry.dstName, entry.srcName, modeFileCopy);
                copied = true;
                break;
            case modeDirMake:
                VLOG("dirmake");
                status = doCopy(mountPoint, entry.dstName, entry.srcName, modeDirMake);
                copied = true;
                break;
            case modeTraq:
                VLOG("traq");
                status = doCopy(mountPoint, entry.dstName, entry.srcName, modeTraq);
                copied = true;
                break;
            case modeFileMove:
                VLOG("filemove");
                break;
            case modeDirMove:
                VLOG("dirmove");
                break;
            case modeFileDelete:
                VLOG("filedelete");
                break;
            case modeDirDelete:
                VLOG("dirdelete");
                break;
            case modeFileAppend:
                VLOG("fileappend ignored");
                listed = false;
                break;
            default:
                VLOG("Unhandled mode");
                listed = false;
                break;
            }
            if (copied) {
                if (status < 0) {
                    VLOG("doCopy failed");
                    qirmThrow(QIRM_INTERROR);
                }
                VLOG("doCopy succeeded");
            }
            if (listed && !AddCfgEntry(stream, entry, false)) {
                VLOG("AddCfgEntry failed");
                qirmThrow(QIRM_INTERROR);
            }
            // Kinds not checked against the space may not take it below zero.
            spaceLeft = size < spaceLeft ? spaceLeft - size : 0;
            ++index;
        }
    } catch (...) {
        VLOG("populateDynPart failed");
        return false;
    }
    nextIndex = index;
    return true;
}

bool secureVexil::CompleteCopyFile()
{
    uint32_t wanted = 0;
    uint32_t granted = 0;
    uint32_t nextIndex = 0;
    // Declared outside the guarded body: the failure line comes before the clean-up.
    QirmDropBox dropBox(*this);
    QirmAttachedPartition attached(*this);

    auto pass = [&]() {
        std::ostringstream stream(std::ios::out | std::ios::binary);
        AddCfgHdr(stream);
        if (!AttachPartition(0, vexilPartInfo[dynPartSlot].partMask, 0)) {
            VLOG("AttachPartition failed");
            qirmThrow(QIRM_NODYNPRESENT);
        }
        attached.arm(0, vexilPartInfo[dynPartSlot].partMask, 0);
        VLOG("AttachPartition succeeded");
        if (getDynPartDrive(dynDriveName.c_str(), DynMountPoint) == 0 || DynMountPoint[0] == '\0') {
            VLOG("Dynamic Partition Mount Point NOT found");
            qirmThrow(QIRM_FINDMOUNTERR);
        }
        VLOG("Dynamic Partition Mount Point: ");
        VLOG(DynMountPoint);
        const std::string mountPoint = DynMountPoint;

        // What earlier passes left goes; their directories and Traq file stay.
        for (uint32_t i = 0; i < nextIndex && i < cfgEntries.size(); ++i) {
            const cfgEntry& e = cfgEntries[i];
            if (e.mode == modeFileCopy || e.mode == modeFileAppend) {
                std::string path = mountPoint + dropBoxPath(e.dstName);
                struct stat st;
                if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    unlink(path.c_str());
                }
            }
        }
        runIgnored("rm -f " + mountPoint + "FileChunk*" + " &> /dev/null");

        if (!populateDynPart(mountPoint, stream, nextIndex, granted)) {
            VLOG("populateDynPart failed");
            qirmThrow(QIRM_FINDMOUNTERR);
        }
        AddCfgFtr(stream);
        std::string text = stream.str();
        stream.str(std::string());
        std::string hash;
        if (!WriteCfgFile(DynMountPoint, text, hash)) {
            qirmThrow(QIRM_FINDMOUNTERR);
        }

        if (!attached.detach()) {
            VLOG("DetachPartition failed");
            qirmThrow(QIRM_DETACHFAILED);
        }
        VLOG("DetachPartition succeeded");
        if (!SecureVexilCopy(curSession, hash)) {
            VLOG("SecureVexilCopy failed");
            qirmThrow(QIRM_SMCFAILED);
        }
        VLOG("SecureVexilCopy succeeded");
    };

    auto body = [&]() -> bool {
        if (cfgEntries.empty()) {
            // Nothing to stage: no drop box, the controller's storage is left as it is.
            l_state = 0;
            return true;
        }
        CalculateAndAdjustPayloadSize(wanted);
        if (wanted > maxPayloadSize) {
            wanted = maxPayloadSize;
        }
        while (!CreateDropBox(dynDriveName, wanted, granted)) {
            if (wanted <= 2 * CREATE_STEP) {
                VLOG("CreateDrobBox failed");
                qirmThrow(QIRM_NODYNPRESENT);
            }
            wanted -= CREATE_STEP;
        }
        dropBox.arm();
        VLOG("CreateDropBox succeeded");
        while (nextIndex < cfgEntries.size()) {
            pass();
        }
        if (!dropBox.remove()) {
            VLOG("DeleteDropBox Failed");
            qirmThrow(QIRM_DELETEDROPBOXERR);
        }
        VLOG("DeleteDropBox succeeded");
        if (!VerifyCopyFiles()) {
            VLOG("Copy verification Failed");
            qirmThrow(QIRM_COPYVERIFYFAIL);
        }
        VLOG("Copy verification Succeeded");
        l_state = 0;
        return true;
    };

    auto onFailure = [&](uint8_t code) {
        VLOG("copyPayload failed");
        // The clean-up of these codes runs whether or not the failing step got as
        // far as holding the drop box.
        bool detach = code == QIRM_FINDMOUNTERR || code == QIRM_NODYNPRESENT;
        bool remove = detach || code == QIRM_SMCFAILED;
        if (detach) {
            if (!attached.armed()) {
                attached.arm(0, vexilPartInfo[dynPartSlot].partMask, 0);
            }
            VLOG(attached.detach() ? "DetachPartition succeeded" : "DetachPartition Failed");
        } else {
            attached.release();
        }
        if (remove) {
            if (!dropBox.armed()) {
                dropBox.arm();
            }
            VLOG(dropBox.remove() ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
        } else {
            dropBox.release();
        }
        // The staging's failure is the one reported, not that of its clean-up.
        storeErr(code);
        l_state = 0;
    };

    return QIRM_GUARDED(*this, false, body, onFailure);
}
