// Staging the copy session's queue on the simulated server (Red Hat 5 host,
// VEX022 as static partition 1): drop-box sizes and creation retries, passes,
// chunks rebuilt at their destination, the controller's work on each pass, and
// the failure table with the clean-up each row calls for. Read back from the
// request journal, the controller's partitions and the library debug log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "host_sandbox.h"
#include "md5wrapper.h"
#include "secureVexil.h"

namespace
{

const uint32_t MiB = 0x100000;

std::string bytesOf(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(random() & 0xFF);
    }
    return data;
}

std::string partitionFile(const std::string& path)
{
    return hostsim::state() + "/partitions/VEX022/" + path;
}

// A number of the controller's state ("attached.static", "attached.dyn"); 0 when absent.
long controllerNumber(const std::string& key)
{
    for (const std::string& line : hostsim::lines(hostsim::readFile(hostsim::state() + "/controller/state"))) {
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return 0;
}

bool dropBoxExists()
{
    return hostsim::exists(hostsim::state() + "/controller/dropbox");
}

// Journal lines of the controller's own work since line `from`.
std::vector<std::string> kestraLines(size_t from, const std::string& what)
{
    std::vector<std::string> out;
    std::vector<std::string> all = hostsim::journal();
    for (size_t i = from; i < all.size(); ++i) {
        size_t at = all[i].find(" kestra " + what);
        if (at != std::string::npos) {
            out.push_back(all[i].substr(at + 8));
        }
    }
    return out;
}

// Block counts of the drop-box creations since line `from` (bytes 5 and 6, low first).
std::vector<unsigned> createdBlocks(size_t from)
{
    std::vector<unsigned> out;
    for (const std::string& req : hostsim::requestsOf(from, "07")) {
        out.push_back(static_cast<unsigned>(std::stoul(req.substr(10, 2), nullptr, 16) |
                                            std::stoul(req.substr(12, 2), nullptr, 16) << 8));
    }
    return out;
}

// The attach, detach, create, delete and hand-over requests after the last one of kind `sub`.
std::vector<std::string> after(size_t from, const std::string& sub)
{
    std::vector<std::string> subs;
    for (const std::string& s : hostsim::subCommands(from)) {
        if (s == "05" || s == "06" || s == "07" || s == "08" || s == "09") {
            subs.push_back(s);
        }
    }
    auto last = std::find(subs.rbegin(), subs.rend(), sub);
    return last == subs.rend() ? std::vector<std::string>{"none"} : std::vector<std::string>(last.base(), subs.end());
}

class Staging : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun("/root/qirmstaging"));
        halAsFound = hostsim::halState();
        ASSERT_EQ(system(("rm -rf " + hostsim::state() + "/partitions/VEX022/*").c_str()), 0);
    }
    void TearDown() override
    {
        if (object != nullptr && dropBoxExists()) {
            // A case that keeps its drop box must not leave it to the next one.
            object->DetachPartition(0, vexilPartInfo[0].partMask, 0);
            object->DeleteDropBox();
        }
        delete object;
        hostsim::expectHostClean(halAsFound);
        EXPECT_FALSE(dropBoxExists());
    }

    void start(const std::string& scenario = "")
    {
        hostsim::setScenario(scenario);
        object = new secureVexil();
        ASSERT_TRUE(object->secureVexilInit());
        ASSERT_EQ(vexilPartInfo[22].partMask, 0x0002);
        ASSERT_TRUE(object->StartCopyFile());
    }

    // Queues one operation in the object's copy session.
    cfgEntry& queue(exmlMode mode, const std::string& source, const std::string& destination)
    {
        EXPECT_TRUE(object->AddFile(source, destination, mode)) << source << " " << destination;
        return object->cfgEntries.back();
    }

    std::string file(const std::string& name, size_t size, unsigned seed = 1)
    {
        std::string data = bytesOf(size, seed);
        hostsim::writeFile(name, data);
        return data;
    }

    void mark()
    {
        from = hostsim::journal().size();
    }

    secureVexil* object = nullptr;
    std::string halAsFound;
    size_t from = 0;
};

