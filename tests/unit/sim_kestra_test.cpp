// The simulated controller behind the IPMI stand-in: strict request checking,
// fault rules, polling, the drop box and the system-information block.
#include "kestra.h"
#include "sim_fixture.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The digest must come out as 32 hex characters, because handOver() below cuts it into pieces of
// 10, 10, 10 and 2 by index.
std::string md5OfText(const std::string& text)
{
    return kestra::md5Hex(text);
}

// A failing stat() counts as absent whatever its cause, and a symbolic link whose target is gone
// counts as absent too.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST_F(Ipmi, MalformedRequestsAreAnsweredC7AndJournaled)
{
    scenario("partition 1 VEX022\n");
    begin();
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t reqlen, rsplen;
        const char* reason;
    } cases[] = {
        // delete drop box with the header's response length 7 instead of 11
        {{0xC0, 0xA2, 0x08, 0x1a, 0x00, 0x00, 0x01, 0, 0, 0, 0}, 11, 7, "lengths 11/7 expected 11/11 or 14/9"},
        // attach with a non-zero byte where the request carries 0
        {{0xC0, 0xA2, 0x05, 0x1a, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0, 0}, 13, 7, "byte 8 not 0"},
        // storage type query one byte long
        {{0xC0, 0xAD, 0x00, 0x00, 0x00}, 5, 6, "lengths 5/6 expected 4/6"},
        // create drop box with the wrong label
        {{0xC0, 0xA2, 0x07, 0x1a, 0x00, 0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'X', 0x40},
         14,
         9,
         "bytes 7-12 not SECUPD"},
        // session start without a time-out, with its bytes swapped, or one the host never asks for
        {{0xC0, 0xA2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 8, 9, "bytes 4-5 time-out 0 not 1200 or 60"},
        {{0xC0, 0xA2, 0x00, 0x00, 0x04, 0xB0, 0x00, 0x00}, 8, 9, "bytes 4-5 time-out 45060 not 1200 or 60"},
        {{0xC0, 0xA2, 0x00, 0x00, 0x3d, 0x00, 0x00, 0x00}, 8, 9, "bytes 4-5 time-out 61 not 1200 or 60"},
        // watchdog with another countdown, or another timer use
        {{0x18, 0x24, 0x04, 0x00, 0x00, 0x10, 0xB8, 0x0C}, 8, 3, "bytes 3-7 not 00 00 10 b8 0b"},
        {{0x18, 0x24, 0x05, 0x00, 0x00, 0x10, 0xB8, 0x0B}, 8, 3, "byte 2 timer use not SMS/OS"},
        // hand-over part with a part number other than header and hash
        {{0xC0, 0xA2, 0x09, 0x1a, 0x00, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0}, 13, 7, "byte 5 not 0 or 1"},
    };
    for (const auto& c : cases) {
        Answer a = send(c.bytes, c.reqlen, c.rsplen);
        EXPECT_EQ(a.ret, 1);
        EXPECT_EQ(a.cc(), 0xC7) << c.reason;
        std::string line = lastJournal();
        EXPECT_NE(line.find(std::string(" malformed=") + c.reason), std::string::npos) << line;
        EXPECT_NE(line.find("req=" + sim::hex(c.bytes.data(), c.reqlen)), std::string::npos) << line;
    }
    EXPECT_FALSE(exists(dir + "/devices/sdb")) << "a malformed attach must not attach";

    // A record with a wrong request type or slave address is refused the same way.
    _OrqIPMICmdIoctlReq r;
    std::memset(&r, 0, sizeof r);
    r.requestType = 10;
    r.slaveAddress = 0x20;
    r.requestLength = 4;
    r.responseLength = 6;
    r.data[0] = 0xC0;
    r.data[1] = 0xAD;
    EXPECT_EQ(sendRecord(r).cc(), 0xC7);
    EXPECT_NE(lastJournal().find("malformed=requestType 10 not 11"), std::string::npos);
}

// The record's own fields: the status that the sender cleared, and one record
// as request and response.
TEST_F(Ipmi, RecordMustComeClearedAndServeAsItsOwnResponse)
{
    // The partition mask query below needs an open session; with the session of begin() it is
    // valid apart from what each step spoils.
    begin();
    _OrqIPMICmdIoctlReq r;
    std::memset(&r, 0, sizeof r);
    r.requestType = 11;
    r.slaveAddress = 0x20;
    r.requestLength = 7;
    r.responseLength = 13;
    const uint8_t masks[] = {0xC0, 0xA2, 0x03, 0x1a, 0x00, 0x00, 0x00};
    std::memcpy(r.data, masks, sizeof masks);

    for (int32_t left : {1, -1, 16}) {
        // The copy keeps r itself at status 0, so the same request can be sent unspoiled at the
        // end.
        _OrqIPMICmdIoctlReq dirty = r;
        dirty.status = left;
        EXPECT_EQ(sendRecord(dirty).cc(), 0xC7) << left;
        EXPECT_NE(lastJournal().find(" malformed=incoming status " + std::to_string(left) + " not 0"),
                  std::string::npos)
            << lastJournal();
    }

    // Equal contents are not enough: the simulator compares the two records' identity, so a
    // separate, cleared response record is refused.
    _OrqIPMICmdIoctlReq request = r, response;
    std::memset(&response, 0, sizeof response);
    // sendRecord() takes a single record, so the entry point is called directly here to pass two.
    EXPECT_EQ(command(&request, &response), 1);
    // The refusal lands in the response record; byte 2 is the completion code.
    EXPECT_EQ(response.data[2], 0xC7);
    EXPECT_NE(lastJournal().find(" malformed=response record not the request record"), std::string::npos)
        << lastJournal();

    EXPECT_EQ(sendRecord(r).cc(), 0) << "the same request, cleared and in one record";
}

// Pins the exact text of journal lines, which other tests search in parts. The request is dumped
// with reqlen bytes and the answer with rsplen bytes, so the 13-byte answer below shows as 26 hex
// digits.
TEST_F(Ipmi, JournalsEveryRequestByteByByte)
{
    begin();
    Answer a = send({0xC0, 0xA2, 0x03, 0x1a, 0x00, 0x00, 0x00}, 7, 13);
    EXPECT_EQ(a.cc(), 0);
    auto lines = journal();
    // One line comes from the session start in begin() and one from the query above; the assertion
    // also guards the two index accesses below.
    ASSERT_EQ(lines.size(), 2u);
    // The start request carries b0 04, which is 1200 low byte first, and its answer hands out the
    // handle 1a in byte 3. The answer's first byte is c4 for a request with c0, because an IPMI
    // response uses the request's network function plus one, stored above the two LUN bits.
    EXPECT_EQ(lines[0], "t=0 ipmi VNTIPMCommand type=11 addr=20 lun=0 reqlen=8 rsplen=9 req=c0a20000b0040000 -> "
                        "delivered status=0 rsp=c4a2001a0000000000");
    EXPECT_EQ(lines[1], "t=0 ipmi VNTIPMCommand type=11 addr=20 lun=0 reqlen=7 rsplen=13 req=c0a2031a000000 -> "
                        "delivered status=0 rsp=c4a2001a000000000000000000");
    // The clock ledger gives the time stamps.
    ASSERT_TRUE(sim::writeFile(dir + "/clock", "42\n"));
    send({0xC0, 0xAE, 0x00, 0x00}, 4, 6);
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    EXPECT_EQ(lastJournal().rfind("t=42 ipmi VNTIPMCommand", 0), 0u);
}

