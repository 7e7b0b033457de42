// The controller's entry: the framing of the request record, the scenario's
// faults, the request's shape, then the command itself.
#include "kestractx.h"

#include <cstring>

#include <openssl/evp.h>

namespace kestra
{

using namespace detail;

namespace
{

// Transport statuses on which the host still reads the completion code: the
// request reached the controller and was answered.
bool answeredStatus(long status)
{
    // The statuses left out, -1, 1 to 15, 17 to 19, 21 and 22, mean no answer: command() then
    // returns before the request takes effect.
    return status == 0 || status == 16 || status == 20 || status > 22 || status < -1;
}

} // namespace

std::string md5Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    return sim::hex(digest, len);
}

Outcome command(const sim::Scenario& scenario, sim::ControllerState& state, _OrqIPMICmdIoctlReq& record,
                const std::string& refused)
{
    Outcome out;
    Ctx c{scenario, state, {}, record.requestLength, record.responseLength, {}, {}, false};
    std::memcpy(c.q, record.data, sizeof c.q);

    // Framing of the record itself.
    bool reservedZero = true;
    for (uint8_t b : record.reserved)
        reservedZero = reservedZero && b == 0;
    if (!refused.empty())
        c.bad = refused;
    else if (record.requestType != 11)
        c.bad = "requestType " + sim::num(record.requestType) + " not 11";
    else if (record.slaveAddress != 0x20)
        c.bad = "slave address not 0x20";
    else if (record.lun != 0)
        c.bad = "lun not 0";
    else if (record.padding != 0)
        c.bad = "padding not 0";
    else if (!reservedZero)
        c.bad = "reserved bytes not 0";
    else if (record.status != 0)
        c.bad = "incoming status " + sim::num(record.status) + " not 0"; // the sender clears the record
    else if (record.requestLength < 2 || record.requestLength > 40)
        c.bad = "request length " + sim::num(record.requestLength) + " out of 2..40";
    else if (record.responseLength > 40)
        c.bad = "response length " + sim::num(record.responseLength) + " above 40";

    const sim::FaultRule* rule = nullptr;
    std::string kind;
    if (c.bad.empty()) {
        kind = kindOf(c.q, c.reqlen);
        unsigned n = state.count(kind);
        rule = scenario.fault(kind, n);
        out.signal = scenario.signalFor(kind, n, false);
        out.waitSignal = scenario.signalFor(kind, n, true);
        if (rule && rule->action == "undelivered") {
            out.delivered = false;
            return out;
        }
    }

    if (c.bad.empty() && shapeOk(c)) {
        if (rule && rule->action == "status" && !answeredStatus(rule->arg1)) {
            out.status = static_cast<int32_t>(rule->arg1);
            record.status = out.status;
            return out; // not answered: the data stay as they were
        }
        if (rule && rule->action == "cc") {
            c.cc() = static_cast<uint8_t>(rule->arg1);
        } else if (rule && (rule->action == "pending" || rule->action == "pending-forever")) {
            c.cc() = CC_PENDING;
            state.setNum("pending.sub", c.q[2]);
            state.setNum("pending.left", rule->action == "pending" ? rule->arg1 : -1);
            state.setNum("pending.final", rule->action == "pending" ? rule->arg2 : 0);
            state.set("pending.req", sim::hex(c.q, c.reqlen));
            state.setNum("pending.reqlen", c.reqlen);
            state.setNum("pending.rsplen", c.rsplen);
        } else {
            dispatch(c);
            if (rule && rule->action == "status")
                out.status = static_cast<int32_t>(rule->arg1);
            if (rule && rule->action == "lost" && c.bad.empty()) {
                // Carried out, and the answer never reaches the host.
                out.delivered = false;
                return out;
            }
        }
    }

    if (!c.bad.empty()) {
        std::memset(c.r, 0, sizeof c.r);
        c.cc() = CC_REQ_LENGTH_INVALID;
        out.malformed = c.bad;
    }
    c.r[0] = static_cast<uint8_t>(c.q[0] + 4); // response network function
    c.r[1] = c.q[1];
    uint32_t n = record.responseLength > 40 ? 40 : record.responseLength;
    std::memcpy(record.data, c.r, n);
    record.status = out.status;
    return out;
}

} // namespace kestra
