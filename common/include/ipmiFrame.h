// The one framing of an IPMI request for the instrumentation library's command
// entry: request type 11, the controller's slave address 0x20, LUN 0 and the
// request and response lengths. The data bytes are the caller's.
#pragma once

#include <cstdint>

#include "orqipmi.h"
#include "qirm.h"

inline void frameIPMIRequest(_OrqIPMICmdIoctlReq& record, uint32_t requestLength, uint32_t responseLength)
{
    record.requestType = IPMI_REQUEST_TYPE;
    record.slaveAddress = VEXIL_BMC_ADD;
    record.lun = 0;
    record.requestLength = requestLength;
    record.responseLength = responseLength;
}
