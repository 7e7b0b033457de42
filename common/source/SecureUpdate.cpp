// The signed-package secure update: the package, its signature file and
// "package.xml" go to the controller through the drop box that the begin step
// makes available, and the hash hand-over unpacks them there. Also the release
// of the steps' response blocks and the power-cycle flag. Their lines in the
// library log belong to the staging module.
#define QIRM_MODULE "CompleteCopyFile"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "qirmguard.h"
#include "qirmscope.h"
#include "secureVexil.h"

namespace
{

// Runs a signed update as a begin, process and end exchange with the controller, with the file
// staging between begin and process. CompleteSignedUnzip drives it: it checks the size, begins,
// mounts the drop box, has populateDynPart copy the files, writes the configuration and hands over
// its hash after unmounting. The three step methods look up their library entry point by name and
// leave the verdict to finishStep. The mount point found by CompleteSignedUnzip reaches
// populateDynPart through the shared DynMountPoint buffer, so it must be filled before that call.
const int32_t SECUPD_PENDING = 0x1002;
const uint8_t SUBCMD_BEGIN_SECUREUPDATE = 0x20;
const uint8_t SUBCMD_PROCESS_SECUREUPDATE = 0x22;
const uint8_t SUBCMD_END_SECUREUPDATE = 0x23;
const int32_t SECUPD_TIMEOUT = 750;

// The drop box's mount point.
char DynMountPoint[1024];

// Where "package.xml" goes: the destination's first component and its
// separator, then the name; empty when the destination has no separator.
std::string descriptionDestination(const std::string& destination)
{
    // With "vex022/fw.zip" the result is "vex022/package.xml"; deeper directories are dropped, so
    // "a/b/fw.zip" gives "a/package.xml".
    size_t at = destination.find_first_of("/\\");
    return at == std::string::npos ? std::string() : destination.substr(0, at + 1) + "package.xml";
}

// The messages of one step; `succeeded` is empty for the step that logs none.
struct StepTexts {
    // The tables below fill these fields by position, and six of them share one type, so a changed
    // order would compile and log the wrong texts.
    const char* entering;
    const char* missing;
    const char* pending;
    const char* pollFailed;
    const char* failed;
    const char* succeeded;
    // Given to the poll, so that it waits for the command of this very step.
    uint8_t subCommand;
};

const StepTexts beginTexts = {"Entering beginSecureUpdate",
                              "beginSecureUpdate : pfnBeginSecureUpdate is NULL ",
                              "beginSecureUpdate : pfnBeginSecureUpdate returned Pending status",
                              "beginSecureUpdate : PollVexilCmdComplete function returned false",
                              "beginSecureUpdate : pfnBeginSecureUpdate failed : Return Code - 0x",
                              "beginSecureUpdate Succeeded",
                              SUBCMD_BEGIN_SECUREUPDATE};
const StepTexts processTexts = {"Entering processSecureUpdate",
                                "processSecureUpdate : pfnProcessSecureUpdate is NULL ",
                                "processSecureUpdate : pfnProcessSecureUpdate returned Pending status",
                                "processSecureUpdate : PollVexilCmdComplete function returned false",
                                "processSecureUpdate : pfnProcessSecureUpdate failed : Return Code - 0x",
                                "",
                                SUBCMD_PROCESS_SECUREUPDATE};
const StepTexts endTexts = {"Entering endSecureUpdate",
                            "endSecureUpdate : pfnEndSecureUpdate is NULL ",
                            "endSecureUpdate : pfnEndSecureUpdate returned Pending status",
                            "endSecureUpdate : PollVexilCmdComplete function returned false",
                            "endSecureUpdate : pfnEndSecureUpdate failed : Return Code - 0x",
                            "endSecureUpdate Succeeded",
                            SUBCMD_END_SECUREUPDATE};

// What follows the call of a step's entry point: the pending protocol, the
// verdict and the release of the response block. A block the library handed
// out is given back on every path, so none is lost to a failed step.
bool finishStep(secureVexil& object, const StepTexts& texts, int32_t status, void* block)
{
    bool done = false;
    // Pending is tested before the block, so a null block is no failure here: the poll alone
    // decides.
    if (status == SECUPD_PENDING) {
        VLOG(texts.pending);
        done = object.PollVexilCmdComplete(QIRM_MAXPOLLCNT, texts.subCommand);
        if (!done) {
            VLOG(texts.pollFailed);
        }
    } else if (status != 0 || block == nullptr) {
        char code[16];
        // Four digits are a minimum: a negative status prints as eight, which still fits the
        // buffer.
        snprintf(code, sizeof code, "%04x", static_cast<unsigned int>(status));
        VLOG(std::string(texts.failed) + code);
    } else {
        done = true;
    }
    // A step without a success line needs an empty string, not a null pointer, because the first
    // character is read here.
    if (done && texts.succeeded[0] != '\0') {
        VLOG(texts.succeeded);
    }
    if (block != nullptr) {
        object.freeResponsePtr(block);
    }
    return done;
}

// Turns two hex digits into a byte: for "1fa0", position 0 gives 0x1f and position 2 gives 0xa0. A
// position at or past the end gives 0, and the bounds test keeps substr from throwing there.
uint8_t hexByte(const std::string& hash, size_t at)
{
    std::string pair = at < hash.size() ? hash.substr(at, 2) : std::string();
    return static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, 16));
}

} // namespace

