// Verification of staged copies against the simulated server: the partition of
// the first queued operation is attached, its files hashed and compared, and
// detached again on every path but a failed final detach.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_sandbox.h"
#include "md5wrapper.h"
#include "secureVexil.h"

namespace
{

const std::string PKG = "/root/qirmverify";

// Whole strings are compared, so a log line that merely contains the text is not counted.
size_t count(const std::vector<std::string>& list, const std::string& value)
{
    return static_cast<size_t>(std::count(list.begin(), list.end(), value));
}

std::string md5Of(const std::string& bytes)
{
    md5wrapper md5;
    return md5.getHashFromString(bytes);
}

// A file as it lies in the controller's storage.
void putCopy(const std::string& label, const std::string& path, const std::string& bytes)
{
    std::string full = hostsim::state() + "/partitions/" + label + "/" + path;
    std::string dir = full.substr(0, full.rfind('/'));
    // The directory comes first because the file cannot be created without it. For label VEX022
    // and path 159/bios.hdr it ends in VEX022/159. A failed ASSERT returns from putCopy but does
    // not end the calling test.
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    hostsim::writeFile(full, bytes);
}

// Fills an entry directly instead of through AddFile, so a test can pair a hash with a partition
// row freely, even with a row that does not exist.
cfgEntry queued(exmlMode mode, const std::string& dst, const std::string& hash, uint16_t partIndex)
{
    cfgEntry e;
    e.mode = mode;
    e.algorithm = 1;
    e.dstName = dst;
    e.hash = hash;
    e.partIndex = partIndex;
    return e;
}

// A test calls start(), which brings up a secureVexil against the simulated controller and
// remembers how far the request journal and the log have grown. It then places copies with
// putCopy, fills the operation list and runs the verification. log() and attachDetach() show just
// what came after the remembered positions, and a test with several rounds moves those positions
// itself. TearDown compares the host with its state before the test.
class Verify : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun(PKG));
        // The * stands outside the quotes so the shell expands it: the contents go, the partition
        // directories stay. A copy left from an earlier test could otherwise pass for one that
        // should be missing.
        ASSERT_EQ(0, system(("rm -rf '" + hostsim::state() + "/partitions/VEX022/'* '" + hostsim::state() +
                             "/partitions/VEX023/'*")
                                .c_str()));
        halAsFound = hostsim::halState();
    }
    void TearDown() override
    {
        // The object goes first so that the host is judged with its destructor already run. If
        // start() was not reached, the pointer is still null and delete does nothing.
        delete object;
        hostsim::expectHostClean(halAsFound);
    }

    void start(const std::string& scenario = "")
    {
        // The scenario has to be in place before secureVexilInit, since a partition it adds is
        // expected in vexilPartInfo straight after the call, as LastRowOfTheTableVerifies shows.
        hostsim::setScenario(scenario);
        object = new secureVexil();
        ASSERT_TRUE(object->secureVexilInit());
        // These masks are the premise of the literal 0002 and 0004 in the tests: row 22 is the
        // partition with bit 1, row 23 the one with bit 2.
        ASSERT_EQ(0x0002, vexilPartInfo[22].partMask);
        ASSERT_EQ(0x0004, vexilPartInfo[23].partMask);
        // Read after the initialisation, whose own requests and messages are thereby left out of
        // what the tests count.
        from = hostsim::journal().size();
        logFrom = hostsim::logMessages().size();
    }

    std::vector<std::string> log() const
    {
        std::vector<std::string> all = hostsim::logMessages();
        // The start is capped at the size of the list, so a log that has become shorter than
        // logFrom gives an empty result and not an iterator past the end.
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(logFrom, all.size())), all.end());
    }
    // The mask bytes of the attach and detach requests since start().
    std::vector<std::string> attachDetach() const
    {
        std::vector<std::string> out;
        for (const std::string& req : hostsim::storageRequests(from)) {
            // A request is text with two characters for a byte. Characters 4 and 5 hold the
            // subcommand, 05 for attach and 06 for detach, and characters 10 to 13 the mask, so
            // attaching VEX022 yields 05:0002.
            std::string sub = req.substr(4, 2);
            if (sub == "05" || sub == "06") {
                out.push_back(sub + ":" + req.substr(10, 4));
            }
        }
        return out;
    }

    secureVexil* object = nullptr;
    std::string halAsFound;
    size_t from = 0;
    size_t logFrom = 0;
};