// Walks one session from start to end and into the next. Status 3 is the answer to a wrong handle,
// a partition that does not exist and a session that is over, so each refusal is set up with
// everything else correct.
TEST_F(Ipmi, SessionsPartitionsAndAttach)
{
    scenario("partition 1 VEX022 160\npartition 4 VEX005\n");
    begin();
    // a second session while one is open: VEXIL_SESSION_IN_PROGRESS
    EXPECT_EQ(send({0xC0, 0xA2, 0x00, 0x00, 0xB0, 0x04, 0x00, 0x00}, 8, 9).cc(), 7);

    Answer masks = send({0xC0, 0xA2, 0x03, 0x1a, 0x00, 0x00, 0x00}, 7, 13);
    // The mask is two bytes, high byte first, with bit n for partition n: (1 << 1) | (1 << 4) =
    // 0x12 in byte 6.
    EXPECT_EQ(masks.data[5], 0x00);
    EXPECT_EQ(masks.data[6], 0x12); // partitions 1 and 4
    // Byte 6 of this request is a partition number and not a mask; the six-character label comes
    // back in bytes 7 to 12.
    Answer info = send({0xC0, 0xA2, 0x04, 0x1a, 0x00, 0x00, 0x01, 0x00, 0x00}, 9, 14);
    EXPECT_EQ(std::string(info.data.begin() + 7, info.data.begin() + 13), "VEX022");
    EXPECT_EQ(send({0xC0, 0xA2, 0x04, 0x1a, 0x00, 0x00, 0x02, 0x00, 0x00}, 9, 14).cc(), 3) << "no partition 2";

    // attach needs the session's handle and existing partitions
    EXPECT_EQ(send({0xC0, 0xA2, 0x05, 0x1b, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0}, 13, 7).cc(), 3);
    // Mask 0x04 is bit 2, and the scenario defines only partitions 1 and 4.
    EXPECT_EQ(send({0xC0, 0xA2, 0x05, 0x1a, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0}, 13, 7).cc(), 3);
    // Mask 0x02 selects partition 1. The handle is right and the partition exists, so the device
    // record appears.
    EXPECT_EQ(send({0xC0, 0xA2, 0x05, 0x1a, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0}, 13, 7).cc(), 0);
    auto record = sim::readFile(dir + "/devices/sdb");
    // Stops the test before the optional is dereferenced if the attach left no record.
    ASSERT_TRUE(record.has_value());
    // The size is the scenario's 160 MiB in bytes: 160 * 1048576 = 167772160. A partition is
    // attached read-only and as the first partition of the disk, sdb1, unlike the drop box, which
    // takes the whole disk.
    EXPECT_EQ(*record, "label=VEX022\nfsdev=/dev/sdb1\nbacking=" + dir +
                           "/partitions/VEX022\nmode=ro\ndiscovery=blkid\nsize=167772160\n");
    EXPECT_TRUE(exists(dir + "/partitions/VEX022"));

    // detaching everything (as the host does once at start) withdraws it
    EXPECT_EQ(send({0xC0, 0xA2, 0x06, 0x1a, 0x00, 0x00, 0xFF, 0, 0, 0x00, 0xFF, 0, 0}, 13, 7).cc(), 0);
    EXPECT_FALSE(exists(dir + "/devices/sdb"));

    // Ending the session makes its handle worthless: the mask query that succeeded above now gets
    // 3.
    EXPECT_EQ(send({0xC0, 0xA2, 0x01, 0x1a, 0x00, 0x00, 0x00}, 7, 5).cc(), 0);
    EXPECT_EQ(send({0xC0, 0xA2, 0x03, 0x1a, 0x00, 0x00, 0x00}, 7, 13).cc(), 3) << "session is over";
    // 0x3c is 60, the second time-out the simulator accepts besides 1200.
    Answer next = send({0xC0, 0xA2, 0x00, 0x00, 0x3c, 0x00, 0x00, 0x00}, 8, 9);
    EXPECT_EQ(next.data[3], 0x1b) << "each session gets a new handle";
}

