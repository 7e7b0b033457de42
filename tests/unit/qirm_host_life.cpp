// The whole life of a storage-access object against the simulated controller on
// the host profile the sandbox was started with: construction, initialisation,
// a drop-box exchange, a read-only attach of VEX022, destruction. Run once per
// host profile; the HAL daemon is found running in one life and stopped in the
// other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "host_sandbox.h"
#include "secureVexil.h"

namespace
{

// The state a new object is expected to leave the HAL daemon in. It is checked only on hosts that
// have the daemon; HalUntouched, and any host without one, is held to the state found before
// construction.
enum HalAtInstall { HalUntouched, HalRestarted, HalStopped };

// What construction must do on one kind of host. A null policy means that none of the known policy
// files may appear, not that the check is skipped.
struct Profile {
    int32_t osType; // -1: not recognised
    const char* policy;
    HalAtInstall hal;
};

const char* const Fdi4 = "/usr/share/hal/fdi/95userpolicy/10-ignore-secupd-rhel4.fdi";
const char* const Fdi = "/usr/share/hal/fdi/policy/20thirdparty/10-ignore-secupd.fdi";
const char* const Rule = "/etc/udev/rules.d/98-secupdusb.rules";

// Keyed by the name hostsim::hostProfile() returns, so a host missing here fails in SetUp. An
// osType of -1 (rhel7, sles12, esxother, none) sends the test down its short path, where
// initialisation has to fail.
const std::map<std::string, Profile> Profiles = {
    {"rhel4", {REDHAT4, Fdi4, HalRestarted}},      {"rhel5", {REDHAT5, Fdi, HalRestarted}},
    {"rhel6", {REDHAT6, Rule, HalUntouched}},      {"rhel7", {-1, nullptr, HalUntouched}},
    {"centos5", {CENTOS, Fdi, HalRestarted}},      {"sles9", {SUSE9, nullptr, HalUntouched}},
    {"sles10", {SUSE10, Fdi, HalRestarted}},       {"sles11", {SUSE11, nullptr, HalStopped}},
    {"sles12", {-1, nullptr, HalUntouched}},       {"xenserver", {XENSERVER, Fdi, HalRestarted}},
    {"esx3", {ESX, nullptr, HalUntouched}},        {"esx4", {ESX4, Fdi, HalRestarted}},
    {"esx41", {ESX4_1, Fdi, HalRestarted}},        {"esxother", {-1, nullptr, HalUntouched}},
    {"juv-mnv", {JUV, nullptr, HalUntouched}},     {"juv-hsq", {JUV, nullptr, HalUntouched}},
    {"juv-new", {JUV_NEW, nullptr, HalUntouched}}, {"none", {-1, nullptr, HalUntouched}},
};

// Requests are hex text, two digits to a byte, so position 4 holds the sub-command and positions 6
// to 9 the handle: "c0a206" followed by "1234" gives "1234". The result is empty when every
// request is a "00", which the caller catches by asserting a size of 4. Each request must have at
// least four digits, or substr throws.
std::string handleHex(const std::vector<std::string>& requests)
{
    // Bytes 3-4 of the first request after the session start.
    for (const std::string& req : requests) {
        if (req.substr(4, 2) != "00") {
            return req.substr(6, 4);
        }
    }
    return "";
}

class Life : public ::testing::TestWithParam<const char*>
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(hostsim::state().empty()) << "runs inside sim/host/sandbox only";
        profileName = hostsim::hostProfile();
        auto found = Profiles.find(profileName);
        ASSERT_NE(found, Profiles.end()) << profileName;
        profile = found->second;
        hostsim::ensureIpmiLibrary();
        hostsim::makePolicyDirs();
        hostsim::enterPackageDir("/root/qirmlife");
        // Puts the daemon into the state the parameter names. A host without the daemon skips
        // this, so both parameters then run the same life.
        if (hostsim::halState() != "absent") {
            std::string command = std::string("/etc/init.d/haldaemon ") +
                                  (std::string(GetParam()) == "running" ? "start" : "stop") + " > /dev/null";
            ASSERT_EQ(system(command.c_str()), 0);
        }
        // Read only after the start or stop above, because this is the state that the object must
        // find and that must be back at the end. The journal position comes last, so the set-up's
        // own calls stay out of the counts taken from it.
        halAsFound = hostsim::halState();
        dropCaches = hostsim::readFile("/proc/sys/vm/drop_caches");
        from = hostsim::journal().size();
    }

    std::string profileName;
    Profile profile{};
    std::string halAsFound;
    std::string dropCaches;
    size_t from = 0;
};