// Five operations are queued, but just the two copies and the append are read back, which gives
// three Verify Successful lines; the modeDirMake and modeTraq entries are not compared.
TEST_F(Verify, EveryCopyMatches)
{
    start();
    hostsim::writeFile("bios.hdr", "image bytes");
    hostsim::writeFile("package.xml", "<Package/>\n");
    hostsim::writeFile("traqinput.xml", "<Traq/>\n");
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->AddFile("", "vex022/159/current", modeDirMake));
    ASSERT_TRUE(object->AddFile("package.xml", "vex022/159/current/package.xml", modeFileCopy));
    ASSERT_TRUE(object->AddFile("bios.hdr", "vex022/159/current/bios.hdr", modeFileCopy));
    ASSERT_TRUE(object->AddFile("bios.hdr", "vex022/images/rebuilt.hdr", modeFileAppend));
    ASSERT_TRUE(object->AddFile("traqinput.xml", "", modeTraq));
    putCopy("VEX022", "159/current/package.xml", "<Package/>\n");
    putCopy("VEX022", "159/current/bios.hdr", "image bytes");
    putCopy("VEX022", "images/rebuilt.hdr", "image bytes");
    const std::vector<cfgEntry> before = object->cfgEntries;

    EXPECT_TRUE(object->VerifyCopyFiles());
    EXPECT_EQ(QIRM_OK_CODE, object->getQIRMError());
    EXPECT_EQ((std::vector<std::string>{"05:0002", "06:0002"}), attachDetach());
    std::vector<std::string> mounts = hostsim::toolCalls(from, "mount");
    ASSERT_EQ(1u, mounts.size());
    EXPECT_NE(std::string::npos, mounts[0].find("-oshortname=mixed,ro /dev/secvexupd-VEX022 /tmp/VEX022 -> 0"));
    std::vector<std::string> lines = log();
    EXPECT_EQ(3u, count(lines, "Verify Successful"));
    EXPECT_EQ(1u, count(lines, "/tmp/VEX022/159/current/bios.hdr"));
    EXPECT_EQ(1u, count(lines, "/tmp/VEX022/images/rebuilt.hdr"));
    EXPECT_EQ(1u, count(lines, "VerifyCopyFiles Succeeded"));
    // Ties three lines together by position: the attach must be reported right before the mount
    // point is found, and the mount path, with its closing slash, right after.
    auto found = std::find(lines.begin(), lines.end(), "Dynamic Partition Mount Point found");
    ASSERT_NE(lines.end(), found);
    EXPECT_EQ("AttachPartition succeeded", *(found - 1));
    EXPECT_EQ("/tmp/VEX022/", *(found + 1));
    EXPECT_EQ(before.size(), object->cfgEntries.size());
    EXPECT_TRUE(object->copyVerified);
}

struct FailureCase {
    const char* what;
    std::vector<cfgEntry> list;
    std::vector<std::pair<std::string, std::string>> copies; // VEX022 path, bytes
    size_t hashed;                                           // files read back before the run ended
};