TEST_F(Staging, OnePassPerformsEveryKindOfOperation)
{
    start();
    ASSERT_EQ(system(("mkdir -p " + partitionFile("159/current") + " " + partitionFile("olddir") + " && echo a > " +
                      partitionFile("159/current/bios.hdr") + " && echo b > " + partitionFile("gone.txt"))
                         .c_str()),
              0);
    std::string package = file("package.xml", 3000);
    hostsim::writeFile("traqinput.xml", "<traq/>\n");
    queue(modeDirMake, "", "vex022/159/previous");
    queue(modeDirMove, "vex022/159/current", "vex022/159/previous");
    queue(modeFileDelete, "", "vex022/gone.txt");
    queue(modeDirDelete, "vex022/olddir", "");
    queue(modeFileCopy, "package.xml", "vex022/159/current/package.xml");
    queue(modeTraq, "traqinput.xml", "");
    mark();
    ASSERT_TRUE(object->CompleteCopyFile());
    EXPECT_EQ(object->l_state, 0u);
    EXPECT_EQ(createdBlocks(from), std::vector<unsigned>{(0x10000 + MiB) / 0x8000});
    EXPECT_EQ(kestraLines(from, "op"),
              (std::vector<std::string>{
                  "op order=1 mode=dirmake dst=vex022/159/previous -> ok",
                  "op order=2 mode=dirmove from=vex022/159/current dst=vex022/159/previous -> ok",
                  "op order=3 mode=filedelete dst=vex022/gone.txt -> ok",
                  "op order=4 mode=dirdelete dst=vex022/olddir -> ok",
                  "op order=5 mode=filecopy src=159/current/package.xml dst=vex022/159/current/package.xml -> ok",
                  "op order=6 mode=traq src=traqinput.xml -> ok",
              }));
    EXPECT_EQ(kestraLines(from, "secure-copy").size(), 1u);
    EXPECT_EQ(hostsim::readFile(partitionFile("159/previous/bios.hdr")), "a\n");
    EXPECT_EQ(hostsim::readFile(partitionFile("159/current/package.xml")), package);
    EXPECT_FALSE(hostsim::exists(partitionFile("gone.txt")));
    EXPECT_FALSE(hostsim::exists(partitionFile("olddir")));
    EXPECT_EQ(hostsim::readFile(hostsim::state() + "/controller/traq/traqinput.xml"), "<traq/>\n");
    EXPECT_EQ(hostsim::logCount("CreateDropBox succeeded"), 1u + 1u) << "CreateDropBox's own line and the staging's";
    EXPECT_EQ(hostsim::logCount("SecureVexilCopy succeeded"), 1u);
    EXPECT_EQ(hostsim::logCount("DeleteDropBox succeeded"), 2u);
    EXPECT_EQ(hostsim::logCount("Copy verification Succeeded"), 1u);
}

