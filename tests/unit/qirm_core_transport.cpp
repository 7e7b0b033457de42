// The controller command transport: framing, the status and completion-code
// tables, handle capture, polling of pending storage commands, hand-framed
// requests.
#include <gtest/gtest.h>

#include "qirm_core_fake.h"

using qirmfake::bytes;
using qirmfake::LogCapture;
using qirmfake::requests;

namespace
{

// One answer of the fake command entry and what OEMIPMIRequest must make of it. When the request
// is not delivered, the status and code are not looked at.
struct TransportCase {
    bool delivered;
    int32_t status;
    uint8_t code;
    // For statuses 0, 16, 20 and 23 the completion code decides: 0 to 8 are returned as they are,
    // and unknown codes such as 9 or 0xC7 become 1. Other statuses settle the result alone: 2 for
    // those worth retrying, such as time-out, pending or busy, and 1 for the rest.
    uint8_t result;
    std::vector<std::string> log; // messages in order; empty: none
};

// Every transport status, every completion code, and the undelivered request.
const TransportCase transportCases[] = {
    {false, 0, 0, 1, {"VNTIPMCommand ERROR", ""}},
    {true, -1, 0, 1, {"ORQ_STATUS_CMD_UNSUCCESSFUL"}},
    {true, 0, 0, 0, {"KESTRA returned SUCCESS", ""}},
    {true, 1, 0, 1, {"ORQ_STATUS_CMD_NOT_IMPLEMENTED"}},
    {true, 2, 0, 1, {"ORQ_STATUS_CMD_BAD"}},
    {true, 3, 0, 2, {"ORQ_STATUS_CMD_TIMEOUT"}},
    {true, 4, 0, 1, {"ORQ_STATUS_CMD_CANCELLED"}},
    {true, 5, 0, 1, {"ORQ_STATUS_CMD_ABORT"}},
    {true, 6, 0, 2, {"ORQ_STATUS_CMD_PENDING"}},
    {true, 7, 0, 1, {"ORQ_STATUS_CMD_NO_SUCH_DEVICE"}},
    {true, 8, 0, 2, {"ORQ_STATUS_DEVICE_BUSY"}},
    {true, 9, 0, 1, {"ORQ_STATUS_CMD_DEVICE_BAD"}},
    {true, 10, 0, 2, {"ORQ_STATUS_CMD_DEVICE_SPURIOUS_INTR"}},
    {true, 11, 0, 1, {"ORQ_STATUS_CMD_RESOURCE_LOCKED"}},
    {true, 12, 0, 1, {"ORQ_STATUS_CMD_INVALID_INDEX"}},
    {true, 13, 0, 1, {"ORQ_STATUS_CMD_ERROR"}},
    {true, 14, 0, 2, {"ORQ_STATUS_CMD_DATA_NOT_READY"}},
    {true, 15, 0, 1, {"ORQ_STATUS_CMD_DATA_UNDERRUN"}},
    {true, 16, 0, 0, {"ORQ_STATUS_CMD_DATA_OVERRUN", "KESTRA returned SUCCESS", ""}},
    {true, 16, 4, 4, {"ORQ_STATUS_CMD_DATA_OVERRUN", "KESTRA returned OVERFLOW", ""}},
    {true, 17, 0, 2, {"ORQ_STATUS_DEVICE_NOT_READY"}},
    {true, 18, 0, 1, {"ORQ_STATUS_DEVICE_EMPTY"}},
    {true, 19, 0, 1, {"ORQ_STATUS_DEVICE_FULL"}},
    {true, 20, 3, 3, {"KESTRA returned INVALID", ""}},
    {true, 21, 0, 2, {"ORQ_STATUS_PENDING_DOIO_QUEUE"}},
    {true, 22, 0, 2, {"ORQ_STATUS_PENDING_BUSY_QUEUE"}},
    {true, 23, 0, 0, {"KESTRA returned SUCCESS", ""}},
    {true, 0, 1, 1, {"KESTRA returned FAILURE", ""}},
    {true, 0, 2, 2, {"KESTRA returned PENDING", ""}},
    {true, 0, 5, 5, {"KESTRA returned VEXIL_DISABLED", ""}},
    {true, 0, 6, 6, {"KESTRA returned VEXIL_BMAP_IMAGE_INVALID", ""}},
    {true, 0, 7, 7, {"KESTRA returned VEXIL_SESSION_IN_PROGRESS", ""}},
    {true, 0, 8, 8, {"KESTRA returned VEXIL_PARTITIONS_ATTACHED", ""}},
    {true, 0, 9, 1, {"Unrecognized KESTRA return code [0x09]"}},
    {true, 0, 0xC7, 1, {"Unrecognized KESTRA return code [0xc7]"}},
};

TEST(QirmTransport, StatusAndCompletionCodeTable)
{
    for (const TransportCase& c : transportCases) {
        SCOPED_TRACE("status " + std::to_string(c.status) + " code " + std::to_string(c.code));
        LogCapture log;
        qirmfake::install([&](_OrqIPMICmdIoctlReq& r) -> uint16_t {
            r.status = c.status;
            r.data[2] = c.code;
            return c.delivered ? 1 : 0;
        });
        _OrqIPMICmdIoctlReq record;
        memset(&record, 0, sizeof record);
        // Two marked bytes after the header. They show that the call fills in bytes 0 to 2, here
        // 0xC0, 0xA2 and the sub-command 0x07, and sends the caller's bytes from 3 on unchanged.
        record.data[3] = 0x5A;
        record.data[4] = 0xA5;
        EXPECT_EQ(c.result, OEMIPMIRequest(OEM_VEXIL_CMD, 0x07, &record, 14, 9));
        EXPECT_EQ(c.log, log.messages());

        ASSERT_EQ(1u, requests().size());
        // The fake keeps the request as it was sent, so these checks are not disturbed by the
        // answer written into the same record.
        const qirmfake::Request& sent = requests()[0];
        EXPECT_EQ(11u, sent.requestType);
        EXPECT_EQ(0x20, sent.slaveAddress);
        EXPECT_EQ(0, sent.lun);
        EXPECT_EQ(14u, sent.requestLength);
        EXPECT_EQ(9u, sent.responseLength);
        EXPECT_EQ(bytes({0xC0, 0xA2, 0x07, 0x5A, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0}), sent.bytes);
    }
}

TEST(QirmTransport, CompletionTextsOnlyWithTheLogOn)
{
    qirmfake::install(qirmfake::answerCode(9));
    for (uint8_t on : {1, 0}) {
        SCOPED_TRACE(on);
        LogCapture log; // opens its file and turns the log on
        // This must come after the LogCapture, whose construction turns the log on and would undo
        // the 0.
        libDebugOn = on;
        // The responder is installed once, before the loop, so the request of the first round has
        // to be removed for requests()[0] to be the current one.
        requests().clear();
        _OrqIPMICmdIoctlReq record{};
        // The result is 1 with the log on or off; the switch affects the text alone.
        EXPECT_EQ(1, OEMIPMIRequest(OEM_GETVEXILTYPE, 0, &record, 4, 6));
        EXPECT_EQ(bytes({0xC0, 0xAD, 0x00, 0x00}), requests()[0].bytes);
        std::vector<std::string> expected;
        if (on == 1) {
            expected.push_back("Unrecognized KESTRA return code [0x09]");
        }
        EXPECT_EQ(expected, log.messages());
    }
}

// Tests of secureVexil's own request layer, which adds handle capture and polling to
// OEMIPMIRequest. Sleeping is faked: the seconds asked for are added up in a counter, which is set
// to zero for each test.
class QirmObject : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qirmfake::sleptSeconds() = 0;
        object.curSession = sessionHandle();
        object.storeErr(QIRM_OK_CODE); // no library here: construction left 16
        GenerationType = -1;
    }
    void TearDown() override
    {
        // The destructor must not end a session with the fake.
        object.curSession = sessionHandle();
        qirmfake::install(nullptr);
    }
    // Opens a session without a request, so that requests()[0] is the command being tested.
    void openSession(uint16_t handle)
    {
        object.curSession.active = true;
        object.curSession.handle = handle;
    }
    secureVexil object;
};