TEST_F(Verify, CopiesThatDoNotMatch)
{
    const std::string good = md5Of("good");
    // An entry whose hash is -1 has to fail whether its copy is missing or present. A missing copy
    // still counts as one file tried, hence the 1 there. In the append case the target holds
    // oldgood while the hash covers good alone, so the older data in front makes it fail.
    const FailureCase cases[] = {
        {"altered copy",
         {queued(modeFileCopy, "vex022/a", good, 22), queued(modeFileCopy, "vex022/b", good, 22)},
         {{"a", "goox"}, {"b", "good"}},
         1},
        {"missing copy", {queued(modeFileCopy, "vex022/a", good, 22)}, {}, 1},
        {"queued without a hash, copy missing too", {queued(modeFileCopy, "vex022/a", "-1", 22)}, {}, 1},
        {"queued without a hash, copy present", {queued(modeFileCopy, "vex022/a", "-1", 22)}, {{"a", "x"}}, 1},
        {"an append over data already there",
         {queued(modeFileAppend, "vex022/big", good, 22)},
         {{"big", "oldgood"}},
         1},
        {"the first mismatch ends the run",
         {queued(modeFileCopy, "vex022/a", good, 22), queued(modeFileCopy, "vex022/b", good, 22),
          queued(modeFileCopy, "vex022/c", good, 22)},
         {{"a", "good"}, {"b", "bad"}, {"c", "good"}},
         2},
    };
    start();
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, system(("rm -rf '" + hostsim::state() + "/partitions/VEX022/'*").c_str()));
        for (const auto& copy : c.copies) {
            putCopy("VEX022", copy.first, copy.second);
        }
        object->cfgEntries = c.list;
        // Both positions move forward for each case; without that the counts of 1 below would
        // include the cases before.
        from = hostsim::journal().size();
        logFrom = hostsim::logMessages().size();
        EXPECT_FALSE(object->VerifyCopyFiles());
        EXPECT_EQ(QIRM_COPYVERIFYFAIL, object->getQIRMError());
        EXPECT_EQ((std::vector<std::string>{"05:0002", "06:0002"}), attachDetach());
        std::vector<std::string> lines = log();
        EXPECT_EQ(c.hashed, count(lines, "Verifying: "));
        EXPECT_EQ(1u, count(lines, "The file copied to the vexil did not match the original file."));
        EXPECT_EQ(1u, count(lines, "Verification failed."));
        EXPECT_EQ(0u, count(lines, "VerifyCopyFiles Succeeded"));
        EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
        EXPECT_TRUE(hostsim::devLinks().empty());
    }
}

TEST_F(Verify, MismatchLine)
{
    start();
    putCopy("VEX022", "159/bios.hdr", "other");
    object->cfgEntries = {queued(modeFileCopy, "vex022/159/bios.hdr", md5Of("image"), 22)};
    EXPECT_FALSE(object->VerifyCopyFiles());
    EXPECT_EQ(1u, count(log(), "File: /tmp/VEX022/159/bios.hdrTarget File Hash: " + md5Of("other") +
                                   ", Payload File Hash: " + md5Of("image")));
}

TEST_F(Verify, ListWithoutCopies)
{
    start();
    // None of these modes is read back, not even the modeDirCopy and modeTraq entries that carry a
    // hash. The partition is still attached and detached once, because that depends on the first
    // entry and not on whether there is anything to compare.
    object->cfgEntries = {queued(modeDirMake, "vex022/159", "", 22),
                          queued(modeFileMove, "vex022/159/x", "", 22),
                          queued(modeFileDelete, "vex022/old", "", 22),
                          queued(modeDirDelete, "", "", 22),
                          queued(modeTraq, "", "abc", 0),
                          queued(modeSignedUnzip, "vex022", "", 22),
                          queued(modeDirCopy, "vex022/d", "abc", 22)};
    EXPECT_TRUE(object->VerifyCopyFiles());
    EXPECT_EQ((std::vector<std::string>{"05:0002", "06:0002"}), attachDetach());
    EXPECT_EQ(0u, count(log(), "Verifying: "));
    EXPECT_EQ(1u, count(log(), "VerifyCopyFiles Succeeded"));
}

// The partition comes from partIndex of the first entry, and the file path from dstName with its
// first component cut off. Hence vex022/images/a.bin, verified after an entry for row 23, is
// opened as /tmp/VEX023/images/a.bin, and the good copy in VEX022 does not help.
TEST_F(Verify, FirstOperationsPartitionServesAll)
{
    start();
    const std::string hash = md5Of("payload");
    putCopy("VEX022", "images/a.bin", "payload");
    // The first operation names VEX023, so the copy into VEX022 is looked for there.
    object->cfgEntries = {queued(modeDirMake, "vex023/images", "", 23),
                          queued(modeFileCopy, "vex022/images/a.bin", hash, 22)};
    EXPECT_FALSE(object->VerifyCopyFiles());
    EXPECT_EQ(QIRM_COPYVERIFYFAIL, object->getQIRMError());
    EXPECT_EQ((std::vector<std::string>{"05:0004", "06:0004"}), attachDetach());
    EXPECT_EQ(1u, count(log(), "/tmp/VEX023/images/a.bin"));

    // The same content at the same path there passes.
    putCopy("VEX023", "images/a.bin", "payload");
    from = hostsim::journal().size();
    EXPECT_TRUE(object->VerifyCopyFiles());
    EXPECT_EQ((std::vector<std::string>{"05:0004", "06:0004"}), attachDetach());
}

