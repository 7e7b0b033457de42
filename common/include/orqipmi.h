// The IPMI request and response record exchanged with the instrumentation IPMI
// library's command entry, and the entry points' call shapes. One definition for
// the storage-access library, Pravik's watchdog stop and the simulated controller.
#pragma once

#include <cstddef>
#include <cstdint>

struct _OrqIPMICmdIoctlReq {
    uint8_t reserved[12];    // 0
    int32_t status;          // transport status written back by the library
    uint32_t requestType;    // always 11
    uint8_t slaveAddress;    // controller's slave address, 0x20
    uint8_t lun;             // 0
    uint16_t padding;        // 0
    uint32_t requestLength;  // data bytes sent, netfn and command included
    uint32_t responseLength; // data bytes expected back, completion code included
    uint8_t data[40];        // request bytes; overwritten by the response
};

static_assert(sizeof(_OrqIPMICmdIoctlReq) == 72, "IPMI record must be 72 bytes");
static_assert(offsetof(_OrqIPMICmdIoctlReq, status) == 12, "status offset");
static_assert(offsetof(_OrqIPMICmdIoctlReq, requestType) == 16, "requestType offset");
static_assert(offsetof(_OrqIPMICmdIoctlReq, slaveAddress) == 20, "slaveAddress offset");
static_assert(offsetof(_OrqIPMICmdIoctlReq, lun) == 21, "lun offset");
static_assert(offsetof(_OrqIPMICmdIoctlReq, requestLength) == 24, "requestLength offset");
static_assert(offsetof(_OrqIPMICmdIoctlReq, responseLength) == 28, "responseLength offset");
static_assert(offsetof(_OrqIPMICmdIoctlReq, data) == 32, "data offset");

// Entry names of the instrumentation IPMI library.
#define FSTRVNTIPMCOMMAND "VNTIPMCommand"
#define FSTRVNTIPMGETSYSTEMINFOPARAMETER "VNTIPMGetSystemInfoParameter"
#define FSTRVNTIPMIFREEGENERIC "VNTIPMIFreeGeneric"
#define FSTRVNTIPMOEMVEXILBEGINSECUREUPDATE "VNTIPMOEMVexilBeginSecureUpdate"
#define FSTRVNTIPMOEMVEXILPROCESSSECUREUPDATE "VNTIPMOEMVexilProcessSecureUpdate"
#define FSTRVNTIPMOEMVEXILENDSECUREUPDATE "VNTIPMOEMVexilEndSecureUpdate"

extern "C" {
// Returns 0 when the request was not delivered; otherwise the record's status and
// response bytes are filled in.
typedef uint16_t (*PFN_VNTIPMCommand)(_OrqIPMICmdIoctlReq* request, _OrqIPMICmdIoctlReq* response);

// Returns a response block owned by the library and sets *status (0 success).
typedef uint8_t* (*PFN_VNTIPMGetSystemInfoParameter)(int32_t reserved1, int32_t reserved2, uint8_t parameter,
                                                     uint8_t setSelector, uint8_t blockSelector, int32_t length,
                                                     int32_t* status, int32_t timeout);

// Frees one response block handed out by the library.
typedef void (*PFN_VNTIPMIFreeGeneric)(void* block);

// The secure update of a signed package: begin (a drop box of `blocks` 32 KiB
// blocks), hand over the 16-byte MD5 of "update.xml", end. Each sets *status
// (0 done, 0x1002 pending, else failed), writes one byte to *output and returns
// a response block for VNTIPMIFreeGeneric, or null on failure.
typedef void* (*PFN_VNTIPMOEMVexilBeginSecureUpdate)(int32_t reserved, int32_t target, int32_t option, uint16_t blocks,
                                                     uint16_t handle, int32_t timeout, uint8_t* output,
                                                     int32_t* status);
typedef void* (*PFN_VNTIPMOEMVexilProcessSecureUpdate)(int32_t reserved, int32_t target, int32_t option,
                                                       int32_t hashLength, uint16_t handle, int32_t timeout,
                                                       const uint8_t* hash, uint8_t* output, int32_t* status);
typedef void* (*PFN_VNTIPMOEMVexilEndSecureUpdate)(int32_t reserved, int32_t target, int32_t option, uint16_t handle,
                                                   int32_t timeout, uint8_t* output, int32_t* status);
}