void secureVexil::freeResponsePtr(void* block)
{
    auto pfnFree = reinterpret_cast<PFN_VNTIPMIFreeGeneric>(GetFunctPtr(FSTRVNTIPMIFREEGENERIC));
    if (pfnFree == nullptr) {
        VLOG("freeResponsePtr : Unable to Free Memory");
        return;
    }
    qirmLibraryCall(pfnFree, block);
}

bool secureVexil::beginSecureUpdate(uint32_t payloadSize)
{
    VLOG(beginTexts.entering);
    auto pfnBegin =
        reinterpret_cast<PFN_VNTIPMOEMVexilBeginSecureUpdate>(GetFunctPtr(FSTRVNTIPMOEMVEXILBEGINSECUREUPDATE));
    if (pfnBegin == nullptr) {
        VLOG(beginTexts.missing);
        return false;
    }
    auto blocks = static_cast<uint16_t>(payloadSize >> 15);
    VLOG("beginSecureUpdate : Payload Size : " + std::to_string(blocks));
    uint8_t output = 0;
    int32_t status = 1;
    void* block = qirmLibraryCall(pfnBegin, 0, 255, 1200, blocks, curSession.handle, SECUPD_TIMEOUT, &output, &status);
    return finishStep(*this, beginTexts, status, block);
}

bool secureVexil::processSecureUpdate(const std::string& hash)
{
    VLOG(processTexts.entering);
    auto pfnProcess =
        reinterpret_cast<PFN_VNTIPMOEMVexilProcessSecureUpdate>(GetFunctPtr(FSTRVNTIPMOEMVEXILPROCESSSECUREUPDATE));
    if (pfnProcess == nullptr) {
        VLOG(processTexts.missing);
        return false;
    }
    uint8_t digest[16];
    for (size_t i = 0; i < sizeof digest; ++i) {
        digest[i] = hexByte(hash, 2 * i);
    }
    uint8_t output = 0;
    int32_t status = 1;
    void* block = qirmLibraryCall(pfnProcess, 0, 255, 0, sizeof digest, curSession.handle, SECUPD_TIMEOUT, digest,
                                  &output, &status);
    return finishStep(*this, processTexts, status, block);
}

bool secureVexil::endSecureUpdate()
{
    VLOG(endTexts.entering);
    auto pfnEnd = reinterpret_cast<PFN_VNTIPMOEMVexilEndSecureUpdate>(GetFunctPtr(FSTRVNTIPMOEMVEXILENDSECUREUPDATE));
    if (pfnEnd == nullptr) {
        VLOG(endTexts.missing);
        return false;
    }
    uint8_t output = 0;
    int32_t status = 1;
    void* block = qirmLibraryCall(pfnEnd, 0, 255, 0, curSession.handle, SECUPD_TIMEOUT, &output, &status);
    return finishStep(*this, endTexts, status, block);
}

int32_t secureVexil::regPowerCycle()
{
    if (setStateFlag(5) != 0) {
        VLOG("Setting the SSM flag failed");
        return -1;
    }
    VLOG("Setting the SSM flag succeeded");
    return 0;
}

// Copies the payload, its ".sig" companion and the package description, then describes the payload
// in the configuration stream. It works on the first pending entry and stops at the first failure;
// a negative doCopy result is one.
bool secureVexil::populateDynPart(std::ostringstream& stream)
{
    VLOG("Entering populateDynPart");
    auto fail = [&](const char* message) {
        VLOG(message);
        VLOG("populateDynPart failed");
        return false;
    };
    if (cfgEntries.empty()) {
        return fail("No pending operation to stage");
    }
    // A copy of the front entry; the names of the other two files are derived from it.
    const cfgEntry first = cfgEntries.front();
    const std::string mountPoint = DynMountPoint;
    if (doCopy(mountPoint, first.dstName, first.srcName, first.mode) < 0) {
        return fail("doCopy of Payload zip failed");
    }
    VLOG("doCopy of Payload zip succeeded");
    if (doCopy(mountPoint, first.dstName + ".sig", first.srcName + ".sig", first.mode) < 0) {
        return fail("doCopy of Signature file failed");
    }
    VLOG("doCopy of Signature file succeeded");
    if (doCopy(mountPoint, descriptionDestination(first.dstName), "package.xml", first.mode) < 0) {
        return fail("doCopy of Package XML file failed");
    }
    VLOG("doCopy of Package XML file succeeded");
    // Added last, so the configuration does not name a payload whose three files are not all in
    // place.
    if (!AddCfgEntry(stream, first, false)) {
        return fail("AddCfgEntry failed");
    }
    return true;
}

