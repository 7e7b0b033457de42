// Attaching, finding, mounting, unmounting and detaching volumes against the
// simulated controller and the host tool stand-ins (Red Hat 5 host, VEX022 as
// static partition number 1). Waits are read from the fast clock's ledger.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "host_sandbox.h"
#include "mountPointSafety.h"
#include "secureVexil.h"

namespace
{

size_t count(const std::vector<std::string>& list, const std::string& value)
{
    return static_cast<size_t>(std::count(list.begin(), list.end(), value));
}

// Returns the link's own text without following it, or an empty string when the path is missing or
// no link. readlink writes no terminating zero, so the string is built from the returned length.
std::string linkTarget(const std::string& path)
{
    char buffer[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Counts only the "05" attach requests, and from the start of the journal rather than from mark(),
// because a fault line in a scenario names a request by its number over the whole run.
size_t storageRequestCount()
{
    return hostsim::requestsOf(0, "05").size();
}

class Volumes : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun("/root/qirmmounts"));
        halAsFound = hostsim::halState();
    }
    // The drop box has to go while the object can still send requests, and the object before the
    // host check, since its destructor undoes the host changes. vexilPartInfo is global and
    // outlives the object, so its mask tells whether a box is left over. Deleting a null object is
    // harmless when a case never reached start().
    void TearDown() override
    {
        if (object != nullptr && vexilPartInfo[0].partMask != 0) {
            // A case that stopped early must not leave its drop box to the next one.
            object->DeleteDropBox();
        }
        delete object;
        hostsim::expectHostClean(halAsFound);
    }

    // A ready object; the scenario lines of the case are in place first.
    void start(const std::string& scenario)
    {
        hostsim::setScenario(scenario);
        object = new secureVexil();
        ASSERT_TRUE(object->secureVexilInit());
        // VEX022 is static partition number 1, so its mask is 1 << 1 = 0x0002.
        ASSERT_EQ(vexilPartInfo[22].partMask, 0x0002);
    }

    // Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value. The
    // returned mask is what the attach and detach calls take.
    uint16_t createDropBox()
    {
        uint32_t granted = 0;
        EXPECT_TRUE(object->CreateDropBox(dynDriveName, ONE_MEG, granted));
        return vexilPartInfo[0].partMask;
    }

    // Sets the zero point for later counts and waits. Call it right before the step under test, or
    // requests and seconds from the preparation are counted too.
    void mark()
    {
        from = hostsim::journal().size();
        clockAtMark = hostsim::clock();
    }

    double waited() const
    {
        return hostsim::clock() - clockAtMark;
    }

    secureVexil* object = nullptr;
    std::string halAsFound;
    size_t from = 0;
    double clockAtMark = 0;
};

// One attach call makes five attempts of 60 mount tries each, which gives the 300 mounts. Every
// attempt ends with a detach and a last one follows after giving up, so five "05" stand against
// six "06". Each attempt waits 5 s before the device search and 1 s before each mount: 5 * 65 =
// 325 s.
TEST_F(Volumes, DropBoxWhoseMountAlwaysFailsIsDetachedSixTimes)
{
    start("mount.fail 100000");
    uint16_t dropBox = createDropBox();
    mark();
    EXPECT_FALSE(object->AttachPartition(0, dropBox, 0));
    EXPECT_EQ(object->getQIRMError(), QIRM_FINDMOUNTERR);
    EXPECT_EQ(hostsim::subCommands(from),
              (std::vector<std::string>{"05", "06", "05", "06", "05", "06", "05", "06", "05", "06", "06"}));
    EXPECT_EQ(hostsim::toolCalls(from, "mount").size(), 300u);
    EXPECT_EQ(waited(), 5 * (5 + 60)); // no settling after a failure
    EXPECT_EQ(hostsim::logCount("mountDynPartition did not succeed. Detaching partition and Retrying"), 5u);
    EXPECT_EQ(hostsim::logCount("Mount Failed. Re-trying"), 300u);
    EXPECT_EQ(hostsim::logCount("mount failed"), 5u);
    EXPECT_FALSE(hostsim::exists("/tmp/SECUPD"));
    EXPECT_TRUE(object->DeleteDropBox()); // the controller holds nothing attached
}

