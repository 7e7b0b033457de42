// The shape of a request: its lengths and the bytes that are fixed for its
// kind, one table row a request form.
#include "kestractx.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace kestra
{
namespace detail
{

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

namespace
{

struct Range {
    unsigned from, to;
};

// Bytes from `at` that must hold `bytes`; `why` is the refusal.
struct Fixed {
    unsigned at;
    std::string bytes;
    const char* why;
};

// One form of a request. A kind with several rows tells them apart by the
// byte at `pickAt` (when set), then by the lengths.
struct Shape {
    const char* kind; // as fault rules name it: "A2:05", "AD", "APP:24"
    uint32_t reqlen, rsplen;
    std::vector<Range> zero = {};
    std::vector<Fixed> fixed = {};
    bool (*check)(Ctx&) = nullptr; // what the bytes above cannot say
    int pickAt = -1;
    uint8_t pickValue = 0;
};

// The session time-outs the host asks for: 1200 s at start, 60 s while it
// waits for the controller after a reset.
bool sessionTimeout(Ctx& c)
{
    unsigned seconds = c.q[4] | (c.q[5] << 8);
    if (seconds == 1200 || seconds == 60)
        return true;
    c.bad = "bytes 4-5 time-out " + sim::num(seconds) + " not 1200 or 60";
    return false;
}

bool partitionChoice(Ctx& c)
{
    if (c.q[5] != 0 && c.q[5] != 0x80) {
        c.bad = "byte 5 partition type not 0 or 0x80";
        return false;
    }
    if (c.q[6] > 15) {
        c.bad = "byte 6 partition number above 15";
        return false;
    }
    return true;
}

// Timer use SMS/OS; bit 6 (keep running) is the host's choice.
bool watchdogUse(Ctx& c)
{
    if ((c.q[2] & ~0x40) == 0x04)
        return true;
    c.bad = "byte 2 timer use not SMS/OS";
    return false;
}

// The last hash part carries two characters and zeros.
bool hashPart(Ctx& c)
{
    return c.q[8] != 0 || zeros(c, 8, 15);
}

const std::string SECUPD = "SECUPD";

const std::vector<Shape>& shapes()
{
    static const std::vector<Shape> table = {
        // storage sub-commands: 0xC0 0xA2 <sub>, the session handle in bytes 3-4
        {"A2:00", 8, 9, {{3, 3}, {6, 7}}, {}, sessionTimeout},
        {"A2:01", 7, 5, {{5, 6}}},
        {"A2:03", 7, 13, {{5, 6}}},
        {"A2:04", 9, 14, {{7, 8}}, {}, partitionChoice},
        {"A2:05", 13, 7, {{7, 8}, {11, 12}}},
        {"A2:06", 13, 7, {{7, 8}, {11, 12}}},
        {"A2:07", 14, 9, {}, {{7, SECUPD, "bytes 7-12 not SECUPD"}, {13, "\x40", "byte 13 attribute not 0x40"}}},
        {"A2:08", 11, 11, {{7, 10}}},
        {"A2:08", 14, 9, {{7, 13}}}, // the clean-up after a failed creation
        {"A2:09", 13, 7, {{8, 12}}, {}, nullptr, 5, 0},
        {"A2:09", 17, 7, {}, {}, hashPart, 5, 1},
        {"A2:0A", 8, 7, {{6, 7}}},
        {"A2:11", 7, 7, {{5, 5}}},
        // other OEM commands
        {"AD", 4, 6, {{2, 3}}},
        {"AE", 4, 6, {{2, 3}}},
        {"B0", 4, 30, {}, {{2, "\x0a", "byte 2 not 0x0a"}}},
        {"BD", 2, 30},
        {"BF", 3, 30, {}, {{2, "\x01", "byte 2 not 0x01"}}},
        // application network function
        {"APP:02", 2, 0},
        {"APP:24",
         8,
         3,
         {},
         {{3, std::string("\x00\x00\x10\xb8\x0b", 5), "bytes 3-7 not 00 00 10 b8 0b"}},
         watchdogUse},
        {"APP:59", 6, 30, {}, {{2, std::string("\x00\xea\x00\x00", 4), "payload not 00 ea 00 00"}}},
    };
    return table;
}

std::string formLengths(const std::vector<const Shape*>& forms)
{
    std::string text;
    for (const Shape* s : forms)
        text += (text.empty() ? "" : " or ") + sim::num(s->reqlen) + "/" + sim::num(s->rsplen);
    return text;
}

bool rowOk(Ctx& c, const Shape& s)
{
    for (const Range& r : s.zero)
        if (!zeros(c, r.from, r.to))
            return false;
    for (const Fixed& f : s.fixed)
        if (std::memcmp(&c.q[f.at], f.bytes.data(), f.bytes.size()) != 0) {
            c.bad = f.why;
            return false;
        }
    return !s.check || s.check(c);
}

} // namespace

bool shapeOk(Ctx& c)
{
    if (c.q[0] == 0xC0 && c.q[1] == 0xA2 && c.reqlen < 3) {
        c.bad = "storage command without sub-command";
        return false;
    }
    std::string kind = kindOf(c.q, c.reqlen);
    std::vector<const Shape*> rows;
    for (const Shape& s : shapes())
        if (kind == s.kind)
            rows.push_back(&s);
    if (rows.empty())
        return true; // unknown: answered 0xC1

    // the form byte first, then the lengths
    if (rows.front()->pickAt >= 0) {
        unsigned at = static_cast<unsigned>(rows.front()->pickAt);
        std::vector<const Shape*> picked;
        std::string values;
        for (const Shape* s : rows) {
            values += (values.empty() ? "" : " or ") + sim::num(s->pickValue);
            if (c.q[at] == s->pickValue)
                picked.push_back(s);
        }
        if (picked.empty()) {
            c.bad = "byte " + sim::num(at) + " not " + values;
            return false;
        }
        rows = picked;
    }
    for (const Shape* s : rows)
        if (c.reqlen == s->reqlen && c.rsplen == s->rsplen)
            return rowOk(c, *s);
    c.bad = "lengths " + sim::num(c.reqlen) + "/" + sim::num(c.rsplen) + " expected " + formLengths(rows);
    return false;
}

} // namespace detail
} // namespace kestra
