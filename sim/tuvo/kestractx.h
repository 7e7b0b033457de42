// Pieces the controller's files share: the request being worked on, the
// completion codes and the helpers of the session, the masks and the devices.
#pragma once

#include "kestra.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestra
{
namespace detail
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

// One request on its way through the controller.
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

// Request shape (kestrashape.cpp)
// Checks the lengths and fixed bytes of a request; false with `bad` set when
// it is malformed. Unknown commands pass here and are answered 0xC1.
bool shapeOk(Ctx& c);
// The request's kind as fault rules name it: "A2:05", "AD", "APP:24", ...
std::string kindOf(const uint8_t* q, uint32_t reqlen);
// Checks the request and response lengths; false with `bad` set.
bool lengths(Ctx& c, uint32_t rq, uint32_t rs);
// Each of the bytes from..to must be 0.
bool zeros(Ctx& c, unsigned from, unsigned to);

// Commands (kestracommands.cpp)
void dispatch(Ctx& c);

// Storage sub-commands (kestrastorage.cpp)
void runStorage(Ctx& c, uint8_t sub);

// Secure-update steps (secureupdate.cpp): 0x20 begin, 0x22 hash hand-over,
// 0x23 end, with the handle at bytes 3-4 of `q`; the status goes to cc().
void secureUpdateStep(Ctx& c, uint8_t sub);

// Partition masks
uint16_t mask(const uint8_t* p);
void putMask(uint8_t* p, uint16_t m);
uint16_t staticMask(const sim::Scenario& sc);
// The drop box's bit (0 when there is none), and every dynamic partition's:
// the drop box's and those of other clients.
uint16_t dropBoxMask(Ctx& c);
uint16_t dynMask(Ctx& c);

// The controller's record of the drop box it holds (controller/dropbox).
void writeDropBoxFile(Ctx& c);

// Session
bool sessionOpen(Ctx& c);
uint16_t sessionHandle(Ctx& c);
void putHandle(Ctx& c);
// The request's bytes 3-4 must be the open session's handle.
bool handleOk(Ctx& c);

// "update.xml" (updatexml.cpp)
// One File element, its texts with the XML escapes undone.
struct FileOp {
    std::string order, hash, source, sourceVexil, destination, mode, algorithm;
};
// Reads the text with libxml2: a well-formed document whose root is VEXIL_Update,
// its File elements in order. False with the reason for any other text.
bool readUpdate(const std::string& text, std::vector<FileOp>& ops, std::string& why);
// Bytes of the regular files below a directory, as a volume of that content holds them (vexilwork.cpp).
uint64_t bytesBelow(const std::string& dir);

// Device presentation (kestradevices.cpp)
std::string partitionsDir();
std::string devicesDir();
// Presents a partition to the host: one device record, the backing directory.
bool present(Ctx& c, const std::string& label, bool dropBox, uint64_t bytes);
void withdraw(Ctx& c, const std::string& label);
void withdrawAll(Ctx& c);
// Where the host has a partition's backing directory mounted, or empty text
// when it has not (a mount whose root is that very directory).
std::string mountedAt(const std::string& backing);

} // namespace detail
} // namespace kestra
