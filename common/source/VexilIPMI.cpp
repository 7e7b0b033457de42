// The transport to the controller: OEM request framing, status and completion
// code mapping, session handle capture, polling of pending storage commands and
// the controller's cold reset.
#include <cstdio>
#include <cstring>

#include "ipmiFrame.h"
#include "qirmguard.h"
#include "qirmscope.h"
#include "secureVexil.h"
#include "vexilRequest.h"

// Turns request records into library calls and reduces the transport status and completion code to
// one result byte, where 0 is success. IPMIRequest sends through OEMIPMIRequest, and a reply
// marked pending goes on to PollVexilCmdComplete, which repeats a status request through the same
// function. The session handle that IPMIRequest stores from a successful reply is the one those
// polls send back. rstKestra frames a record of its own and skips the result mapping.
#define QIRM_MODULE "VexilIPMI"

_OrqIPMICmdIoctlReq IPMIReqBuf;
// Polling clears its record before each request, so it needs one apart from the record whose reply
// the caller still holds.
static _OrqIPMICmdIoctlReq PollReqBuf;

namespace
{

// Result of a transport status; -1: the completion code decides.
struct TransportStatus {
    int32_t status;
    const char* text;
    int result;
};

// A status without a row, such as 0, is decided by the completion code, just as 16 is. The poll
// loop gives up on result 1 but tries again on result 2.
const TransportStatus transportStatuses[] = {
    {-1, "ORQ_STATUS_CMD_UNSUCCESSFUL", 1},
    {1, "ORQ_STATUS_CMD_NOT_IMPLEMENTED", 1},
    {2, "ORQ_STATUS_CMD_BAD", 1},
    {3, "ORQ_STATUS_CMD_TIMEOUT", 2},
    {4, "ORQ_STATUS_CMD_CANCELLED", 1},
    {5, "ORQ_STATUS_CMD_ABORT", 1},
    {6, "ORQ_STATUS_CMD_PENDING", 2},
    {7, "ORQ_STATUS_CMD_NO_SUCH_DEVICE", 1},
    {8, "ORQ_STATUS_DEVICE_BUSY", 2},
    {9, "ORQ_STATUS_CMD_DEVICE_BAD", 1},
    {10, "ORQ_STATUS_CMD_DEVICE_SPURIOUS_INTR", 2},
    {11, "ORQ_STATUS_CMD_RESOURCE_LOCKED", 1},
    {12, "ORQ_STATUS_CMD_INVALID_INDEX", 1},
    {13, "ORQ_STATUS_CMD_ERROR", 1},
    {14, "ORQ_STATUS_CMD_DATA_NOT_READY", 2},
    {15, "ORQ_STATUS_CMD_DATA_UNDERRUN", 1},
    {16, "ORQ_STATUS_CMD_DATA_OVERRUN", -1},
    {17, "ORQ_STATUS_DEVICE_NOT_READY", 2},
    {18, "ORQ_STATUS_DEVICE_EMPTY", 1},
    {19, "ORQ_STATUS_DEVICE_FULL", 1},
    {21, "ORQ_STATUS_PENDING_DOIO_QUEUE", 2},
    {22, "ORQ_STATUS_PENDING_BUSY_QUEUE", 2},
};

// Indexed directly by completion code, so the order is fixed and a text is needed for each code up
// to VEXIL_PARTITIONS_ATTACHED.
const char* const completionTexts[] = {
    "KESTRA returned SUCCESS\n",
    "KESTRA returned FAILURE\n",
    "KESTRA returned PENDING\n",
    "KESTRA returned INVALID\n",
    "KESTRA returned OVERFLOW\n",
    "KESTRA returned VEXIL_DISABLED\n",
    "KESTRA returned VEXIL_BMAP_IMAGE_INVALID\n",
    "KESTRA returned VEXIL_SESSION_IN_PROGRESS\n",
    "KESTRA returned VEXIL_PARTITIONS_ATTACHED\n",
};

uint8_t completionResult(uint8_t code)
{
    if (code <= VEXIL_PARTITIONS_ATTACHED) {
        VLOG(completionTexts[code]);
        return code;
    }
    char text[48];
    snprintf(text, sizeof text, "Unrecognized KESTRA return code [0x%02x]", code);
    VLOG(text);
    // Codes beyond the table collapse into the general failure result.
    return 1;
}

} // namespace

// A request that cannot reach the library counts as not delivered.
uint16_t deliverIPMI(_OrqIPMICmdIoctlReq& record)
{
    if (pfnCommand == nullptr) {
        return 0;
    }
    return qirmLibraryCall(pfnCommand, &record, &record);
}