TEST_P(Life, ObjectLifeLeavesTheHostAsFound)
{
    secureVexil* object = new secureVexil();
    ASSERT_TRUE(object->initDone) << "the IPMI stand-in must bind";
    EXPECT_EQ(object->osType, profile.osType);
    EXPECT_EQ(object->halWasRunning, halAsFound == "running");
    if (profile.policy != nullptr) {
        struct stat st;
        ASSERT_EQ(stat(profile.policy, &st), 0) << profile.policy;
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    // Exactly one policy file may exist while the object lives, or none when the profile names
    // none; a file installed for the wrong system fails here.
    for (const char* policy : hostsim::PolicyFiles) {
        if (profile.policy == nullptr || std::string(policy) != profile.policy) {
            EXPECT_FALSE(hostsim::exists(policy)) << policy;
        }
    }
    std::string halDuring = hostsim::halState();
    if (halAsFound == "absent" || profile.hal == HalUntouched) {
        EXPECT_EQ(halDuring, halAsFound);
    } else {
        EXPECT_EQ(halDuring, profile.hal == HalRestarted ? "running" : "stopped");
    }

    // On an unrecognised system initialisation must fail before any session is opened, hence no
    // "00" request. The object is still deleted before the host is checked, because destruction is
    // part of what restores it.
    if (profile.osType == -1) {
        EXPECT_FALSE(object->secureVexilInit());
        delete object;
        EXPECT_TRUE(hostsim::requestsOf(from, "00").empty());
        hostsim::expectHostClean(halAsFound);
        return;
    }

    ASSERT_TRUE(object->secureVexilInit());
    uint32_t granted = 0;
    ASSERT_TRUE(object->CreateDropBox(dynDriveName, ONE_MEG, granted));
    EXPECT_EQ(granted, ONE_MEG);
    uint16_t dropBox = vexilPartInfo[0].partMask;
    EXPECT_EQ(dropBox, 0x0001);

    double before = hostsim::clock();
    ASSERT_TRUE(object->AttachPartition(0, dropBox, 0));
    // 5 s before the device search, 1 s before the mount, 10 s of settling.
    EXPECT_EQ(hostsim::clock() - before, 16.0);
    bool found = false;
    // The return value tells whether the mount is read-only and the second argument whether there
    // is a mount at all. Both are checked, since "not read-only" alone would prove nothing about a
    // missing mount.
    EXPECT_FALSE(hostsim::mountedRo("/tmp/SECUPD", found));
    EXPECT_TRUE(found);
    EXPECT_EQ(object->curPartition, "/dev/secvexupd-SECUPD");
    char drive[32];
    object->getDynPartDrive(dynDriveName.c_str(), drive);
    hostsim::writeFile(std::string(drive) + "update.xml", "<Update/>\n");
    // Reads the file back from the directory behind the simulated partition, which shows that the
    // write went through the mount and not into a plain folder under /tmp.
    EXPECT_EQ(hostsim::readFile(hostsim::state() + "/partitions/SECUPD/update.xml"), "<Update/>\n");
    ASSERT_TRUE(object->DetachPartition(0, dropBox, 0));
    EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
    EXPECT_FALSE(hostsim::exists("/tmp/SECUPD"));
    EXPECT_TRUE(hostsim::devLinks().empty());
    ASSERT_TRUE(object->DeleteDropBox());

    ASSERT_TRUE(object->AttachVexilPartition("VEX022"));
    EXPECT_TRUE(hostsim::mountedRo("/tmp/VEX022", found));
    EXPECT_TRUE(found);
    EXPECT_EQ(vexilPartInfo[22].mountPoint, "/tmp/VEX022/");
    EXPECT_EQ(object->curSession.staticPartMask & 0x0002, 0x0002);
    int fd = open("/tmp/VEX022/written", O_WRONLY | O_CREAT, 0644);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EROFS);
    ASSERT_TRUE(object->DetachVexilPartition("VEX022"));
    EXPECT_EQ(vexilPartInfo[22].mountPoint, "");
    EXPECT_EQ(object->curSession.staticPartMask & 0x0002, 0);
    EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
    delete object;

    std::vector<std::string> sent = hostsim::storageRequests(from);
    std::vector<std::string> subs = hostsim::subCommands(from);
    // The "06" before the first "07" belongs to initialisation, which detaches everything. "07"
    // creates the drop box and "08" deletes it; each "05" and "06" pair around that is one attach
    // and its detach, first for the drop box, then for VEX022. "01" comes last, once the object is
    // gone.
    EXPECT_EQ(subs, (std::vector<std::string>{"00", "03", "04", "06", "03", "07", "03", "04", "05", "06", "08", "05",
                                              "06", "01"}));
    std::string h = handleHex(sent);
    ASSERT_EQ(h.size(), 4u);
    // After the handle, the first two bytes carry the static mask and the fifth and sixth the
    // drop-box mask, high byte first. So 0x0001 for the drop box gives 0000 0000 0001 0000,
    // VEX022's 0x0002 gives 0002 0000 0000 0000, and the initial detach sets 00ff in both places.
    EXPECT_EQ(hostsim::requestsOf(from, "06"),
              (std::vector<std::string>{"c0a206" + h + "00ff000000ff0000", "c0a206" + h + "0000000000010000",
                                        "c0a206" + h + "0002000000000000"}));
    EXPECT_EQ(hostsim::requestsOf(from, "05"),
              (std::vector<std::string>{"c0a205" + h + "0000000000010000", "c0a205" + h + "0002000000000000"}));
    EXPECT_EQ(hostsim::requestsOf(from, "07"),
              (std::vector<std::string>{"c0a207" + h + "2000" + "534543555044" + "40"}));
    EXPECT_EQ(hostsim::requestsOf(from, "08"), (std::vector<std::string>{"c0a208" + h + "000100000000"}));

    // VMware ESX 4 rescans its adapters after every detach; ESX 3 leaves the page cache alone.
    EXPECT_EQ(hostsim::toolCalls(from, "esxcfg-scsidevs").size(), profile.osType == ESX4 ? 3u : 0u);
    std::vector<std::string> rescans = hostsim::toolCalls(from, "esxcfg-rescan");
    // Three detaches, the one at initialisation included, times two adapters, vmhba0 and vmhba32,
    // make six rescans.
    ASSERT_EQ(rescans.size(), profile.osType == ESX4 ? 6u : 0u);
    if (!rescans.empty()) {
        EXPECT_NE(rescans[0].find("esxcfg-rescan vmhba0 ->"), std::string::npos);
        EXPECT_NE(rescans[1].find("esxcfg-rescan vmhba32 ->"), std::string::npos);
    }
    // VMware ESX 3 drops the SCSI entries of the withdrawn disks, SECUPD's and VEX022's.
    std::vector<std::string> removals = hostsim::toolCalls(from, "/proc/scsi/scsi");
    EXPECT_EQ(removals.size(), profile.osType == ESX ? 2u : 0u);
    for (const std::string& removal : removals) {
        EXPECT_NE(removal.find("scsi remove-single-entry "), std::string::npos) << removal;
        EXPECT_NE(removal.find("-> 0"), std::string::npos) << removal;
    }
    if (profile.osType == ESX) {
        EXPECT_EQ(hostsim::readFile("/proc/sys/vm/drop_caches"), dropCaches);
    } else {
        EXPECT_NE(hostsim::readFile("/proc/sys/vm/drop_caches"), dropCaches);
    }
    hostsim::expectHostClean(halAsFound);
}

INSTANTIATE_TEST_SUITE_P(HalAsFound, Life, ::testing::Values("running", "stopped"));

} // namespace
