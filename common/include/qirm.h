// Limits, command bytes, request lengths and completion codes of the
// storage-access library.
#pragma once

#include <cstdint>

// Sizes.
const uint16_t DYNCHUNK_SZ = 0x8000;      // drop-box block
// 2147483648 bytes, one more than int32_t can hold, hence the unsigned type; it is 65536 blocks of
// DYNCHUNK_SZ, one more than a uint16_t block count can carry.
const uint32_t MAXCHUNK_SZ = 0x80000000u; // largest drop box named in messages
const uint32_t ONE_K = 0x400;
const uint32_t ONE_MEG = 0x100000;
const uint32_t TWO_MEG = 0x200000;
const uint16_t MAXPATH_LEN = 360;
const uint16_t maxPartitions = 257;
// Same count as maxPartitions in a wider type; indexes run 0 to 256, and with dynPartSlot 0 kept
// for the drop box, 1 to 256 remain.
const uint32_t MaxPartInfoEntry = 257;
const uint16_t dynPartSlot = 0;
const int32_t QIRM_MAXPOLLCNT = 3000;
const int32_t VEXIL_SESSION_TIMEOUT = 1200;

// Partition attributes and types.
const uint8_t USB_KEY = 0x40;
// No bit is set, so masking with READONLY always gives 0; read-only has to be told from a clear
// READWRITE bit (0x08).
const uint8_t READONLY = 0;
const uint8_t READWRITE = 8;
const uint8_t RESERVED = 0x20;
const uint8_t FLOPPY = 0;
const uint8_t staticPartType = 0;
const uint8_t dynamicPartType = 0x80;

// Framing.
const uint8_t VEXIL_NETFUN_LUN = 0xC0;
// Follows the 0xC0 byte, which IPMI splits into netfn (upper six bits) and LUN (lower two): 0xC0
// is netfn 0x30, LUN 0.
const uint8_t VEXIL_IPMI_OEM_CMD = 0xA2;
const uint8_t VEXIL_BMC_ADD = 0x20;
// The netfn and command bytes, which request lengths include: the watchdog's 8-byte request is
// these two plus six parameter bytes.
const uint8_t IPMI_HDRSIZE = 2;
const uint32_t IPMI_REQUEST_TYPE = 11;

// Storage sub-commands of command 0xA2.
const uint8_t VEXIL_SUBCMD_BEGINSESSION = 0x00;
const uint8_t VEXIL_SUBCMD_ENDSESSION = 0x01;
const uint8_t VEXIL_SUBCMD_GETPARTINDEX = 0x03;
const uint8_t VEXIL_SUBCMD_GETPARTINFO = 0x04;
const uint8_t VEXIL_SUBCMD_ATTACHPART = 0x05;
const uint8_t VEXIL_SUBCMD_DETACHPART = 0x06;
const uint8_t VEXIL_SUBCMD_CREATEDYNPART = 0x07;
const uint8_t VEXIL_SUBCMD_DELETEDYNPART = 0x08;
const uint8_t VEXIL_SUBCMD_SECURECOPY = 0x09;
const uint8_t VEXIL_SUBCMD_GETSTATUS = 0x0A;
const uint8_t VEXIL_SUBCMD_SETFLAGSTATUS = 0x11;

