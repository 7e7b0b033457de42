// The shape of a request: its lengths and the bytes that are fixed for its kind.
#include "kestractx.h"

#include <cstdio>
#include <cstring>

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

} // namespace detail
} // namespace kestra
