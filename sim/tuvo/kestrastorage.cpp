// The storage command's sub-commands (0xC0 0xA2 <sub>): the session, the
// partition masks and names, attach and detach, the drop box, the secure copy,
// flags and the poll of a pending request.
#include "kestractx.h"

#include <cstdio>
#include <cstdlib>

namespace kestra
{
namespace detail
{

// Masks are sent high byte first, unlike handles and block counts: bytes 00 05 give 0x0005,
// partitions 0 and 2.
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

// Low byte first: handle 0x001a is sent as 1a 00.
void putHandle(Ctx& c)
{
    uint16_t h = sessionHandle(c);
    c.r[3] = static_cast<uint8_t>(h & 0xFF);
    c.r[4] = static_cast<uint8_t>(h >> 8);
}

// The request's bytes 3-4 must be the open session's handle.
bool handleOk(Ctx& c)
{
    // The stored handle outlives its session, so without this test a closed session's handle would
    // still match.
    if (!sessionOpen(c))
        return false;
    uint16_t h = sessionHandle(c);
    return c.q[3] == (h & 0xFF) && c.q[4] == (h >> 8);
}

uint16_t staticMask(const sim::Scenario& sc)
{
    uint16_t m = 0;
    // The partition's number is its bit: partitions 0 and 3 give 0x0009.
    for (const auto& p : sc.partitions)
        m = static_cast<uint16_t>(m | (1u << p.number));
    return m;
}

uint16_t dropBoxMask(Ctx& c)
{
    long bit = c.st.getNum("dropbox.bit", -1);
    return bit < 0 ? 0 : static_cast<uint16_t>(1u << bit);
}

uint16_t dynMask(Ctx& c)
{
    uint16_t m = dropBoxMask(c);
    for (const auto& p : c.sc.dynamicOthers)
        m = static_cast<uint16_t>(m | (1u << p.number));
    return m;
}

void writeDropBoxFile(Ctx& c)
{
    long blocks = c.st.getNum("dropbox.blocks");
    sim::writeFile(c.st.dir() + "/dropbox", "bit=" + c.st.get("dropbox.bit") + "\nblocks=" + sim::num(blocks) +
                                                "\nbytes=" + sim::num(uint64_t(blocks) * 0x8000) + "\n");
}

namespace
{

// Another client's dynamic partition is never a drop box: a request that names
// its bit is refused as one whose mask names no drop box, and journaled.
bool namesAnotherClients(Ctx& c, uint16_t d, const char* request)
{
    for (const auto& p : c.sc.dynamicOthers)
        if (d & (1u << p.number)) {
            sim::journal(std::string("kestra ") + request + " names dynamic partition " + sim::num(p.number) + " " +
                         p.label + " of another client -> 3");
            c.cc() = CC_INVALID;
            return true;
        }
    return false;
}

void beginSession(Ctx& c)
{
    // Counts down the refusals left by a cold reset. With 2, two starts fail and the third goes on
    // to the open-session test.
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
    // Handles count up across sessions; after 0xFFFF the next is FIRST_HANDLE again.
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
    // Only the session closes: attached partitions and the drop box stay as they are for the next
    // one.
    c.st.setNum("session.open", 0);
}

void partitionMasks(Ctx& c)
{
    if (!handleOk(c)) {
        c.cc() = CC_INVALID;
        return;
    }
    putHandle(c);
    // The masks sit where attach() and detach() read them, static at bytes 5-6 and dynamic at
    // 9-10.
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
    const sim::Partition* p = c.q[5] == 0 ? c.sc.partitionByNumber(c.q[6]) : c.sc.dynamicOtherByNumber(c.q[6]);
    if (p)
        name = p->label;
    else if (c.q[5] != 0 && (dropBoxMask(c) & (1u << c.q[6])))
        name = "SECUPD";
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
    if (namesAnotherClients(c, d, "attach"))
        return;
    if ((s == 0 && d == 0) || (s & ~known) || (d & ~dropBoxMask(c))) {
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
    if (d & dropBoxMask(c))
        withdraw(c, "SECUPD");
    c.st.setNum("attached.static", c.st.getNum("attached.static") & ~s);
    c.st.setNum("attached.dyn", c.st.getNum("attached.dyn") & ~d);
    putHandle(c);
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
    if (dropBoxMask(c) != 0) {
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
    c.st.setNum("dropbox.bit", c.sc.dropBoxNumber());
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
    if (namesAnotherClients(c, d, "delete"))
        return;
    if (d == 0 || d != dropBoxMask(c)) {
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
        if (namesAnotherClients(c, d, "secure-copy") || d == 0 || d != dropBoxMask(c)) {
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
    // Byte 6 picks the flag, each number having its own key; nothing here clears one.
    c.st.setNum("flag." + sim::num(c.q[6]), 1);
    putHandle(c);
}

// The completion code tells how the poll itself went; the state of the pending request is in byte
// 5.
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
    // A negative count is never lowered, so such a request stays pending until its keys are
    // erased.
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
    // A non-zero final code is reported as it is, and the stored request never runs.
    if (final == 0) {
        // The pending request takes effect now; its own answer status counts.
        Ctx inner{c.sc, c.st, {}, 0, 0, {}, {}, true};
        std::string reqHex = c.st.get("pending.req");
        // Two hex digits make one byte: the text c0a2 restores 0xC0 and 0xA2.
        for (size_t i = 0; i < 40 && 2 * i + 1 < reqHex.size(); ++i)
            inner.q[i] = static_cast<uint8_t>(std::strtoul(reqHex.substr(2 * i, 2).c_str(), nullptr, 16));
        inner.reqlen = static_cast<uint32_t>(c.st.getNum("pending.reqlen"));
        inner.rsplen = static_cast<uint32_t>(c.st.getNum("pending.rsplen"));
        // The replay checks the stored handle again, so a request from a session closed meanwhile
        // ends as CC_INVALID.
        runStorage(inner, static_cast<uint8_t>(sub));
        final = inner.bad.empty() ? inner.cc() : CC_REQ_LENGTH_INVALID;
    }
    c.r[5] = final;
    // The result is given once; a further poll finds nothing pending and gets CC_FAILURE in byte
    // 5.
    c.st.erase("pending.sub");
    c.st.erase("pending.left");
    c.st.erase("pending.final");
    c.st.erase("pending.req");
    c.st.erase("pending.reqlen");
    c.st.erase("pending.rsplen");
}

} // namespace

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
    case 0x20:
    case 0x22:
    case 0x23:
        // Reached only by the poll that completes a pending secure-update step.
        if (c.replay) {
            secureUpdateStep(c, sub);
            break;
        }
        // Sent directly, these steps are answered like an unknown sub-command.
        c.cc() = CC_INVALID_COMMAND;
        break;
    default:
        c.cc() = CC_INVALID_COMMAND;
        break;
    }
}

} // namespace detail
} // namespace kestra