// Without a slash there is no first component to cut, so the whole name is taken below the mount
// point.
TEST_F(Verify, DestinationWithoutSlash)
{
    start();
    putCopy("VEX022", "vex022", "whole name");
    object->cfgEntries = {queued(modeFileCopy, "vex022", md5Of("whole name"), 22)};
    EXPECT_TRUE(object->VerifyCopyFiles());
    EXPECT_EQ(1u, count(log(), "/tmp/VEX022/vex022"));
}

TEST_F(Verify, PartitionThatCannotBeAttached)
{
    // attachRequests tells refusals made before the controller is asked, which is 0, from one made
    // by the controller itself, which is 1. Row 256 is the last, so 257 is the first value out of
    // range.
    const struct {
        const char* what;
        uint16_t partIndex;
        std::string scenario;
        size_t attachRequests;
    } cases[] = {
        {"row above the table", 257, "", 0},
        {"row far above the table", 999, "", 0},
        {"partition the controller did not report", 24, "", 0},
        {"attach refused", 22, "fault A2:05 * cc 1", 1},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hostsim::setScenario(c.scenario);
        from = hostsim::journal().size();
        logFrom = hostsim::logMessages().size();
        object->cfgEntries = {queued(modeFileCopy, "vex022/a", md5Of("a"), c.partIndex)};
        EXPECT_FALSE(object->VerifyCopyFiles());
        EXPECT_EQ(QIRM_ATTACHPARTFAIL, object->getQIRMError());
        EXPECT_EQ(c.attachRequests, count(hostsim::subCommands(from), "05"));
        EXPECT_EQ(0u, count(hostsim::subCommands(from), "06"));
        EXPECT_EQ(1u, count(log(), "Attach partition failed"));
        EXPECT_EQ(1u, count(log(), "Verification failed."));
        EXPECT_EQ(0u, count(log(), "Verifying: "));
    }
    // Lifts the fault of the last case before TearDown deletes the object.
    hostsim::setScenario("");
}

// Row 256 is the table's last: its partition is attached and verified like any other.
TEST_F(Verify, LastRowOfTheTableVerifies)
{
    start("partition 3 VEX256 16");
    // The scenario gives VEX256 partition number 3, and 1 << 3 is 0x0008.
    ASSERT_EQ(0x0008, vexilPartInfo[256].partMask);
    putCopy("VEX256", "images/a.bin", "payload");
    object->cfgEntries = {queued(modeFileCopy, "vex256/images/a.bin", md5Of("payload"), 256)};
    EXPECT_TRUE(object->VerifyCopyFiles());
    EXPECT_EQ((std::vector<std::string>{"05:0008", "06:0008"}), attachDetach());
    EXPECT_EQ(1u, count(log(), "/tmp/VEX256/images/a.bin"));
    EXPECT_EQ(1u, count(log(), "Verify Successful"));
}

TEST_F(Verify, FinalDetachFails)
{
    start();
    putCopy("VEX022", "a", "a");
    object->cfgEntries = {queued(modeFileCopy, "vex022/a", md5Of("a"), 22)};
    // The number picks which detach request fails, counted from the start of the journal. If n
    // were sent before, it is n + 1, so the next one, the detach that ends the verification, is
    // refused.
    hostsim::setScenario("fault A2:06 " + std::to_string(hostsim::requestsOf(0, "06").size() + 1) + " cc 1");
    EXPECT_FALSE(object->VerifyCopyFiles());
    EXPECT_EQ(QIRM_DETACHFAILED, object->getQIRMError());
    EXPECT_EQ((std::vector<std::string>{"05:0002", "06:0002"}), attachDetach());
    EXPECT_EQ(1u, count(log(), "Verify Successful"));
    std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("DetachPartition failed", lines[lines.size() - 2]);
    EXPECT_EQ("Verification failed.", lines.back());
    // Not retried: the partition stays as the failed detach left it.
    hostsim::setScenario("");
    from = hostsim::journal().size();
    // With the fault lifted the detach goes through, which TearDown needs to find the host as it
    // was.
    EXPECT_TRUE(object->DetachVexilPartition(22));
}

