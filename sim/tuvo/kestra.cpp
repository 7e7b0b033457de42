#include "kestra.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <openssl/evp.h>

namespace kestra
{

namespace
{

// Completion codes of the storage command.
const uint8_t CC_SUCCESS = 0;
const uint8_t CC_FAILURE = 1;
const uint8_t CC_PENDING = 2;
const uint8_t CC_INVALID = 3;
const uint8_t CC_OVERFLOW = 4;
const uint8_t CC_SESSION_IN_PROGRESS = 7;
const uint8_t CC_PARTITIONS_ATTACHED = 8;
// IPMI completion codes.
const uint8_t CC_INVALID_COMMAND = 0xC1;
const uint8_t CC_REQ_LENGTH_INVALID = 0xC7;
const uint8_t CC_OUT_OF_RANGE = 0xC9;

const uint16_t FIRST_HANDLE = 0x001a;

struct Ctx {
    const sim::Scenario& sc;
    sim::ControllerState& st;
    uint8_t q[40];
    uint32_t reqlen;
    uint32_t rsplen;
    uint8_t r[40];
    std::string bad;
    bool replay = false; // running a pending request's effect at its completion

    uint8_t& cc()
    {
        return r[2];
    }
};

std::string partitionsDir()
{
    return sim::stateDir() + "/partitions";
}

std::string devicesDir()
{
    return sim::stateDir() + "/devices";
}

bool lengths(Ctx& c, uint32_t rq, uint32_t rs)
{
    if (c.reqlen == rq && c.rsplen == rs)
        return true;
    c.bad =
        "lengths " + sim::num(c.reqlen) + "/" + sim::num(c.rsplen) + " expected " + sim::num(rq) + "/" + sim::num(rs);
    return false;
}

bool zeros(Ctx& c, unsigned from, unsigned to)
{
    for (unsigned i = from; i <= to; ++i)
        if (c.q[i] != 0) {
            c.bad = "byte " + sim::num(i) + " not 0";
            return false;
        }
    return true;
}

uint16_t mask(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void putMask(uint8_t* p, uint16_t m)
{
    p[0] = static_cast<uint8_t>(m >> 8);
    p[1] = static_cast<uint8_t>(m & 0xFF);
}

bool sessionOpen(Ctx& c)
{
    return c.st.getNum("session.open") == 1;
}

uint16_t sessionHandle(Ctx& c)
{
    return static_cast<uint16_t>(c.st.getNum("session.handle"));
}

void putHandle(Ctx& c)
{
    uint16_t h = sessionHandle(c);
    c.r[3] = static_cast<uint8_t>(h & 0xFF);
    c.r[4] = static_cast<uint8_t>(h >> 8);
}

// The request's bytes 3-4 must be the open session's handle.
bool handleOk(Ctx& c)
{
    if (!sessionOpen(c))
        return false;
    uint16_t h = sessionHandle(c);
    return c.q[3] == (h & 0xFF) && c.q[4] == (h >> 8);
}

uint16_t staticMask(const sim::Scenario& sc)
{
    uint16_t m = 0;
    for (const auto& p : sc.partitions)
        m = static_cast<uint16_t>(m | (1u << p.number));
    return m;
}

uint16_t dynMask(Ctx& c)
{
    long bit = c.st.getNum("dropbox.bit", -1);
    return bit < 0 ? 0 : static_cast<uint16_t>(1u << bit);
}

bool sysBlockIsScratch()
{
    struct statfs fs;
    return statfs("/sys/block", &fs) == 0 && static_cast<unsigned long>(fs.f_type) == 0x01021994UL; // tmpfs
}

// Lowest disk name without a device record.
std::string freeDisk()
{
    for (char letter = 'b'; letter <= 'z'; ++letter) {
        std::string disk = std::string("sd") + letter;
        struct stat st;
        if (stat((devicesDir() + "/" + disk).c_str(), &st) != 0)
            return disk;
    }
    return {};
}

// Presents a partition to the host: one device record, the backing directory.
bool present(Ctx& c, const std::string& label, bool dropBox, uint64_t bytes)
{
    if (!c.st.get("disk." + label).empty())
        return true; // already attached
    std::string disk = freeDisk();
    if (disk.empty())
        return false;
    std::string backing = partitionsDir() + "/" + label;
    if (!sim::makeDirs(backing) || !sim::makeDirs(devicesDir()))
        return false;
    std::string record = "label=" + label + "\n";
    record += "fsdev=/dev/" + disk + (dropBox ? "" : "1") + "\n";
    record += "backing=" + backing + "\n";
    record += std::string("mode=") + (dropBox ? "rw" : "ro") + "\n";
    record += "discovery=" + c.sc.deviceDiscovery + "\n";
    record += "size=" + sim::num(bytes) + "\n";
    if (!sim::writeFile(devicesDir() + "/" + disk, record))
        return false;
    if (c.sc.deviceDiscovery == "model" && sysBlockIsScratch()) {
        std::string dir = "/sys/block/" + disk + "/device";
        if (sim::makeDirs(dir))
            sim::writeFile(dir + "/model", label + "\n");
    }
    c.st.set("disk." + label, disk);
    return true;
}

void withdraw(Ctx& c, const std::string& label)
{
    std::string disk = c.st.get("disk." + label);
    if (disk.empty())
        return;
    std::remove((devicesDir() + "/" + disk).c_str());
    if (sysBlockIsScratch())
        sim::removeTree("/sys/block/" + disk);
    c.st.erase("disk." + label);
}

void withdrawAll(Ctx& c)
{
    for (const auto& p : c.sc.partitions)
        withdraw(c, p.label);
    withdraw(c, "SECUPD");
    c.st.setNum("attached.static", 0);
    c.st.setNum("attached.dyn", 0);
}

// ---------------------------------------------------------------- storage sub-commands

void beginSession(Ctx& c)
{
    long refuse = c.st.getNum("coldreset.refuse");
    if (refuse > 0) {
        c.st.setNum("coldreset.refuse", refuse - 1);
        c.cc() = CC_FAILURE;
        return;
    }
    if (sessionOpen(c)) {
        c.cc() = CC_SESSION_IN_PROGRESS;
        return;
    }
    long handle = c.st.getNum("session.next", FIRST_HANDLE);
    c.st.setNum("session.next", handle + 1 > 0xFFFF ? FIRST_HANDLE : handle + 1);
    c.st.setNum("session.open", 1);
    c.st.setNum("session.handle", handle);
    c.st.setNum("session.timeout", c.q[4] | (c.q[5] << 8));
    putHandle(c);
}

void endSession(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    c.st.setNum("session.open", 0);
}

void partitionMasks(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    putHandle(c);
    putMask(&c.r[5], staticMask(c.sc));
    putMask(&c.r[9], dynMask(c));
}

void partitionInfo(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    std::string name;
    if (c.q[5] == 0) {
        const sim::Partition* p = c.sc.partitionByNumber(c.q[6]);
        if (p)
            name = p->label;
    } else if (dynMask(c) & (1u << c.q[6])) {
        name = "SECUPD";
    }
    if (name.empty()) {
        c.cc() = CC_INVALID;
        return;
    }
    putHandle(c);
    for (size_t i = 0; i < 6 && i < name.size(); ++i)
        c.r[7 + i] = static_cast<uint8_t>(name[i]);
}

void attach(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    uint16_t s = mask(&c.q[5]);
    uint16_t d = mask(&c.q[9]);
    uint16_t known = staticMask(c.sc);
    if ((s == 0 && d == 0) || (s & ~known) || (d & ~dynMask(c))) {
        c.cc() = CC_INVALID;
        return;
    }
    for (const auto& p : c.sc.partitions)
        if (s & (1u << p.number))
            if (!present(c, p.label, false, uint64_t(p.sizeMiB) << 20)) {
                c.cc() = CC_FAILURE;
                return;
            }
    if (d && !present(c, "SECUPD", true, uint64_t(c.st.getNum("dropbox.blocks")) * 0x8000)) {
        c.cc() = CC_FAILURE;
        return;
    }
    c.st.setNum("attached.static", c.st.getNum("attached.static") | s);
    c.st.setNum("attached.dyn", c.st.getNum("attached.dyn") | d);
    putHandle(c);
}

void detach(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    uint16_t s = mask(&c.q[5]);
    uint16_t d = mask(&c.q[9]);
    for (const auto& p : c.sc.partitions)
        if (s & (1u << p.number))
            withdraw(c, p.label);
    if (d & dynMask(c))
        withdraw(c, "SECUPD");
    c.st.setNum("attached.static", c.st.getNum("attached.static") & ~s);
    c.st.setNum("attached.dyn", c.st.getNum("attached.dyn") & ~d);
    putHandle(c);
}

void writeDropBoxFile(Ctx& c)
{
    long blocks = c.st.getNum("dropbox.blocks");
    sim::writeFile(c.st.dir() + "/dropbox", "bit=" + c.st.get("dropbox.bit") + "\nblocks=" + sim::num(blocks) +
                                                "\nbytes=" + sim::num(uint64_t(blocks) * 0x8000) + "\n");
}

void createDropBox(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    unsigned blocks = c.q[5] | (c.q[6] << 8);
    if (blocks == 0) {
        c.cc() = CC_INVALID;
        return;
    }
    if (dynMask(c) != 0) {
        c.cc() = CC_FAILURE; // one drop box at a time
        return;
    }
    if (uint64_t(blocks) * 0x8000 > uint64_t(c.sc.dropboxMaxMiB) << 20) {
        c.cc() = CC_OVERFLOW;
        return;
    }
    std::string backing = partitionsDir() + "/SECUPD";
    if (!sim::removeTree(backing) || !sim::makeDirs(backing)) {
        c.cc() = CC_FAILURE;
        return;
    }
    c.st.setNum("dropbox.bit", 0);
    c.st.setNum("dropbox.blocks", blocks);
    writeDropBoxFile(c);
    putHandle(c);
}

void deleteDropBox(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    uint16_t d = mask(&c.q[5]);
    if (d == 0 || d != dynMask(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    if (c.st.getNum("attached.dyn") & d) {
        c.cc() = CC_PARTITIONS_ATTACHED;
        return;
    }
    sim::removeTree(partitionsDir() + "/SECUPD");
    std::remove((c.st.dir() + "/dropbox").c_str());
    c.st.erase("dropbox.bit");
    c.st.erase("dropbox.blocks");
    putHandle(c);
}

void secureCopy(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    putHandle(c);
    if (c.q[5] == 0) {
        uint16_t d = mask(&c.q[6]);
        if (d == 0 || d != dynMask(c)) {
            c.st.erase("copy.parts");
            c.cc() = CC_INVALID;
            return;
        }
        if (c.st.getNum("attached.dyn") & d) {
            c.st.erase("copy.parts");
            c.cc() = CC_PARTITIONS_ATTACHED;
            return;
        }
        c.st.setNum("copy.parts", 0);
        c.st.set("copy.hash", "");
        return;
    }
    long parts = c.st.getNum("copy.parts", -1);
    if (parts < 0 || parts > 3) {
        c.cc() = CC_INVALID; // hash part without a header
        return;
    }
    std::string hash = c.st.get("copy.hash");
    if (parts < 3) {
        for (int i = 6; i <= 15; ++i)
            hash += static_cast<char>(c.q[i]);
    } else {
        if (!zeros(c, 8, 15))
            return;
        hash += static_cast<char>(c.q[6]);
        hash += static_cast<char>(c.q[7]);
    }
    for (char ch : hash)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            c.st.erase("copy.parts");
            c.cc() = CC_INVALID;
            return;
        }
    if (parts < 3) {
        c.st.setNum("copy.parts", parts + 1);
        c.st.set("copy.hash", hash);
        return;
    }
    c.st.erase("copy.parts");
    c.st.erase("copy.hash");
    c.cc() = processDropBox(c.sc, c.st, hash);
}

void setFlag(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    c.st.setNum("flag." + sim::num(c.q[6]), 1);
    putHandle(c);
}

void runStorage(Ctx& c, uint8_t sub);

void poll(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    putHandle(c);
    long sub = c.st.getNum("pending.sub", -1);
    if (sub < 0 || sub != c.q[5]) {
        c.r[5] = CC_FAILURE; // nothing of that kind pending
        return;
    }
    long left = c.st.getNum("pending.left");
    if (left < 0) {
        c.r[5] = CC_PENDING;
        return;
    }
    if (left > 0) {
        c.st.setNum("pending.left", left - 1);
        c.r[5] = CC_PENDING;
        return;
    }
    uint8_t final = static_cast<uint8_t>(c.st.getNum("pending.final"));
    if (final == 0) {
        // The pending request takes effect now; its own answer status counts.
        Ctx inner{c.sc, c.st, {}, 0, 0, {}, {}, true};
        std::string reqHex = c.st.get("pending.req");
        for (size_t i = 0; i < 40 && 2 * i + 1 < reqHex.size(); ++i)
            inner.q[i] = static_cast<uint8_t>(std::strtoul(reqHex.substr(2 * i, 2).c_str(), nullptr, 16));
        inner.reqlen = static_cast<uint32_t>(c.st.getNum("pending.reqlen"));
        inner.rsplen = static_cast<uint32_t>(c.st.getNum("pending.rsplen"));
        runStorage(inner, static_cast<uint8_t>(sub));
        final = inner.bad.empty() ? inner.cc() : CC_REQ_LENGTH_INVALID;
    }
    c.r[5] = final;
    c.st.erase("pending.sub");
    c.st.erase("pending.left");
    c.st.erase("pending.final");
    c.st.erase("pending.req");
    c.st.erase("pending.reqlen");
    c.st.erase("pending.rsplen");
}

void runStorage(Ctx& c, uint8_t sub)
{
    switch (sub) {
    case 0x00:
        beginSession(c);
        break;
    case 0x01:
        endSession(c);
        break;
    case 0x03:
        partitionMasks(c);
        break;
    case 0x04:
        partitionInfo(c);
        break;
    case 0x05:
        attach(c);
        break;
    case 0x06:
        detach(c);
        break;
    case 0x07:
        createDropBox(c);
        break;
    case 0x08:
        deleteDropBox(c);
        break;
    case 0x09:
        secureCopy(c);
        break;
    case 0x0A:
        poll(c);
        break;
    case 0x11:
        setFlag(c);
        break;
    default:
        c.cc() = CC_INVALID_COMMAND;
        break;
    }
}

// ---------------------------------------------------------------- other commands

void storageKind(Ctx& c, unsigned answer)
{
    c.r[3] = static_cast<uint8_t>(answer);
}

void psuVersion(Ctx& c)
{
    if (c.q[3] >= c.sc.psuCount) {
        c.cc() = CC_OUT_OF_RANGE;
        return;
    }
    uint32_t v = c.sc.psuVersion;
    for (int i = 0; i < 4; ++i)
        c.r[9 + i] = static_cast<uint8_t>(v >> (8 * i));
    for (size_t i = 0; i < c.sc.psuText.size() && 13 + i < 29; ++i)
        c.r[13 + i] = static_cast<uint8_t>(c.sc.psuText[i]);
}

void systemInfoParam(Ctx& c)
{
    c.r[11] = static_cast<uint8_t>(c.sc.psuCount);
}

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

std::string kindOf(const uint8_t* q, uint32_t reqlen)
{
    char buf[16];
    if (q[0] == 0xC0 && q[1] == 0xA2) {
        if (reqlen < 3)
            return "A2";
        std::snprintf(buf, sizeof buf, "A2:%02X", q[2]);
        return buf;
    }
    if (q[0] == 0xC0) {
        std::snprintf(buf, sizeof buf, "%02X", q[1]);
        return buf;
    }
    if (q[0] == 0x18) {
        std::snprintf(buf, sizeof buf, "APP:%02X", q[1]);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "NETFN:%02X:%02X", q[0], q[1]);
    return buf;
}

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

// Checks the lengths and fixed bytes of a request; false with `bad` set when
// it is malformed. Unknown commands pass here and are answered 0xC1.
bool shapeOk(Ctx& c)
{
    const uint8_t* q = c.q;
    if (q[0] == 0xC0 && q[1] == 0xA2) {
        if (c.reqlen < 3) {
            c.bad = "storage command without sub-command";
            return false;
        }
        switch (q[2]) {
        case 0x00:
            return lengths(c, 8, 9) && zeros(c, 3, 3) && zeros(c, 6, 7);
        case 0x01:
            return lengths(c, 7, 5) && zeros(c, 5, 6);
        case 0x03:
            return lengths(c, 7, 13) && zeros(c, 5, 6);
        case 0x04:
            if (!lengths(c, 9, 14) || !zeros(c, 7, 8))
                return false;
            if (q[5] != 0 && q[5] != 0x80) {
                c.bad = "byte 5 partition type not 0 or 0x80";
                return false;
            }
            if (q[6] > 15) {
                c.bad = "byte 6 partition number above 15";
                return false;
            }
            return true;
        case 0x05:
        case 0x06:
            return lengths(c, 13, 7) && zeros(c, 7, 8) && zeros(c, 11, 12);
        case 0x07:
            if (!lengths(c, 14, 9))
                return false;
            if (std::memcmp(&q[7], "SECUPD", 6) != 0) {
                c.bad = "bytes 7-12 not SECUPD";
                return false;
            }
            if (q[13] != 0x40) {
                c.bad = "byte 13 attribute not 0x40";
                return false;
            }
            return true;
        case 0x08:
            if (c.reqlen == 11 && c.rsplen == 11)
                return zeros(c, 7, 10);
            if (c.reqlen == 14 && c.rsplen == 9)
                return zeros(c, 7, 13);
            lengths(c, 11, 11);
            c.bad += " or 14/9";
            return false;
        case 0x09:
            if (q[5] == 0)
                return lengths(c, 13, 7) && zeros(c, 8, 12);
            if (q[5] == 1) {
                if (!lengths(c, 17, 7))
                    return false;
                // The last hash part carries two characters and zeros.
                if (q[8] == 0)
                    return zeros(c, 8, 15);
                return true;
            }
            c.bad = "byte 5 not 0 or 1";
            return false;
        case 0x0A:
            return lengths(c, 8, 7) && zeros(c, 6, 7);
        case 0x11:
            return lengths(c, 7, 7) && zeros(c, 5, 5);
        default:
            return true;
        }
    }
    if (q[0] == 0xC0) {
        switch (q[1]) {
        case 0xAD:
        case 0xAE:
            return lengths(c, 4, 6) && zeros(c, 2, 3);
        case 0xB0:
            if (!lengths(c, 4, 30))
                return false;
            if (q[2] != 0x0A) {
                c.bad = "byte 2 not 0x0a";
                return false;
            }
            return true;
        case 0xBD:
            return lengths(c, 2, 30);
        case 0xBF:
            if (!lengths(c, 3, 30))
                return false;
            if (q[2] != 0x01) {
                c.bad = "byte 2 not 0x01";
                return false;
            }
            return true;
        default:
            return true;
        }
    }
    if (q[0] == 0x18) {
        switch (q[1]) {
        case 0x02:
            return lengths(c, 2, 0);
        case 0x24:
            return lengths(c, 8, 3);
        case 0x59:
            if (!lengths(c, 6, 30))
                return false;
            if (q[2] != 0x00 || q[3] != 0xEA || q[4] != 0x00 || q[5] != 0x00) {
                c.bad = "payload not 00 ea 00 00";
                return false;
            }
            return true;
        default:
            return true;
        }
    }
    return true;
}

// Transport statuses on which the host still reads the completion code: the
// request reached the controller and was answered.
bool answeredStatus(long status)
{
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

Outcome command(const sim::Scenario& scenario, sim::ControllerState& state, _OrqIPMICmdIoctlReq& record)
{
    Outcome out;
    Ctx c{scenario, state, {}, record.requestLength, record.responseLength, {}, {}, false};
    std::memcpy(c.q, record.data, sizeof c.q);

    // Framing of the record itself.
    bool reservedZero = true;
    for (uint8_t b : record.reserved)
        reservedZero = reservedZero && b == 0;
    if (record.requestType != 11)
        c.bad = "requestType " + sim::num(record.requestType) + " not 11";
    else if (record.slaveAddress != 0x20)
        c.bad = "slave address not 0x20";
    else if (record.lun != 0)
        c.bad = "lun not 0";
    else if (record.padding != 0)
        c.bad = "padding not 0";
    else if (!reservedZero)
        c.bad = "reserved bytes not 0";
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
