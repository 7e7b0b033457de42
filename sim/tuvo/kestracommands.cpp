// The controller's commands besides the storage sub-commands: storage kind
// and access, power supplies, system type, dependency check, cold reset, the
// watchdog and the system-information parameter.
#include "kestractx.h"

namespace kestra
{
namespace detail
{

namespace
{

void storageKind(Ctx& c, unsigned answer)
{
    c.r[3] = static_cast<uint8_t>(answer);
}

void psuVersion(Ctx& c)
{
    // Byte 3 counts supplies from 0: with psuCount 2, values 0 and 1 pass and 2 is out of range.
    if (c.q[3] >= c.sc.psuCount) {
        c.cc() = CC_OUT_OF_RANGE;
        return;
    }
    uint32_t v = c.sc.psuVersion;
    // Low byte first: 0x01020304 goes out as 04 03 02 01 in bytes 9 to 12.
    for (int i = 0; i < 4; ++i)
        c.r[9 + i] = static_cast<uint8_t>(v >> (8 * i));
    // The text has bytes 13 to 28, so it is cut after 16 characters; a shorter one leaves zeros
    // behind it.
    for (size_t i = 0; i < c.sc.psuText.size() && 13 + i < 29; ++i)
        c.r[13 + i] = static_cast<uint8_t>(c.sc.psuText[i]);
}

void systemInfoParam(Ctx& c)
{
    c.r[11] = static_cast<uint8_t>(c.sc.psuCount);
}

// Closing the session makes its handle invalid, and the erased keys end a pending request and a
// half-sent hash. The drop box itself survives, only detached. The refuse count makes that many
// later session starts fail.
void coldReset(Ctx& c)
{
    withdrawAll(c);
    c.st.setNum("session.open", 0);
    c.st.erase("pending.sub");
    c.st.erase("copy.parts");
    c.st.setNum("coldreset.refuse", c.sc.coldresetRefuse);
    c.st.setNum("coldresets", c.st.getNum("coldresets") + 1);
}

void watchdog(Ctx& c)
{
    // Timer use byte: bit 6 set keeps the timer running.
    c.st.set("watchdog", (c.q[2] & 0x40) ? "running" : "stopped");
}

} // namespace

// The response starts out zeroed, so a command that sets no completion code answers success.
void dispatch(Ctx& c)
{
    const uint8_t* q = c.q;
    if (q[0] == 0xC0) {
        switch (q[1]) {
        case 0xA2:
            runStorage(c, q[2]);
            return;
        case 0xAD:
            storageKind(c, c.sc.vexilKind);
            return;
        case 0xAE:
            storageKind(c, c.sc.vexilAccess);
            return;
        case 0xB0:
            psuVersion(c);
            return;
        case 0xBD:
            // This answer travels in the completion code itself, not in a data byte.
            c.cc() = static_cast<uint8_t>(c.sc.monolithic);
            return;
        case 0xBF:
            c.r[3] = static_cast<uint8_t>(c.sc.depcheckMajor);
            c.r[4] = static_cast<uint8_t>(c.sc.depcheckMinor);
            return;
        default:
            break;
        }
    } else if (q[0] == 0x18) {
        switch (q[1]) {
        case 0x02:
            coldReset(c);
            return;
        case 0x24:
            watchdog(c);
            return;
        case 0x59:
            systemInfoParam(c);
            return;
        default:
            break;
        }
    }
    c.cc() = CC_INVALID_COMMAND;
}

} // namespace detail
} // namespace kestra
