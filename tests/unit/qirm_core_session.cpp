// Sessions, storage kind, access state and the state flag, against the fake
// command entry.
#include <gtest/gtest.h>

#include "qirm_core_fake.h"

using qirmfake::bytes;
using qirmfake::LogCapture;
using qirmfake::requests;

namespace
{

// Starts each test with no session and with GenerationType at -1. That variable is global and
// decides which error a failed begin stores, so it is reset afterwards too.
class QirmSession : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        object.curSession = sessionHandle();
        GenerationType = -1;
    }
    void TearDown() override
    {
        // The object is destroyed after this, and its destructor must not find a session to end.
        object.curSession = sessionHandle();
        qirmfake::install(nullptr);
        GenerationType = -1;
    }
    secureVexil object;
};

// Success with a handle in bytes 3 and 4.
qirmfake::Responder answerHandle(uint8_t low, uint8_t high, uint8_t code = 0)
{
    // Byte 2 is the completion code. The handle bytes are stored in the order given, and it is the
    // code under test that turns them into a number.
    return [=](_OrqIPMICmdIoctlReq& r) -> uint16_t {
        r.status = 0;
        r.data[2] = code;
        r.data[3] = low;
        r.data[4] = high;
        return 1;
    };
}

TEST_F(QirmSession, BeginSendsTheTimeOutLowByteFirstAndKeepsTheHandle)
{
    LogCapture log;
    // An old error is planted so that the zero checked below proves that a successful begin clears
    // it.
    object.storeErr(QIRM_INTERROR);
    qirmfake::install(answerHandle(0x1A, 0x00));
    EXPECT_TRUE(object.BeginVexilSession(1200));
    ASSERT_EQ(1u, requests().size());
    // 1200 is 0x04B0, so byte 4 carries 0xB0 and byte 5 carries 0x04.
    EXPECT_EQ(bytes({0xC0, 0xA2, 0x00, 0, 0xB0, 0x04, 0, 0}), requests()[0].bytes); // bytes 4 and 5
    EXPECT_EQ(9u, requests()[0].responseLength);
    EXPECT_TRUE(object.curSession.active);
    uint16_t expected;
    // The handle is copied as two raw bytes, not assembled: it is 0x001A on a little-endian host
    // and 0x1A00 on a big-endian one.
    memcpy(&expected, "\x1a\x00", 2);
    EXPECT_EQ(expected, object.curSession.handle);
    EXPECT_EQ(0, object.getQIRMError());
    EXPECT_TRUE(log.has("Session started successfully"));

    // The handle goes back as it came, in bytes 3 and 4.
    qirmfake::install(answerHandle(0, 0));
    EXPECT_TRUE(object.EndVexilSession());
    EXPECT_EQ(bytes({0xC0, 0xA2, 0x01, 0x1A, 0x00, 0, 0}), requests()[0].bytes);
    EXPECT_EQ(5u, requests()[0].responseLength);
    EXPECT_FALSE(object.curSession.active);
    EXPECT_EQ(0, object.curSession.handle);
    EXPECT_TRUE(log.has("EndVexilSession succeeded"));
}

TEST_F(QirmSession, BeginErrors)
{
    // The state before the call, the answer's completion code, and the error and number of
    // requests expected. An open session is refused before sending, hence 0 requests for the first
    // case.
    struct Case {
        bool open;
        int32_t generation;
        uint8_t code;
        uint8_t error;
        size_t sent;
    };
    const Case cases[] = {
        {true, 0, 0, QIRM_SESSIONACTIVE, 0},
        {false, 0, 1, QIRM_GETSESSFAIL, 1},
        {false, -1, 1, QIRM_GETSESSFAIL, 1}, // generation unreadable
        {false, 1, 3, QIRM_GETSESSFAIL_TARN, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.error));
        LogCapture log;
        object.curSession = sessionHandle();
        object.curSession.active = c.open;
        // Code 3 with generation 1 has its own error, QIRM_GETSESSFAIL_TARN; code 1 with
        // generation 0 or -1 gives the general QIRM_GETSESSFAIL.
        GenerationType = c.generation;
        qirmfake::install(qirmfake::answerCode(c.code));
        EXPECT_FALSE(object.BeginVexilSession(1200));
        EXPECT_EQ(c.error, object.getQIRMError());
        EXPECT_EQ(c.sent, requests().size());
        EXPECT_TRUE(log.has("BeginVexilSession failed"));
        // The general failure line appears in all four cases, and exactly one of these two lines
        // names the cause.
        EXPECT_EQ(c.open, log.has("Session is already active"));
        EXPECT_EQ(!c.open, log.has("Error starting session"));
    }
}

