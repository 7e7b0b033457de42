// Host OS detection from the release and version files, written case by case
// into the sandbox's /etc and root directory. The sandbox installs no IPMI
// library, so construction stops at the binding and detection runs on its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "host_sandbox.h"
#include "secureVexil.h"

namespace
{

// One row gives the six file contents in the order of Files, then what the call must leave behind.
// Rows are filled by position, so a new field or a swapped pair changes the meaning of every row
// below.
struct ReleaseCase {
    const char* name;
    const char* vmware; // first lines of the files; null: no such file
    const char* redhat;
    const char* suse;
    const char* version; // "/VERSION"
    const char* verInfo; // "/VER_INFO"
    const char* mnv;     // "/mnv-version"
    // Expected return value. The rows that expect false also expect osType to stay at -1.
    bool recognised;
    int32_t osType;
    // The test stores 0 before the call, so 0 means no error is left. A Red Hat or SUSE release
    // that is refused expects 0 as well; QIRM_UNSUPPORTEDOS is expected where no file settles the
    // matter.
    uint8_t error; // last error after the call
    // Has to be logged exactly once. It need not belong to the deciding file: the ESXi row looks
    // for the VMware text although Red Hat sets the type.
    const char* message;
};

// Same order as the texts in placeFiles, which pairs the two by index.
const char* const Files[] = {"/etc/vmware-release", "/etc/redhat-release", "/etc/SuSE-release", "/VERSION",
                             "/VER_INFO",           "/mnv-version"};

// These strings stand before Cases because the table keeps their c_str() pointers: they must be
// built first and live as long as the table does.
const std::string LongLine(2000, 'x');
const std::string LongThenKey = LongLine + "\nMNV_MAJOR_VERSION=1\n";
// 1023 characters in all, the key at their end: still a whole line.
const std::string FullLineKey = std::string(1023 - 19, 'x') + "MNV_MAJOR_VERSION=1";

// Rows also fix the order of the checks: esx3 has a Red Hat file too and still gives ESX. Other
// tests take Cases[5], the rhel5 row, by index, so new rows belong after it.
const ReleaseCase Cases[] = {
    {"esx3", "VMware ESX Server 3 (Dali)", "Red Hat Enterprise Linux ES release 3", nullptr, nullptr, nullptr, nullptr,
     true, ESX, 0, "getLinuxOSVer: ESX 3 Found"},
    {"esx41", "VMware ESX 4.1 (Kandinsky)", nullptr, nullptr, nullptr, nullptr, nullptr, true, ESX4_1, 0,
     "getLinuxOSVer: ESX 4 Found"},
    {"esx40", "VMware ESX 4.0 (Kandinsky)", nullptr, nullptr, nullptr, nullptr, nullptr, true, ESX4, 0,
     "getLinuxOSVer: ESX 4 Found"},
    {"other vmware, then red hat", "VMware ESXi 5.0.0 build-469512",
     "Red Hat Enterprise Linux Server release 5.3 (Tikanga)", nullptr, nullptr, nullptr, nullptr, true, REDHAT5, 0,
     "getLinuxOSVer: Unrecognized VMWare Found"},
    {"rhel4", nullptr, "Red Hat Enterprise Linux AS release 4 (Nahant Update 8)", nullptr, nullptr, nullptr, nullptr,
     true, REDHAT4, 0, "getLinuxOSVer REDHAT 4 found"},
    {"rhel5", nullptr, "Red Hat Enterprise Linux Server release 5.4 (Tikanga)", nullptr, nullptr, nullptr, nullptr,
     true, REDHAT5, 0, "getLinuxOSVer REDHAT 5 found"},
    {"rhel6", nullptr, "Red Hat Enterprise Linux Server release 6.1 (Santiago)", nullptr, nullptr, nullptr, nullptr,
     true, REDHAT6, 0, "getLinuxOSVer REDHAT 6 found"},
    {"rhel7 stops before suse and version files", nullptr, "Red Hat Enterprise Linux Server release 7.0 (Maipo)",
     "SUSE Linux Enterprise Server 10 (i586)", "MNV_MAJOR_VERSION=1", nullptr, nullptr, false, -1, 0,
     "getLinuxOSVer: Unrecognized Redhat Found"},
    {"xenserver", nullptr, "XenServer release 5.6.0-31188p (xenenterprise)", nullptr, nullptr, nullptr, nullptr, true,
     XENSERVER, 0, "getLinuxOSVer Xenserver found"},
    {"centos", nullptr, "CentOS release 5.5 (Final)", nullptr, nullptr, nullptr, nullptr, true, CENTOS, 0,
     "getLinuxOSVer CentOS found"},
    {"centos with an mnv-version lacking its key", nullptr, "CentOS release 5.5 (Final)",
     "SUSE Linux Enterprise Server 10 (i586)", nullptr, nullptr, "JUV_BUILD=1", true, SUSE10, 0,
     "getLinuxOSVer: SLES 10 Found"},
    {"new juv", nullptr, "Juv Linux", nullptr, nullptr, nullptr, "MNV_MAJOR_VERSION=3", true, JUV_NEW, 0,
     "getLinuxOSVer: NEW JUV(HSQ) Found"},
    {"sles9", nullptr, nullptr, "SUSE LINUX Enterprise Server 9 (i586)", nullptr, nullptr, nullptr, true, SUSE9, 0,
     "getLinuxOSVer: SLES 9 Found"},
    {"a 9 anywhere wins", nullptr, nullptr, "SUSE Linux Enterprise Server 11 (i586) build 9", nullptr, nullptr, nullptr,
     true, SUSE9, 0, "getLinuxOSVer: SLES 9 Found"},
    {"sles10", nullptr, nullptr, "SUSE Linux Enterprise Server 10 (i586)", nullptr, nullptr, nullptr, true, SUSE10, 0,
     "getLinuxOSVer: SLES 10 Found"},
    {"sles11", nullptr, nullptr, "SUSE Linux Enterprise Server 11 (i586)", nullptr, nullptr, nullptr, true, SUSE11, 0,
     "getLinuxOSVer: SLES 11 Found"},
    {"sles12 is refused although /VERSION would match", nullptr, nullptr, "SUSE Linux Enterprise Server 12 (x86_64)",
     "MNV_MAJOR_VERSION=1", nullptr, nullptr, false, -1, 0, "getLinuxOSVer: Unrecognized SLES Found"},
    {"juv mnv", nullptr, nullptr, nullptr, "MNV_MINOR_VERSION=30\nMNV_MAJOR_VERSION=1", nullptr, nullptr, true, JUV, 0,
     "getLinuxOSVer: JUV(MNV) Found"},
    {"juv hsq", nullptr, nullptr, nullptr, "BUILD=7", "HSQ_MAJOR_VERSION=2", nullptr, true, JUV, 0,
     "getLinuxOSVer: JUV(HSQ) Found"},
    {"a line too long ends the scan", nullptr, nullptr, nullptr, LongThenKey.c_str(), nullptr, nullptr, false, -1,
     QIRM_UNSUPPORTEDOS, "getLinuxOSVer: Unsupported OS"},
    {"a line of 1023 characters is read whole", nullptr, nullptr, nullptr, FullLineKey.c_str(), nullptr, nullptr, true,
     JUV, 0, "getLinuxOSVer: JUV(MNV) Found"},
    {"mnv-version alone", nullptr, nullptr, nullptr, nullptr, nullptr, "MNV_MAJOR_VERSION=3", false, -1,
     QIRM_UNSUPPORTEDOS, "getLinuxOSVer: Unsupported OS"},
    {"nothing", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, -1, QIRM_UNSUPPORTEDOS,
     "getLinuxOSVer: Unsupported OS"},
};

void writeRelease(const char* path, const char* text)
{
    // The rows share one test, and TearDown runs only after the last of them. Without this, a file
    // from the row before would remain where the present row has null.
    unlink(path);
    if (text != nullptr) {
        hostsim::writeFile(path, std::string(text) + "\n");
    }
}

void placeFiles(const ReleaseCase& c)
{
    // Must match Files entry for entry; the 6 below is the length of both arrays.
    const char* texts[] = {c.vmware, c.redhat, c.suse, c.version, c.verInfo, c.mnv};
    for (size_t i = 0; i < 6; ++i) {
        writeRelease(Files[i], texts[i]);
    }
}

class Detection : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no release file is written
        // outside the sandbox.
        ASSERT_FALSE(hostsim::state().empty()) << "runs inside sim/host/sandbox only";
        hostsim::enterPackageDir("/root/qirmos");
        TUVOAlreadyInstalled = 1; // no package uninstall script to run
    }
    void TearDown() override
    {
        for (const char* f : Files) {
            unlink(f);
        }
    }
};

