// Storage sessions, the storage kind, its access state and the controller's
// state flags.
#include <cstring>

#include "qirmguard.h"
#include "secureVexil.h"
#include "vexilRequest.h"

// Opens and closes the controller session and queries or sets controller state, each through one
// request built in the shared IPMIReqBuf, which also receives the reply. Beginning a session marks
// curSession active, and ending it replaces that record, so the other session-bound operations
// depend on this order. Failures are raised inside a guarded body, which turns them into the
// method's failure value with the error code stored.
#define QIRM_MODULE "BeginVexilSession"

// Not a pure query: without a session it also stores QIRM_NOVEXILSESS.
bool secureVexil::IsSessionActive()
{
    if (curSession.active) {
        return true;
    }
    storeErr(QIRM_NOVEXILSESS);
    return false;
}

// Returns the stored kind without asking the controller; GetVexilType asks, but does not update
// this field itself.
evexilSupport secureVexil::IsVexilPresent() const
{
    return vexilType;
}

bool secureVexil::BeginVexilSession(uint16_t timeout)
{
    return QIRM_GUARDED(
        *this, false,
        [&]() {
            if (IsSessionActive()) {
                VLOG("Session is already active");
                qirmThrow(QIRM_SESSIONACTIVE);
            }
            // Clears the QIRM_NOVEXILSESS that the check above has just stored, since having no
            // session is the normal case here.
            storeErr(QIRM_OK_CODE);
            memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
            // The timeout goes low byte first: 600 is 0x0258, so byte 4 gets 0x58 and byte 5 gets
            // 0x02.
            IPMIReqBuf.data[4] = static_cast<uint8_t>(timeout & 0xFF);
            IPMIReqBuf.data[5] = static_cast<uint8_t>(timeout >> 8);
            if (IPMIRequest(VEXIL_SUBCMD_BEGINSESSION, &IPMIReqBuf, BEGINVEXILSESS_REQLEN, BEGINVEXILSESS_RSPLEN) !=
                0) {
                VLOG("Error starting session");
                qirmThrow(GetSystemGeneration() == 1 ? QIRM_GETSESSFAIL_TARN : QIRM_GETSESSFAIL);
            }
            VLOG("Session started successfully");
            curSession.active = true;
            return true;
        },
        [&](uint8_t) { VLOG("BeginVexilSession failed"); });
}

bool secureVexil::EndVexilSession()
{
    return QIRM_GUARDED(
        *this, false,
        [&]() {
            memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
            if (!IsSessionActive()) {
                VLOG("No Active Session Found");
                qirmThrow(QIRM_NOVEXILSESS);
            }
            putHandle(IPMIReqBuf, curSession.handle);
            if (IPMIRequest(VEXIL_SUBCMD_ENDSESSION, &IPMIReqBuf, ENDVEXILSESS_REQLEN, ENDVEXILSESS_RSPLEN) != 0) {
                VLOG("EndVexilSession failed");
                qirmThrow(QIRM_ENDSESSERR);
            }
            // Reached only after the controller has accepted the end; a refused request leaves the
            // record as it was. Replacing it whole drops the static partition mask along with the
            // handle.
            curSession = sessionHandle();
            VLOG("EndVexilSession succeeded");
            return true;
        },
        [&](uint8_t) { VLOG("EndVexilSession failed"); });
}

evexilSupport secureVexil::GetVexilType()
{
    return QIRM_GUARDED(*this, noVexilPresent, [&]() {
        memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        if (OEMIPMIRequest(OEM_GETVEXILTYPE, 0, &IPMIReqBuf, GETVEXILTYPE_REQLEN, GETVEXILTYPE_RSPLEN) != 0) {
            VLOG("There is no vexil present on this system.");
            qirmThrow(QIRM_NOVEXILPRESENT);
        }
        evexilSupport kind;
        switch (IPMIReqBuf.data[3]) {
        case 0:
            kind = fullVexilPresent;
            break;
        case 1:
            kind = VexilLite;
            break;
        case 2:
            kind = Liter;
            break;
        default:
            // An unknown kind gives the same result as a failed request, but with QIRM_OK_CODE
            // stored; the error code tells the two apart.
            kind = noVexilPresent;
            break;
        }
        storeErr(QIRM_OK_CODE);
        return kind;
    });
}

bool secureVexil::IsVexilEnabled()
{
    return QIRM_GUARDED(*this, false, [&]() {
        memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        if (OEMIPMIRequest(OEM_GETVEXILACCESSSTATE, 0, &IPMIReqBuf, GETVEXILACCESSSTATE_REQLEN,
                           GETVEXILACCESSSTATE_RSPLEN) != 0) {
            VLOG("The getVexilAccessState IPMI command failed.");
            qirmThrow(QIRM_GVEXFAILED);
        }
        accessState = IPMIReqBuf.data[3];
        storeErr(QIRM_OK_CODE);
        // State 0 means enabled. A false result can also mean a failed request, which leaves
        // accessState unchanged and stores QIRM_GVEXFAILED.
        return accessState == 0;
    });
}

// Returns 0 on success and 1 on failure, the reverse of the bool methods. It does not check for an
// active session before sending the handle.
int secureVexil::setStateFlag(uint8_t flag)
{
    return QIRM_GUARDED(*this, 1, [&]() {
        memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        IPMIReqBuf.data[6] = flag;
        putHandle(IPMIReqBuf, curSession.handle);
        IPMIReqBuf.data[5] = 0;
        if (IPMIRequest(VEXIL_SUBCMD_SETFLAGSTATUS, &IPMIReqBuf, SETFLAGSTATUS_REQLEN, SETFLAGSTATUS_RSPLEN) != 0) {
            VLOG("IPMI call for setStateFlag failed.");
            qirmThrow(QIRM_SETSTATEERROR);
        }
        storeErr(QIRM_OK_CODE);
        return 0;
    });
}