// Follows a drop box through create, attach, detach and delete, trying the forbidden step at each
// stage. The order matters: a box has to be detached before it can be deleted.
TEST_F(Ipmi, DropBoxLifeCycle)
{
    // Limits the free storage to 1 MiB. A block is 1048576 / 32 = 32768 bytes, so 32 blocks fit
    // exactly and 33 are one too many.
    scenario("dropbox.max 1\n");
    begin();
    // 33 blocks do not fit into 1 MiB of free storage: VEXIL_OVERFLOW
    EXPECT_EQ(send({0xC0, 0xA2, 0x07, 0x1a, 0x00, 0x21, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}, 14, 9).cc(), 4);
    // 1 MiB: 32 blocks, least significant byte first
    EXPECT_EQ(send({0xC0, 0xA2, 0x07, 0x1a, 0x00, 0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}, 14, 9).cc(), 0);
    // The refused request for 33 blocks left nothing behind, otherwise this creation would have
    // met an existing box and got 1.
    EXPECT_EQ(*sim::readFile(dir + "/controller/dropbox"), "bit=0\nblocks=32\nbytes=1048576\n");
    Answer masks = send({0xC0, 0xA2, 0x03, 0x1a, 0x00, 0x00, 0x00}, 7, 13);
    // Drop boxes have a mask of their own in bytes 9 and 10, apart from the partition mask in
    // bytes 5 and 6; bit 0 is the box just created.
    EXPECT_EQ(masks.data[9], 0x00);
    EXPECT_EQ(masks.data[10], 0x01);
    // one drop box at a time
    EXPECT_EQ(send({0xC0, 0xA2, 0x07, 0x1a, 0x00, 0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}, 14, 9).cc(), 1);

    // The partition mask in byte 6 is 0 here and the drop box mask in byte 10 is 0x01, so only the
    // box is attached.
    EXPECT_EQ(send({0xC0, 0xA2, 0x05, 0x1a, 0x00, 0x00, 0x00, 0, 0, 0x00, 0x01, 0, 0}, 13, 7).cc(), 0);
    auto record = sim::readFile(dir + "/devices/sdb");
    ASSERT_TRUE(record.has_value());
    // The box has no partition table entry: its file system sits on /dev/sdb itself, and it is
    // writable so that the host can fill it.
    EXPECT_NE(record->find("label=SECUPD\nfsdev=/dev/sdb\n"), std::string::npos);
    EXPECT_NE(record->find("mode=rw\n"), std::string::npos);
    EXPECT_NE(record->find("size=1048576\n"), std::string::npos);
    // deleting an attached drop box: VEXIL_PARTITIONS_ATTACHED
    EXPECT_EQ(send({0xC0, 0xA2, 0x08, 0x1a, 0x00, 0x00, 0x01, 0, 0, 0, 0}, 11, 11).cc(), 8);
    // Detaching uses the same mask layout as attaching and lifts the block on deletion.
    EXPECT_EQ(send({0xC0, 0xA2, 0x06, 0x1a, 0x00, 0x00, 0x00, 0, 0, 0x00, 0x01, 0, 0}, 13, 7).cc(), 0);
    // a mask naming no drop box is refused, the right one deletes it
    EXPECT_EQ(send({0xC0, 0xA2, 0x08, 0x1a, 0x00, 0x00, 0x02, 0, 0, 0, 0}, 11, 11).cc(), 3);
    EXPECT_EQ(send({0xC0, 0xA2, 0x08, 0x1a, 0x00, 0x00, 0x01, 0, 0, 0, 0}, 11, 11).cc(), 0);
    // Both traces must go: the controller's own record and the directory that backs the box.
    EXPECT_FALSE(exists(dir + "/controller/dropbox"));
    EXPECT_FALSE(exists(dir + "/partitions/SECUPD"));
}

TEST_F(Ipmi, DropBoxOutlivesItsSessionUnderItsNumber)
{
    scenario("dropbox.number 3\n");
    begin();
    EXPECT_EQ(send({0xC0, 0xA2, 0x07, 0x1a, 0x00, 0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}, 14, 9).cc(), 0);
    EXPECT_EQ(*sim::readFile(dir + "/controller/dropbox"), "bit=3\nblocks=32\nbytes=1048576\n");
    EXPECT_EQ(send({0xC0, 0xA2, 0x01, 0x1a, 0x00, 0x00, 0x00}, 7, 5).cc(), 0);

    // the next run's session still finds it, by its bit and its name, and can make no other
    scenario("");
    ASSERT_EQ(send({0xC0, 0xA2, 0x00, 0x00, 0xB0, 0x04, 0x00, 0x00}, 8, 9).data[3], 0x1b);
    Answer masks = send({0xC0, 0xA2, 0x03, 0x1b, 0x00, 0x00, 0x00}, 7, 13);
    EXPECT_EQ(masks.data[9], 0x00);
    EXPECT_EQ(masks.data[10], 0x08);
    Answer info = send({0xC0, 0xA2, 0x04, 0x1b, 0x00, 0x80, 0x03, 0x00, 0x00}, 9, 14);
    EXPECT_EQ(info.cc(), 0);
    EXPECT_EQ(std::string(info.data.begin() + 7, info.data.begin() + 13), "SECUPD");
    EXPECT_EQ(send({0xC0, 0xA2, 0x04, 0x1b, 0x00, 0x80, 0x00, 0x00, 0x00}, 9, 14).cc(), 3);
    EXPECT_EQ(send({0xC0, 0xA2, 0x07, 0x1b, 0x00, 0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}, 14, 9).cc(), 1);
    // only its own bit deletes it
    EXPECT_EQ(send({0xC0, 0xA2, 0x08, 0x1b, 0x00, 0x00, 0x01, 0, 0, 0, 0}, 11, 11).cc(), 3);
    EXPECT_EQ(send({0xC0, 0xA2, 0x08, 0x1b, 0x00, 0x00, 0x08, 0, 0, 0, 0}, 11, 11).cc(), 0);
    EXPECT_FALSE(exists(dir + "/controller/dropbox"));
    EXPECT_EQ(send({0xC0, 0xA2, 0x07, 0x1b, 0x00, 0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}, 14, 9).cc(), 0);
    EXPECT_EQ(*sim::readFile(dir + "/controller/dropbox"), "bit=0\nblocks=32\nbytes=1048576\n");
}