TEST_F(Volumes, FailedAttachRequestAtTheThirdAttemptEndsWithoutDetach)
{
    // The failing mounts are needed to drive the call to its third attempt. Initialisation sends
    // no "05", so the count taken before start() still holds: with 4 earlier attaches, number 7 is
    // the third attempt.
    start("mount.fail 100000\nfault A2:05 " + std::to_string(storageRequestCount() + 3) + " cc 1");
    uint16_t dropBox = createDropBox();
    mark();
    EXPECT_FALSE(object->AttachPartition(0, dropBox, 0));
    EXPECT_EQ(object->getQIRMError(), QIRM_ATTACHPARTFAIL);
    // No "06" follows the last "05": that request failed, so the attempt attached nothing, and the
    // two earlier attempts were already detached.
    EXPECT_EQ(hostsim::subCommands(from), (std::vector<std::string>{"05", "06", "05", "06", "05"}));
    EXPECT_EQ(hostsim::logCount("AttachPartitions IPMI Request failed"), 1u);
    EXPECT_TRUE(object->DeleteDropBox());
}

// A controller that keeps a request pending is polled once a second, 3000 times,
// and the request then fails as it was answered.
TEST_F(Volumes, PendingForEverIsPolledThreeThousandTimes)
{
    start("fault A2:07 " + std::to_string(hostsim::requestsOf(0, "07").size() + 1) + " pending-forever");
    mark();
    // Starts at a non-zero value so that the check below proves the failed call sets it to 0
    // itself.
    uint32_t granted = 1;
    EXPECT_FALSE(object->CreateDropBox(dynDriveName, ONE_MEG, granted));
    EXPECT_EQ(object->getQIRMError(), QIRM_DYNPARTERR);
    EXPECT_EQ(granted, 0u);
    std::vector<std::string> sent = hostsim::subCommands(from);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "0a"), 3000);
    EXPECT_EQ(waited(), 3000);
}

// One way of finding a volume's device. The first search status is that of blkid: "0" when it
// knows the label, "2" when it doesn't and the device has to be found by its model string.
struct SearchCase {
    const char* discovery;
    bool dropBox;
    const char* device;
    const char* firstSearch; // status of the blkid label search of the first round
};

TEST_F(Volumes, DeviceSearchFormsAndLinks)
{
    const SearchCase cases[] = {
        {"blkid", false, "/dev/sdb1", "0"},
        {"model", false, "/dev/sdb1", "2"}, // the model string names the disk; "1" is its partition
        {"blkid", true, "/dev/sdb", "0"},
        {"model", true, "/dev/sdb", "2"}, // the drop box is the whole disk
    };
    start("");
    // The host's own disk: with it the model search names each file it matches.
    ASSERT_EQ(system("mkdir -p /sys/block/sda/device && echo 'PERC H700' > /sys/block/sda/device/model"), 0);
    uint16_t dropBox = createDropBox();
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(std::string(c.discovery) + (c.dropBox ? " drop box" : " VEX022"));
        // The scenario is swapped while the object and its drop box stay in place, so each case
        // begins from a detached volume and must detach it again before the next.
        hostsim::setScenario(std::string("device.discovery ") + c.discovery);
        mark();
        std::string label = c.dropBox ? "SECUPD" : "VEX022";
        ASSERT_TRUE(c.dropBox ? object->AttachPartition(0, dropBox, 0) : object->AttachVexilPartition(22));
        // 5 s before the search, 1 s before the mount and 10 s of settling. The total is the same
        // for both kinds of discovery, so the model search must succeed in the first round, right
        // after blkid has failed.
        EXPECT_EQ(waited(), 16.0);
        EXPECT_EQ(linkTarget("/dev/secvexupd-" + label), c.device);
        bool found = false;
        EXPECT_EQ(hostsim::mountedRo("/tmp/" + label, found), !c.dropBox);
        EXPECT_TRUE(found);
        std::vector<std::string> searches = hostsim::toolCalls(from, "blkid");
        ASSERT_FALSE(searches.empty());
        EXPECT_NE(searches[0].find("-t LABEL=" + label + " -> " + c.firstSearch), std::string::npos) << searches[0];
        std::vector<std::string> mounts = hostsim::toolCalls(from, "mount");
        ASSERT_EQ(mounts.size(), 1u);
        EXPECT_NE(mounts[0].find(std::string("-oshortname=mixed,") + (c.dropBox ? "rw" : "ro") + " /dev/secvexupd-" +
                                 label + " /tmp/" + label + " -> 0"),
                  std::string::npos)
            << mounts[0];
        ASSERT_TRUE(c.dropBox ? object->DetachPartition(0, dropBox, 0) : object->DetachVexilPartition(22));
        EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
        EXPECT_FALSE(hostsim::exists("/tmp/" + label));
    }
    EXPECT_TRUE(object->DeleteDropBox());
}

