// The partition table's initial rows, names to rows, and the partition masks and
// information read from the controller.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "qirm_core_fake.h"

using qirmfake::bytes;
using qirmfake::LogCapture;
using qirmfake::requests;

namespace
{

// Checked before any test below can touch the table: gtest runs this file's
// tests in order, and the fixture restores the table after each test.
TEST(QirmPartTable, InitialRows)
{
    // Expected start values of one table row. The row number is both the index into vexilPartInfo
    // and the partIndex stored there, so a row moved within the table fails even when its contents
    // are right.
    struct Row {
        uint16_t row;
        const char* label;
        const char* name;
        uint16_t sizeMB;
        uint32_t partCode;
        uint8_t partFlag;
        const char* generation;
        // For the sized rows this is sizeMB times 0x100000: 25 MB gives 0x1900000 and 160 MB gives
        // 0xA000000. A size changed in one of the two fields has to be changed in the other as
        // well.
        uint32_t totalBytes;
    };
    // Rows 7 to 19 and 25 to 255 are not listed; the loop over the whole table below covers what
    // they have in common.
    const Row rows[] = {
        {0, "SECUPD", "Reserved", 0, 0, 1, "N/A", 0},
        {1, "VEX001", "UEFI", 25, 1, 1, "Brem", 0x1900000},
        {2, "VEX002", "Service_Diags", 15, 2, 1, "Brem", 0xF00000},
        {3, "VEX003", "JUV", 100, 3, 1, "Brem", 0x6400000},
        {4, "VEX004", "Online_Diags", 35, 1, 1, "Brem", 0x2300000},
        {5, "VEX005", "WinPE", 200, 1, 1, "Brem", 0xC800000},
        {6, "VEX006", "Reserved", 0, 0, 1, "N/A", 0},
        {20, "VEX020", "Reserved", 0, 0, 1, "N/A", 0},
        {21, "VEX021", "DriverStore", 150, 1, 0, "Brem", 0x9600000},
        {22, "VEX022", "FirmwareImages", 160, 1, 0, "Brem", 0xA000000},
        {23, "VEX023", "VoxtrelLog", 2, 1, 0, "Brem", 0x200000},
        {24, "VEX024", "Reserved", 0, 0, 0, "N/A", 0},
        {256, "VEX256", "Reserved", 0, 0, 0, "N/A", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.row);
        const spartInfo& info = vexilPartInfo[r.row];
        EXPECT_EQ(r.row, info.partIndex);
        EXPECT_EQ(r.label, info.volumeLabel);
        EXPECT_EQ(r.name, info.partName);
        EXPECT_EQ(r.sizeMB, info.sizeMB);
        EXPECT_EQ(r.partCode, info.partCode);
        EXPECT_EQ(r.partFlag, info.partFlag);
        EXPECT_EQ(r.generation, info.generation);
        EXPECT_EQ(r.totalBytes, info.totalBytes);
    }
    // Counts the rows of generation "Brem". The list above has eight of them, 1 to 5 and 21 to 23,
    // so a total of 8 shows that no unlisted row carries that generation.
    int named = 0;
    for (uint16_t row = 0; row < 257; ++row) {
        const spartInfo& info = vexilPartInfo[row];
        EXPECT_EQ(1u, info.attr);
        EXPECT_EQ(0, info.present);
        EXPECT_EQ(0, info.partMask);
        EXPECT_TRUE(info.mountPoint.empty());
        EXPECT_EQ(0u, info.usedBytes + info.freeBytes + info.spare);
        named += info.generation == "Brem";
    }
    EXPECT_EQ(8, named);
    // The dynamic table is separate and starts without a label here, although row 22 of
    // vexilPartInfo already has "VEX022".
    EXPECT_TRUE(vexilDynPartInfo[22].volumeLabel.empty());
}

TEST(QirmPartTable, NamesToRows)
{
    // The three characters after the first three make the number, whatever the prefix or its case:
    // "ABC022" and "VEX0225" both give 22. Too few digits or a letter among them give 0, which is
    // also the row of "SECUPD", so 0 does not tell a bad name from row 0. "VEX999" gives 999, past
    // the last row 256, so a caller must check the range before indexing with the result.
    const std::pair<const char*, uint16_t> cases[] = {
        {"VEX022", 22}, {"vex022", 22}, {"ABC022", 22},  {"VEX0225", 22}, {"SECUPD", 0},
        {"VEX0A2", 0},  {"VEX1", 0},    {"VEX999", 999}, {"", 0},         {"VEX256", 256},
    };
    secureVexil object;
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, object.getPartIndex(c.first)) << c.first;
    }
}

