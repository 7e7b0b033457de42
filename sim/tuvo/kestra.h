// The simulated controller Kestra with its storage Vexil, behind the IPMI
// stand-in's command entry. All state lives in $SIM_STATE/controller/.
#pragma once

#include "orqipmi.h"
#include "simstate.h"

#include <string>

namespace kestra
{

// What the controller did with one request.
struct Outcome {
    bool delivered = true;
    int32_t status = 0;
    std::string malformed; // reason, when the request was refused as malformed
    int signal = 0;        // a `signal` rule's signal for the caller, once answered
    int waitSignal = 0;    // a `signal ... wait` rule's, while the caller waits for the answer
};

// Runs one request record against the controller. `record` holds the request
// and receives the response (data bytes up to responseLength, status).
// A non-empty `refused` answers the record as malformed for that reason.
Outcome command(const sim::Scenario& scenario, sim::ControllerState& state, _OrqIPMICmdIoctlReq& record,
                const std::string& refused = "");

// Work the controller does on a drop box handed over with the secure copy:
// checks the hash of update.xml and performs its operations. Returns the
// completion status (0 done).
uint8_t processDropBox(const sim::Scenario& scenario, sim::ControllerState& state, const std::string& hash);

std::string md5Hex(const std::string& data);

// The secure-update entry points of a signed package: the fixed values checked
// (a wrong one refused with status 0xC7 and no block), the scenario's faults,
// then the step. Each returns the response block taken from `handOut`, or null.
using BlockSource = void* (*)(size_t length, long& id);
void* secureUpdateBegin(int32_t reserved, int32_t target, int32_t option, uint16_t blocks, uint16_t handle,
                        int32_t timeout, uint8_t* output, int32_t* status, BlockSource handOut);
void* secureUpdateProcess(int32_t reserved, int32_t target, int32_t option, int32_t hashLength, uint16_t handle,
                          int32_t timeout, const uint8_t* hash, uint8_t* output, int32_t* status, BlockSource handOut);
void* secureUpdateEnd(int32_t reserved, int32_t target, int32_t option, uint16_t handle, int32_t timeout,
                      uint8_t* output, int32_t* status, BlockSource handOut);

} // namespace kestra