TEST_F(QirmObject, HandleCapturedOnlyOnSuccessAndNonZero)
{
    // The answer's code and handle bytes, the handle held before, and whether the new one must
    // replace it. Failed answers carry a non-zero handle too, so it is the code that keeps them
    // out.
    struct Case {
        uint8_t code;
        uint8_t low, high;
        uint16_t before;
        uint8_t result;
        bool captured;
    };
    const Case cases[] = {
        {0, 0x34, 0x12, 0x0001, 0, true},  // any sub-command's answer replaces it
        {0, 0x00, 0x00, 0x0001, 0, false}, // zero leaves it
        {1, 0x34, 0x12, 0x0001, 1, false}, // failure leaves it
        {4, 0x34, 0x12, 0x0001, 4, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        object.curSession.handle = c.before;
        qirmfake::install([&](_OrqIPMICmdIoctlReq& r) -> uint16_t {
            r.status = 0;
            r.data[2] = c.code;
            r.data[3] = c.low;
            r.data[4] = c.high;
            return 1;
        });
        // IPMIReqBuf is shared by all requests, so it is cleared first; bytes left from an earlier
        // answer would otherwise be sent again.
        memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
        EXPECT_EQ(c.result, object.IPMIRequest(0x06, &IPMIReqBuf, 13, 7));
        uint16_t expected;
        if (c.captured) {
            // The expected handle is taken from the answer as raw bytes, which makes the check
            // independent of the host's byte order.
            memcpy(&expected, &IPMIReqBuf.data[3], 2);
        } else {
            expected = c.before;
        }
        EXPECT_EQ(expected, object.curSession.handle);
        EXPECT_EQ(c.captured, log.has("New Vexil Handle = " + std::to_string(expected)));
    }
}

TEST_F(QirmObject, DumpLineOfTheResponse)
{
    LogCapture log;
    qirmfake::install([](_OrqIPMICmdIoctlReq& r) -> uint16_t {
        r.status = 0;
        r.data[2] = 0;
        r.data[3] = 0;
        r.data[4] = 0;
        r.data[5] = 0xAB;
        r.data[6] = 0x0C;
        return 1;
    });
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    object.IPMIRequest(0x0A, &IPMIReqBuf, 8, 7);
    std::vector<std::string> lines = log.messages();
    ASSERT_FALSE(lines.empty());
    // The sub-command stands in front, because byte 2 of the buffer holds the completion code by
    // now. Seven bytes are printed, matching the response length of 7, and the dump is the last
    // message of the call.
    EXPECT_EQ(" 0x0a IPMIReq[ 0xc0 0xa2 0x00 0x00 0x00 0xab 0x0c]", lines.back());
}

// Answers the storage request pending, then the polls from the list in order.
struct PollScript {
    std::vector<std::function<uint16_t(_OrqIPMICmdIoctlReq&)>> polls;
    bool forever = false; // after the list: pending for ever
};

qirmfake::Responder pendingThen(PollScript script)
{
    // The counter is shared through a pointer because std::function may copy the responder, and
    // copies with counters of their own would start the list again.
    auto pollsAnswered = std::make_shared<size_t>(0);
    return [script, pollsAnswered](_OrqIPMICmdIoctlReq& r) -> uint16_t {
        // On the way in, byte 2 is the sub-command; the answer overwrites it with the completion
        // code. It has to be read before anything is written.
        if (r.data[2] != VEXIL_SUBCMD_GETSTATUS) {
            r.status = 0;
            r.data[2] = VEXIL_PENDING;
            r.data[3] = 0x77; // a handle that must not be captured on the pending path
            r.data[4] = 0x77;
            return 1;
        }
        size_t n = (*pollsAnswered)++;
        if (n < script.polls.size()) {
            return script.polls[n](r);
        }
        r.status = 0;
        // A poll has two results: byte 2 says whether the poll itself worked, byte 5 gives the
        // state of the storage command it asks about. Here the poll works and the command is still
        // pending.
        r.data[2] = 0;
        r.data[5] = VEXIL_PENDING;
        return 1;
    };
}

std::function<uint16_t(_OrqIPMICmdIoctlReq&)> pollStatus(uint8_t status)
{
    return [status](_OrqIPMICmdIoctlReq& r) -> uint16_t {
        r.status = 0;
        r.data[2] = 0;
        r.data[5] = status;
        return 1;
    };
}

TEST_F(QirmObject, PendingPolledToSuccess)
{
    LogCapture log;
    openSession(0x1234);
    PollScript script;
    script.polls = {pollStatus(2), pollStatus(0)};
    qirmfake::install(pendingThen(script));
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    EXPECT_EQ(0, object.IPMIRequest(0x05, &IPMIReqBuf, 13, 7));

    // One storage command and two polls: the first poll answers 2, still pending, and the second
    // 0, which ends the loop.
    ASSERT_EQ(3u, requests().size());
    uint8_t low = 0x34, high = 0x12; // host order of 0x1234, as received
    for (int i = 1; i <= 2; ++i) {
        // A poll carries the session handle in bytes 3 and 4 and, in byte 5, the sub-command it
        // asks about, here 0x05.
        EXPECT_EQ(bytes({0xC0, 0xA2, 0x0A, low, high, 0x05, 0, 0}), requests()[i].bytes);
        EXPECT_EQ(8u, requests()[i].requestLength);
        EXPECT_EQ(7u, requests()[i].responseLength);
    }
    // One second of waiting for each poll.
    EXPECT_EQ(2u, qirmfake::sleptSeconds());
    // The final state replaces the pending code in the caller's buffer, so code that reads byte 2
    // sees the outcome of the storage command.
    EXPECT_EQ(0, IPMIReqBuf.data[2]);
    // The 0x7777 in the pending answer was not taken as a new handle; the polls depend on the old
    // one.
    EXPECT_EQ(0x1234, object.curSession.handle);
    EXPECT_TRUE(log.has("SubCmdStatus: 02"));
    EXPECT_TRUE(log.has("SubCmdStatus: 00"));
}

TEST_F(QirmObject, PendingPolledToFailureKeepsPending)
{
    openSession(1);
    PollScript script;
    script.polls = {pollStatus(1)};
    qirmfake::install(pendingThen(script));
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    // The return value stays 2 although the command has failed; the failure itself is in byte 2 of
    // the buffer. A caller that needs to tell failed from still pending has to look there.
    EXPECT_EQ(2, object.IPMIRequest(0x05, &IPMIReqBuf, 13, 7));
    EXPECT_EQ(2u, requests().size());
    EXPECT_EQ(1, IPMIReqBuf.data[2]);
}

TEST_F(QirmObject, RetryablePollResultsCountAsPolls)
{
    openSession(1);
    PollScript script;
    script.polls = {[](_OrqIPMICmdIoctlReq& r) -> uint16_t {
                        // Status 3 makes OEMIPMIRequest return 2, which the loop treats as not
                        // finished yet. It asks again, giving one command and two polls.
                        r.status = 3; // time-out: worth retrying
                        return 1;
                    },
                    pollStatus(0)};
    qirmfake::install(pendingThen(script));
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    EXPECT_EQ(0, object.IPMIRequest(0x05, &IPMIReqBuf, 13, 7));
    EXPECT_EQ(3u, requests().size());
}

TEST_F(QirmObject, PendingForeverStopsAtThePollLimit)
{
    LogCapture log;
    openSession(1);
    qirmfake::install(pendingThen(PollScript()));
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    EXPECT_EQ(2, object.IPMIRequest(0x09, &IPMIReqBuf, 13, 7));
    // The command itself and then 3000 polls, one second apart, so a real controller could hold
    // the caller for 50 minutes. At the limit the call returns 2 and stores no error.
    EXPECT_EQ(1u + 3000u, requests().size());
    EXPECT_EQ(3000u, qirmfake::sleptSeconds());
    EXPECT_EQ(0, object.getQIRMError());
}

TEST_F(QirmObject, FailedPollTransportBreaksOut)
{
    LogCapture log;
    openSession(1);
    PollScript script;
    // An undelivered poll gives 1, which is not worth retrying: the loop ends after this poll, and
    // the caller still gets the pending result 2.
    script.polls = {[](_OrqIPMICmdIoctlReq&) -> uint16_t { return 0; }};
    qirmfake::install(pendingThen(script));
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    EXPECT_EQ(2, object.IPMIRequest(0x08, &IPMIReqBuf, 11, 11));
    EXPECT_EQ(2u, requests().size());
    EXPECT_TRUE(log.has("GetVEXILStatus Command returned: FAILURE.  Breaking out of Poll Loop"));
}

TEST_F(QirmObject, PendingWithoutSessionSendsNoPoll)
{
    qirmfake::install(pendingThen(PollScript()));
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    // No session was opened, so there is no handle to poll with. The pending result comes back at
    // once with QIRM_NOVEXILSESS stored, and the 0x7777 of the answer is not kept as a handle.
    EXPECT_EQ(2, object.IPMIRequest(0x00, &IPMIReqBuf, 8, 9));
    EXPECT_EQ(1u, requests().size());
    EXPECT_EQ(0u, qirmfake::sleptSeconds());
    EXPECT_EQ(QIRM_NOVEXILSESS, object.getQIRMError());
    EXPECT_EQ(0, object.curSession.handle);
}

TEST_F(QirmObject, ColdResetAndPowerSupplyRequests)
{
    qirmfake::install(qirmfake::answerCode(0xFF)); // status and code are not looked at
    EXPECT_EQ(0, rstKestra());
    ASSERT_EQ(1u, requests().size());
    EXPECT_EQ(bytes({0x18, 0x02}), requests()[0].bytes);
    EXPECT_EQ(0u, requests()[0].responseLength);
    EXPECT_EQ(11u, requests()[0].requestType);
    EXPECT_EQ(0x20, requests()[0].slaveAddress);

    qirmfake::install([](_OrqIPMICmdIoctlReq& r) -> uint16_t {
        // The count is read as an unsigned byte: 0xFE must give 254, not -2.
        r.data[11] = 0xFE;
        return 1;
    });
    int32_t count = 0;
    EXPECT_EQ(0, object.getPSCount(count));
    EXPECT_EQ(254, count);
    EXPECT_EQ(bytes({0x18, 0x59, 0x00, 0xEA, 0x00, 0x00}), requests()[0].bytes);
    EXPECT_EQ(30u, requests()[0].responseLength);

    qirmfake::install([](_OrqIPMICmdIoctlReq& r) -> uint16_t {
        r.data[4] = 0;
        r.data[5] = 1;
        // The version is sent low byte first: 04 03 02 01 reads as 0x01020304.
        r.data[9] = 0x04;
        r.data[10] = 0x03;
        r.data[11] = 0x02;
        r.data[12] = 0x01;
        memset(&r.data[13], 'x', sizeof r.data - 13); // no zero byte: the text ends with data
        return 1;
    });
    uint32_t version = 0, flag = 0;
    std::string text;
    EXPECT_EQ(0, object.getPSUVersion(3, version, text, flag));
    EXPECT_EQ(bytes({0xC0, 0xB0, 0x0A, 0x03}), requests()[0].bytes);
    EXPECT_EQ(0x01020304u, version);
    EXPECT_EQ(1u, flag);
    // The text starts at byte 13 and is cut at the end of the 40-byte data array, which leaves 27
    // characters when no zero byte ends it.
    EXPECT_EQ(std::string(27, 'x'), text);

    LogCapture log;
    qirmfake::install([](_OrqIPMICmdIoctlReq&) -> uint16_t { return 0; });
    // When nothing is delivered, rstKestra returns 1 while the two power supply calls return -1,
    // and their log lines differ as well. Callers cannot test all three for the same value.
    EXPECT_EQ(1, rstKestra());
    EXPECT_EQ(-1, object.getPSCount(count));
    EXPECT_EQ(-1, object.getPSUVersion(3, version, text, flag));
    EXPECT_EQ((std::vector<std::string>{"VNTIPMCommand ERROR", "", "TUVO Command ERROR", "TUVO Command ERROR"}),
              log.messages());
}

// Every request reaches the library with HUP and TERM blocked, so that neither
// cuts the library's wait for the answer; the mask is the caller's again after.
TEST_F(QirmObject, EveryRequestGoesWithHangUpAndKillHeld)
{
    sigset_t before;
    sigprocmask(SIG_BLOCK, nullptr, &before);
    ASSERT_EQ(0, sigismember(&before, SIGHUP));
    ASSERT_EQ(0, sigismember(&before, SIGTERM));
    openSession(1);
    PollScript script;
    script.polls = {pollStatus(0)};
    qirmfake::install(pendingThen(script));
    memset(&IPMIReqBuf, 0, sizeof IPMIReqBuf);
    EXPECT_EQ(0, object.IPMIRequest(0x05, &IPMIReqBuf, 13, 7)); // the request and its poll
    std::vector<qirmfake::Request> sent = requests();
    qirmfake::install(qirmfake::answerCode(0));
    EXPECT_EQ(0, rstKestra());
    int32_t count = 0;
    EXPECT_EQ(0, object.getPSCount(count));
    uint32_t version = 0, flag = 0;
    std::string text;
    EXPECT_EQ(0, object.getPSUVersion(0, version, text, flag));
    sent.insert(sent.end(), requests().begin(), requests().end());
    ASSERT_EQ(5u, sent.size());
    for (const qirmfake::Request& r : sent) {
        EXPECT_TRUE(r.signalsHeld) << int(r.bytes[1]);
    }
    sigset_t after;
    sigprocmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(0, sigismember(&after, SIGHUP));
    EXPECT_EQ(0, sigismember(&after, SIGTERM));
}

TEST(QirmTransport, UnboundEntryCountsAsNotDelivered)
{
    // With no command entry bound, both senders must return the 1 of an undelivered request and
    // not call through the null pointer.
    pfnCommand = nullptr;
    _OrqIPMICmdIoctlReq record{};
    EXPECT_EQ(1, OEMIPMIRequest(OEM_VEXIL_CMD, 0, &record, 8, 9));
    EXPECT_EQ(1, rstKestra());
}

} // namespace