// Tests that write to the global vexilPartInfo. The whole table is copied before a test and put
// back after it, so marks left by one test cannot reach the next.
class QirmPartInfo : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (int i = 0; i < 257; ++i) {
            saved[i] = vexilPartInfo[i];
        }
        object.curSession = sessionHandle();
        // The session is opened by hand, without BeginVexilSession, so the requests recorded in a
        // test are those of the call being tested.
        object.curSession.active = true;
        object.curSession.handle = 0x0102;
    }
    void TearDown() override
    {
        for (int i = 0; i < 257; ++i) {
            vexilPartInfo[i] = saved[i];
        }
        // Closes the session before the fixture destroys the object, whose destructor would
        // otherwise try to end it.
        object.curSession = sessionHandle();
        qirmfake::install(nullptr);
    }
    spartInfo saved[257];
    secureVexil object;
};

// Answers a mask request with the given four mask bytes (static, then dynamic).
qirmfake::Responder answerMasks(uint8_t s1, uint8_t s2, uint8_t d1, uint8_t d2, uint8_t code = 0)
{
    // Byte 2 is the completion code, bytes 5 and 6 the static mask, bytes 9 and 10 the dynamic
    // one. The 0xEE filler in between would show up in a mask read from the wrong offset. The
    // values are captured by copy because the responder outlives this call.
    return [=](_OrqIPMICmdIoctlReq& r) -> uint16_t {
        r.status = 0;
        r.data[2] = code;
        r.data[5] = s1;
        r.data[6] = s2;
        r.data[7] = 0xEE;
        r.data[8] = 0xEE;
        r.data[9] = d1;
        r.data[10] = d2;
        return 1;
    };
}

TEST_F(QirmPartInfo, MasksTravelMostSignificantByteFirst)
{
    qirmfake::install(answerMasks(0x01, 0x02, 0x00, 0x03));
    // Bytes 0x01, 0x02 must read as 0x0102; the opposite order would give 0x0201.
    EXPECT_EQ(0x0102, object.getPartIndexInfo());
    // One answer carries both masks, so asking for the static mask also refreshes the dynamic one,
    // and the other way round below.
    EXPECT_EQ(0x0003, object.curSession.dynPartMask);
    uint8_t h[2];
    // The handle is compared in the byte order it has in memory, so the expected bytes hold on a
    // host of either endianness.
    memcpy(h, &object.curSession.handle, 2);
    EXPECT_EQ(bytes({0xC0, 0xA2, 0x03, h[0], h[1], 0, 0}), requests()[0].bytes);
    EXPECT_EQ(13u, requests()[0].responseLength);

    qirmfake::install(answerMasks(0x00, 0x80, 0x01, 0x00));
    EXPECT_EQ(0x0100, object.getDynPartIndexInfo());
    EXPECT_EQ(0x0080, object.curSession.staticPartMask);

    // A failed request leaves both masks.
    qirmfake::install(answerMasks(0xFF, 0xFF, 0xFF, 0xFF, 1));
    // With code 1 the 0xFF bytes are not taken over, and the calls return the masks kept from the
    // last good answer.
    EXPECT_EQ(0x0080, object.getPartIndexInfo());
    EXPECT_EQ(0x0100, object.getDynPartIndexInfo());
}

// Answers each partition-information request from a table of names by number;
// numbers not in the table fail.
qirmfake::Responder answerNames(std::map<int, std::string> names)
{
    // The map is captured by value, since the parameter is gone by the time requests arrive. Byte
    // 6 of the request is the partition number and the name is answered from byte 7 on.
    return [names](_OrqIPMICmdIoctlReq& r) -> uint16_t {
        r.status = 0;
        auto found = names.find(r.data[6]);
        if (found == names.end()) {
            r.data[2] = 1;
            return 1;
        }
        r.data[2] = 0;
        memcpy(&r.data[7], found->second.data(), found->second.size());
        return 1;
    };
}