// Request and response lengths (data bytes).
const uint16_t BEGINVEXILSESS_REQLEN = 8;
const uint16_t BEGINVEXILSESS_RSPLEN = 9;
const uint16_t ENDVEXILSESS_REQLEN = 7;
const uint16_t ENDVEXILSESS_RSPLEN = 5;
const uint16_t GETPARTINDEX_REQLEN = 7;
const uint16_t GETPARTINDEX_RSPLEN = 13;
const uint16_t GETPARTINFO_REQLEN = 9;
const uint16_t GETPARTINFO_RSPLEN = 14;
const uint16_t ATTACHPART_REQLEN = 13;
const uint16_t ATTACHPART_RSPLEN = 7;
const uint16_t DETACHPART_REQLEN = 13;
const uint16_t DETACHPART_RSPLEN = 7;
const uint16_t CREATEDYNPART_REQLEN = 14;
const uint16_t CREATEDYNPART_RSPLEN = 9;
const uint16_t DELETEDYNPART_REQLEN = 11;
const uint16_t DELETEDYNPART_RSPLEN = 7;
const uint16_t UPDATEHASHHDR_REQLEN = 13;
const uint16_t UPDATEHASHHDR_RSPLEN = 7;
// 17 is the longest request in this list and 14 the longest response, so both fit the 40-byte data
// array of the IPMI record.
const uint16_t SECVEXILUP_HASHDATA_REQLEN = 17;
const uint16_t SECVEXILUP_HASHDATA_RSPLEN = 7;
const uint16_t GETVEXILSTATUS_REQLEN = 8;
const uint16_t GETVEXILSTATUS_RSPLEN = 7;
const uint16_t SETFLAGSTATUS_REQLEN = 7;
const uint16_t SETFLAGSTATUS_RSPLEN = 7;
const uint16_t VEXILSESSWDOG_REQLEN = 7;
const uint16_t VEXILSESSWDOG_RSPLEN = 7;
const uint16_t DETACHDYNPART_REQLEN = 11;
const uint16_t DETACHDYNPART_RSPLEN = 7;
const uint16_t CMDREGTRAQTASK1_REQLEN = 8;
const uint16_t CMDREGTRAQTASK1_RSPLEN = 7;
const uint16_t CMDREGTRAQTASK2_REQLEN = 17;
const uint16_t CMDREGTRAQTASK2_RSPLEN = 7;
const uint16_t SETVEXILACCESSSTATE_REQLEN = 6;
const uint16_t SETVEXILACCESSSTATE_RSPLEN = 5;
const uint16_t QUERYTOBRIN_REQLEN = 7;
const uint16_t QUERYTOBRIN_RSPLEN = 7;
const uint16_t GETFLAGSTATUS_REQLEN = 8;
const uint16_t GETFLAGSTATUS_RSPLEN = 8;
const uint16_t RESEXTCFG_REQLEN = 5;
const uint16_t RESEXTCFG_RSPLEN = 7;
const uint16_t SETEXTCFG_REQLEN = 17;
const uint16_t SETEXTCFG_RSPLEN = 7;
const uint16_t GETVEXILTYPE_REQLEN = 4;
const uint16_t GETVEXILTYPE_RSPLEN = 6;
const uint16_t GETVEXILACCESSSTATE_REQLEN = 4;
const uint16_t GETVEXILACCESSSTATE_RSPLEN = 6;

// Completion codes of the storage command (response byte 2).
const uint8_t VEXIL_SUCCESS = 0;
const uint8_t VEXIL_FAILURE = 1;
const uint8_t VEXIL_PENDING = 2;
const uint8_t VEXIL_INVALID = 3;
const uint8_t VEXIL_OVERFLOW = 4;
// These codes and those of qirm_error.h are separate sets: 5 there is QIRM_GETSESSFAIL, so a
// response byte stored unchanged as an error would change its meaning.
const uint8_t VEXIL_DISABLED = 5;
const uint8_t VEXIL_BMAP_IMAGE_INVALID = 6;
const uint8_t VEXIL_SESSION_IN_PROGRESS = 7;
const uint8_t VEXIL_PARTITIONS_ATTACHED = 8;

// Host OS types. CENTOS shares the value of ESX4_1.
const int32_t REDHAT4 = 0;
const int32_t REDHAT5 = 1;
const int32_t SUSE9 = 2;
const int32_t SUSE10 = 3;
const int32_t XENSERVER = 4;
const int32_t JUV = 5;
const int32_t ESX = 6;
const int32_t SUSE11 = 7;
// The numbers are not grouped by system: a test such as >= ESX4 also takes in JUV_NEW and REDHAT6.
const int32_t ESX4 = 8;
const int32_t JUV_NEW = 9;
const int32_t REDHAT6 = 10;
const int32_t ESX4_1 = 11;
// Using both names as case labels of one switch does not compile, and a test for one matches the
// other.
const int32_t CENTOS = 11;