TEST_F(Detection, ReleaseFileCases)
{
    // Each row gets a fresh object, because an object that has recognised its system answers later
    // calls from the stored type. Two rows expect the same ESX 4 text, so the count of 1 also
    // needs a log that starts anew.
    for (const ReleaseCase& c : Cases) {
        SCOPED_TRACE(c.name);
        placeFiles(c);
        secureVexil object; // the binding fails: nothing but the log is set up
        ASSERT_EQ(object.osType, -1);
        // Clears whatever the failed construction recorded, so the error checked below comes from
        // the detection.
        object.storeErr(0);
        EXPECT_EQ(object.getLinuxOSVer(), c.recognised);
        EXPECT_EQ(object.osType, c.osType);
        EXPECT_EQ(object.getQIRMError(), c.error);
        EXPECT_EQ(hostsim::logCount(c.message), 1u);
    }
}

TEST_F(Detection, SecondCallReadsNothing)
{
    placeFiles(Cases[5]); // Red Hat 5
    secureVexil object;
    ASSERT_TRUE(object.getLinuxOSVer());
    // With the file gone, the second call can succeed only from the osType kept in the object.
    unlink("/etc/redhat-release");
    EXPECT_TRUE(object.getLinuxOSVer());
    EXPECT_EQ(object.osType, REDHAT5);
    EXPECT_EQ(hostsim::logCount("getLinuxOSVer OS Version previously set"), 1u);
}