// Five attempts of 60 rounds, with 5 s before each round, make 1500 s and 300 label searches.
// Mount is never called without a device. The reported error is the general attach failure, unlike
// the drop box's QIRM_FINDMOUNTERR.
TEST_F(Volumes, DeviceThatNeverAppearsCostsSixtyRoundsPerAttempt)
{
    start("device.discovery never");
    mark();
    EXPECT_FALSE(object->AttachVexilPartition(22));
    EXPECT_EQ(object->getQIRMError(), QIRM_ATTACHPARTFAIL);
    EXPECT_EQ(waited(), 5 * 60 * 5);
    EXPECT_EQ(hostsim::toolCalls(from, "blkid").size(), 300u);
    EXPECT_TRUE(hostsim::toolCalls(from, "mount").empty());
    EXPECT_EQ(hostsim::logCount("Could not find the device after all the retries "), 5u);
    EXPECT_EQ(hostsim::logCount("Correct Volume Label not found.  Partition Not Mounted"), 5u);
    EXPECT_EQ(count(hostsim::subCommands(from), "06"), 6u);
}

TEST_F(Volumes, MountRetriesStopAtTheSixtiethTry)
{
    // Expected results for a mount that fails a given number of times before it works. With 59
    // failures the first attempt just makes it: 5 + 60 + 10 = 75 s. With 60 the attempt is used
    // up, a detach and a second attach follow, and the first mount there succeeds: 5 + 60 + 5 + 1
    // + 10 = 81 s.
    struct RetryCase {
        int failures;
        std::vector<std::string> subs;
        size_t mounts;
        double waited;
    };
    const RetryCase cases[] = {
        {59, {"05"}, 60, 5 + 60 + 10},                     // the 60th try succeeds
        {60, {"05", "06", "05"}, 61, 5 + 60 + 5 + 1 + 10}, // no 61st try: a new attempt
    };
    start("");
    uint16_t dropBox = createDropBox();
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.failures);
        hostsim::setScenario("mount.fail " + std::to_string(c.failures));
        mark();
        ASSERT_TRUE(object->AttachPartition(0, dropBox, 0));
        EXPECT_EQ(hostsim::subCommands(from), c.subs);
        EXPECT_EQ(hostsim::toolCalls(from, "mount").size(), c.mounts);
        EXPECT_EQ(waited(), c.waited);
        ASSERT_TRUE(object->DetachPartition(0, dropBox, 0));
    }
    EXPECT_TRUE(object->DeleteDropBox());
}

TEST_F(Volumes, UnmountRemovesTheLinksOfEveryVolume)
{
    start("");
    ASSERT_TRUE(object->AttachVexilPartition(22));
    // A second link with the same prefix, for a volume that was never attached. Its target need
    // not exist. Detaching VEX022 removes it too, so a caller can't rely on one volume's link
    // surviving the unmount of another.
    ASSERT_EQ(symlink("/dev/sdz", "/dev/secvexupd-VEX021"), 0);
    ASSERT_EQ(hostsim::devLinks().size(), 2u);
    ASSERT_TRUE(object->DetachVexilPartition(22));
    EXPECT_TRUE(hostsim::devLinks().empty());
    EXPECT_EQ(object->curPartition, "");
}

