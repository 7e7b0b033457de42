// The instrumentation IPMI library stand-in: command entry, system-information
// entry and its free entry. Variants built with SIM_OMIT_<entry> lack that entry.
#include "kestra.h"
#include "orqipmi.h"
#include "simstate.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// Blocks handed out by this copy of the library, by address: id and whether freed.
struct Block {
    long id;
    bool freed;
};
std::mutex blockLock;
std::map<void*, Block>* blocks = new std::map<void*, Block>();

// Blocks stay allocated after their free so a second free is still recognised;
// they go when the library is unloaded.
__attribute__((destructor)) void releaseBlocks()
{
    for (auto& kv : *blocks)
        std::free(kv.first);
    delete blocks;
    blocks = nullptr;
}

// Ledger name of a block: the process and the block's id in it.
[[maybe_unused]] std::string blockName(long id)
{
    return sim::num(getpid()) + "." + sim::num(id);
}

[[maybe_unused]] std::string recordLine(const _OrqIPMICmdIoctlReq& r, const uint8_t* reqData, uint32_t reqlen)
{
    char head[128];
    std::snprintf(head, sizeof head,
                  "ipmi VNTIPMCommand type=%u addr=%02x lun=%u reqlen=%u rsplen=%u req=", r.requestType, r.slaveAddress,
                  r.lun, r.requestLength, r.responseLength);
    return head + sim::hex(reqData, reqlen > 40 ? 40 : reqlen);
}

// A zeroed block of `length` bytes with its id (counted per process from 1),
// entered in the ledger of blocks to be given back.
[[maybe_unused]] void* handOutBlock(size_t length, long& id)
{
    void* block = std::calloc(length, 1);
    if (!block)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(blockLock);
        id = static_cast<long>(blocks->size()) + 1;
        (*blocks)[block] = Block{id, false};
    }
#ifdef SIM_OMIT_VNTIPMIFreeGeneric
    sim::blockLedger("kept " + blockName(id)); // no entry to hand it back to
#else
    sim::blockLedger("given " + blockName(id));
#endif
    return block;
}

} // namespace

#ifndef SIM_OMIT_VNTIPMCommand
SIM_EXPORT uint16_t VNTIPMCommand(_OrqIPMICmdIoctlReq* request, _OrqIPMICmdIoctlReq* response)
{
    if (!request || !response) {
        sim::journal("ipmi VNTIPMCommand null record -> undelivered");
        return 0;
    }
    _OrqIPMICmdIoctlReq record;
    std::memcpy(&record, request, sizeof record);
    std::string line = recordLine(record, record.data, record.requestLength);
    // One record is the request and the response at once.
    std::string refused = request == response ? "" : "response record not the request record";

    sim::Scenario scenario;
    if (!sim::loadScenario(scenario))
        return 0;
    kestra::Outcome outcome;
    {
        sim::ControllerState state;
        if (!state.ok()) {
            sim::journal(line + " -> undelivered status=0 rsp= error=no controller state");
            return 0;
        }
        outcome = kestra::command(scenario, state, record, refused);
    }
    if (!outcome.delivered) {
        sim::journal(line + " -> undelivered status=" + sim::num(request->status) + " rsp=");
        return 0;
    }
    uint32_t n = record.responseLength > 40 ? 40 : record.responseLength;
    std::string answer = "status=" + sim::num(record.status) + " rsp=" + sim::hex(record.data, n);
    if (!outcome.malformed.empty())
        answer += " malformed=" + outcome.malformed;
    // The controller has acted and answered; an interrupted wait loses the answer.
    if (sim::signalDuringWait("ipmi", outcome.waitSignal)) {
        sim::journal(line + " -> interrupted " + answer);
        return 0;
    }
    std::memcpy(response, &record, sizeof record);
    sim::journal(line + " -> delivered " + answer);
    sim::signalCaller("ipmi", outcome.signal);
    return 1;
}
#endif

