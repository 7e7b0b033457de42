// The BIOS-access library stand-in. SIM_BIOS_GEN selects the generation: 40
// exports the handle-based ZEP entries, 50 and 63 the VNTBAS entries.
// SIM_OMIT_<entry> leaves one entry out (variants).
#include "simstate.h"
#include "tuvoapi.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>

#ifndef SIM_BIOS_GEN
#error "SIM_BIOS_GEN must be 40, 50 or 63"
#endif
#ifndef SIM_VENDOR_ID
#error "SIM_VENDOR_ID must be the build's vendor identifier"
#endif

// Answers BIOS queries and flash requests from a scenario and the state directory. The exported
// entries are thin wrappers: version entries go to versionText and apiVersion, command entries to
// smbios. In generation 40, handleKnown first checks that ZEPOpen issued the handle. The helpers
// load the scenario, refuse null pointers, look up fault rules, fill the caller's memory and
// journal the result. A return of 1 means the call was delivered; how a command fared is in the
// block's status. A flash command records the image path in a pending file, which the cancel
// command removes.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

const char* const GEN = SIM_BIOS_GEN == 40 ? "40" : SIM_BIOS_GEN == 50 ? "50" : "63";

// Common start of the journal lines, naming the entry and generation. The helpers are marked
// maybe_unused because a build that omits entries can leave them without a caller.
[[maybe_unused]] std::string tag(const char* entry)
{
    return std::string("bios ") + entry + " gen=" + GEN;
}

// The rules for this call of the entry (and of entry:cmd): the first fault rule,
// and the signal of a `signal ... wait` rule, the one for entry:cmd first.
struct CallRules {
    const sim::FaultRule* fault = nullptr;
    int waitSignal = 0;
};

[[maybe_unused]] CallRules rulesFor(const sim::Scenario& scenario, const std::string& entry, long cmd = -1)
{
    sim::ControllerState state;
    CallRules rules;
    if (cmd >= 0) {
        std::string kind = "bios:" + entry + ":" + sim::num(cmd);
        unsigned n = state.count(kind);
        rules.fault = scenario.fault(kind, n);
        rules.waitSignal = scenario.signalFor(kind, n, true);
    }
    unsigned n = state.count("bios:" + entry);
    if (!rules.fault)
        rules.fault = scenario.fault("bios:" + entry, n);
    if (!rules.waitSignal)
        rules.waitSignal = scenario.signalFor("bios:" + entry, n, true);
    return rules;
}

// After the BIOS acted: an interrupted wait loses the answer, and the entry returns 0.
[[maybe_unused]] bool interrupted(const CallRules& rules, const std::string& line)
{
    if (!sim::signalDuringWait("bios", rules.waitSignal))
        return false;
    sim::journal(line + " -> 0 interrupted");
    return true;
}

[[maybe_unused]] uint16_t versionText(const char* entry, char* version)
{
    sim::Scenario scenario;
    if (!sim::loadScenario(scenario))
        return 0;
    if (!version) {
        sim::journal(tag(entry) + " buffer=null -> 0");
        return 0;
    }
    const CallRules rules = rulesFor(scenario, entry);
    if (rules.fault && rules.fault->action == "undelivered") {
        sim::journal(tag(entry) + " -> 0");
        return 0;
    }
    if (interrupted(rules, tag(entry)))
        return 0;
    // After a reboot that applied an image, the BIOS reports that image's version.
    std::string text = sim::runningBiosVersion(scenario).substr(0, TUVO_VERSION_LEN - 1);
    std::memcpy(version, text.c_str(), text.size() + 1);
    sim::journal(tag(entry) + " -> 1 version=" + text);
    return 1;
}

[[maybe_unused]] uint16_t apiVersion(const char* entry, int8_t* version)
{
    sim::Scenario scenario;
    if (!sim::loadScenario(scenario))
        return 0;
    if (!version) {
        sim::journal(tag(entry) + " buffer=null -> 0");
        return 0;
    }
    const CallRules rules = rulesFor(scenario, entry);
    if (rules.fault && rules.fault->action == "undelivered") {
        sim::journal(tag(entry) + " -> 0");
        return 0;
    }
    if (interrupted(rules, tag(entry)))
        return 0;
    version[0] = static_cast<int8_t>(scenario.biosApiMajor);
    version[1] = static_cast<int8_t>(scenario.biosApiMinor);
    sim::journal(tag(entry) + " -> 1 version=" + sim::num(version[0]) + "." + sim::num(version[1]));
    return 1;
}