TEST_F(Volumes, LinkPlantedAtTheMountPointRedirectsNothing)
{
    start("");
    ASSERT_EQ(system("mkdir -p /tmp/victim && echo kept > /tmp/victim/keep"), 0);
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/SECUPD"), 0);
    uint16_t dropBox = createDropBox();
    ASSERT_TRUE(object->AttachPartition(0, dropBox, 0));
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link that was still there and report
    // the directory behind it. The planted link must have been replaced by a real directory.
    ASSERT_EQ(lstat("/tmp/SECUPD", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    bool found = false;
    hostsim::mountedRo("/tmp/SECUPD", found);
    EXPECT_TRUE(found);
    hostsim::mountedRo("/tmp/victim", found);
    EXPECT_FALSE(found);
    hostsim::writeFile("/tmp/SECUPD/update.xml", "<Update/>\n");
    EXPECT_FALSE(hostsim::exists("/tmp/victim/update.xml"));
    ASSERT_TRUE(object->DetachPartition(0, dropBox, 0));
    EXPECT_EQ(hostsim::readFile("/tmp/victim/keep"), "kept\n");
    EXPECT_FALSE(hostsim::exists("/tmp/SECUPD"));

    // An unmount does not follow a link to another mount, nor remove what it names.
    ASSERT_EQ(mount("victimfs", "/tmp/victim", "tmpfs", 0, nullptr), 0);
    hostsim::writeFile("/tmp/victim/keep", "kept\n");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/SECUPD"), 0);
    // Called without an attach before it: with nothing mounted at the mount point it still returns
    // true, and it removes the link itself.
    EXPECT_TRUE(object->unmountDynPartition());
    hostsim::mountedRo("/tmp/victim", found);
    EXPECT_TRUE(found);
    EXPECT_EQ(hostsim::readFile("/tmp/victim/keep"), "kept\n");
    EXPECT_FALSE(hostsim::exists("/tmp/SECUPD"));
    // The unmount has to come first, because rm can't remove a directory that is still a mount
    // point.
    ASSERT_EQ(umount("/tmp/victim"), 0);
    ASSERT_EQ(system("rm -rf /tmp/victim"), 0);
    EXPECT_TRUE(object->DeleteDropBox());
}

// A directory owned by another user is neither taken over nor mounted on: the mount tool isn't
// called and the owner stays 1000. The test removes it itself, because the object leaves it in
// place.
TEST_F(Volumes, MountPointOfAnotherUserIsRefused)
{
    start("");
    ASSERT_EQ(mkdir("/tmp/SECUPD", 0777), 0);
    ASSERT_EQ(chown("/tmp/SECUPD", 1000, 1000), 0);
    uint16_t dropBox = createDropBox();
    mark();
    EXPECT_FALSE(object->AttachPartition(0, dropBox, 0));
    EXPECT_EQ(object->getQIRMError(), QIRM_FINDMOUNTERR);
    EXPECT_TRUE(hostsim::toolCalls(from, "mount").empty());
    struct stat st;
    ASSERT_EQ(lstat("/tmp/SECUPD", &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    ASSERT_EQ(rmdir("/tmp/SECUPD"), 0);
    EXPECT_TRUE(object->DeleteDropBox());
}

// The attach's own failure is the error reported, also when every detach fails.
TEST_F(Volumes, FailedCleanUpDetachKeepsTheMountError)
{
    // The "+" makes every detach from that number on fail. The number is taken before start(), so
    // the detach that initialisation sends fails as well; start() must succeed all the same, and
    // failedBefore keeps that log line out of the count.
    start("mount.fail 100000\nfault A2:06 " + std::to_string(hostsim::requestsOf(0, "06").size() + 1) + "+ cc 1");
    uint16_t dropBox = createDropBox();
    size_t failedBefore = hostsim::logCount("DetachPartitions IPMI Request failed"); // the start's DetachAll
    mark();
    EXPECT_FALSE(object->AttachPartition(0, dropBox, 0));
    EXPECT_EQ(object->getQIRMError(), QIRM_FINDMOUNTERR);
    EXPECT_EQ(hostsim::subCommands(from),
              (std::vector<std::string>{"05", "06", "05", "06", "05", "06", "05", "06", "05", "06", "06"}));
    EXPECT_EQ(hostsim::logCount("DetachPartitions IPMI Request failed") - failedBefore, 6u);
    EXPECT_EQ(hostsim::logCount("DetachPartition succeeded"), 0u);
    EXPECT_EQ(hostsim::logCount("AttachPartition failed"), 1u);
    // With the faults gone, the volume that the failed detaches left attached can be detached
    // properly, and only then is the drop box deleted.
    hostsim::setScenario("");
    EXPECT_TRUE(object->DetachPartition(0, dropBox, 0));
    EXPECT_TRUE(object->DeleteDropBox());
}

// Names taken from command output go into shell lines only when they are plain:
// a blkid record, a disk of sysfs and an adapter naming a command run nothing.
TEST_F(Volumes, HostileDeviceAndAdapterNamesRunNothing)
{
    start("");
    // The controller makes its devices folder at the first attach: this case may come first.
    ASSERT_EQ(hostsim::run("mkdir -p \"$SIM_STATE/devices\""), 0);
    const std::string record = hostsim::state() + "/devices/sdq";
    // Makes the label search succeed, but with a device name that holds a second shell command.
    // The name has to be dropped before it reaches any further command line.
    hostsim::writeFile(record, "label=HOSTILE\nfsdev=/dev/sdb;touch /tmp/x\nbacking=/nonexistent\nmode=rw\n"
                               "discovery=blkid\nsize=0\n");
    // The same for the model search. A directory name can't contain a slash, so this command would
    // create "x" in the working directory, or "x1" once the partition suffix is added; both are
    // checked below.
    ASSERT_EQ(
        system("mkdir -p '/sys/block/sdb;touch x/device' && echo HOSTILE > '/sys/block/sdb;touch x/device/model'"), 0);
    for (bool partitionSuffix : {false, true}) {
        SCOPED_TRACE(partitionSuffix);
        mark();
        EXPECT_EQ(getDevicePath("HOSTILE", partitionSuffix), "");
        std::vector<std::string> searches = hostsim::toolCalls(from, "blkid");
        // One label search in each of the 60 rounds. Status 0 shows that the record was found each
        // time, so the empty result comes from rejecting its name and not from a failed search.
        EXPECT_EQ(searches.size(), 60u); // the label searches, no check of a named device
        for (const std::string& call : searches) {
            EXPECT_NE(call.find("-t LABEL=HOSTILE -> 0"), std::string::npos) << call;
        }
    }
    EXPECT_FALSE(hostsim::exists("/tmp/x"));
    EXPECT_FALSE(hostsim::exists("x"));
    EXPECT_FALSE(hostsim::exists("x1"));
    ASSERT_EQ(unlink(record.c_str()), 0);
    ASSERT_EQ(system("rm -rf '/sys/block/sdb;touch x'"), 0);

    // An ESX 4 adapter list with names that carry shell text.
    hostsim::writeFile("/usr/sbin/esxcfg-scsidevs", "#!/bin/sh\n"
                                                    "echo 'vmhba1;>/tmp/y  mpx.vmhba1:C0:T0:L0'\n"
                                                    "echo 'vmhba2$(>/tmp/z)  mpx.vmhba2:C0:T0:L0'\n"
                                                    "echo 'vmhba3`>/tmp/w`  mpx.vmhba3:C0:T0:L0'\n"
                                                    "echo 'vmhba32 mpx.vmhba32:C0:T0:L0'\n");
    // Stands in for the rescan tool and writes down its arguments, so the file lists exactly the
    // adapters that were passed on.
    hostsim::writeFile("/usr/sbin/esxcfg-rescan", "#!/bin/sh\necho \"$@\" >> /tmp/rescanned\n");
    ASSERT_EQ(chmod("/usr/sbin/esxcfg-scsidevs", 0755), 0);
    ASSERT_EQ(chmod("/usr/sbin/esxcfg-rescan", 0755), 0);
    // This host is Red Hat 5, so the type is switched just for the one call that needs the ESX 4
    // path, and put back before TearDown deletes the object.
    int32_t osType = object->osType;
    object->osType = ESX4;
    object->ESX_RemoveEntries(0, 1, 0);
    object->osType = osType;
    // Only the plain name gets through. The other three lines each carry a redirection that would
    // create /tmp/y, /tmp/z or /tmp/w if a shell ever read it.
    EXPECT_EQ(hostsim::readFile("/tmp/rescanned"), "vmhba32\n");
    for (const char* planted : {"/tmp/y", "/tmp/z", "/tmp/w"}) {
        EXPECT_FALSE(hostsim::exists(planted)) << planted;
    }
    ASSERT_EQ(system("rm -f /usr/sbin/esxcfg-scsidevs /usr/sbin/esxcfg-rescan /tmp/rescanned"), 0);
}

// What holds a mount point's place and is not a directory: a link or a file of
// root's goes, anything else is kept and the mount fails.
TEST_F(Volumes, EntriesAtTheMountPointOnlyLinksAndRootsFilesGo)
{
    // An entry placed at the mount point before the attach. Type and owner both count: root's
    // regular file is replaced and the mount goes ahead, while root's FIFO is kept just like the
    // entries of another user.
    struct Case {
        const char* what;
        mode_t type;
        uid_t owner;
        bool attached;
    };
    const Case cases[] = {
        {"file of another user", S_IFREG, 1000, false},
        {"FIFO of root", S_IFIFO, 0, false},
        {"FIFO of another user", S_IFIFO, 1000, false},
        {"file of root", S_IFREG, 0, true},
    };
    start("");
    uint16_t dropBox = createDropBox();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.type == S_IFREG) {
            hostsim::writeFile("/tmp/SECUPD", "theirs\n");
        } else {
            ASSERT_EQ(mkfifo("/tmp/SECUPD", 0666), 0);
        }
        ASSERT_EQ(lchown("/tmp/SECUPD", c.owner, c.owner), 0);
        mark();
        EXPECT_EQ(object->AttachPartition(0, dropBox, 0), c.attached);
        struct stat st;
        if (c.attached) {
            EXPECT_EQ(hostsim::toolCalls(from, "mount").size(), 1u);
            ASSERT_TRUE(object->DetachPartition(0, dropBox, 0));
            EXPECT_FALSE(hostsim::exists("/tmp/SECUPD"));
            continue;
        }
        EXPECT_EQ(object->getQIRMError(), QIRM_FINDMOUNTERR);
        EXPECT_TRUE(hostsim::toolCalls(from, "mount").empty());
        // The refused entry must be untouched in type, owner and content. lstat, and no open, is
        // used on it because opening a FIFO for reading could block.
        ASSERT_EQ(lstat("/tmp/SECUPD", &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(st.st_uid, c.owner);
        if (c.type == S_IFREG) {
            EXPECT_EQ(hostsim::readFile("/tmp/SECUPD"), "theirs\n");
        }
        ASSERT_EQ(unlink("/tmp/SECUPD"), 0);
    }
    EXPECT_TRUE(object->DeleteDropBox());
}

// Each row gets the sizes of its own file system (two tmpfs of different sizes
// behind the partitions), also when measured again after a change.
TEST_F(Volumes, PartitionSizesAreMeasuredPerRow)
{
    // Adds a second static partition, so that two rows can be measured in turn and a value carried
    // over from one to the other would show.
    start("partition 2 VEX021 150");
    ASSERT_EQ(vexilPartInfo[21].present, 1);
    struct Backing {
        uint16_t row;
        std::string dir;
        uint32_t bytes;
    };
    const Backing backings[] = {
        {22, hostsim::state() + "/partitions/VEX022", 1024 * 1024},
        {21, hostsim::state() + "/partitions/VEX021", 3 * 1024 * 1024},
    };
    for (const Backing& b : backings) {
        ASSERT_EQ(system(("mkdir -p " + b.dir).c_str()), 0);
        // The size option fixes the total each row must report, 1 MiB for row 22 and 3 MiB for row
        // 21. Both are whole numbers of pages, so tmpfs doesn't round them.
        ASSERT_EQ(mount("sizefs", b.dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(b.bytes)).c_str()), 0);
    }
    // Written after the mounts so that it lands in the tmpfs and not in the directory beneath. It
    // uses 256 KiB of row 22, which must show in the first round and be back to 0 in the second.
    hostsim::writeFile(backings[0].dir + "/fill", std::string(256 * 1024, 'x'));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const Backing& b : backings) {
            SCOPED_TRACE(b.row);
            mark();
            ASSERT_TRUE(object->CalculateVexilPartitionSize(b.row));
            // Measuring attaches the partition and detaches it again by itself, so no volume is
            // left attached between the rows.
            EXPECT_EQ(hostsim::subCommands(from), (std::vector<std::string>{"05", "06"}));
            EXPECT_EQ(vexilPartInfo[b.row].totalBytes, b.bytes);
            EXPECT_EQ(vexilPartInfo[b.row].usedBytes, vexilPartInfo[b.row].totalBytes - vexilPartInfo[b.row].freeBytes);
        }
        EXPECT_EQ(vexilPartInfo[21].usedBytes, 0u);
        EXPECT_EQ(vexilPartInfo[22].usedBytes, round == 0 ? 256u * 1024 : 0u);
        if (round == 0) {
            ASSERT_EQ(unlink((backings[0].dir + "/fill").c_str()), 0); // the second round sees it gone
        }
    }
    for (const Backing& b : backings) {
        ASSERT_EQ(umount(b.dir.c_str()), 0);
    }
}

// A /proc as kernels before 2.6.26 have it (no "mountinfo"), or one without any
// mount table: a tmpfs over /proc, with "mounts" a link into a proc of its own.
class OlderProc
{
  public:
    // The real proc is mounted elsewhere first, since "mounts" has to link to it once the tmpfs
    // covers /proc. That tmpfs has no "self" entry, so mountinfo is missing in both forms. The
    // checks are EXPECT because a constructor can't use a gtest ASSERT.
    explicit OlderProc(bool withMounts)
    {
        EXPECT_EQ(system("mkdir -p /run/qirmproc"), 0);
        EXPECT_EQ(mount("proc", "/run/qirmproc", "proc", 0, nullptr), 0);
        EXPECT_EQ(mount("olderproc", "/proc", "tmpfs", 0, nullptr), 0);
        if (withMounts) {
            EXPECT_EQ(symlink("/run/qirmproc/self/mounts", "/proc/mounts"), 0);
        }
    }
    // Uncovers the real /proc first, then drops the second proc, whose directory can be removed
    // only when nothing is mounted on it.
    ~OlderProc()
    {
        EXPECT_EQ(umount("/proc"), 0);
        EXPECT_EQ(umount("/run/qirmproc"), 0);
        rmdir("/run/qirmproc");
    }
    // Not copyable, because each copy's destructor would unmount /proc once more.
    OlderProc(const OlderProc&) = delete;
    OlderProc& operator=(const OlderProc&) = delete;
};

// Covers removal with mountinfo, with only "mounts", and with no table. In the last case isMounted
// has to answer true although nothing is mounted, so a doubtful directory is kept instead of
// removed.
TEST(MountTables, MountPointIsRemovedOnlyWhenATableShowsItUnmounted)
{
    ASSERT_FALSE(hostsim::state().empty()) << "runs inside sim/host/sandbox only";
    enum ProcKind { FULL, NO_MOUNTINFO, NO_TABLE };
    struct Case {
        ProcKind proc;
        bool mounted;
        bool removed;
    };
    const Case cases[] = {
        {FULL, false, true},         {FULL, true, false},      {NO_MOUNTINFO, false, true},
        {NO_MOUNTINFO, true, false}, {NO_TABLE, false, false}, // nothing shows it unmounted: kept
    };
    const std::string dir = "/tmp/QIRMMP";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.proc) + (c.mounted ? " mounted" : " not mounted"));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        if (c.mounted) {
            ASSERT_EQ(mount("mpfs", dir.c_str(), "tmpfs", 0, nullptr), 0);
            hostsim::writeFile(dir + "/kept", "kept\n");
        }
        {
            // The block limits how long /proc stays replaced: the pointer's destructor restores it
            // before the checks and the unmount that follow. It stays null for FULL, which uses
            // the real /proc.
            std::unique_ptr<OlderProc> proc;
            if (c.proc != FULL) {
                proc.reset(new OlderProc(c.proc == NO_MOUNTINFO));
                ASSERT_FALSE(hostsim::exists("/proc/self/mountinfo"));
            }
            EXPECT_EQ(isMounted(dir), !c.removed);
            removeMountPoint(dir, "");
        }
        EXPECT_EQ(hostsim::exists(dir), !c.removed);
        if (c.mounted) {
            EXPECT_EQ(hostsim::readFile(dir + "/kept"), "kept\n");
            ASSERT_EQ(umount(dir.c_str()), 0);
        }
        // The result is ignored on purpose: the directory is already gone in the cases that
        // removed it, and the others need it cleared for the next mkdir.
        rmdir(dir.c_str());
    }
}