TEST_F(QirmPartInfo, StaticPartitionsAskedInRisingOrderAndRecorded)
{
    LogCapture log;
    qirmfake::install(answerNames({{5, "VEX022"}, {6, "SECUPD"}}));
    EXPECT_TRUE(object.getPartInfo(0xFF61)); // bits 0, 5, 6; bits 8-15 ignored
    // Number 0 is not in the answer table and fails, yet 5 and 6 are still asked and the call
    // returns true.
    ASSERT_EQ(3u, requests().size());
    uint8_t h[2];
    memcpy(h, &object.curSession.handle, 2);
    EXPECT_EQ(bytes({0xC0, 0xA2, 0x04, h[0], h[1], 0x00, 0, 0, 0}), requests()[0].bytes);
    EXPECT_EQ(bytes({0xC0, 0xA2, 0x04, h[0], h[1], 0x00, 5, 0, 0}), requests()[1].bytes);
    EXPECT_EQ(6, requests()[2].bytes[6]);
    EXPECT_EQ(14u, requests()[1].responseLength);
    // The row comes from the name answered and the mask from the number asked: "VEX022" selects
    // row 22, and number 5 gives 1 << 5 = 0x0020.
    EXPECT_EQ(0x0020, vexilPartInfo[22].partMask);
    EXPECT_EQ(1, vexilPartInfo[22].present);
    // "SECUPD" maps to row 0, but as the name of a static partition it is logged and not recorded.
    EXPECT_EQ(0, vexilPartInfo[0].present);
    EXPECT_TRUE(log.has("The partition name [SECUPD]is inconsistent with the standard."));
    int present = 0;
    for (int i = 0; i < 257; ++i) {
        present += vexilPartInfo[i].present;
    }
    EXPECT_EQ(1, present);
}

TEST_F(QirmPartInfo, NumberOneAnsweringVex022GivesMaskTwo)
{
    // "VEX999" maps to 999, outside the 257 rows, and the call must still return true.
    qirmfake::install(answerNames({{1, "VEX022"}, {2, "VEX999"}}));
    EXPECT_TRUE(object.getPartInfo(0x0006));
    EXPECT_EQ(0x0002, vexilPartInfo[22].partMask);
    EXPECT_TRUE(object.getPartInfo(0x0000));
}

TEST_F(QirmPartInfo, NoBitsNoRequests)
{
    qirmfake::install(answerNames({}));
    EXPECT_TRUE(object.getPartInfo(0xFF00));
    EXPECT_TRUE(object.getDynPartInfo(0x0000));
    EXPECT_TRUE(requests().empty());
}

TEST_F(QirmPartInfo, DropBoxTakesTheLowestNewNumber)
{
    // Both numbers would answer "SECUPD", so the single request expected below shows that the
    // search ends at the first match.
    qirmfake::install(answerNames({{1, "SECUPD"}, {2, "SECUPD"}}));
    EXPECT_TRUE(object.getDynPartInfo(0x0006));
    ASSERT_EQ(1u, requests().size());
    // Byte 5 is 0x80 when a dynamic partition is asked for and 0x00 for a static one; byte 6 holds
    // the number in both.
    EXPECT_EQ(0x80, requests()[0].bytes[5]);
    EXPECT_EQ(1, requests()[0].bytes[6]);
    EXPECT_EQ(0x0002, vexilPartInfo[0].partMask);
    EXPECT_EQ(1, vexilPartInfo[0].present);

    // A failed request leaves row 0 as it was.
    qirmfake::install(answerNames({}));
    // Bit 0 asks for number 0, which fails. The result is still true, and the mask of number 1
    // stays in the row.
    EXPECT_TRUE(object.getDynPartInfo(0x0001));
    EXPECT_EQ(0x0002, vexilPartInfo[0].partMask);
}

TEST_F(QirmPartInfo, NoSessionIsErrorTwo)
{
    object.curSession.active = false;
    qirmfake::install(answerNames({}));
    struct Op {
        const char* name;
        // The results are cast to int, so a mask of 0 and a false can be checked by the same
        // comparison.
        std::function<int()> run;
    };
    const Op ops[] = {
        {"getPartIndexInfo", [&] { return static_cast<int>(object.getPartIndexInfo()); }},
        {"getDynPartIndexInfo", [&] { return static_cast<int>(object.getDynPartIndexInfo()); }},
        {"getPartInfo", [&] { return static_cast<int>(object.getPartInfo(1)); }},
        {"getDynPartInfo", [&] { return static_cast<int>(object.getDynPartInfo(1)); }},
    };
    for (const Op& op : ops) {
        LogCapture log;
        // Clears the error left by the operation before, so that each one has to store
        // QIRM_NOVEXILSESS itself.
        object.storeErr(0);
        EXPECT_EQ(0, op.run()) << op.name;
        EXPECT_EQ(QIRM_NOVEXILSESS, object.getQIRMError()) << op.name;
        EXPECT_EQ(std::vector<std::string>{"VEXIL session not started"}, log.messages()) << op.name;
    }
    // The session is checked before anything is sent: none of the four calls reached the
    // controller.
    EXPECT_TRUE(requests().empty());
}

} // namespace
