// Request bytes of the drop-box and attach operations, and their refusals,
// against a fake command entry. Nothing here reaches a host path: every case
// either fails before a mount or works on the controller side only.
#include <gtest/gtest.h>

#include <stdexcept>

#include "qirm_core_fake.h"
#include "qirmguard.h"
#include "qirmscope.h"
#include "secureVexil.h"

namespace
{

const uint8_t H0 = 0x34; // session handle as the controller sent it
const uint8_t H1 = 0x12;

// The controller side of the dynamic partitions, as far as these cases need it.
struct Storage {
    // One bit for each drop box the controller holds; sub-command 0x03 reports it.
    uint16_t dynMask = 0;
    // Becomes dynMask when a create succeeds. A test sets both to choose which bits look new:
    // 0x0001 before and 0x0003 after make 0x0002 the new one.
    uint16_t maskAfterCreate = 0x0001;
    bool createFails = false;
    bool deleteFails = false;
    bool infoFails = false;
    bool attachFails = false;
    bool throwOnCreate = false;

    // Answers in place, in the buffer that held the request. It returns 1 throughout; a refusal
    // shows only as a nonzero data[2].
    uint16_t answer(_OrqIPMICmdIoctlReq& r)
    {
        r.status = 0;
        // The sub-command and the answer's result byte share index 2, so the code must be saved
        // before the byte is cleared.
        uint8_t sub = r.data[2];
        r.data[2] = 0;
        switch (sub) {
        case 0x03:
            r.data[5] = 0;
            r.data[6] = 0;
            // The mask travels high byte first: 0x0102 would give 0x01 in data[9] and 0x02 in
            // data[10]. The block count in the create request goes the other way round.
            r.data[9] = static_cast<uint8_t>(dynMask >> 8);
            r.data[10] = static_cast<uint8_t>(dynMask & 0xFF);
            break;
        case 0x04:
            r.data[2] = infoFails ? 1 : 0;
            // Six characters without a terminating null.
            memcpy(&r.data[7], "SECUPD", 6);
            break;
        case 0x05:
            r.data[2] = attachFails ? 1 : 0;
            break;
        case 0x07:
            // Thrown before the mask changes, so for the controller no drop box came into being.
            if (throwOnCreate) {
                throw std::runtime_error("transport broke");
            }
            if (createFails) {
                r.data[2] = 1;
            } else {
                // Takes effect between the caller's two mask queries, which is how the caller can
                // tell the new bit.
                dynMask = maskAfterCreate;
            }
            break;
        case 0x08:
            r.data[2] = deleteFails ? 1 : 0;
            break;
        // Sub-commands without a case, such as the detach 0x06, succeed because data[2] is already
        // 0.
        default:
            break;
        }
        return 1;
    }
};

// Returns copies in the order of sending, so they stay valid when the request list is cleared. The
// length is tested before the bytes are indexed.
std::vector<qirmfake::Request> sent(uint8_t sub)
{
    std::vector<qirmfake::Request> out;
    for (const qirmfake::Request& r : qirmfake::requests()) {
        if (r.bytes.size() > 2 && r.bytes[1] == 0xA2 && r.bytes[2] == sub) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<uint8_t> subCommands()
{
    std::vector<uint8_t> out;
    for (const qirmfake::Request& r : qirmfake::requests()) {
        // A request too short to hold a sub-command appears as 0xFF, so it spoils the comparison
        // instead of dropping out of the list.
        out.push_back(r.bytes.size() > 2 ? r.bytes[2] : 0xFF);
    }
    return out;
}

class HostRequests : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        object = new secureVexil();
        TUVOAlreadyInstalled = 1; // nothing of the package to uninstall here
        // The fake reads the storage member on each request, so a test can change its flags after
        // SetUp and the next answer follows them.
        qirmfake::install([this](_OrqIPMICmdIoctlReq& r) { return storage.answer(r); });
        object->curSession.active = true;
        // Gives 0x1234. The expected requests carry H0 before H1, so the handle goes low byte
        // first.
        object->curSession.handle = static_cast<uint16_t>(H0 | (H1 << 8));
        // The table is global and outlives each object. Row 0 stands for the drop box and starts
        // empty; row 22 plays a partition that is present, with bit 0x0002.
        vexilPartInfo[0].partMask = 0;
        vexilPartInfo[0].present = 0;
        vexilPartInfo[22].partMask = 0x0002;
        vexilPartInfo[22].present = 1;
    }
    void TearDown() override
    {
        object->curSession.handle = 0;
        delete object;
        // Row 22 is cleared here so that tests outside this fixture do not find it; row 0 is reset
        // by the next SetUp.
        vexilPartInfo[22].partMask = 0;
        vexilPartInfo[22].present = 0;
    }

    Storage storage;
    secureVexil* object = nullptr;
};

// A requested size in bytes, the two bytes of its block count and the size reported back. A block
// is 0x8000 bytes and a started block counts as a whole one, so 0x100001 bytes become 33 blocks
// and 0x108000 bytes are granted.
struct BlockCase {
    uint32_t size;
    uint8_t low;
    uint8_t high;
    uint32_t granted;
};

TEST_F(HostRequests, DropBoxBlockCountGoesLeastSignificantByteFirst)
{
    const BlockCase cases[] = {
        {0x100000, 0x20, 0x00, 0x100000},            // 1 MiB: 32 blocks
        {0x100001, 0x21, 0x00, 33 * 0x8000},         // one byte more: 33
        {0x12400000, 0x80, 0x24, 0x12400000},        // largest on Tarn: 9344
        {0x1D00000, 0xA0, 0x03, 0x1D00000},          // earlier generations: 928
        {65535u * 0x8000u, 0xFF, 0xFF, 0x7FFF8000u}, // the largest accepted
        {0, 0x00, 0x00, 0},                          // nothing asked, nothing granted
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.size);
        // The previous pass left 0x0001 set. Without the reset the next create would bring no new
        // bit, and the call would fail as unidentified.
        storage.dynMask = 0;
        qirmfake::requests().clear();
        // Starts at a value no case expects, so even the 0 of the last case must have been written
        // by the call.
        uint32_t granted = 7;
        ASSERT_TRUE(object->CreateDropBox(dynDriveName, c.size, granted));
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(vexilPartInfo[0].partMask, 0x0001);
        EXPECT_EQ(object->curPartition, "SECUPD");
        // Mask, create, mask again, then information: the new drop box is found by comparing the
        // two masks.
        EXPECT_EQ(subCommands(), qirmfake::bytes({0x03, 0x07, 0x03, 0x04}));
        std::vector<qirmfake::Request> create = sent(0x07);
        ASSERT_EQ(create.size(), 1u);
        EXPECT_EQ(create[0].requestLength, 14u);
        EXPECT_EQ(create[0].responseLength, 9u);
        EXPECT_EQ(create[0].bytes,
                  qirmfake::bytes({0xC0, 0xA2, 0x07, H0, H1, c.low, c.high, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}));
    }
}