// Another client's dynamic partition: in the mask and the partition
// information beside the drop box, which takes the lowest free number; never
// attached, deleted or handed over as the drop box; kept across sessions.
TEST_F(Ipmi, AnotherClientsDynamicPartitionIsNoDropBox)
{
    scenario("dynamic.other 0 OTHERS\ndynamic.other 2 THEIRS\n");
    begin();
    auto dynamicMask = [&](uint8_t handle) {
        Answer masks = send({0xC0, 0xA2, 0x03, handle, 0x00, 0x00, 0x00}, 7, 13);
        EXPECT_EQ(masks.cc(), 0);
        return static_cast<uint16_t>((masks.data[9] << 8) | masks.data[10]);
    };
    auto name = [&](uint8_t handle, uint8_t type, uint8_t number) {
        Answer info = send({0xC0, 0xA2, 0x04, handle, 0x00, type, number, 0x00, 0x00}, 9, 14);
        return info.cc() == 0 ? std::string(info.data.begin() + 7, info.data.begin() + 13)
                              : "cc " + std::to_string(info.cc());
    };
    EXPECT_EQ(dynamicMask(0x1a), 0x0005);
    EXPECT_EQ(name(0x1a, 0x80, 0), "OTHERS");
    EXPECT_EQ(name(0x1a, 0x80, 2), "THEIRS");
    EXPECT_EQ(name(0x1a, 0x80, 1), "cc 3");
    EXPECT_EQ(name(0x1a, 0x00, 0), "cc 3") << "not a static partition";

    EXPECT_EQ(send({0xC0, 0xA2, 0x07, 0x1a, 0x00, 0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}, 14, 9).cc(), 0);
    EXPECT_EQ(*sim::readFile(dir + "/controller/dropbox"), "bit=1\nblocks=32\nbytes=1048576\n");
    EXPECT_EQ(dynamicMask(0x1a), 0x0007);
    EXPECT_EQ(name(0x1a, 0x80, 1), "SECUPD");
    EXPECT_EQ(send({0xC0, 0xA2, 0x07, 0x1a, 0x00, 0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}, 14, 9).cc(), 1)
        << "still one drop box at a time";

    // Requests that name another client's bit, alone or with the drop box's: refused as naming no drop box.
    struct Refused {
        std::vector<uint8_t> bytes;
        uint32_t reqlen, rsplen;
        const char* line;
    } refused[] = {
        {{0xC0, 0xA2, 0x05, 0x1a, 0x00, 0x00, 0x00, 0, 0, 0x00, 0x01, 0, 0},
         13,
         7,
         "kestra attach names dynamic partition 0 OTHERS of another client -> 3"},
        {{0xC0, 0xA2, 0x05, 0x1a, 0x00, 0x00, 0x00, 0, 0, 0x00, 0x06, 0, 0},
         13,
         7,
         "kestra attach names dynamic partition 2 THEIRS of another client -> 3"},
        {{0xC0, 0xA2, 0x08, 0x1a, 0x00, 0x00, 0x04, 0, 0, 0, 0},
         11,
         11,
         "kestra delete names dynamic partition 2 THEIRS of another client -> 3"},
        {{0xC0, 0xA2, 0x08, 0x1a, 0x00, 0x00, 0x03, 0, 0, 0, 0},
         11,
         11,
         "kestra delete names dynamic partition 0 OTHERS of another client -> 3"},
        {{0xC0, 0xA2, 0x09, 0x1a, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0},
         13,
         7,
         "kestra secure-copy names dynamic partition 0 OTHERS of another client -> 3"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(send(c.bytes, c.reqlen, c.rsplen).cc(), 3) << c.line;
        auto lines = journal();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], std::string("t=0 ") + c.line);
    }
    EXPECT_FALSE(exists(dir + "/devices/sdb")) << "nothing attached";
    EXPECT_TRUE(exists(dir + "/controller/dropbox")) << "the drop box stays";

    // the drop box's own bit works as always; detaching every bit is no harm
    EXPECT_EQ(send({0xC0, 0xA2, 0x05, 0x1a, 0x00, 0x00, 0x00, 0, 0, 0x00, 0x02, 0, 0}, 13, 7).cc(), 0);
    EXPECT_NE(sim::readFile(dir + "/devices/sdb")->find("label=SECUPD\n"), std::string::npos);
    EXPECT_EQ(send({0xC0, 0xA2, 0x06, 0x1a, 0x00, 0x00, 0xFF, 0, 0, 0x00, 0xFF, 0, 0}, 13, 7).cc(), 0);
    EXPECT_FALSE(exists(dir + "/devices/sdb"));
    EXPECT_EQ(send({0xC0, 0xA2, 0x08, 0x1a, 0x00, 0x00, 0x02, 0, 0, 0, 0}, 11, 11).cc(), 0);
    EXPECT_FALSE(exists(dir + "/controller/dropbox"));
    EXPECT_EQ(send({0xC0, 0xA2, 0x01, 0x1a, 0x00, 0x00, 0x00}, 7, 5).cc(), 0);

    // the next session still finds the other clients' partitions
    ASSERT_EQ(send({0xC0, 0xA2, 0x00, 0x00, 0xB0, 0x04, 0x00, 0x00}, 8, 9).data[3], 0x1b);
    EXPECT_EQ(dynamicMask(0x1b), 0x0005);
    EXPECT_EQ(name(0x1b, 0x80, 2), "THEIRS");
}

