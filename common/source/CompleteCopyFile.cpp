// Staging the copy session's queue through the drop box: pass by pass, large
// files cut into chunk files, each filled drop box handed to the controller with
// the secure copy. A Traq file, which makes the update firmware apply what was
// staged at the next reboot, waits for an exchange of its own once the copies are
// verified. A staging that fails once the controller confirmed the moves that set
// the repository aside has them undone (RestoreRepository); "update.xml" and the
// hand-over are in UpdateFile.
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
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hostCommand.h"
#include "md5wrapper.h"
#include "qirmguard.h"
#include "qirmscope.h"
#include "safeFile.h"
#include "secureVexil.h"
#include "vexilRequest.h"

extern char** environ;

const uint32_t eps = 0x100000;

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

// The drop-box size for `bytes` of payload. It saturates instead of wrapping: a
// queue of nearly 4 GiB must not come out as a drop box too small for anything.
uint32_t dropBoxSize(uint64_t bytes, bool signedFirst)
{
    if (bytes <= SIZE_FLOOR) {
        bytes = SIZE_MINIMUM;
    }
    if (bytes % DYNCHUNK_SZ != 0) {
        bytes += DYNCHUNK_SZ - bytes % DYNCHUNK_SZ;
    }
    bytes += eps;
    if (signedFirst) {
        bytes += uint64_t{4} * eps;
    }
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// The Traq file tells the update firmware to apply what was staged: it reaches
// the controller only after the copies are verified, in an exchange of its own.
bool heldBack(const cfgEntry& entry)
{
    return entry.mode == modeTraq;
}

// The chunk number has 10 bits, so a file may be cut into at most this many chunks.
const uint32_t CHUNK_COUNT = 0x400;

// Walks the passes as populateDynPart fills them, by size alone, and finds the
// first file that would need more chunks than the chunk number counts; nullptr
// when every file fits. The first chunk of a file is shorter when its pass already
// holds files; each later chunk takes a pass of its own.
const cfgEntry* fileWithTooManyChunks(const std::vector<cfgEntry>& entries, uint32_t capacity, uint64_t& needed)
{
    const uint32_t whole = usable(capacity);
    if (whole == 0) {
        // Nothing can be cut: the first pass finds that it can place nothing.
        return nullptr;
    }
    uint32_t spaceLeft = capacity;
    for (const cfgEntry& entry : entries) {
        if (heldBack(entry)) {
            continue;
        }
        auto size = static_cast<uint32_t>(entry.size);
        bool cutting = (entry.copyState & STATE_BITS) == CUTTING;
        if (entry.mode == modeFileCopy && (cutting || size > whole)) {
            uint64_t offset = entry.splitOffset > 0 ? static_cast<uint64_t>(entry.splitOffset) : 0;
            uint64_t left = size > offset ? size - offset : 0;
            uint64_t first = usable(spaceLeft) != 0 ? usable(spaceLeft) : whole;
            needed = 1 + (left > first ? (left - first + whole - 1) / whole : 0);
            uint64_t firstNumber = cutting ? static_cast<uint64_t>(entry.copyState >> CHUNK_SHIFT) : 0;
            if (firstNumber + needed > CHUNK_COUNT) {
                return &entry;
            }
            // After its last chunk the pass ends.
            spaceLeft = capacity;
            continue;
        }
        if (entry.mode == modeFileCopy && size > usable(spaceLeft)) {
            spaceLeft = capacity;
        }
        spaceLeft = size < spaceLeft ? spaceLeft - size : 0;
    }
    return nullptr;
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
    std::string target = root + partitionRelative(partitionPath);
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
    uint64_t bytes = size;
    for (const cfgEntry& e : cfgEntries) {
        if (e.mode == modeFileCopy || e.mode == modeSignedUnzip) {
            bytes += static_cast<uint32_t>(e.size);
        }
    }
    size = dropBoxSize(bytes, !cfgEntries.empty() && cfgEntries.front().mode == modeSignedUnzip);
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

bool handOverRefused()
{
    // An answer from the controller carries the response's network function; a
    // record that none reached, or one with a transport status, tells nothing.
    const uint8_t answer = VEXIL_NETFUN_LUN + 4;
    const uint8_t code = IPMIReqBuf.data[2];
    return IPMIReqBuf.status == 0 && IPMIReqBuf.data[0] == answer && code != VEXIL_SUCCESS && code != VEXIL_PENDING &&
           code <= VEXIL_PARTITIONS_ATTACHED;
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
            if (heldBack(entry)) {
                // Not in this drop box: it takes no space.
                VLOG("traq held back until the copies are verified");
                ++index;
                continue;
            }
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
                    // A source put in a FIFO's or device's place since it was queued is not read.
                    QirmFile in(safefile::fopenForReading(entry.srcName.c_str()));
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

namespace
{

// Creates the staging's drop box for `wanted` bytes, at most `largest`; after a
// refusal 1 MiB less, down to 2 MiB.
void createStagingBox(RunDropBox& boxes, uint32_t largest, uint32_t wanted, uint32_t& granted)
{
    if (wanted > largest) {
        wanted = largest;
    }
    while (!boxes.create(wanted, granted)) {
        if (wanted <= 2 * CREATE_STEP) {
            VLOG("CreateDrobBox failed");
            qirmThrow(QIRM_NODYNPRESENT);
        }
        wanted -= CREATE_STEP;
    }
    VLOG("CreateDropBox succeeded");
}

// What the passes before the next index left in the drop box goes; their directories stay.
void clearEarlierPasses(const std::string& mountPoint, const std::vector<cfgEntry>& entries, uint32_t nextIndex)
{
    for (uint32_t i = 0; i < nextIndex && i < entries.size(); ++i) {
        const cfgEntry& e = entries[i];
        if (e.mode == modeFileCopy || e.mode == modeFileAppend) {
            std::string path = mountPoint + partitionRelative(e.dstName);
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                unlink(path.c_str());
            }
        }
    }
    runCleanUp("rm -f " + mountPoint + "FileChunk*" + " &> /dev/null");
}

// The end of the records that a filled pass carried: the next index, past a file
// whose cutting goes on there.
uint32_t carriedEnd(const std::vector<cfgEntry>& entries, uint32_t nextIndex)
{
    const bool cutting = nextIndex < entries.size() && (entries[nextIndex].copyState & STATE_BITS) == CUTTING;
    return cutting ? nextIndex + 1 : nextIndex;
}

// The update instruction's pass: the held-back Traq files and their File elements.
void fillInstruction(const std::vector<cfgEntry>& entries, const std::string& mountPoint, std::ostringstream& stream)
{
    for (const cfgEntry& e : entries) {
        if (!heldBack(e)) {
            continue;
        }
        VLOG("SrcName: ");
        VLOG(e.srcName);
        VLOG("DstName: ");
        VLOG(e.dstName);
        VLOG("traq");
        if (doCopy(mountPoint, e.dstName, e.srcName, modeTraq) < 0) {
            VLOG("doCopy failed");
            VLOG("Update instruction pass not filled");
            qirmThrow(QIRM_FINDMOUNTERR);
        }
        VLOG("doCopy succeeded");
        if (!AddCfgEntry(stream, e, false)) {
            VLOG("AddCfgEntry failed");
            VLOG("Update instruction pass not filled");
            qirmThrow(QIRM_FINDMOUNTERR);
        }
    }
}

// The staging's own clean-up, by the failing step's code, whether or not that step
// got as far as holding the drop box: detached where the failure can have left it
// attached, deleted where it can still exist. After a failed detach, or once the
// drop box was deleted or its delete refused, it is left as it is.
void cleanUpStaging(uint8_t code, bool cannotCarry, QirmAttachedPartition& attached, QirmDropBox& dropBox)
{
    const bool detach =
        code == QIRM_FINDMOUNTERR || code == QIRM_NODYNPRESENT || (code == QIRM_INTERROR && cannotCarry);
    if (detach) {
        if (!attached.armed()) {
            attached.arm(0, vexilPartInfo[dynPartSlot].partMask, 0);
        }
        VLOG(attached.detach() ? "DetachPartition succeeded" : "DetachPartition Failed");
    } else {
        attached.release();
    }
    if (detach || code == QIRM_SMCFAILED) {
        if (!dropBox.armed()) {
            dropBox.arm();
        }
        VLOG(dropBox.remove() ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
    } else {
        dropBox.release();
    }
}

} // namespace

bool secureVexil::CompleteCopyFile()
{
    uint32_t granted = 0;
    uint32_t nextIndex = 0;
    // Records before `performed` went in passes the controller confirmed, those
    // before `reached` in passes handed to it; `carried` ends the last pass filled.
    uint32_t performed = 0;
    uint32_t reached = 0;
    uint32_t carried = 0;
    HandOverAnswer answer = HandOverAnswer::notSent;
    // A queue the drop box cannot carry fails with 31, cleaned up as an unfilled pass is.
    bool cannotCarry = false;
    RunDropBox boxes(*this);
    // Declared outside the guarded body: the failure line comes before the clean-up.
    QirmDropBox dropBox(*this);
    QirmAttachedPartition attached(*this);

    auto stagingPass = [&](const std::string& mountPoint, std::ostringstream& stream) {
        clearEarlierPasses(mountPoint, cfgEntries, nextIndex);
        const uint32_t startIndex = nextIndex;
        const int32_t startOffset = cfgEntries[startIndex].splitOffset;
        if (!populateDynPart(mountPoint, stream, nextIndex, granted)) {
            VLOG("populateDynPart failed");
            qirmThrow(QIRM_FINDMOUNTERR);
        }
        // A pass that places nothing would be followed by the same pass for ever.
        if (nextIndex == startIndex && cfgEntries[startIndex].splitOffset == startOffset) {
            VLOG("Pass places nothing: the drop box leaves no room beside its margin");
            cannotCarry = true;
            qirmThrow(QIRM_INTERROR);
        }
        carried = carriedEnd(cfgEntries, nextIndex);
    };

    auto body = [&]() -> bool {
        if (cfgEntries.empty()) {
            // Nothing to stage: no drop box, the controller's storage is left as it is.
            l_state = 0;
            return true;
        }
        // The passes end with the last record they carry; held-back records follow on their own.
        size_t staged = 0;
        bool instruction = false;
        uint64_t instructionBytes = 0;
        for (size_t i = 0; i < cfgEntries.size(); ++i) {
            if (heldBack(cfgEntries[i])) {
                instruction = true;
                instructionBytes += static_cast<uint32_t>(cfgEntries[i].size);
            } else {
                staged = i + 1;
            }
        }

        uint32_t wanted = 0;
        CalculateAndAdjustPayloadSize(wanted);
        createStagingBox(boxes, maxPayloadSize, wanted, granted);
        dropBox.arm();
        uint64_t chunks = 0;
        if (const cfgEntry* file = fileWithTooManyChunks(cfgEntries, granted, chunks)) {
            // Refused before anything reaches the controller: its copy stays as it is.
            VLOG("Split File: " + file->srcName + " needs " + std::to_string(chunks) + " chunks, more than the " +
                 std::to_string(CHUNK_COUNT) + " a chunk number can count");
            cannotCarry = true;
            qirmThrow(QIRM_INTERROR);
        }
        while (nextIndex < staged) {
            handOverDropBox(*this, attached, DynMountPoint, stagingPass, answer);
            performed = nextIndex;
            reached = carried;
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

        if (instruction) {
            VLOG("Handing over the update instruction");
            createStagingBox(boxes, maxPayloadSize, dropBoxSize(instructionBytes, false), granted);
            dropBox.arm();
            handOverDropBox(
                *this, attached, DynMountPoint,
                [&](const std::string& mountPoint, std::ostringstream& stream) {
                    fillInstruction(cfgEntries, mountPoint, stream);
                },
                answer);
            // From here the controller holds the instruction and the staged image
            // is applied at the next reboot, whatever becomes of this drop box.
            if (dropBox.remove()) {
                VLOG("DeleteDropBox succeeded");
            } else {
                VLOG("DeleteDropBox Failed");
                VLOG("The update instruction is with the controller: the staging stands");
            }
        }
        l_state = 0;
        return true;
    };

    auto onFailure = [&](uint8_t code) {
        VLOG("copyPayload failed");
        cleanUpStaging(code, cannotCarry, attached, dropBox);
        if (answer != HandOverAnswer::notSent) {
            // The failing pass went to the controller, which may have placed its copies.
            reached = carried;
        }
        // Once the controller moved the repository aside, what this run left in
        // its place is no image to keep, nor one for an instruction still pending;
        // nor is a copy in a "current" that held nothing before (AddNFile's queue).
        const std::string current = nFileAdded != 0 ? "vex022/" + compId + "/current" : std::string();
        std::vector<cfgEntry> undo = repositoryUndo(cfgEntries, performed, reached, current);
        if (!undo.empty()) {
            static_cast<void>(RestoreRepository(std::move(undo), boxes));
        }
        // The staging's failure is the one reported, not that of its clean-up.
        storeErr(code);
        l_state = 0;
    };

    return QIRM_GUARDED(*this, false, body, onFailure);
}