TEST_F(HostRequests, DropBoxAboveTheLimitIsRefusedBeforeTheCreateRequest)
{
    // The first size would need 65536 blocks, one more than the 16-bit field holds. The last one
    // also catches rounding in 32 bits: 0xFFFFFFFF + 0x7FFF wraps to 0x7FFE, which would pass as 0
    // blocks.
    for (uint32_t size : {65535u * 0x8000u + 1u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        qirmfake::requests().clear();
        uint32_t granted = 7;
        EXPECT_FALSE(object->CreateDropBox(dynDriveName, size, granted));
        EXPECT_EQ(object->getQIRMError(), QIRM_SIZEGT2GB);
        // A refusal sets the granted size to 0, so a caller never reads a leftover value.
        EXPECT_EQ(granted, 0u);
        EXPECT_EQ(subCommands(), qirmfake::bytes({0x03})); // only the mask before
    }
}

TEST_F(HostRequests, NewDropBoxBitIsRecordedAndDeletedByThatBit)
{
    // One drop box exists already. The new bit is 0x0003 without 0x0001, that is 0x0002, and only
    // this one may reach row 0.
    storage.dynMask = 0x0001;
    storage.maskAfterCreate = 0x0003;
    uint32_t granted = 0;
    ASSERT_TRUE(object->CreateDropBox(dynDriveName, ONE_MEG, granted));
    std::vector<qirmfake::Request> info = sent(0x04);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].bytes, qirmfake::bytes({0xC0, 0xA2, 0x04, H0, H1, 0x80, 0x01, 0x00, 0x00}));
    EXPECT_EQ(vexilPartInfo[0].partMask, 0x0002);

    // Drops the requests of the create, so the delete must be the only one left.
    qirmfake::requests().clear();
    ASSERT_TRUE(object->DeleteDropBox());
    ASSERT_EQ(qirmfake::requests().size(), 1u);
    const qirmfake::Request& del = qirmfake::requests()[0];
    EXPECT_EQ(del.requestLength, 11u);
    EXPECT_EQ(del.responseLength, 11u);
    // The partition field is row 0's mask, high byte first. This form has 11 bytes, while the
    // clean-up delete inside CreateDropBox has 14.
    EXPECT_EQ(del.bytes, qirmfake::bytes({0xC0, 0xA2, 0x08, H0, H1, 0x00, 0x02, 0, 0, 0, 0}));
}