// Covers the ways a rule can name its occurrence: a single number, a number and everything after
// it (3+), and * for every one. Each command has its own count, with sub-commands of A2 counted
// apart, so detaches do not advance the count of attaches.
TEST_F(Ipmi, FaultRuleHitsOnlyItsOccurrence)
{
    scenario("partition 0 VEX001\n"
             "fault A2:05 2 cc 1\n"
             "fault A2:06 3+ undelivered\n"
             "fault AD * status 3\n"
             "fault AE 1 status 16\n");
    begin();
    // A named initializer_list keeps its backing array alive as long as the variable itself, so
    // the lists can be sent several times.
    const std::initializer_list<uint8_t> attach = {0xC0, 0xA2, 0x05, 0x1a, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    const std::initializer_list<uint8_t> detach = {0xC0, 0xA2, 0x06, 0x1a, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(send(attach, 13, 7).cc(), 0);
    EXPECT_EQ(send(detach, 13, 7).cc(), 0);
    // This attach would otherwise succeed, since the detach before it cleared the way; the 1 comes
    // from the rule alone.
    EXPECT_EQ(send(attach, 13, 7).cc(), 1) << "second attach";
    EXPECT_FALSE(exists(dir + "/devices/sdb")) << "a refused attach has no effect";
    // The refused attach counted as occurrence 2, so this is the third and the rule no longer
    // applies.
    EXPECT_EQ(send(attach, 13, 7).cc(), 0);
    EXPECT_EQ(send(detach, 13, 7).ret, 1);
    // An undelivered request shows in the return value, not in a completion code, so ret is what
    // is checked here.
    EXPECT_EQ(send(detach, 13, 7).ret, 0) << "third detach";
    EXPECT_NE(lastJournal().find(" -> undelivered status=0 rsp="), std::string::npos) << lastJournal();
    EXPECT_EQ(send(detach, 13, 7).ret, 0) << "and every later one";

    // a timeout status leaves the request unanswered; an overrun is answered
    Answer kind = send({0xC0, 0xAD, 0x00, 0x00}, 4, 6);
    EXPECT_EQ(kind.status, 3);
    // The first byte is still the request's 0xC0; an answer would have turned it into 0xC4. A
    // caller that skipped the status would therefore be reading its own request.
    EXPECT_EQ(kind.data[0], 0xC0) << "data untouched";
    Answer access = send({0xC0, 0xAE, 0x00, 0x00}, 4, 6);
    EXPECT_EQ(access.status, 16);
    EXPECT_EQ(access.data[0], 0xC4);
    EXPECT_EQ(access.cc(), 0);
}

// In "pending N S", N is the number of polls still answered with 2 and S the status given after
// them. The command itself gets 2 at once, and its effect waits for a final status of 0.
TEST_F(Ipmi, PendingThenFinalPolling)
{
    scenario("partition 1 VEX022\n"
             "fault A2:05 1 pending 2 0\n"
             "fault A2:05 2 pending 1 4\n"
             "fault A2:07 1 pending-forever\n");
    begin();
    const std::initializer_list<uint8_t> attach = {0xC0, 0xA2, 0x05, 0x1a, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0};
    // Byte 5 names the sub-command being asked about, here 0x05 for attach. The poll's own
    // sub-command is 0x0A, so polling does not use up occurrences of the A2:05 rules.
    const std::initializer_list<uint8_t> pollAttach = {0xC0, 0xA2, 0x0A, 0x1a, 0x00, 0x05, 0x00, 0x00};
    EXPECT_EQ(send(attach, 13, 7).cc(), 2);
    EXPECT_FALSE(exists(dir + "/devices/sdb"));
    // The rule "pending 2 0" gives 2, 2 and then 0. The pending command's status is in byte 5,
    // while the poll's own completion code is in byte 2.
    EXPECT_EQ(send(pollAttach, 8, 7).data[5], 2);
    EXPECT_EQ(send(pollAttach, 8, 7).data[5], 2);
    EXPECT_FALSE(exists(dir + "/devices/sdb")) << "still pending";
    Answer done = send(pollAttach, 8, 7);
    EXPECT_EQ(done.cc(), 0);
    EXPECT_EQ(done.data[5], 0);
    EXPECT_TRUE(exists(dir + "/devices/sdb")) << "takes effect when it completes";
    // The final status is handed out once; a poll after it gets 1.
    EXPECT_EQ(send(pollAttach, 8, 7).data[5], 1) << "nothing pending any more";

    // pending, then a failing final status: no effect
    send({0xC0, 0xA2, 0x06, 0x1a, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0}, 13, 7);
    // The second attach falls under "pending 1 4": one poll is answered 2 and the next one 4.
    EXPECT_EQ(send(attach, 13, 7).cc(), 2);
    EXPECT_EQ(send(pollAttach, 8, 7).data[5], 2);
    EXPECT_EQ(send(pollAttach, 8, 7).data[5], 4);
    EXPECT_FALSE(exists(dir + "/devices/sdb"));

    // pending for ever
    EXPECT_EQ(send({0xC0, 0xA2, 0x07, 0x1a, 0x00, 0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}, 14, 9).cc(), 2);
    // Fifty polls stand for an endless wait. ASSERT stops at the first deviation instead of
    // repeating the same failure for the rest of the loop.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(send({0xC0, 0xA2, 0x0A, 0x1a, 0x00, 0x07, 0x00, 0x00}, 8, 7).data[5], 2);
    EXPECT_FALSE(exists(dir + "/controller/dropbox"));
}

// After a cold reset the scenario's number of session starts is refused, and then starts work
// again. The watchdog and power supply requests need no session handle.
TEST_F(Ipmi, ColdResetRefusesSessionsAndWatchdogIsJournaled)
{
    scenario("coldreset.refuse 2\n");
    begin();
    // A reset has no answer bytes, so the response length is 0 and the return value and the
    // journal are all there is to check.
    Answer reset = send({0x18, 0x02}, 2, 0);
    EXPECT_EQ(reset.ret, 1);
    EXPECT_NE(lastJournal().find("req=1802 -> delivered status=0 rsp="), std::string::npos) << lastJournal();
    const std::initializer_list<uint8_t> start = {0xC0, 0xA2, 0x00, 0x00, 0x3c, 0x00, 0x00, 0x00};
    EXPECT_EQ(send(start, 8, 9).cc(), 1);
    EXPECT_EQ(send(start, 8, 9).cc(), 1);
    // The third start gets 0 and not the 7 of a second session, so the session opened by begin()
    // did not outlive the reset.
    EXPECT_EQ(send(start, 8, 9).cc(), 0);

    Answer wd = send({0x18, 0x24, 0x04, 0x00, 0x00, 0x10, 0xB8, 0x0B}, 8, 3);
    EXPECT_EQ(wd.cc(), 0);
    // The countdown is journaled as it was sent, b8 0b, which is 0x0BB8 = 3000 low byte first.
    EXPECT_NE(lastJournal().find("reqlen=8 rsplen=3 req=182404000010b80b -> delivered status=0 rsp=1c2400"),
              std::string::npos)
        << lastJournal();
    // power supplies: count at byte 11, version at 9-12
    EXPECT_EQ(send({0x18, 0x59, 0x00, 0xEA, 0x00, 0x00}, 6, 30).data[11], 2);
    Answer psu = send({0xC0, 0xB0, 0x0A, 0x01}, 4, 30);
    EXPECT_EQ(psu.data[9], 0x03);
    EXPECT_EQ(psu.data[12], 0x00);
    // Reads the name as a C string from byte 13 on, which relies on a terminating zero within the
    // 30-byte answer.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&psu.data[13])), "PSU-A01");
    EXPECT_EQ(send({0xC0, 0xB0, 0x0A, 0x02}, 4, 30).cc(), 0xC9);
}

// begin() is left out because its session start would already fail on the bad scenario.
TEST_F(Ipmi, BadScenarioFailsTheCall)
{
    scenario("kestra.generation 300\n");
    // 300 does not fit into a byte. The call itself fails instead of running on with a default, so
    // a typing error in a scenario cannot pass for a result.
    EXPECT_EQ(send({0xC0, 0xAD, 0x00, 0x00}, 4, 6).ret, 0);
    EXPECT_EQ(lastJournal(), "t=0 scenario-error 1: generation byte '300' out of range");
}

TEST_F(Ipmi, SystemInfoBlockAndItsFree)
{
    scenario("kestra.generation 15\nfault sysinfo 2 status 5\n");
    int32_t status = 1;
    uint8_t* block = info(0, 0, 0xDD, 2, 0, 0x12, &status, 750);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(block[10], 15);
    EXPECT_NE(lastJournal().find("ipmi VNTIPMGetSystemInfoParameter args=0,0,221,2,0,18,750 -> status=0 block="),
              std::string::npos)
        << lastJournal();
    status = 1;
    EXPECT_EQ(info(0, 0, 0xDD, 2, 0, 0x12, &status, 750), nullptr);
    EXPECT_EQ(status, 5) << "second call faulted";

    release(block);
    EXPECT_NE(lastJournal().find(" ok"), std::string::npos) << lastJournal();
    EXPECT_TRUE(sim::blockProblems().empty());
    release(block);
    EXPECT_NE(lastJournal().find(" double"), std::string::npos) << lastJournal();
    uint8_t foreign[18] = {};
    release(foreign);
    EXPECT_NE(lastJournal().find("block=none unknown"), std::string::npos) << lastJournal();

    // the ledger the host checks after every run: each block freed exactly once
    status = 1;
    uint8_t* kept = info(0, 0, 0xDD, 2, 0, 0x12, &status, 750);
    ASSERT_NE(kept, nullptr);
    std::string pid = std::to_string(getpid());
    auto problems = sim::blockProblems();
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].rfind("block " + pid + ".", 0), 0u) << problems[0];
    EXPECT_NE(problems[0].find(" freed twice"), std::string::npos) << problems[0];
    EXPECT_EQ(problems[1], "free of an address never handed out (process " + pid + ")");
    EXPECT_EQ(problems[2].rfind("block " + pid + ".", 0), 0u) << problems[2];
    EXPECT_NE(problems[2].find(" never freed"), std::string::npos) << problems[2];
    release(kept);
    std::remove((dir + "/blocks").c_str()); // the faults above were this test's own
}

