// The library's error convention, written once: an operation's steps throw their
// one-byte code; the guard stores it, lets the operation write its failure line
// (and do its clean-up), and turns anything else into "QIRM internal error" and 31.
#pragma once

#include <cstdint>
#include <utility>

#include "secureVexil.h"

// Every source file of the library names itself once:
//   #define QIRM_MODULE "AttachPartition"
// and logs through VLOG, which supplies the path the library log carries.
#define QIRM_SOURCE_PATH(module) "../../../common/source/" module ".cpp"
#define VLOG(message) logVexilMsg(QIRM_SOURCE_PATH(QIRM_MODULE), __LINE__, (message))

[[noreturn]] inline void qirmThrow(uint8_t code)
{
    throw static_cast<unsigned char>(code);
}

// body() returns the operation's result; onFailure(code) runs once the code is
// stored (31 for a foreign exception, before "QIRM internal error" is written).
// Nothing thrown by onFailure leaves the operation: the stored code stays the
// one of the failing step.
template <typename R, typename Body, typename OnFailure>
R qirmGuarded(secureVexil& object, const char* sourcePath, uint32_t line, R failValue, Body&& body,
              OnFailure&& onFailure)
{
    try {
        return std::forward<Body>(body)();
    } catch (unsigned char code) {
        object.storeErr(code);
        try {
            onFailure(static_cast<uint8_t>(code));
        } catch (...) {
        }
        return failValue;
    } catch (...) {
        object.storeErr(QIRM_INTERROR);
        try {
            onFailure(QIRM_INTERROR);
        } catch (...) {
        }
        logVexilMsg(sourcePath, line, "QIRM internal error");
        return failValue;
    }
}

// An operation that writes no failure line and cleans up nothing.
template <typename R, typename Body>
R qirmGuarded(secureVexil& object, const char* sourcePath, uint32_t line, R failValue, Body&& body)
{
    return qirmGuarded(object, sourcePath, line, failValue, std::forward<Body>(body), [](uint8_t) {});
}

// QIRM_GUARDED(object, failValue, body) or QIRM_GUARDED(object, failValue, body, onFailure).
#define QIRM_GUARDED(object, failValue, ...)                                                                           \
    qirmGuarded((object), QIRM_SOURCE_PATH(QIRM_MODULE), __LINE__, (failValue), __VA_ARGS__)