TEST_F(Staging, DropBoxSizesFollowTheQueue)
{
    struct Case {
        const char* what;
        std::vector<std::pair<exmlMode, size_t>> files;
        uint32_t maxPayload; // 0: the generation's
        std::vector<unsigned> blocks;
        size_t passes;
    } cases[] = {
        {"ten bytes", {{modeFileCopy, 4}, {modeFileCopy, 6}}, 0, {(0x10000 + MiB) / 0x8000}, 1},
        {"exactly 64 KiB", {{modeFileCopy, 0x10000}}, 0, {(0x10000 + MiB) / 0x8000}, 1},
        {"5,000,000 bytes", {{modeFileCopy, 5000000}}, 0, {6062080 / 0x8000}, 1},
        {"signedunzip first", {{modeSignedUnzip, MiB}}, 0, {6 * MiB / 0x8000}, 1},
        {"more than the largest drop box",
         {{modeFileCopy, 3 * MiB}, {modeFileCopy, 2 * MiB}},
         4 * MiB,
         {4 * MiB / 0x8000},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        if (c.maxPayload != 0) {
            object->maxPayloadSize = c.maxPayload;
        }
        unsigned seed = 1;
        for (const auto& f : c.files) {
            std::string name = "f" + std::to_string(seed) + ".bin";
            if (f.first == modeSignedUnzip) {
                // The package, its signature and package.xml count together.
                file(name + ".sig", 100);
                file("package.xml", 100);
                file(name, f.second - 200, seed++);
            } else {
                file(name, f.second, seed++);
            }
            queue(f.first, name, "vex022/" + name);
        }
        mark();
        EXPECT_TRUE(object->CompleteCopyFile());
        EXPECT_EQ(createdBlocks(from), c.blocks);
        EXPECT_EQ(kestraLines(from, "secure-copy done").size(), c.passes);
        delete object;
        object = nullptr;
    }
}

TEST_F(Staging, FailedCreationIsRetriedOneMiBLowerDownToTwoMiB)
{
    start("fault A2:07 * cc 1");
    file("two.bin", 2 * MiB);
    queue(modeFileCopy, "two.bin", "vex022/two.bin");
    mark();
    EXPECT_FALSE(object->CompleteCopyFile());
    EXPECT_EQ(object->getQIRMError(), QIRM_NODYNPRESENT);
    EXPECT_EQ(createdBlocks(from), (std::vector<unsigned>{3 * MiB / 0x8000, 2 * MiB / 0x8000}));
    EXPECT_EQ(hostsim::logCount("CreateDrobBox failed"), 1u);
    EXPECT_EQ(object->l_state, 0u);
}

TEST_F(Staging, CreationRetriesUntilTheStorageGrantsABox)
{
    start("dropbox.max 3");
    std::string data = file("two.bin", 2 * MiB + 1);
    queue(modeFileCopy, "two.bin", "vex022/two.bin");
    mark();
    ASSERT_TRUE(object->CompleteCopyFile());
    // 2 MiB + 32 KiB + eps, then one MiB lower until 3 MiB fits.
    uint32_t first = 2 * MiB + 0x8000 + MiB;
    EXPECT_EQ(createdBlocks(from), (std::vector<unsigned>{first / 0x8000, (first - MiB) / 0x8000}));
    EXPECT_EQ(hostsim::readFile(partitionFile("two.bin")), data);
}

TEST_F(Staging, FileOfCapacityLessMarginGoesWholeOneByteMoreIsCut)
{
    struct Case {
        const char* what;
        size_t before; // bytes of a file queued first, 0 for none
        size_t size;
        std::vector<std::string> ops;
    } cases[] = {
        {"exactly capacity less eps", 0, 2 * MiB, {"order=1 mode=filecopy src=big.bin"}},
        {"one byte more",
         0,
         2 * MiB + 1,
         {"order=0 mode=filecopy src=FileChunk0", "order=0 mode=fileappend src=FileChunk1"}},
        {"behind another file, in the next pass",
         1000,
         2 * MiB,
         {"order=1 mode=filecopy src=small.bin", "order=2 mode=filecopy src=big.bin"}},
        {"cut, behind a file that leaves no room: the first chunk starts the next pass",
         2 * MiB,
         2 * MiB + 1,
         {"order=1 mode=filecopy src=small.bin", "order=1 mode=filecopy src=FileChunk0",
          "order=1 mode=fileappend src=FileChunk1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        object->maxPayloadSize = 3 * MiB;
        std::string small;
        if (c.before != 0) {
            small = file("small.bin", c.before, 7);
            queue(modeFileCopy, "small.bin", "vex022/small.bin");
        }
        std::string data = file("big.bin", c.size);
        queue(modeFileCopy, "big.bin", "vex022/big.bin");
        mark();
        ASSERT_TRUE(object->CompleteCopyFile());
        EXPECT_EQ(createdBlocks(from).back(), 3 * MiB / 0x8000);
        std::vector<std::string> ops;
        for (const std::string& line : kestraLines(from, "op")) {
            ops.push_back(line.substr(3, line.find(" dst=") - 3));
        }
        EXPECT_EQ(ops, c.ops);
        EXPECT_EQ(kestraLines(from, "secure-copy done").size(), c.ops.size());
        EXPECT_EQ(hostsim::readFile(partitionFile("big.bin")), data);
        if (c.before != 0) {
            EXPECT_EQ(hostsim::readFile(partitionFile("small.bin")), small);
        }
        delete object;
        object = nullptr;
    }
}

TEST_F(Staging, FiveMiBFileIsRebuiltFromThreeChunks)
{
    start("dropbox.max 3");
    std::string data = file("bios.hdr", 5 * MiB);
    cfgEntry& big = queue(modeFileCopy, "bios.hdr", "vex022/159/current/bios.hdr");
    mark();
    ASSERT_TRUE(object->CompleteCopyFile());
    EXPECT_EQ(createdBlocks(from), (std::vector<unsigned>{192, 160, 128, 96}));
    EXPECT_EQ(kestraLines(from, "op"),
              (std::vector<std::string>{
                  "op order=0 mode=filecopy src=FileChunk0 dst=vex022/159/current/bios.hdr -> ok",
                  "op order=0 mode=fileappend src=FileChunk1 dst=vex022/159/current/bios.hdr -> ok",
                  "op order=0 mode=fileappend src=FileChunk2 dst=vex022/159/current/bios.hdr -> ok",
              }));
    EXPECT_EQ(kestraLines(from, "secure-copy done").size(), 3u);
    EXPECT_EQ(hostsim::readFile(partitionFile("159/current/bios.hdr")), data);
    EXPECT_EQ(big.splitOffset, static_cast<int32_t>(5 * MiB));
    EXPECT_EQ(big.copyState, 1u);
    EXPECT_EQ(hostsim::logCount("Split File: Creating Chunk"), 3u);
    EXPECT_EQ(hostsim::logCount("Last Split File Chunk"), 1u);
    std::vector<std::string> log = hostsim::logMessages();
    std::vector<std::string> chunks;
    for (size_t i = 0; i + 1 < log.size(); ++i) {
        if (log[i] == "Split File: Chunk ") {
            chunks.push_back(log[i + 1]);
        }
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"FileChunk0", "FileChunk1", "FileChunk2"}));
}

TEST_F(Staging, ChunkInAPassThatHoldsFilesKeepsTheMarginFree)
{
    // The file at queue position 2 is cut: its chunks carry order 2, as does the
    // small copy listed before the first of them.
    start();
    object->maxPayloadSize = 3 * MiB;
    std::string small = file("small.bin", 300000, 3);
    std::string data = file("bios.hdr", 5 * MiB);
    queue(modeDirMake, "", "vex022/159");
    queue(modeFileCopy, "small.bin", "vex022/159/small.bin");
    queue(modeFileCopy, "bios.hdr", "vex022/159/bios.hdr");
    mark();
    ASSERT_TRUE(object->CompleteCopyFile());
    std::vector<std::string> ops;
    for (const std::string& line : kestraLines(from, "op")) {
        ops.push_back(line.substr(3, line.find(" dst=") - 3));
    }
    EXPECT_EQ(
        ops, (std::vector<std::string>{"order=1 mode=dirmake", "order=2 mode=filecopy src=159/small.bin",
                                       "order=2 mode=filecopy src=FileChunk0", "order=2 mode=fileappend src=FileChunk1",
                                       "order=2 mode=fileappend src=FileChunk2"}));
    EXPECT_EQ(kestraLines(from, "secure-copy done").size(), 3u) << "the controller took every pass";
    EXPECT_EQ(hostsim::readFile(partitionFile("159/bios.hdr")), data);
    EXPECT_EQ(hostsim::readFile(partitionFile("159/small.bin")), small);
}

TEST_F(Staging, TwoFilesOfOneAndAHalfMiBGoInTwoPasses)
{
    start("dropbox.max 3");
    std::string a = file("a.bin", 3 * MiB / 2, 1);
    std::string b = file("b.bin", 3 * MiB / 2, 2);
    queue(modeFileCopy, "a.bin", "vex022/a.bin");
    queue(modeFileCopy, "b.bin", "vex022/b.bin");
    mark();
    ASSERT_TRUE(object->CompleteCopyFile());
    EXPECT_EQ(createdBlocks(from).back(), 3 * MiB / 0x8000);
    EXPECT_EQ(hostsim::logCount("FileSize > AvailableSpace"), 1u);
    EXPECT_EQ(kestraLines(from, "secure-copy done").size(), 2u);
    EXPECT_EQ(kestraLines(from, "op"),
              (std::vector<std::string>{"op order=1 mode=filecopy src=a.bin dst=vex022/a.bin -> ok",
                                        "op order=2 mode=filecopy src=b.bin dst=vex022/b.bin -> ok"}));
    EXPECT_EQ(hostsim::readFile(partitionFile("a.bin")), a);
    EXPECT_EQ(hostsim::readFile(partitionFile("b.bin")), b);
}

TEST_F(Staging, SkippedRecordsStillTakeTheirSpace)
{
    // The signed package is passed over but its 1.5 MiB count, so the copy behind
    // it waits for the next pass, which the first one leaves empty of files.
    start("dropbox.max 3");
    file("pkg.zip", 3 * MiB / 2 - 200, 4);
    file("pkg.zip.sig", 100);
    file("package.xml", 100);
    std::string b = file("b.bin", 3 * MiB / 2, 5);
    queue(modeDirMake, "", "vex022/d");
    queue(modeSignedUnzip, "pkg.zip", "vex022/pkg.zip");
    queue(modeFileCopy, "b.bin", "vex022/b.bin");
    mark();
    ASSERT_TRUE(object->CompleteCopyFile());
    EXPECT_EQ(hostsim::logCount("Unhandled mode"), 1u);
    EXPECT_EQ(hostsim::logCount("FileSize > AvailableSpace"), 1u);
    EXPECT_EQ(kestraLines(from, "op"),
              (std::vector<std::string>{"op order=1 mode=dirmake dst=vex022/d -> ok",
                                        "op order=3 mode=filecopy src=b.bin dst=vex022/b.bin -> ok"}));
    EXPECT_EQ(hostsim::readFile(partitionFile("b.bin")), b);
}

TEST_F(Staging, EmptyQueueTouchesNothing)
{
    start();
    mark();
    EXPECT_TRUE(object->CompleteCopyFile());
    EXPECT_EQ(object->l_state, 0u);
    EXPECT_TRUE(hostsim::storageRequests(from).empty());
}

TEST_F(Staging, EveryFailureCleansUpAsItsRowSays)
{
    auto next = [](const std::string& sub, size_t k) { return std::to_string(hostsim::requestsOf(0, sub).size() + k); };
    struct Case {
        const char* what;
        std::function<std::string()> fault;
        size_t chunkSource; // a queued file too large for the box whose source is gone
        uint8_t code;
        const char* line;
        const char* last; // the failing request's sub-command
        std::vector<std::string> cleanUp;
        bool dropBoxKept;
    } cases[] = {
        {"creation",
         [&] { return "fault A2:07 * cc 1"; },
         0,
         QIRM_NODYNPRESENT,
         "CreateDrobBox failed",
         "07",
         {"06", "08"},
         false},
        {"attach",
         [&] { return "fault A2:05 " + next("05", 1) + " cc 1"; },
         0,
         QIRM_NODYNPRESENT,
         "AttachPartition failed",
         "05",
         {"06", "08"},
         false},
        {"pass not filled",
         [&] { return "dropbox.max 3"; },
         3 * MiB,
         QIRM_FINDMOUNTERR,
         "populateDynPart failed",
         "05",
         {"06", "08"},
         false},
        {"detach",
         [&] { return "fault A2:06 " + next("06", 1) + " cc 1"; },
         0,
         QIRM_DETACHFAILED,
         "DetachPartition failed",
         "06",
         {},
         true},
        {"hand-over",
         [&] { return "fault A2:09 " + next("09", 5) + " cc 1"; },
         0,
         QIRM_SMCFAILED,
         "SecureVexilCopy failed",
         "09",
         {"08"},
         false},
        {"delete",
         [&] { return "fault A2:08 " + next("08", 1) + " cc 1"; },
         0,
         QIRM_DELETEDROPBOXERR,
         "DeleteDropBox Failed",
         "08",
         {},
         true},
        {"verification",
         [&] { return "kestra.corrupt vex022/f.bin"; },
         0,
         QIRM_COPYVERIFYFAIL,
         "Copy verification Failed",
         "08",
         {"05", "06"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        // After the object's start-up, whose own requests count too.
        hostsim::setScenario(c.fault());
        file("f.bin", 5000);
        queue(modeFileCopy, "f.bin", "vex022/f.bin");
        if (c.chunkSource != 0) {
            file("gone.bin", c.chunkSource);
            queue(modeFileCopy, "gone.bin", "vex022/gone.bin");
            unlink("gone.bin");
        }
        size_t log = hostsim::logMessages().size();
        mark();
        EXPECT_FALSE(object->CompleteCopyFile());
        EXPECT_EQ(object->getQIRMError(), c.code);
        EXPECT_EQ(object->l_state, 0u);
        std::vector<std::string> lines = hostsim::logMessages();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(log));
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "copyPayload failed"), lines.end());
        EXPECT_EQ(after(from, c.last), c.cleanUp);
        EXPECT_EQ(dropBoxExists(), c.dropBoxKept);
        // What the controller still presents: nothing but a drop box whose detach failed.
        EXPECT_EQ(controllerNumber("attached.static"), 0);
        EXPECT_EQ(controllerNumber("attached.dyn") != 0, c.last == std::string("06"));
        for (const hostsim::Mount& m : hostsim::mountsUnderTmp()) {
            ADD_FAILURE() << "still mounted: " << m.path;
        }
        EXPECT_TRUE(hostsim::devLinks().empty());
        if (dropBoxExists()) {
            object->DetachPartition(0, vexilPartInfo[0].partMask, 0);
            EXPECT_TRUE(object->DeleteDropBox());
        }
        delete object;
        object = nullptr;
    }
}