// Both the comparison and the detach after it fail. The code of the first failure must survive and
// not be replaced by QIRM_DETACHFAILED.
TEST_F(Verify, MismatchDetachFailureKeepsTheCode)
{
    start();
    object->cfgEntries = {queued(modeFileCopy, "vex022/missing", md5Of("a"), 22)};
    hostsim::setScenario("fault A2:06 " + std::to_string(hostsim::requestsOf(0, "06").size() + 1) + " cc 1");
    EXPECT_FALSE(object->VerifyCopyFiles());
    EXPECT_EQ(QIRM_COPYVERIFYFAIL, object->getQIRMError());
    EXPECT_EQ((std::vector<std::string>{"05:0002", "06:0002"}), attachDetach());
    hostsim::setScenario("");
    EXPECT_TRUE(object->DetachVexilPartition(22));
}

// With no first entry there is no partition to choose, and having nothing to compare counts as
// success.
TEST_F(Verify, EmptyListAttachesNothing)
{
    start();
    object->cfgEntries.clear();
    EXPECT_TRUE(object->VerifyCopyFiles());
    EXPECT_TRUE(hostsim::storageRequests(from).empty());
}

} // namespace

namespace
{

// Staged through the controller, which alters one copy on its way into VEX022.
TEST_F(Verify, CopyAlteredByTheController)
{
    start("kestra.corrupt vex022/159/current/bios.hdr");
    hostsim::writeFile("package.xml", "<Package/>\n");
    hostsim::writeFile("bios.hdr", std::string(70000, 'b'));
    hostsim::writeFile("after.bin", "after");
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->AddFile("", "vex022/159/current", modeDirMake));
    ASSERT_TRUE(object->AddFile("package.xml", "vex022/159/current/package.xml", modeFileCopy));
    ASSERT_TRUE(object->AddFile("bios.hdr", "vex022/159/current/bios.hdr", modeFileCopy));
    ASSERT_TRUE(object->AddFile("after.bin", "vex022/159/current/after.bin", modeFileCopy));
    // Here the verification runs as part of CompleteCopyFile, so its verdict decides the result of
    // that call.
    EXPECT_FALSE(object->CompleteCopyFile());
    EXPECT_EQ(QIRM_COPYVERIFYFAIL, object->getQIRMError());

    // The copies arrived; the one altered is the first that fails, and the
    // files after it are not read back.
    const std::string stored = hostsim::state() + "/partitions/VEX022/159/current/";
    EXPECT_EQ("<Package/>\n", hostsim::readFile(stored + "package.xml"));
    EXPECT_NE(std::string(70000, 'b'), hostsim::readFile(stored + "bios.hdr"));
    EXPECT_EQ("after", hostsim::readFile(stored + "after.bin"));
    std::vector<std::string> lines = log();
    EXPECT_EQ(2u, count(lines, "Verifying: "));
    EXPECT_EQ(1u, count(lines, "Verify Successful"));
    EXPECT_EQ(1u, count(lines, "Verification failed."));
    // VEX022 is attached after the drop box is gone, and detached again.
    std::vector<std::string> sent = hostsim::subCommands(from);
    ASSERT_FALSE(sent.empty());
    // Searching from the back finds the last 08. base() of a reverse iterator points one past the
    // element found, so the range below is what was sent after it: if the list ends in 08 05 06,
    // it is 05 06.
    auto deleted = std::find(sent.rbegin(), sent.rend(), "08");
    ASSERT_NE(sent.rend(), deleted);
    EXPECT_EQ((std::vector<std::string>{"05", "06"}), std::vector<std::string>(deleted.base(), sent.end()));
    // Staging may attach partitions before this, so just the last two entries are compared, and
    // the size is asserted first to keep end() - 2 inside the vector.
    std::vector<std::string> masks = attachDetach();
    ASSERT_GE(masks.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{"05:0002", "06:0002"}), std::vector<std::string>(masks.end() - 2, masks.end()));
    EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
}

} // namespace