// The state that cleanup needs lives outside the body, so that onFailure can still see how far the
// sequence got. Each failing step throws a code, and that code decides whether the update is also
// ended on the controller.
bool secureVexil::CompleteSignedUnzip()
{
    bool begun = false;
    std::unique_ptr<std::ostringstream> stream;
    // Declared outside the guarded body: the failure line comes before the unmount.
    std::optional<QirmMountedVolume> mounted;

    auto body = [&]() -> bool {
        uint32_t size = 0;
        CalculateAndAdjustPayloadSize(size);
        // Tested before the begin step, so an oversized payload is turned down without involving
        // the controller.
        if (size > maxPayloadSize) {
            VLOG("Payload size exceeds Maximum Dynamic partition size.");
            qirmThrow(QIRM_PAYLOADSIZEGTMAX);
        }
        // Nothing to stage: the controller is not asked to begin anything.
        if (cfgEntries.empty()) {
            VLOG("No pending operation to stage");
            qirmThrow(QIRM_FINDMOUNTERR);
        }
        if (!beginSecureUpdate(size)) {
            VLOG("Begin Secure Update failed.");
            qirmThrow(QIRM_BEGIN_SECUREUPDATE_FAILED);
        }
        // Set only after the begin step succeeded; from here on a failure may have to end the
        // update.
        begun = true;
        stream = std::make_unique<std::ostringstream>(std::ios::out | std::ios::binary);
        AddCfgHdr(*stream);
        if (!mountDynPartition()) {
            VLOG("mountDynPartition did not succeed.");
            qirmThrow(QIRM_FINDMOUNTERR);
        }
        // From here the mounted volume is tracked, so the failure handler can release it.
        mounted.emplace(QirmMountedVolume::dropBox(*this));
        if (getDynPartDrive(dynDriveName.c_str(), DynMountPoint) == 0 || DynMountPoint[0] == '\0') {
            VLOG("Dynamic Partition Mount Point NOT found");
            qirmThrow(QIRM_FINDMOUNTERR);
        }
        VLOG("Dynamic Partition Mount Point: ");
        VLOG(DynMountPoint);
        if (!populateDynPart(*stream)) {
            VLOG("populateDynPart failed");
            qirmThrow(QIRM_FINDMOUNTERR);
        }
        AddCfgFtr(*stream);
        std::string hash;
        // Fills in the hash that the process step hands over. It writes to the drop box and so
        // must run before the unmount.
        if (!WriteCfgFile(DynMountPoint, stream->str(), hash)) {
            qirmThrow(QIRM_FINDMOUNTERR);
        }
        stream.reset();
        // A failed unmount is logged but does not stop the sequence.
        if (!mounted->unmount()) {
            VLOG("umountDynPartition failed.");
        }
        ESX_RemoveEntries(0, vexilPartInfo[dynPartSlot].partMask, 0);
        if (!processSecureUpdate(hash)) {
            VLOG("processSecureUpdate failed");
            qirmThrow(QIRM_PROCESS_SECUREUPDATE_FAILED);
        }
        if (!endSecureUpdate()) {
            VLOG("EndSecureUpdate Failed");
            qirmThrow(QIRM_END_SECUREUPDATE_FAILED);
        }
        VLOG("EndSecureUpdate succeeded");
        // Reached only when the end step has succeeded as well, so the flag is not set by a
        // partial run.
        copyVerified = true;
        l_state = 0;
        return true;
    };

    auto onFailure = [&](uint8_t code) {
        VLOG("copyPayload failed");
        stream.reset();
        // The drop box is not left mounted on the host, whatever failed.
        if (mounted && mounted->armed() && !mounted->unmount()) {
            VLOG("umountDynPartition failed.");
        }
        // A failed begin leaves nothing to end, and a failed end step is not repeated: its code is
        // not among the two tested here.
        if (begun && (code == QIRM_FINDMOUNTERR || code == QIRM_PROCESS_SECUREUPDATE_FAILED)) {
            VLOG(endSecureUpdate() ? "EndSecureUpdate succeeded" : "EndSecureUpdate Failed");
        }
        l_state = 0;
    };

    return QIRM_GUARDED(*this, false, body, onFailure);
}