// The hotplug policy's edge cases on this Red Hat 5 host, without a session.
class Policy : public ::testing::Test
{
  protected:
    // HAL is started before the journal position is taken, so the daemon calls counted in the
    // cases are those of the object alone.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun("/root/qirmpolicy"));
        ASSERT_EQ(system("/etc/init.d/haldaemon start > /dev/null"), 0);
        from = hostsim::journal().size();
    }
    size_t from = 0;
};

TEST_F(Policy, MissingTargetDirectoryLeavesHalAlone)
{
    ASSERT_EQ(system("rm -rf /usr/share/hal/fdi/policy/20thirdparty"), 0);
    secureVexil* object = new secureVexil();
    EXPECT_EQ(hostsim::logCount("/usr/share/hal/fdi/policy/20thirdparty Path does not exists"), 1u);
    EXPECT_EQ(hostsim::logCount("Udev and Hal Installation failed"), 2u); // install and constructor
    EXPECT_EQ(hostsim::toolCalls(from, "haldaemon").size(), 1u);          // the status query only
    delete object;
    hostsim::expectHostClean("running");
}

TEST_F(Policy, MissingPolicyFileStillRestartsHal)
{
    // The path is relative to the package directory the run works in, so this takes away the
    // source of the copy while the target directory stays. The installation still counts as
    // successful and restarts HAL, although no policy file arrives.
    ASSERT_EQ(unlink("10-ignore-secupd.fdi"), 0);
    secureVexil* object = new secureVexil();
    EXPECT_EQ(hostsim::logCount("Udev and Hal successfully Installed"), 1u);
    EXPECT_FALSE(hostsim::exists("/usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi"));
    std::vector<std::string> hal = hostsim::toolCalls(from, "haldaemon");
    // The status query comes first, then the stop and the start. The calls are collected before
    // the object is deleted, so nothing the destructor does is counted.
    ASSERT_EQ(hal.size(), 3u);
    EXPECT_NE(hal[1].find("haldaemon stop"), std::string::npos);
    EXPECT_NE(hal[2].find("haldaemon start"), std::string::npos);
    delete object;
    hostsim::expectHostClean("running");
}

} // namespace