// The call's shape: length 0x12, time-out 750, a status that starts at 1.
TEST_F(Ipmi, SystemInfoCallOfAnotherShapeIsRefused)
{
    struct Case {
        int32_t length, statusIn, timeout;
        const char* reason;
    } cases[] = {
        {0x11, 1, 750, "length 17 not 18"},        {0x40, 1, 750, "length 64 not 18"},
        {0x12, 1, 75, "time-out 75 not 750"},      {0x12, 1, 0, "time-out 0 not 750"},
        {0x12, 0, 750, "incoming status 0 not 1"}, {0x12, -1, 750, "incoming status -1 not 1"},
    };
    for (const auto& c : cases) {
        int32_t status = c.statusIn;
        EXPECT_EQ(info(0, 0, 0xDD, 2, 0, c.length, &status, c.timeout), nullptr) << c.reason;
        EXPECT_EQ(status, 0xC7) << c.reason;
        EXPECT_NE(lastJournal().find(std::string("-> status=199 block=none malformed=") + c.reason), std::string::npos)
            << lastJournal();
    }
    EXPECT_TRUE(sim::blockProblems().empty()) << "a refused call hands out no block";
}

// A `signal ... wait` rule: the signal arrives while the call waits for the
// answer and is taken with the caller's mask. Caught and unblocked, it cuts the
// wait, and the call fails after the controller acted; blocked, it waits for
// the caller; ignored, it changes nothing; at its default it ends the process.
TEST_F(Ipmi, SignalDuringTheWaitTakesTheCallersMask)
{
    scenario("signal A2:00 * HUP wait\nsignal sysinfo * HUP wait\n");
    const std::string start = "ipmi VNTIPMCommand type=11 addr=20 lun=0 reqlen=8 rsplen=9 req=c0a20000b0040000 -> ";
    const std::string sysinfo = "ipmi VNTIPMGetSystemInfoParameter args=0,0,221,2,0,18,750 -> ";
    const std::string sent = "ipmi signal HUP pid=" + std::to_string(getpid());
    using How = HangUpAsCallerHasIt;
    struct Case {
        How::How how;
        const char* session; // what the session start's line ends with
        const char* blockLine;
    } cases[] = {
        // the first start opens the session all the same; the later ones find it open
        {How::Caught, "interrupted status=0 rsp=c4a2001a0000000000", "interrupted status=-1 block=none"},
        {How::Blocked, "delivered status=0 rsp=c4a207000000000000", "status=0 block=1"},
        {How::Ignored, "delivered status=0 rsp=c4a207000000000000", "status=0 block=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        How caller(c.how);
        const size_t before = journal().size();
        Answer a = send({0xC0, 0xA2, 0x00, 0x00, 0xB0, 0x04, 0x00, 0x00}, 8, 9);
        EXPECT_EQ(How::blocked(), c.how == How::Blocked) << "the caller's mask put back";
        int32_t status = 1;
        uint8_t* block = info(0, 0, 0xDD, 2, 0, 0x12, &status, 750);
        const bool cut = c.how == How::Caught;
        EXPECT_EQ(a.ret, cut ? 0 : 1);
        EXPECT_EQ(block == nullptr, cut);
        EXPECT_EQ(status, cut ? -1 : 0);
        auto lines = journal();
        std::vector<std::string> details;
        for (size_t i = before; i < lines.size(); ++i)
            details.push_back(lines[i].substr(lines[i].find(' ') + 1));
        EXPECT_EQ(details, (std::vector<std::string>{sent, start + c.session, sent, sysinfo + c.blockLine}));
        EXPECT_EQ(How::caught(), cut ? 2 : 0);
        EXPECT_EQ(How::pending(), c.how == How::Blocked);
        if (c.how == How::Blocked) {
            How::unblock();
            EXPECT_EQ(How::caught(), 1) << "delivered once the caller unblocks it";
        }
        if (block)
            release(block);
    }
    // At its default the signal ends the caller inside the call.
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_DFL);
            How::unblock();
            send({0xC0, 0xA2, 0x00, 0x00, 0xB0, 0x04, 0x00, 0x00}, 8, 9);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "");
}

// A library without the free entry keeps its blocks; that is no fault of the host.
TEST_F(SimState, BlocksOfALibraryWithoutFreeEntryAreNotMissed)
{
    // Loads a variant of the library in which only the free entry is missing, so a caller has no
    // means of giving the block back.
    void* h = load(std::string("variants/no-") + FSTRVNTIPMIFREEGENERIC + "/libvntipm.so.5");
    ASSERT_NE(h, nullptr);
    auto info = reinterpret_cast<PFN_VNTIPMGetSystemInfoParameter>(dlsym(h, FSTRVNTIPMGETSYSTEMINFOPARAMETER));
    ASSERT_NE(info, nullptr);
    int32_t status = 1;
    EXPECT_NE(info(0, 0, 0xDD, 2, 0, 0x12, &status, 750), nullptr);
    // The block just handed out is still unreleased, which with the full library would be reported
    // as never freed.
    EXPECT_TRUE(sim::blockProblems().empty());
    dlclose(h);
}

// Puts files straight into the directory that backs the box, so a test needs no attach to fill it.
// The order is create(), put() for the payload, then handOver(), which writes update.xml itself
// and so needs nothing but the payload in place.
class DropBox : public Ipmi
{
  protected:
    // Asks for 32 blocks, 1 MiB. A failed ASSERT here leaves only this helper; the calling test
    // runs on with the failure recorded.
    void create()
    {
        begin();
        ASSERT_EQ(send({0xC0, 0xA2, 0x07, 0x1a, 0x00, 0x20, 0x00, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}, 14, 9).cc(), 0);
    }

    // The name may contain directories, as in "159/current/bios.hdr"; the part up to the last
    // slash is created first.
    void put(const std::string& relative, const std::string& content)
    {
        std::string path = dir + "/partitions/SECUPD/" + relative;
        ASSERT_TRUE(sim::makeDirs(path.substr(0, path.rfind('/'))));
        ASSERT_TRUE(sim::writeFile(path, content));
    }

