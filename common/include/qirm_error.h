// One-byte error codes of the storage-access library. They are stored as an
// object's last error and are Quorvex's exit statuses for a failed step.
#pragma once

#include <cstdint>

// Codes travel from a failing step to the object: qirmThrow throws one, and qirmGuarded catches
// it, keeps it with storeErr, calls the failure handler and returns the operation's fail value.
// The handler runs after the store and an exception it throws is swallowed, so it cannot replace
// the code by throwing. No two names share a number, which lets a caller tell the failure from the
// number alone.
const uint8_t QIRM_OK_CODE = 0;
const uint8_t QIRM_IPMIERROR = 1;
const uint8_t QIRM_NOVEXILSESS = 2;
const uint8_t QIRM_INVVEXILPART = 3;
const uint8_t QIRM_PARTSIZESMALL = 4;
const uint8_t QIRM_GETSESSFAIL = 5;
const uint8_t QIRM_NOSRCFILE = 6;
const uint8_t QIRM_NODESTFILE = 7;
const uint8_t QIRM_SRCFILEMISSING = 8;
const uint8_t QIRM_ADDORDERERROR = 9;
// 10 has no name here, so a code's number is not its place in the list.
const uint8_t QIRM_DIRISEMPTY = 11;
const uint8_t QIRM_EWRONGORDER = 12;
const uint8_t QIRM_HASHMISMATCH = 13;
const uint8_t QIRM_NODYNPRESENT = 14;
const uint8_t QIRM_INSTIPMIERROR = 15;
const uint8_t QIRM_TUVONOTPRES = 16;
const uint8_t QIRM_NOINSTANCE = 17;
const uint8_t QIRM_NOSUCHREQUEST = 18;
const uint8_t QIRM_INVPARTNAME = 19;
const uint8_t QIRM_NOVEXILPRESENT = 20;
const uint8_t QIRM_VEXILDISABLED = 21;
const uint8_t QIRM_DYNPARTERR = 22;
const uint8_t QIRM_DETACHFAILED = 23;
const uint8_t QIRM_SMCFAILED = 24;
const uint8_t QIRM_DELETEDROPBOXERR = 25;
const uint8_t QIRM_READWRITEERR = 26;
const uint8_t QIRM_FINDMOUNTERR = 27;
const uint8_t QIRM_CMDTIMEDOUT = 28;
const uint8_t QIRM_SESSIONACTIVE = 29;
const uint8_t QIRM_ENDSESSERR = 30;
// Also stored for an exception of a type other than unsigned char: a plain int thrown by a step,
// even 6, ends as 31 instead of QIRM_NOSRCFILE.
const uint8_t QIRM_INTERROR = 31;
const uint8_t QIRM_INVTOBRINREQ = 32;
const uint8_t QIRM_NOFILEFOUND = 33;
const uint8_t QIRM_GETSTATFAIL = 34;
const uint8_t QIRM_DYNPARTEXISTS = 35;
const uint8_t QIRM_SIZEGT2GB = 36;
const uint8_t QIRM_ATTACHPARTFAIL = 37;
const uint8_t QIRM_NOSPACEONVEXIL = 38;
const uint8_t QIRM_GOTNOHANDLE = 39;
const uint8_t QIRM_PARTNOTMOUNTED = 40;
const uint8_t QIRM_FINDVOLFAILED = 41;
const uint8_t QIRM_GETVOLINFO = 42;
const uint8_t QIRM_FINDNEXTVOL = 43;
const uint8_t QIRM_DELDYNPARTERR = 44;
const uint8_t QIRM_GVEXFAILED = 45;
const uint8_t QIRM_TUVOINSTALLERROR = 46;
const uint8_t QIRM_COPYVERIFYFAIL = 47;
const uint8_t QIRM_GETSTATEERROR = 48;
const uint8_t QIRM_SETSTATEERROR = 49;
const uint8_t QIRM_RESEXTCFG = 50;
const uint8_t QIRM_SETEXTCFG = 51;
const uint8_t QIRM_UNSUPPORTEDOS = 52;
const uint8_t QIRM_PACKAGEXMLERROR = 53;
const uint8_t QIRM_INVALID_QUERY = 54;
// Differs from QIRM_VEXILDISABLED (21) by one underscore; the two are separate exit statuses.
const uint8_t QIRM_VEXIL_DISABLED = 55;
const uint8_t QIRM_ESX_USBARBITRATOR_SERVICE_RUNNING = 56;
const uint8_t QIRM_SIGNFILEMISSING = 57;
const uint8_t QIRM_PACKAGEXMLMISSING = 58;
const uint8_t QIRM_PAYLOADSIZEGTMAX = 59;
const uint8_t QIRM_BEGIN_SECUREUPDATE_FAILED = 60;
const uint8_t QIRM_PROCESS_SECUREUPDATE_FAILED = 61;
const uint8_t QIRM_END_SECUREUPDATE_FAILED = 62;
// The highest of the named errors; the staging results in QuorvexWrapper.h start at 80, so the two
// ranges do not overlap.
const uint8_t QIRM_GETSESSFAIL_TARN = 63;

// Upper bound of the codes; never stored.
const uint8_t QIRM_MAX_THROW_MSG = 254;
