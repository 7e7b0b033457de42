// Power-supply queries, sent without the storage transport, and the file-system flush.
#include <cstring>

#include "hostCommand.h"
#include "ipmiFrame.h"
#include "qirmguard.h"
#include "secureVexil.h"

#define QIRM_MODULE "psu"

namespace
{

// Sends a hand-framed request; false when it was not delivered.
bool sendRaw(_OrqIPMICmdIoctlReq& record, uint32_t requestLength, uint32_t responseLength)
{
    frameIPMIRequest(record, requestLength, responseLength);
    if (deliverIPMI(record) == 0) {
        VLOG("TUVO Command ERROR");
        return false;
    }
    return true;
}

} // namespace

int secureVexil::getPSCount(int32_t& count)
{
    _OrqIPMICmdIoctlReq record;
    memset(&record, 0, sizeof record);
    const uint8_t request[] = {0x18, 0x59, 0x00, 0xEA, 0x00, 0x00};
    memcpy(record.data, request, sizeof request);
    // On failure the caller's count is left as it was.
    if (!sendRaw(record, sizeof request, 30)) {
        return -1;
    }
    count = record.data[11];
    return 0;
}

int secureVexil::getPSUVersion(uint8_t index, uint32_t& version, std::string& text, uint32_t& flag)
{
    _OrqIPMICmdIoctlReq record;
    memset(&record, 0, sizeof record);
    const uint8_t request[] = {0xC0, 0xB0, 0x0A, index};
    memcpy(record.data, request, sizeof request);
    if (!sendRaw(record, sizeof request, 30)) {
        return -1;
    }
    flag = (record.data[4] != 0 || record.data[5] != 0) ? 1 : 0;
    // Little-endian: bytes 9 to 12 holding 01 02 00 00 give 0x201, or 513. Each byte is widened to
    // unsigned before its shift, so a high byte 12 does not run into a sign bit.
    version = static_cast<uint32_t>(record.data[9]) | (static_cast<uint32_t>(record.data[10]) << 8) |
              (static_cast<uint32_t>(record.data[11]) << 16) | (static_cast<uint32_t>(record.data[12]) << 24);
    const char* start = reinterpret_cast<const char*>(&record.data[13]);
    size_t room = sizeof record.data - 13;
    // The search is bounded by the array, so a text without a closing zero runs to the last byte
    // of data.
    const void* end = memchr(start, 0, room);
    text.assign(start, end ? static_cast<const char*>(end) - start : room);
    return 0;
}

int syncAll(const char* /*text*/)
{
    runIgnored("sync");
    return 0;
}