    // Writes update.xml and hands the drop box over; returns the last answer's completion code.
    uint8_t handOver(const std::string& update, const std::string& hashOverride = "")
    {
        put("update.xml", update);
        // An override changes only the hash that is sent. Without it the hash fits the text, so a
        // refusal must come from the contents of update.xml or from a payload.
        std::string hash = hashOverride.empty() ? kestra_md5(update) : hashOverride;
        // Part 0 is the header and has to be accepted before the hash follows as part 1.
        uint8_t cc = send({0xC0, 0xA2, 0x09, 0x1a, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0}, 13, 7).cc();
        EXPECT_EQ(cc, 0);
        // The 32 characters go out as 10, 10, 10 and 2. All four requests start with the same six
        // bytes, so the controller can put the hash together only by their order.
        for (int part = 0; part < 4; ++part) {
            _OrqIPMICmdIoctlReq r;
            std::memset(&r, 0, sizeof r);
            r.requestType = 11;
            r.slaveAddress = 0x20;
            // The last piece keeps the full length of 17 although it holds 2 characters; the
            // memset above leaves zeros in the rest.
            r.requestLength = 17;
            r.responseLength = 7;
            uint8_t head[] = {0xC0, 0xA2, 0x09, 0x1a, 0x00, 0x01};
            std::memcpy(r.data, head, sizeof head);
            for (int i = 0; i < (part < 3 ? 10 : 2); ++i)
                r.data[6 + i] = static_cast<uint8_t>(hash[part * 10 + i]);
            // Overwritten in each round, so what remains is the answer to the last piece, the one
            // that completes the hash and brings the verdict on the whole hand-over.
            cc = sendRecord(r).cc();
        }
        return cc;
    }

    static std::string kestra_md5(const std::string& text);
    // Inserts its texts as they are, without escaping. The XML test depends on this to write names
    // that break the document.
    static std::string fileElement(int order, const std::string& hash, const std::string& src, const std::string& dst,
                                   const char* mode)
    {
        return "\t<File order=\"" + std::to_string(order) + "\"><Hash>" + hash + "</Hash><Source>" + src +
               "</Source><Destination>" + dst + "</Destination><Mode>" + mode +
               "</Mode><Algorithm>MD5</Algorithm>\n"
               "</File>\n";
    }
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VEXIL_Update>\n";
    const std::string foot = "</VEXIL_Update>\n\n";
};

std::string DropBox::kestra_md5(const std::string& text)
{
    return md5OfText(text);
}

// Runs the operations of one update.xml and then spoils first its hash and then a payload's hash.
TEST_F(DropBox, SecureCopyPerformsTheListedOperations)
{
    scenario("partition 1 VEX022 160\nkestra.corrupt vex022/159/current/bad.bin\n");
    create();
    put("159/current/bios.hdr", "IMAGE");
    put("FileChunk0", "PART2");
    put("bad.bin", "DATA");
    // The append carries order 0 but stands after the copy with order 2. The result "IMAGEPART2"
    // holds only if operations run in the order of the document and not by that attribute.
    std::string update =
        head +
        "\t<File order=\"1\"><Hash></Hash><Destination>vex022/159</Destination><Mode>dirmake</Mode>\n"
        "<Algorithm>MD5</Algorithm>\n</File>\n" +
        fileElement(2, md5OfText("IMAGE"), "159/current/bios.hdr", "vex022/159/current/bios.hdr", "filecopy") +
        fileElement(0, md5OfText("PART2"), "FileChunk0", "vex022/159/current/bios.hdr", "fileappend") +
        fileElement(3, md5OfText("DATA"), "bad.bin", "vex022/159/current/bad.bin", "filecopy") + foot;
    // attached: refused
    ASSERT_EQ(send({0xC0, 0xA2, 0x05, 0x1a, 0x00, 0x00, 0x00, 0, 0, 0x00, 0x01, 0, 0}, 13, 7).cc(), 0);
    // The refusal comes with the header part already, so no hash is sent while the box is
    // attached.
    EXPECT_EQ(send({0xC0, 0xA2, 0x09, 0x1a, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0}, 13, 7).cc(), 8);
    ASSERT_EQ(send({0xC0, 0xA2, 0x06, 0x1a, 0x00, 0x00, 0x00, 0, 0, 0x00, 0x01, 0, 0}, 13, 7).cc(), 0);

    // The hand-over reports success although the scenario spoils bad.bin on the way. Only reading
    // the copy back reveals it, which is what a host has to do.
    EXPECT_EQ(handOver(update), 0) << lastJournal();
    // The destination names the partition in lower case, vex022, and the file arrives under the
    // label VEX022.
    EXPECT_EQ(*sim::readFile(dir + "/partitions/VEX022/159/current/bios.hdr"), "IMAGEPART2");
    EXPECT_NE(*sim::readFile(dir + "/partitions/VEX022/159/current/bad.bin"), "DATA") << "arrives corrupted";

    // a wrong hash of update.xml, or a payload whose hash is wrong, fails the hand-over
    EXPECT_EQ(handOver(update, std::string(32, 'a')), 1);
    // Here the hash of update.xml is right and the one inside it, 32 zeros, is wrong, so the
    // failure belongs to the single operation and is journaled with it.
    std::string wrong = head + fileElement(1, std::string(32, '0'), "bad.bin", "vex022/x.bin", "filecopy") + foot;
    EXPECT_EQ(handOver(wrong), 1);
    EXPECT_TRUE(journalHas("kestra op order=1 mode=filecopy src=bad.bin dst=vex022/x.bin -> failed: hash mismatch "
                           "bad.bin"));
    EXPECT_FALSE(exists(dir + "/partitions/VEX022/x.bin"));
}