// An instruction file that cannot be written (a directory of the queue holds its
// name) is never handed over: the pass fails and the drop box goes.
TEST_F(Staging, UnwrittenInstructionFileFailsThePass)
{
    start();
    file("f.bin", 5000);
    queue(modeDirMake, "", "vex022/update.xml");
    queue(modeFileCopy, "f.bin", "vex022/f.bin");
    mark();
    EXPECT_FALSE(object->CompleteCopyFile());
    EXPECT_EQ(object->getQIRMError(), QIRM_FINDMOUNTERR);
    EXPECT_EQ(object->l_state, 0u);
    EXPECT_EQ(hostsim::logCount("update.xml could not be written"), 1u);
    EXPECT_EQ(after(from, "05"), (std::vector<std::string>{"06", "08"}));
    EXPECT_TRUE(hostsim::requestsOf(from, "09").empty());
    EXPECT_FALSE(dropBoxExists());
    EXPECT_EQ(controllerNumber("attached.dyn"), 0);
    EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
    EXPECT_FALSE(hostsim::exists(partitionFile("f.bin")));
}

// The largest payload of a Tarn server, staged end to end: cut into a chunk of
// the largest drop box less the margin and a second one, rebuilt and verified.
TEST_F(Staging, LargestPayloadIsStagedRebuiltAndVerified)
{
    start();
    const uint32_t size = 0x12400000;
    ASSERT_EQ(object->maxPayloadSize, size);
    {
        // Every 32-bit word holds its own position, so a misplaced piece shows.
        std::ofstream out("payload.hdr", std::ios::binary | std::ios::trunc);
        std::vector<uint32_t> words(MiB / 4);
        for (uint32_t piece = 0; piece < size / MiB; ++piece) {
            for (uint32_t i = 0; i < words.size(); ++i) {
                words[i] = piece * (MiB / 4) + i;
            }
            out.write(reinterpret_cast<const char*>(words.data()), MiB);
        }
        ASSERT_TRUE(out.good());
    }
    queue(modeFileCopy, "payload.hdr", "vex022/159/current/payload.hdr");
    const std::string hash = object->cfgEntries.back().hash;
    mark();
    ASSERT_TRUE(object->CompleteCopyFile());
    EXPECT_EQ(createdBlocks(from), std::vector<unsigned>{size / 0x8000});
    EXPECT_EQ(kestraLines(from, "op"),
              (std::vector<std::string>{
                  "op order=0 mode=filecopy src=FileChunk0 dst=vex022/159/current/payload.hdr -> ok",
                  "op order=0 mode=fileappend src=FileChunk1 dst=vex022/159/current/payload.hdr -> ok",
              }));
    EXPECT_EQ(kestraLines(from, "secure-copy done").size(), 2u);
    md5wrapper hasher;
    EXPECT_EQ(hasher.getHashFromFile(partitionFile("159/current/payload.hdr")), hash);
    EXPECT_EQ(hostsim::logCount("Copy verification Succeeded"), 1u);
    unlink("payload.hdr");
}

} // namespace