// Shared by the flash and cancel commands, so both act on the same file.
[[maybe_unused]] std::string pendingFlashPath()
{
    return sim::stateDir() + "/controller/pending_flash";
}

// Runs one request block. Returns the entry's result (1 delivered).
[[maybe_unused]] uint16_t smbios(const char* entry, TuvoSmbiosRequest* block)
{
    sim::Scenario scenario;
    if (!sim::loadScenario(scenario))
        return 0;
    if (!block) {
        sim::journal(tag(entry) + " block=null -> 0");
        return 0;
    }
    uint32_t cmd = block->command;
    std::string line = tag(entry) + " cmd=" + sim::num(cmd);
    const CallRules rules = rulesFor(scenario, entry, cmd);
    const sim::FaultRule* rule = rules.fault;
    if (rule && rule->action == "undelivered") {
        sim::journal(line + " -> 0");
        return 0;
    }
    if (rule && rule->action == "status") {
        if (interrupted(rules, line))
            return 0;
        block->status = static_cast<uint32_t>(rule->arg1);
        sim::journal(line + " -> 1 status=" + sim::num(block->status));
        return 1;
    }
    uint32_t status = 0;
    std::string detail;
    switch (cmd) {
    case TUVO_CMD_SMBIOS_INFO:
        tuvoSet<uint16_t>(*block, TUVO_OFF_MAX_STRUCT, static_cast<uint16_t>(scenario.biosMaxStruct));
        detail = " maxstruct=" + sim::num(scenario.biosMaxStruct);
        break;
    case TUVO_CMD_SMBIOS_STRUCT: {
        uint8_t type = tuvoGet<uint8_t>(*block, TUVO_OFF_STRUCT_TYPE);
        uint16_t zero = tuvoGet<uint16_t>(*block, TUVO_OFF_STRUCT_ZERO);
        uint16_t size = tuvoGet<uint16_t>(*block, TUVO_OFF_STRUCT_SIZE);
        auto* buffer = tuvoGet<uint8_t*>(*block, TUVO_OFF_STRUCT_BUF);
        detail = " type=" + sim::num(type) + " size=" + sim::num(size);
        const auto& record = scenario.biosSmbiosD0;
        if (type != 0xD0 || zero != 0 || !buffer) {
            status = 1;
            detail += " refused";
        } else if (size < record.size()) {
            status = 2; // buffer too small
            detail += " short-buffer";
        } else {
            std::memcpy(buffer, record.data(), record.size());
        }
        break;
    }
    case TUVO_CMD_FLASH_CAPABILITY:
        tuvoSet<uint16_t>(*block, TUVO_OFF_CAPABILITY, static_cast<uint16_t>(scenario.biosCapable));
        detail = " capable=" + sim::num(scenario.biosCapable);
        break;
    case TUVO_CMD_FLASH: {
        auto* path = tuvoGet<const char*>(*block, TUVO_OFF_IMAGE_PATH);
        if (!path) {
            status = 1;
            detail = " path=null";
            break;
        }
        std::string p(path, strnlen(path, 4096));
        detail = " path=" + p;
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            status = 3; // image not readable
            detail += " unreadable";
        } else if (!sim::makeDirs(sim::stateDir() + "/controller") || !sim::writeFile(pendingFlashPath(), p + "\n")) {
            status = 1;
        }
        break;
    }
    case TUVO_CMD_CANCEL:
        std::remove(pendingFlashPath().c_str());
        break;
    default:
        status = 1;
        detail = " unknown-command";
        break;
    }
    if (interrupted(rules, line + detail))
        return 0;
    block->status = status;
    sim::journal(line + detail + " -> 1 status=" + sim::num(status));
    return 1;
}

#if SIM_BIOS_GEN == 40
// Guards both openHandles and nextHandle, which calls from several threads may share.
std::mutex handleLock;
std::set<int32_t> openHandles;
// Counts upwards and is not wound back on close, so a closed handle's number is not given to the
// next opener.
[[maybe_unused]] int32_t nextHandle = 7;