#ifndef SIM_OMIT_VNTIPMGetSystemInfoParameter
SIM_EXPORT uint8_t* VNTIPMGetSystemInfoParameter(int32_t reserved1, int32_t reserved2, uint8_t parameter,
                                                 uint8_t setSelector, uint8_t blockSelector, int32_t length,
                                                 int32_t* status, int32_t timeout)
{
    std::string args = "args=" + sim::num(reserved1) + "," + sim::num(reserved2) + "," + sim::num(parameter) + "," +
                       sim::num(setSelector) + "," + sim::num(blockSelector) + "," + sim::num(length) + "," +
                       sim::num(timeout);
    std::string line = "ipmi VNTIPMGetSystemInfoParameter " + args;
    sim::Scenario scenario;
    if (!sim::loadScenario(scenario)) {
        if (status)
            *status = -1;
        return nullptr;
    }
    if (!status) {
        sim::journal(line + " -> status=none block=none");
        return nullptr;
    }
    const sim::FaultRule* rule = nullptr;
    int waitSignal = 0;
    {
        sim::ControllerState state;
        unsigned n = state.count("sysinfo");
        rule = scenario.fault("sysinfo", n);
        waitSignal = scenario.signalFor("sysinfo", n, true);
    }
    // The call's fixed shape: the host's length and time-out, and a status that
    // starts at 1 so that an entry which never wrote it cannot pass for success.
    std::string bad;
    if (length != 0x12)
        bad = "length " + sim::num(length) + " not 18";
    else if (timeout != 750)
        bad = "time-out " + sim::num(timeout) + " not 750";
    else if (*status != 1)
        bad = "incoming status " + sim::num(*status) + " not 1";
    int32_t result = 0;
    if (rule && rule->action == "undelivered")
        result = -1;
    else if (reserved1 != 0 || reserved2 != 0 || !bad.empty())
        result = 0xC7; // request data invalid
    else if (rule && rule->action == "status")
        result = static_cast<int32_t>(rule->arg1);
    else if (parameter != 0xDD || setSelector != 2 || blockSelector != 0)
        result = 0x80; // parameter not supported
    if (result != -1 && sim::signalDuringWait("ipmi", waitSignal)) {
        *status = -1;
        sim::journal(line + " -> interrupted status=-1 block=none");
        return nullptr;
    }
    if (result != 0) {
        *status = result;
        sim::journal(line + " -> status=" + sim::num(result) + " block=none" +
                     (result == 0xC7 && !bad.empty() ? " malformed=" + bad : std::string()));
        return nullptr;
    }
    long id = 0;
    auto* block = static_cast<uint8_t*>(handOutBlock(static_cast<size_t>(length), id));
    if (!block) {
        *status = -1;
        return nullptr;
    }
    if (length > 10)
        block[10] = static_cast<uint8_t>(scenario.kestraGeneration);
    *status = 0;
    sim::journal(line + " -> status=0 block=" + sim::num(id));
    return block;
}
#endif

#ifndef SIM_OMIT_VNTIPMIFreeGeneric
SIM_EXPORT void VNTIPMIFreeGeneric(void* block)
{
    std::string verdict;
    long id = 0;
    {
        std::lock_guard<std::mutex> guard(blockLock);
        auto it = blocks->find(block);
        if (it == blocks->end()) {
            verdict = "unknown";
        } else if (it->second.freed) {
            verdict = "double";
            id = it->second.id;
        } else {
            it->second.freed = true;
            verdict = "ok";
            id = it->second.id;
        }
    }
    sim::blockLedger(id ? (verdict == "ok" ? "freed " : "double ") + blockName(id) : "unknown " + sim::num(getpid()));
    sim::journal("ipmi VNTIPMIFreeGeneric block=" + (id ? sim::num(id) : std::string("none")) + " " + verdict);
}
#endif

#ifndef SIM_OMIT_VNTIPMOEMVexilBeginSecureUpdate
SIM_EXPORT void* VNTIPMOEMVexilBeginSecureUpdate(int32_t reserved, int32_t target, int32_t option, uint16_t blocks,
                                                 uint16_t handle, int32_t timeout, uint8_t* output, int32_t* status)
{
    return kestra::secureUpdateBegin(reserved, target, option, blocks, handle, timeout, output, status, handOutBlock);
}
#endif

#ifndef SIM_OMIT_VNTIPMOEMVexilProcessSecureUpdate
SIM_EXPORT void* VNTIPMOEMVexilProcessSecureUpdate(int32_t reserved, int32_t target, int32_t option, int32_t hashLength,
                                                   uint16_t handle, int32_t timeout, const uint8_t* hash,
                                                   uint8_t* output, int32_t* status)
{
    return kestra::secureUpdateProcess(reserved, target, option, hashLength, handle, timeout, hash, output, status,
                                       handOutBlock);
}
#endif

#ifndef SIM_OMIT_VNTIPMOEMVexilEndSecureUpdate
SIM_EXPORT void* VNTIPMOEMVexilEndSecureUpdate(int32_t reserved, int32_t target, int32_t option, uint16_t handle,
                                               int32_t timeout, uint8_t* output, int32_t* status)
{
    return kestra::secureUpdateEnd(reserved, target, option, handle, timeout, output, status, handOutBlock);
}
#endif