TEST_F(QirmSession, EndErrors)
{
    LogCapture log;
    qirmfake::install(qirmfake::answerCode(0));
    EXPECT_FALSE(object.EndVexilSession());
    EXPECT_EQ(QIRM_NOVEXILSESS, object.getQIRMError());
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(log.has("No Active Session Found"));

    // When the controller refuses to end the session, the object keeps the session open with its
    // handle and masks, so the state still matches the controller's. Clearing them here would lose
    // the handle needed for another attempt.
    object.curSession.active = true;
    object.curSession.handle = 0x0203;
    object.curSession.staticPartMask = 0x0004;
    qirmfake::install(qirmfake::answerCode(1));
    EXPECT_FALSE(object.EndVexilSession());
    EXPECT_EQ(QIRM_ENDSESSERR, object.getQIRMError());
    EXPECT_TRUE(object.curSession.active);
    EXPECT_EQ(0x0203, object.curSession.handle);
    EXPECT_EQ(0x0004, object.curSession.staticPartMask);
}

TEST_F(QirmSession, StorageKinds)
{
    struct Case {
        bool delivered;
        uint8_t answer;
        evexilSupport kind;
        uint8_t error;
    };
    // A delivered answer of 0 means fullVexilPresent, while an undelivered request with the same
    // byte gives noVexilPresent and an error. Delivery has to be checked before the byte is read.
    const Case cases[] = {
        {true, 0, fullVexilPresent, 0},
        {true, 1, VexilLite, 0},
        {true, 2, Liter, 0},
        {true, 3, noVexilPresent, 0},
        {false, 0, noVexilPresent, QIRM_NOVEXILPRESENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer));
        // The delivered cases expect 0, so they also show that a good answer clears an earlier
        // error.
        object.storeErr(QIRM_INTERROR);
        qirmfake::install([&](_OrqIPMICmdIoctlReq& r) -> uint16_t {
            r.status = 0;
            r.data[2] = 0;
            r.data[3] = c.answer;
            return c.delivered ? 1 : 0;
        });
        EXPECT_EQ(c.kind, object.GetVexilType());
        EXPECT_EQ(c.error, object.getQIRMError());
        EXPECT_EQ(bytes({0xC0, 0xAD, 0x00, 0x00}), requests()[0].bytes);
        EXPECT_EQ(6u, requests()[0].responseLength);
    }
}

TEST_F(QirmSession, AccessState)
{
    struct Case {
        bool delivered;
        uint8_t answer;
        bool enabled;
        uint8_t error;
    };
    const Case cases[] = {{true, 0, true, 0}, {true, 7, false, 0}, {false, 0, false, QIRM_GVEXFAILED}};
    for (const Case& c : cases) {
        // A marker value the answers do not use. It is still there after the undelivered request,
        // which shows that accessState is written from a delivered answer alone.
        object.accessState = 0x55;
        qirmfake::install([&](_OrqIPMICmdIoctlReq& r) -> uint16_t {
            r.status = 0;
            r.data[2] = 0;
            r.data[3] = c.answer;
            return c.delivered ? 1 : 0;
        });
        // Of the two delivered answers, 0 means enabled; 7 means not enabled and is no error.
        EXPECT_EQ(c.enabled, object.IsVexilEnabled());
        EXPECT_EQ(c.error, object.getQIRMError());
        EXPECT_EQ(c.delivered ? c.answer : 0x55, object.accessState);
        EXPECT_EQ(bytes({0xC0, 0xAE, 0x00, 0x00}), requests()[0].bytes);
    }
}

TEST_F(QirmSession, StateFlagWithoutSessionStillSends)
{
    qirmfake::install(qirmfake::answerCode(0));
    // Unlike the partition queries, this call does not need an open session. Bytes 3 and 4 then
    // carry the zero handle, and the flag 5 stands in byte 6.
    EXPECT_EQ(0, object.setStateFlag(5));
    EXPECT_EQ(bytes({0xC0, 0xA2, 0x11, 0x00, 0x00, 0x00, 0x05}), requests()[0].bytes);
    EXPECT_EQ(7u, requests()[0].responseLength);

    LogCapture log;
    qirmfake::install(qirmfake::answerCode(1));
    EXPECT_EQ(1, object.setStateFlag(5));
    EXPECT_EQ(QIRM_SETSTATEERROR, object.getQIRMError());
    EXPECT_TRUE(log.has("IPMI call for setStateFlag failed."));
}

TEST_F(QirmSession, SessionActiveStoresTwoWithoutALine)
{
    LogCapture log;
    EXPECT_FALSE(object.IsSessionActive());
    EXPECT_EQ(QIRM_NOVEXILSESS, object.getQIRMError());
    // The query stores the error but logs nothing, so it can be used as a plain test without
    // filling the log.
    EXPECT_TRUE(log.messages().empty());
    // The kind is set by hand, and no responder is installed: IsVexilPresent answers from the
    // stored value.
    object.vexilType = Liter;
    EXPECT_EQ(Liter, object.IsVexilPresent());
}

} // namespace