// A call with a handle that ZEPOpen did not give out is journaled and refused.
[[maybe_unused]] bool handleKnown(const char* entry, int32_t handle)
{
    {
        // The inner block releases the lock before the refusal is journaled.
        std::lock_guard<std::mutex> guard(handleLock);
        if (openHandles.count(handle) != 0)
            return true;
    }
    sim::journal(tag(entry) + " handle=" + sim::num(handle) + " unknown-handle -> 0");
    return false;
}
#endif

} // namespace

#if SIM_BIOS_GEN == 40

#ifndef SIM_OMIT_ZEPOpen
SIM_EXPORT int32_t ZEPOpen(uint16_t vendorId, int32_t one)
{
    sim::Scenario scenario;
    if (!sim::loadScenario(scenario))
        return -1;
    char args[64];
    // The longest result is 30 characters, with an 11-character negative arg, so it fits the 64
    // bytes.
    std::snprintf(args, sizeof args, " vendor=0x%04x arg=%d", vendorId, one);
    std::string line = tag("ZEPOpen") + args;
    sim::ControllerState state;
    // The count is taken before the arguments are checked, so calls refused for a wrong vendor or
    // argument go through it too. The rule key has no "bios:" prefix, unlike those in faultFor.
    const sim::FaultRule* rule = scenario.fault("ZEPOpen", state.count("ZEPOpen"));
    if ((rule && rule->action == "fail") || vendorId != SIM_VENDOR_ID || one != 1) {
        sim::journal(line + " -> -1");
        return -1;
    }
    std::lock_guard<std::mutex> guard(handleLock);
    int32_t handle = nextHandle++;
    openHandles.insert(handle);
    sim::journal(line + " -> " + sim::num(handle));
    return handle;
}
#endif

#ifndef SIM_OMIT_ZEPClose
SIM_EXPORT void ZEPClose(int32_t handle)
{
    bool known;
    {
        std::lock_guard<std::mutex> guard(handleLock);
        // erase returns how many entries it removed, so a second close of the same handle is
        // journaled as unknown. The caller gets no result either way.
        known = openHandles.erase(handle) != 0;
    }
    sim::journal(tag("ZEPClose") + " handle=" + sim::num(handle) + " -> " + (known ? "ok" : "unknown"));
}
#endif

#ifndef SIM_OMIT_ZEPBIOSVersion
SIM_EXPORT uint16_t ZEPBIOSVersion(int32_t handle, char* version)
{
    // An unknown handle returns 0 before the scenario is loaded or a fault rule is looked up.
    if (!handleKnown("ZEPBIOSVersion", handle))
        return 0;
    return versionText("ZEPBIOSVersion", version);
}
#endif

#ifndef SIM_OMIT_ZEPAPIVersion
SIM_EXPORT uint16_t ZEPAPIVersion(int32_t handle, int8_t* version)
{
    if (!handleKnown("ZEPAPIVersion", handle))
        return 0;
    return apiVersion("ZEPAPIVersion", version);
}
#endif

#ifndef SIM_OMIT_ZEPSMBIOSCommand
SIM_EXPORT uint16_t ZEPSMBIOSCommand(int32_t handle, TuvoSmbiosRequest* block)
{
    if (!handleKnown("ZEPSMBIOSCommand", handle))
        return 0;
    return smbios("ZEPSMBIOSCommand", block);
}
#endif

#else

#ifndef SIM_OMIT_VNTBASBIOSVersion
// The VNTBAS entries take no handle, so there is nothing to open first.
SIM_EXPORT uint16_t VNTBASBIOSVersion(char* version)
{
    return versionText("VNTBASBIOSVersion", version);
}
#endif

#ifndef SIM_OMIT_VNTBASAPIVersion
SIM_EXPORT uint16_t VNTBASAPIVersion(int8_t* version)
{
    return apiVersion("VNTBASAPIVersion", version);
}
#endif

#ifndef SIM_OMIT_VNTBASSMBIOSCommand
SIM_EXPORT uint16_t VNTBASSMBIOSCommand(TuvoSmbiosRequest* block)
{
    return smbios("VNTBASSMBIOSCommand", block);
}
#endif

#endif