struct CleanupCase {
    const char* name;
    uint16_t before;
    uint16_t after;
    bool infoFails;
    // Holds the bits set after the create but not before. From 0x0005 to 0x0003 that is 0x0002:
    // 0x0001 was there already, and the vanished 0x0004 must not be named.
    uint8_t fieldLow; // the clean-up delete's partition field, low byte
    uint16_t stale;   // row 0's bit left from an earlier drop box, 0: none
};

// The controller accepts the create, but the new drop box cannot be matched with row 0. The call
// must then fail, empty row 0 and send one delete, even when no new bit exists and the field is 0.
TEST_F(HostRequests, UnidentifiedDropBoxGivesErrorAndOneCleanupDeleteOfOnlyTheNewBits)
{
    const CleanupCase cases[] = {
        {"mask unchanged", 0x0001, 0x0001, false, 0x00, 0},
        {"new bit not recorded", 0x0001, 0x0003, true, 0x02, 0},
        {"bit gone meanwhile", 0x0005, 0x0003, true, 0x02, 0}, // 0x0004 vanished: not ours to name
        // The information request fails and row 0 still names the last drop box.
        {"earlier drop box's bit left in row 0", 0x0000, 0x0002, true, 0x02, 0x0001},
        {"only a bit vanished", 0x0005, 0x0001, false, 0x00, 0}, // 0x0004 is recorded but not new
    };
    for (const CleanupCase& c : cases) {
        SCOPED_TRACE(c.name);
        qirmfake::LogCapture log;
        storage.dynMask = c.before;
        storage.maskAfterCreate = c.after;
        storage.infoFails = c.infoFails;
        // Row 0 starts with the stale bit if the case has one, with 0 if the information request
        // is to fail, and otherwise with 0x0004. That last bit is recorded but not new in those
        // cases, so a filled row alone must not count as success.
        vexilPartInfo[0].partMask = c.stale != 0 ? c.stale : (c.infoFails ? 0 : 0x0004);
        qirmfake::requests().clear();
        uint32_t granted = 7;
        EXPECT_FALSE(object->CreateDropBox(dynDriveName, ONE_MEG, granted));
        EXPECT_EQ(object->getQIRMError(), QIRM_DYNPARTEXISTS);
        EXPECT_EQ(granted, 0u);
        EXPECT_EQ(vexilPartInfo[0].partMask, 0);
        EXPECT_TRUE(log.has("Deleting created partition"));
        EXPECT_TRUE(log.has("CreateDropBox failed"));
        std::vector<qirmfake::Request> del = sent(0x08);
        ASSERT_EQ(del.size(), 1u);
        EXPECT_EQ(del[0].requestLength, 14u);
        EXPECT_EQ(del[0].responseLength, 9u);
        EXPECT_EQ(del[0].bytes, qirmfake::bytes({0xC0, 0xA2, 0x08, H0, H1, 0x00, c.fieldLow, 0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST_F(HostRequests, FailedCreateAndDeleteRequests)
{
    {
        qirmfake::LogCapture log;
        storage.createFails = true;
        uint32_t granted = 7;
        EXPECT_FALSE(object->CreateDropBox(dynDriveName, ONE_MEG, granted));
        EXPECT_EQ(object->getQIRMError(), QIRM_DYNPARTERR);
        EXPECT_EQ(granted, 0u);
        // A refused create ends the operation: no second mask query and no clean-up, as there is
        // nothing to delete.
        EXPECT_EQ(subCommands(), qirmfake::bytes({0x03, 0x07}));
        EXPECT_FALSE(log.has("Deleting created partition"));
    }
    {
        qirmfake::LogCapture log;
        storage.deleteFails = true;
        EXPECT_FALSE(object->DeleteDropBox());
        EXPECT_EQ(object->getQIRMError(), QIRM_DELDYNPARTERR);
        EXPECT_TRUE(log.has("DeleteDynamicPartition failed"));
        EXPECT_TRUE(log.has("DeleteDropBox failed"));
    }
    {
        qirmfake::LogCapture log;
        storage.createFails = false;
        storage.throwOnCreate = true;
        // The block above sent a delete; left in the list, it would break the check that this case
        // sends none.
        qirmfake::requests().clear();
        uint32_t granted = 7;
        EXPECT_FALSE(object->CreateDropBox(dynDriveName, ONE_MEG, granted));
        // An exception that carries no QIRM code is caught inside the call and becomes
        // QIRM_INTERROR, with a log line.
        EXPECT_EQ(object->getQIRMError(), QIRM_INTERROR);
        EXPECT_EQ(granted, 0u);
        EXPECT_TRUE(log.has("QIRM internal error"));
        EXPECT_TRUE(sent(0x08).empty());
    }
}

TEST_F(HostRequests, NoSessionFailsWithTwoAndSendsNothing)
{
    // The handle stays set, so the active flag alone must stop the calls. Row 22 is present, so
    // its refusals come from the missing session and not from the row.
    object->curSession.active = false;
    qirmfake::LogCapture log;
    uint32_t granted = 7;
    EXPECT_FALSE(object->CreateDropBox(dynDriveName, ONE_MEG, granted));
    EXPECT_EQ(object->getQIRMError(), QIRM_NOVEXILSESS);
    EXPECT_EQ(granted, 0u);
    // Cleared between the calls, so that each one has to record the code itself.
    object->storeErr(0);
    EXPECT_FALSE(object->DeleteDropBox());
    EXPECT_EQ(object->getQIRMError(), QIRM_NOVEXILSESS);
    object->storeErr(0);
    EXPECT_FALSE(object->AttachPartition(0, 1, 0));
    EXPECT_EQ(object->getQIRMError(), QIRM_NOVEXILSESS);
    object->storeErr(0);
    EXPECT_FALSE(object->DetachPartition(0x0002, 0, 22));
    EXPECT_EQ(object->getQIRMError(), QIRM_NOVEXILSESS);
    object->storeErr(0);
    // DetachAll returns true without a session and still records the error, so its return value
    // alone does not tell that anything was detached.
    EXPECT_TRUE(object->DetachAll());
    EXPECT_EQ(object->getQIRMError(), QIRM_NOVEXILSESS);
    EXPECT_TRUE(qirmfake::requests().empty());
    EXPECT_TRUE(log.has("CreateDropBox called with NO active session"));
    EXPECT_TRUE(log.has("DeleteDropBox called with NO active session"));
    EXPECT_TRUE(log.has("AttachPartition called with NO active session"));
    EXPECT_TRUE(log.has("DetachPartition called with NO active session"));
    // The detach stops before the unmount step, so the host side is not touched either.
    EXPECT_FALSE(log.has("-- umountStatPartition Entry"));

    // The row form replaces what the mask form recorded.
    object->storeErr(0);
    EXPECT_FALSE(object->AttachVexilPartition(22));
    EXPECT_EQ(object->getQIRMError(), QIRM_ATTACHPARTFAIL);
    EXPECT_FALSE(object->DetachVexilPartition("VEX022"));
    EXPECT_EQ(object->getQIRMError(), QIRM_DETACHFAILED);
}

// Each mask has its own field, high byte first: the static mask 0x0102 fills bytes 5 and 6, the
// drop-box mask 0x0001 bytes 9 and 10.
TEST_F(HostRequests, FailedAttachRequestEndsAtOnceWithoutDetach)
{
    struct MaskCase {
        uint16_t staticMask;
        uint16_t dropBoxMask;
        uint16_t row;
        std::vector<uint8_t> bytes;
    };
    const MaskCase cases[] = {
        {0, 0x0001, 0, qirmfake::bytes({0xC0, 0xA2, 0x05, H0, H1, 0, 0, 0, 0, 0x00, 0x01, 0, 0})},
        {0x0102, 0, 22, qirmfake::bytes({0xC0, 0xA2, 0x05, H0, H1, 0x01, 0x02, 0, 0, 0, 0, 0, 0})},
    };
    storage.attachFails = true;
    for (const MaskCase& c : cases) {
        qirmfake::LogCapture log;
        qirmfake::requests().clear();
        EXPECT_FALSE(object->AttachPartition(c.staticMask, c.dropBoxMask, c.row));
        EXPECT_EQ(object->getQIRMError(), QIRM_ATTACHPARTFAIL);
        // The attach is the only request. No detach follows, because the controller attached
        // nothing.
        ASSERT_EQ(qirmfake::requests().size(), 1u);
        EXPECT_EQ(qirmfake::requests()[0].requestLength, 13u);
        EXPECT_EQ(qirmfake::requests()[0].responseLength, 7u);
        EXPECT_EQ(qirmfake::requests()[0].bytes, c.bytes);
        EXPECT_TRUE(log.has("AttachPartitions IPMI Request failed"));
        EXPECT_TRUE(log.has("AttachPartition failed"));
    }
}

TEST_F(HostRequests, RowsOutsideTheTableOrNotReportedAreRefused)
{
    qirmfake::LogCapture log;
    EXPECT_FALSE(object->AttachPartition(1, 0, 257));
    EXPECT_EQ(object->getQIRMError(), QIRM_INVVEXILPART);
    EXPECT_FALSE(object->DetachPartition(1, 0, 257));
    EXPECT_EQ(object->getQIRMError(), QIRM_INVVEXILPART);
    // 257 lies outside the table, while 24 and 0 are inside it but not marked present. Both kinds
    // give the same code and differ in the log text.
    for (uint16_t row : {257, 24, 0}) {
        SCOPED_TRACE(row);
        object->storeErr(0);
        EXPECT_FALSE(object->AttachVexilPartition(row));
        EXPECT_EQ(object->getQIRMError(), QIRM_INVVEXILPART);
        object->storeErr(0);
        EXPECT_FALSE(object->DetachVexilPartition(row));
        EXPECT_EQ(object->getQIRMError(), QIRM_INVVEXILPART);
    }
    // A name without a row number means row 0, which holds no drop box yet.
    EXPECT_FALSE(object->AttachVexilPartition("VEXA22"));
    EXPECT_EQ(object->getQIRMError(), QIRM_INVVEXILPART);
    // The row is checked first: a refused one never becomes a request to the controller.
    EXPECT_TRUE(qirmfake::requests().empty());
    EXPECT_TRUE(log.has("Invalid Partition Id specfied"));
    EXPECT_TRUE(log.has("Invalid partition Id specfied"));
    EXPECT_TRUE(log.has("Invalid Vexil partition specfied"));
    EXPECT_TRUE(log.has("Vexil partition is not present."));
}

TEST_F(HostRequests, MountPointTexts)
{
    std::string mountPoint;
    EXPECT_EQ(object->getPartDrive("VEX022", mountPoint), 1);
    EXPECT_EQ(mountPoint, "/tmp/VEX022/");
    // The label's 6 characters, the 7 that the path adds, and 4 spare bytes to show writing past
    // the end.
    char buffer[6 + 7 + 4];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(object->getDynPartDrive(dynDriveName.c_str(), buffer), 1);
    EXPECT_STREQ(buffer, "/tmp/SECUPD/");
    // "/tmp/SECUPD/" has 12 characters and its null sits at index 12, so index 13 must still hold
    // the fill.
    EXPECT_EQ(buffer[13], 'x'); // label length plus 7 is enough
}

// Each call measures its own row; a row that the attach refuses keeps its sizes.
TEST_F(HostRequests, SizeOfARowTheAttachRefusesIsNotStored)
{
    // Marker values that no measurement may replace.
    vexilPartInfo[21].totalBytes = 99;
    vexilPartInfo[21].freeBytes = 98;
    vexilPartInfo[21].usedBytes = 1;
    for (uint16_t row : {257, 300, 21, 257}) { // above the table, and a row not reported
        SCOPED_TRACE(row);
        object->storeErr(0);
        EXPECT_FALSE(object->CalculateVexilPartitionSize(row));
        // This code differs from the QIRM_INVVEXILPART that attaching such a row directly records:
        // the size call reports the failed step, not its cause.
        EXPECT_EQ(object->getQIRMError(), QIRM_ATTACHPARTFAIL);
    }
    EXPECT_EQ(vexilPartInfo[21].totalBytes, 99u);
    EXPECT_EQ(vexilPartInfo[21].freeBytes, 98u);
    EXPECT_EQ(vexilPartInfo[21].usedBytes, 1u);
    EXPECT_TRUE(qirmfake::requests().empty());
}

// The holders run their clean-up at scope exit unless released, and only once.
TEST_F(HostRequests, HoldersDetachAndDeleteOnceAtScopeExitUnlessReleased)
{
    const auto detachBytes = qirmfake::bytes({0xC0, 0xA2, 0x06, H0, H1, 0, 0, 0, 0, 0, 0, 0, 0});
    const auto deleteBytes = qirmfake::bytes({0xC0, 0xA2, 0x08, H0, H1, 0x00, 0x02, 0, 0, 0, 0});
    // Set once for all passes. Every expected delete names 0x0002, so a successful delete must
    // leave row 0's mask as it is.
    vexilPartInfo[0].partMask = 0x0002;
    // The ways a holder can end: by leaving the scope, after release, after an explicit detach and
    // remove, armed by a second step without an outcome function, and by an exception.
    enum Ending { SCOPE_EXIT, RELEASED, NOW_THEN_EXIT, ARMED_LATE, THROWN };
    struct Case {
        Ending ending;
        size_t detaches;
        size_t deletes;
    };
    const Case cases[] = {
        {SCOPE_EXIT, 1, 1}, {RELEASED, 0, 0}, {NOW_THEN_EXIT, 1, 1}, {ARMED_LATE, 1, 1}, {THROWN, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        qirmfake::requests().clear();
        // Declared outside the try block, because the holders still write to it while the scope is
        // being left.
        std::vector<bool> outcomes;
        try {
            QirmDropBox box(*object);
            QirmAttachedPartition attached(*object);
            EXPECT_FALSE(attached.armed());
            EXPECT_TRUE(attached.detach()); // nothing held: nothing sent
            box.arm([&](bool removed) { outcomes.push_back(removed); });
            if (c.ending != ARMED_LATE) {
                attached.arm(0, 0, 0, [&](bool detached) { outcomes.push_back(detached); });
            }
            if (c.ending == RELEASED) {
                attached.release();
                box.release();
            } else if (c.ending == NOW_THEN_EXIT) {
                // The explicit call disarms the holder, so the destructor has nothing more to
                // send.
                EXPECT_TRUE(attached.detach());
                EXPECT_TRUE(box.remove());
                EXPECT_FALSE(attached.armed());
            } else if (c.ending == ARMED_LATE) {
                attached.arm(0, 0, 0);
            } else if (c.ending == THROWN) {
                // Unwinding destroys both holders before the handler below runs, so their requests
                // are already recorded when it is reached.
                throw std::runtime_error("between attach and detach");
            }
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(sent(0x06).size(), c.detaches);
        EXPECT_EQ(sent(0x08).size(), c.deletes);
        if (!sent(0x06).empty()) {
            EXPECT_EQ(sent(0x06)[0].bytes, detachBytes);
        }
        if (!sent(0x08).empty()) {
            EXPECT_EQ(sent(0x08)[0].bytes, deleteBytes);
        }
        // Detached before deleted: the holders end in reverse order of declaration.
        if (c.detaches == 1 && c.deletes == 1) {
            EXPECT_EQ(subCommands(), (std::vector<uint8_t>{0x06, 0x08}));
        }
        // Outcome functions run only for a clean-up at scope exit. Two report when both holders
        // had one, one when the partition was armed without, and none after a release or an
        // explicit call, whose result the caller already has.
        size_t reported = c.ending == SCOPE_EXIT || c.ending == THROWN ? 2 : (c.ending == ARMED_LATE ? 1 : 0);
        EXPECT_EQ(outcomes, std::vector<bool>(reported, true));
    }
}

TEST_F(HostRequests, FailedScopeExitCleanUpIsReportedAndNotRetried)
{
    storage.deleteFails = true;
    vexilPartInfo[0].partMask = 0x0002;
    // Replaces the fake from SetUp, so the detach requests fail too; Storage has no flag for
    // those.
    qirmfake::install([](_OrqIPMICmdIoctlReq& r) {
        r.status = 0;
        r.data[2] = 1; // every request fails
        return static_cast<uint16_t>(1);
    });
    std::vector<std::string> outcomes;
    {
        QirmDropBox box(*object);
        box.arm([&](bool removed) { outcomes.push_back(removed ? "deleted" : "not deleted"); });
        // The longer constructor arms the holder at once, so no separate call to arm is needed.
        QirmAttachedPartition attached(*object, 0, 0, 0,
                                       [&](bool detached) { outcomes.push_back(detached ? "detached" : "kept"); });
        // An outcome that throws does not leave the holder.
        QirmAttachedPartition second(*object, 0, 0, 0, [](bool) { throw std::runtime_error("log failed"); });
    }
    // The holders end in reverse order: second, attached, box. The outcome of second throws and
    // adds no text, yet the other two still run; an exception leaving a destructor would normally
    // end the program.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"kept", "not deleted"}));
    // Each holder sends its request once, although every one is refused.
    EXPECT_EQ(subCommands(), (std::vector<uint8_t>{0x06, 0x06, 0x08}));
}

// A failure handler's own exception does not leave the operation; the code of
// the failing step stays recorded.
TEST_F(HostRequests, GuardKeepsFailureHandlersExceptionsInside)
{
    // A body that fails in some way, a handler that fails in turn, and the code that must remain:
    // the body's, never the handler's.
    struct Case {
        std::function<bool()> body;
        std::function<void(uint8_t)> onFailure;
        uint8_t code;
        bool internalErrorLogged;
    };
    // The return type is spelled out because a lambda without a return statement would yield void
    // and could not be stored as std::function<bool()>.
    auto throwsCode = []() -> bool { qirmThrow(QIRM_DETACHFAILED); };
    auto throwsForeign = []() -> bool { throw std::runtime_error("broke"); };
    auto handlerThrowsCode = [](uint8_t) { qirmThrow(QIRM_DELDYNPARTERR); };
    auto handlerThrowsForeign = [](uint8_t) { throw std::runtime_error("broke again"); };
    const Case cases[] = {
        {throwsCode, handlerThrowsCode, QIRM_DETACHFAILED, false},
        {throwsCode, handlerThrowsForeign, QIRM_DETACHFAILED, false},
        {throwsForeign, handlerThrowsCode, QIRM_INTERROR, true},
        {throwsForeign, handlerThrowsForeign, QIRM_INTERROR, true},
    };
    for (const Case& c : cases) {
        qirmfake::LogCapture log;
        object->storeErr(0);
        // Starts as true, so the false below must be the fallback value passed to the guard.
        bool result = true;
        EXPECT_NO_THROW(result = qirmGuarded(*object, "guard.cpp", 1, false, c.body, c.onFailure));
        EXPECT_FALSE(result);
        EXPECT_EQ(object->getQIRMError(), c.code);
        // The log line depends on the body alone: a foreign exception is logged as internal, a
        // QIRM code is not, whatever the handler throws.
        EXPECT_EQ(log.has("QIRM internal error"), c.internalErrorLogged);
    }
    // Without a handler: the code is stored, nothing is logged.
    qirmfake::LogCapture log;
    EXPECT_FALSE(qirmGuarded(*object, "guard.cpp", 1, false, throwsCode));
    EXPECT_EQ(object->getQIRMError(), QIRM_DETACHFAILED);
    // When the body succeeds its own value 9 comes back and the fallback 5 is ignored.
    EXPECT_EQ(qirmGuarded(*object, "guard.cpp", 1, 5, []() { return 9; }), 9);
    EXPECT_TRUE(log.messages().empty());
}

} // namespace