// Only success is remembered: osType is still -1 after the first call, so the same object reads
// the files again and finds Red Hat 5.
TEST_F(Detection, FailedDetectionRunsAgain)
{
    secureVexil object;
    EXPECT_FALSE(object.getLinuxOSVer());
    placeFiles(Cases[5]);
    EXPECT_TRUE(object.getLinuxOSVer());
    EXPECT_EQ(object.osType, REDHAT5);
}

// Setting all three user ids gives up root for good, so a child process does it and the test
// process keeps its rights for TearDown.
TEST_F(Detection, NotRootReadsNothing)
{
    // A file that would match is in place, so the refusal can come only from the user check.
    placeFiles(Cases[5]);
    secureVexil object;
    // An arbitrary code that must survive: the refused call leaves the last error as it was.
    object.storeErr(7);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresuid(1000, 1000, 1000) != 0) {
            _exit(2);
        }
        bool recognised = object.getLinuxOSVer();
        // A failed EXPECT would be recorded in the child's memory only, so the result travels as
        // exit status: 0 as expected, 1 wrong result, 2 ids not changed. _exit skips exit handlers
        // and the flushing of stdio buffers copied from the parent.
        _exit(!recognised && object.osType == -1 && object.getQIRMError() == 7 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, not when a signal ended the child.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Checked after waitpid, when the child has finished writing its log line.
    EXPECT_EQ(hostsim::logCount("getLinuxOSVer:user is not root"), 1u);
}

} // namespace
