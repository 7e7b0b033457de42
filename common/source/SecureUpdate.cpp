// The secure-update steps of a signed package (begin, hash hand-over, end), the
// release of their response blocks, and the power-cycle flag. Their lines in the
// library log belong to the staging module.
#define QIRM_MODULE "CompleteCopyFile"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qirmguard.h"
#include "secureVexil.h"

namespace
{

const int32_t SECUPD_PENDING = 0x1002;
const uint8_t SUBCMD_BEGIN_SECUREUPDATE = 0x20;
const uint8_t SUBCMD_PROCESS_SECUREUPDATE = 0x22;
const uint8_t SUBCMD_END_SECUREUPDATE = 0x23;
const int32_t SECUPD_TIMEOUT = 750;

// The messages of one step; `succeeded` is empty for the step that logs none.
struct StepTexts {
    const char* entering;
    const char* missing;
    const char* pending;
    const char* pollFailed;
    const char* failed;
    const char* succeeded;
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
    if (status == SECUPD_PENDING) {
        VLOG(texts.pending);
        done = object.PollVexilCmdComplete(QIRM_MAXPOLLCNT, texts.subCommand);
        if (!done) {
            VLOG(texts.pollFailed);
        }
    } else if (status != 0 || block == nullptr) {
        char code[16];
        snprintf(code, sizeof code, "%04x", static_cast<unsigned int>(status));
        VLOG(std::string(texts.failed) + code);
    } else {
        done = true;
    }
    if (done && texts.succeeded[0] != '\0') {
        VLOG(texts.succeeded);
    }
    if (block != nullptr) {
        object.freeResponsePtr(block);
    }
    return done;
}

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
    pfnFree(block);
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
    void* block = pfnBegin(0, 255, 1200, blocks, curSession.handle, SECUPD_TIMEOUT, &output, &status);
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
    void* block = pfnProcess(0, 255, 0, sizeof digest, curSession.handle, SECUPD_TIMEOUT, digest, &output, &status);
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
    void* block = pfnEnd(0, 255, 0, curSession.handle, SECUPD_TIMEOUT, &output, &status);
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