// A failed dependency check is still a successful hand-over: the completion code is 0 and the
// verdict is to be read from output.xml.
TEST_F(DropBox, DependencyQueryAnswersInOutputXml)
{
    scenario("depcheck.result fail <Reply>too old</Reply>\n");
    create();
    put("package.xml", "<SoftwareComponent/>");
    std::string update = head + "\t<File order=\"1\">\n\t\t<Source>package.xml</Source>\n\t\t<Hash>" +
                         md5OfText("<SoftwareComponent/>") +
                         "</Hash>\n\t\t<Mode>tobrin_query_dependency</Mode>\n\t\t<Algorithm>MD5</Algorithm>\n"
                         "\t</File>\n" +
                         foot;
    EXPECT_EQ(handOver(update), 0) << lastJournal();
    EXPECT_EQ(*sim::readFile(dir + "/partitions/SECUPD/output.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Reply>too old</Reply>");

    // the answer file can be missing
    scenario("kestra.output none\n");
    // The first hand-over left an output.xml in the box, so the check below also shows that an old
    // answer does not survive into the next run.
    EXPECT_EQ(handOver(update), 0);
    EXPECT_FALSE(exists(dir + "/partitions/SECUPD/output.xml"));
}

// update.xml is read as XML: a name that breaks the document refuses the whole
// hand-over, and an escaped name arrives under the name it stands for.
TEST_F(DropBox, UpdateXmlIsReadAsAnXmlDocument)
{
    scenario("partition 1 VEX022 160\n");
    create();
    struct Case {
        const char* boxName; // the file's name in the drop box
        std::string written; // the name as update.xml writes it
        const char* arrives; // the name in VEX022, empty when the hand-over is refused
    } cases[] = {
        {"a&b.bin", "a&amp;b.bin", "a&b.bin"},
        {"c<d>.bin", "c&lt;d&gt;.bin", "c<d>.bin"},
        {"q\"u'o>te.bin", "q\"u'o>te.bin", "q\"u'o>te.bin"}, // well-formed as text without escapes
        {"e&f.bin", "e&f.bin", ""},
        {"g<h.bin", "g<h.bin", ""},
        {"i&j.bin", "i&unknown;j.bin", ""},
    };
    // handOver() sends the right hash for each text, so a refusal can only come from reading the
    // XML. The written name serves as source and destination alike.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        put(c.boxName, "NAMED");
        std::string update =
            head + fileElement(1, md5OfText("NAMED"), c.written, "vex022/" + c.written, "filecopy") + foot;
        bool accepted = c.arrives[0] != '\0';
        // Only journal lines from this index on belong to the current round; without the mark a
        // verdict from an earlier case could be taken for this one.
        size_t mark = journal().size();
        EXPECT_EQ(handOver(update), accepted ? 0 : 1);
        std::vector<std::string> lines = journal();
        std::string controller; // the controller's verdict on the hand-over
        for (size_t i = mark; i < lines.size(); ++i)
            if (lines[i].find(" kestra secure-copy ") != std::string::npos)
                controller = lines[i];
        if (accepted) {
            EXPECT_EQ(*sim::readFile(dir + "/partitions/VEX022/" + c.arrives), "NAMED");
            EXPECT_NE(controller.find("kestra secure-copy done ops=1 -> 0"), std::string::npos) << controller;
        } else {
            EXPECT_NE(controller.find("kestra secure-copy update.xml malformed: not well-formed XML (line 3: "),
                      std::string::npos)
                << controller;
            EXPECT_FALSE(exists(dir + "/partitions/VEX022/" + c.boxName));
        }
    }
    // The host's own form still comes through, including the log requests' layout
    // with its tabs and line ends between the elements.
    put("package.xml", "<SoftwareComponent/>");
    std::string query = head + "\t<File order=\"1\">\n\t\t<Source>package.xml</Source>\n\t\t<Hash>" +
                        md5OfText("<SoftwareComponent/>") +
                        "</Hash>\n\t\t<Mode>tobrin_query_dependency</Mode>\n\t\t<Algorithm>MD5</Algorithm>\n"
                        "\t</File>\n" +
                        foot;
    EXPECT_EQ(handOver(query), 0) << lastJournal();
}

// The copy of a file the scenario marks arrives with one byte altered: the first
// one, or with the payload form the first byte past a BIOS image's 84-byte
// header, whichever pass of a chunked copy writes it.
TEST_F(DropBox, CorruptionRulesAlterOneByteOfTheCopy)
{
    std::string image(300, '\0');
    // Neighbouring bytes differ, so a chunk placed one byte off would show up in the comparison.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>('A' + i % 26);
    create();
    struct Case {
        const char* rule;
        // For {50, 250} the byte at offset 84 is byte 84 - 50 = 34 of the append. For {200, 100}
        // the append starts at 200, past that byte, and must leave it alone.
        std::vector<size_t> chunks; // sizes of the copy and the appends that rebuild the file
        long altered;               // offset of the altered byte, -1 when none
    } cases[] = {
        {"kestra.corrupt", {300}, 0},
        {"kestra.corrupt.payload", {300}, 84},
        {"kestra.corrupt.payload", {50, 250}, 84},  // the byte lies in the appended chunk
        {"kestra.corrupt.payload", {84, 216}, 84},  // ... at the chunk's first byte
        {"kestra.corrupt.payload", {200, 100}, 84}, // ... in the first copy, not again in the append
        {"kestra.corrupt", {50, 250}, 0},
        {"kestra.corrupt.payload", {84}, -1}, // a header without payload arrives intact
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " in " + std::to_string(c.chunks.size()) + " pieces");
        scenario("partition 1 VEX022 160\n" + std::string(c.rule) + " vex022/159/current/bios.hdr\n");
        // Removes the result of the round before, so the comparison cannot pass on an old file. In
        // the first round there is none and the failure is ignored.
        std::remove((dir + "/partitions/VEX022/159/current/bios.hdr").c_str());
        std::string update = head;
        size_t offset = 0;
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            std::string piece = image.substr(offset, c.chunks[k]);
            offset += c.chunks[k];
            std::string name = "FileChunk" + std::to_string(k);
            put(name, piece);
            // The first piece creates the file and the others extend it; each carries the hash of
            // its own piece, not of the whole image.
            update += fileElement(static_cast<int>(k), md5OfText(piece), name, "vex022/159/current/bios.hdr",
                                  k == 0 ? "filecopy" : "fileappend");
        }
        EXPECT_EQ(handOver(update + foot), 0) << lastJournal();
        std::string expected = image.substr(0, offset);
        // XOR with 0x5A changes one byte visibly: offset 84 holds 'A' + 84 % 26 = 'G', 0x47, which
        // becomes 0x1D. A second alteration of the same byte would restore it, so the comparison
        // catches that as well.
        if (c.altered >= 0)
            expected[static_cast<size_t>(c.altered)] =
                static_cast<char>(expected[static_cast<size_t>(c.altered)] ^ 0x5A);
        EXPECT_EQ(*sim::readFile(dir + "/partitions/VEX022/159/current/bios.hdr"), expected);
    }
}

// Compares each variant with all three entry names: the lookup must fail for the name the variant
// is called after and succeed for the other two.
TEST_F(SimState, VariantsLackExactlyTheirEntry)
{
    for (const char* entry : {FSTRVNTIPMCOMMAND, FSTRVNTIPMGETSYSTEMINFOPARAMETER, FSTRVNTIPMIFREEGENERIC}) {
        void* h = load(std::string("variants/no-") + entry + "/libvntipm.so.5");
        ASSERT_NE(h, nullptr);
        for (const char* other : {FSTRVNTIPMCOMMAND, FSTRVNTIPMGETSYSTEMINFOPARAMETER, FSTRVNTIPMIFREEGENERIC})
            EXPECT_EQ(dlsym(h, other) == nullptr, std::strcmp(entry, other) == 0) << entry << " / " << other;
        dlclose(h);
    }
}

} // namespace