uint8_t OEMIPMIRequest(eOEMIPMIRequestType command, uint8_t subCommand, _OrqIPMICmdIoctlReq* record,
                       uint16_t requestLength, uint16_t responseLength)
{
    record->data[0] = VEXIL_NETFUN_LUN;
    record->data[1] = command;
    record->data[2] = subCommand;
    frameIPMIRequest(*record, requestLength, responseLength);

    if (deliverIPMI(*record) == 0) {
        VLOG("VNTIPMCommand ERROR\n");
        return 1;
    }
    for (const TransportStatus& entry : transportStatuses) {
        if (entry.status == record->status) {
            VLOG(entry.text);
            if (entry.result >= 0) {
                return static_cast<uint8_t>(entry.result);
            }
            break;
        }
    }
    return completionResult(record->data[2]);
}

uint8_t secureVexil::IPMIRequest(uint8_t subCommand, _OrqIPMICmdIoctlReq* record, uint16_t requestLength,
                                 uint16_t responseLength)
{
    uint8_t result = OEMIPMIRequest(OEM_VEXIL_CMD, subCommand, record, requestLength, responseLength);
    if (result == 0) {
        uint16_t handle;
        // Copied bytewise because offset 3 need not be aligned for a 16-bit read.
        memcpy(&handle, &record->data[3], sizeof handle);
        // A zero handle in the reply leaves the current session's handle in place.
        if (handle != 0) {
            curSession.handle = handle;
            VLOG("New Vexil Handle = " + std::to_string(handle));
        }
    } else if (record->data[2] == VEXIL_PENDING) {
        // Success replaces the result only when polling ends with status 0; otherwise the first
        // result is returned unchanged.
        if (PollVexilCmdComplete(QIRM_MAXPOLLCNT, subCommand)) {
            result = 0;
        }
    }
    if (libDebugOn) {
        char byteText[8];
        snprintf(byteText, sizeof byteText, " 0x%02x", subCommand);
        std::string line = byteText;
        line += " IPMIReq[";
        // The response length may exceed the data array, so the dump stops at whichever is
        // shorter.
        uint32_t count = responseLength < sizeof record->data ? responseLength : sizeof record->data;
        for (uint32_t i = 0; i < count; ++i) {
            snprintf(byteText, sizeof byteText, " 0x%02x", record->data[i]);
            line += byteText;
        }
        line += "]";
        VLOG(line);
    }
    return result;
}

bool secureVexil::PollVexilCmdComplete(int32_t maxPolls, uint8_t subCommand)
{
    // The status request carries the session handle, so without an active session a pending
    // command stays pending for the caller.
    if (!IsSessionActive()) {
        return false;
    }
    // Stays -1 when no poll gets an answer, for example with maxPolls 0, so the method then
    // returns false.
    int lastStatus = -1;
    for (int32_t poll = 0; poll < maxPolls; ++poll) {
        wex_sleep(1);
        memset(&PollReqBuf, 0, sizeof PollReqBuf);
        putHandle(PollReqBuf, curSession.handle);
        PollReqBuf.data[5] = subCommand;
        // Calls OEMIPMIRequest and not IPMIRequest, which could start polling again from inside
        // this loop. Replies of pending, pending, 0 end the loop at the third poll with true.
        uint8_t result = OEMIPMIRequest(OEM_VEXIL_CMD, VEXIL_SUBCMD_GETSTATUS, &PollReqBuf, GETVEXILSTATUS_REQLEN,
                                        GETVEXILSTATUS_RSPLEN);
        if (result == 1) {
            VLOG("GetVEXILStatus Command returned: FAILURE.  Breaking out of Poll Loop");
            break;
        }
        if (result == 0) {
            // Byte 5 carried the subcommand in the request and carries its status in the reply.
            uint8_t status = PollReqBuf.data[5];
            char text[24];
            snprintf(text, sizeof text, "SubCmdStatus: %02x", status);
            VLOG(text);
            // Puts the latest status where the shared buffer keeps its completion code, so code
            // reading IPMIReqBuf afterwards sees the polled outcome.
            IPMIReqBuf.data[2] = status;
            lastStatus = status;
            if (status != VEXIL_PENDING) {
                break;
            }
        }
    }
    return lastStatus == 0;
}

int rstKestra()
{
    _OrqIPMICmdIoctlReq record;
    memset(&record, 0, sizeof record);
    record.data[0] = 0x18;
    record.data[1] = 0x02;
    frameIPMIRequest(record, 2, 0);
    if (deliverIPMI(record) == 0) {
        VLOG("VNTIPMCommand ERROR\n");
        return 1;
    }
    return 0;
}
