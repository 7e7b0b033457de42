// Staging the copy session's queue on the simulated server (Red Hat 5 host,
// VEX022 as static partition 1): drop-box sizes and creation retries, passes,
// chunks rebuilt at their destination, the controller's work on each pass, and
// the failure table with the clean-up each row calls for. Read back from the
// request journal, the controller's partitions and the library debug log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <tuple>

#include "host_sandbox.h"
#include "md5wrapper.h"
#include "secureVexil.h"

namespace
{

// Block counts in the creation requests are in units of 0x8000 bytes, so one MiB is 32 blocks and
// a 3 MiB drop box is asked for as 96.
const uint32_t MiB = 0x100000;

// The generator is seeded explicitly, so the same size and seed give the same bytes on each run.
// Files of one test get different seeds where a mix-up between them has to show.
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
        // Comparing the key together with its equals sign keeps a key from matching a longer one
        // that merely begins with it.
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return 0;
}

// The names in a directory, sorted.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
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
        // The text " kestra " has eight characters, so adding 8 below cuts the line down to the
        // part that starts with `what`. That argument works as a prefix: "secure-copy" also finds
        // the lines that "secure-copy done" finds.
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
        // A request is a string of two hex digits per byte, so byte 5 starts at character 10 and
        // byte 6 at 12. The smallest box, 0x110000 bytes, is 34 blocks and travels as 22 00.
        out.push_back(static_cast<unsigned>(std::stoul(req.substr(10, 2), nullptr, 16) |
                                            std::stoul(req.substr(12, 2), nullptr, 16) << 8));
    }
    return out;
}

// The attach, detach, create, delete and hand-over requests after the last one of kind `sub`.
std::vector<std::string> after(size_t from, const std::string& sub)
{
    std::vector<std::string> subs;
    // Requests of other kinds are dropped first, so a query sent between two clean-up steps does
    // not change the sequence the tests compare.
    for (const std::string& s : hostsim::subCommands(from)) {
        if (s == "05" || s == "06" || s == "07" || s == "08" || s == "09") {
            subs.push_back(s);
        }
    }
    // The search runs from the back, and base() of the reverse iterator points just behind the
    // element found, which is where the clean-up begins. The result "none" tells a request that
    // was not sent at all from one that nothing followed, which gives an empty list.
    auto last = std::find(subs.rbegin(), subs.rend(), sub);
    return last == subs.rend() ? std::vector<std::string>{"none"} : std::vector<std::string>(last.base(), subs.end());
}

class Staging : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal assertion inside a helper leaves only that helper, so the macro is needed to
        // stop the test when the preparation fails.
        ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun("/root/qirmstaging"));
        halAsFound = hostsim::halState();
        // The partition's files outlast a test. What an earlier one stored would satisfy or spoil
        // the checks on files that should or should not be there.
        ASSERT_EQ(system(("rm -rf " + hostsim::state() + "/partitions/VEX022/*").c_str()), 0);
    }
    void TearDown() override
    {
        if (object != nullptr && dropBoxExists()) {
            // A case that keeps its drop box must not leave it to the next one.
            object->DetachPartition(0, vexilPartInfo[0].partMask, 0);
            // The box is detached before it is deleted, the same order the staging itself keeps.
            object->DeleteDropBox();
        }
        // The tests that loop over cases delete their object and set the pointer to null, so here
        // it is either the last live object or null, which delete accepts. The host is checked
        // after the object has gone, so its destructor's work is included.
        delete object;
        hostsim::expectHostClean(halAsFound);
        EXPECT_FALSE(dropBoxExists());
    }

    void start(const std::string& scenario = "")
    {
        // The scenario is set before the object exists, so it also governs the requests of the
        // object's start-up. Tests whose fault must hit one particular later request start without
        // a scenario and set theirs afterwards.
        hostsim::setScenario(scenario);
        object = new secureVexil();
        ASSERT_TRUE(object->secureVexilInit());
        // Mask 2 is what the expectations on VEX022 rest on: the simulated server has to present
        // it as static partition 1 before a copy session is opened.
        ASSERT_EQ(vexilPartInfo[22].partMask, 0x0002);
        ASSERT_TRUE(object->StartCopyFile());
    }

    // Queues one operation in the object's copy session.
    cfgEntry& queue(exmlMode mode, const std::string& source, const std::string& destination)
    {
        EXPECT_TRUE(object->AddFile(source, destination, mode)) << source << " " << destination;
        // The reference points into the vector of entries and is good only until the next
        // operation is queued, since growing the vector may move them.
        return object->cfgEntries.back();
    }

    // Writes the file under a name relative to the working directory and returns its bytes, so the
    // test can compare them with what arrives on the partition.
    std::string file(const std::string& name, size_t size, unsigned seed = 1)
    {
        std::string data = bytesOf(size, seed);
        hostsim::writeFile(name, data);
        return data;
    }

    // Remembers the journal's length, so that the helpers given `from` leave out the requests of
    // the start-up and of earlier cases.
    void mark()
    {
        from = hostsim::journal().size();
    }

    secureVexil* object = nullptr;
    std::string halAsFound;
    size_t from = 0;
};

// The Traq file comes after the verification, in a drop box of its own.
TEST_F(Staging, OnePassPerformsEveryKindOfOperation)
{
    start();
    // The partition gets something for each operation to act on: a directory to move, one to
    // delete and a file to delete.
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
    // The 3000 bytes of the first box and the uncounted Traq file of the second both end at the
    // minimum, 0x10000 plus 1 MiB, or 34 blocks.
    EXPECT_EQ(createdBlocks(from), (std::vector<unsigned>{(0x10000 + MiB) / 0x8000, (0x10000 + MiB) / 0x8000}));
    // One trip of a drop box: it is created (07), attached (05) and filled, detached (06), handed
    // over with five 09 requests and deleted (08). The detach has to come before the hand-over.
    // The whole trip is expected twice, with the attach and detach of VEX022 for the verification
    // in between.
    const std::vector<std::string> exchange = {"03", "07", "03", "04", "05", "06", "09", "09", "09", "09", "09", "08"};
    std::vector<std::string> expected = exchange;
    expected.insert(expected.end(), {"05", "06"}); // the verification of VEX022
    expected.insert(expected.end(), exchange.begin(), exchange.end());
    EXPECT_EQ(hostsim::subCommands(from), expected);
    EXPECT_EQ(kestraLines(from, "op"),
              (std::vector<std::string>{
                  "op order=1 mode=dirmake dst=vex022/159/previous -> ok",
                  "op order=2 mode=dirmove from=vex022/159/current dst=vex022/159/previous -> ok",
                  "op order=3 mode=filedelete dst=vex022/gone.txt -> ok",
                  "op order=4 mode=dirdelete dst=vex022/olddir -> ok",
                  "op order=5 mode=filecopy src=159/current/package.xml dst=vex022/159/current/package.xml -> ok",
                  "op order=6 mode=traq src=traqinput.xml -> ok",
              }));
    // Five operations go in the first box and the Traq file alone in the second, yet it keeps
    // order 6, its place in the queue.
    EXPECT_EQ(kestraLines(from, "secure-copy"),
              (std::vector<std::string>{"secure-copy done ops=5 -> 0", "secure-copy done ops=1 -> 0"}));
    // The move empties 159/current before the copy of package.xml writes there, so the old file
    // must be found under previous and the new one under current. This holds only if the
    // operations run in queue order.
    EXPECT_EQ(hostsim::readFile(partitionFile("159/previous/bios.hdr")), "a\n");
    EXPECT_EQ(hostsim::readFile(partitionFile("159/current/package.xml")), package);
    EXPECT_FALSE(hostsim::exists(partitionFile("gone.txt")));
    EXPECT_FALSE(hostsim::exists(partitionFile("olddir")));
    EXPECT_EQ(hostsim::readFile(hostsim::state() + "/controller/traq/traqinput.xml"), "<traq/>\n");
    EXPECT_EQ(hostsim::logCount("CreateDropBox succeeded"), 2u * 2u) << "CreateDropBox's own line and the staging's";
    EXPECT_EQ(hostsim::logCount("SecureVexilCopy succeeded"), 2u);
    EXPECT_EQ(hostsim::logCount("DeleteDropBox succeeded"), 2u * 2u);
    EXPECT_EQ(hostsim::logCount("Copy verification Succeeded"), 1u);
    EXPECT_EQ(hostsim::logCount("traq held back until the copies are verified"), 1u);
    std::vector<std::string> log = hostsim::logMessages();
    auto verified = std::find(log.begin(), log.end(), "Copy verification Succeeded");
    // The search starts at the verification's line, so the test fails if the instruction was
    // handed over earlier. If that line is missing, the search starts at the end and fails too.
    EXPECT_NE(std::find(verified, log.end(), "Handing over the update instruction"), log.end());
}

TEST_F(Staging, DropBoxSizesFollowTheQueue)
{
    // The last row asks for 5 MiB plus 1 MiB and is capped at 4 MiB. Beside the margin 3 MiB are
    // free, so the first file fills pass one and the second waits for pass two. Both passes use
    // the same box, hence one creation.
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
            // AddFile counts three files for a signed package, so the package is made 200 bytes
            // smaller to leave 100 each for the signature and package.xml: the record then comes
            // to exactly 1 MiB and asks for a 6 MiB box.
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
        // Each case needs an object of its own, because the queue and the changed maxPayloadSize
        // belong to the object. Clearing the pointer keeps TearDown from deleting it again.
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
    // 2 MiB and the margin make 3 MiB, or 96 blocks; the retry asks for 64. A box of 1 MiB would
    // hold nothing beside the margin, and none is asked for.
    EXPECT_EQ(createdBlocks(from), (std::vector<unsigned>{3 * MiB / 0x8000, 2 * MiB / 0x8000}));
    // Two requests failed but the failure is logged once, after the last retry.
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
    // The extra byte costs a whole block, so the first request is for 97 blocks, just over the 3
    // MiB limit, and the second for 65. That box has 33 blocks free beside the margin, less than
    // the file, so the content check below also covers a file that was cut.
    EXPECT_EQ(createdBlocks(from), (std::vector<unsigned>{first / 0x8000, (first - MiB) / 0x8000}));
    EXPECT_EQ(hostsim::readFile(partitionFile("two.bin")), data);
}

TEST_F(Staging, FileOfCapacityLessMarginGoesWholeOneByteMoreIsCut)
{
    // With a 3 MiB box and a 1 MiB margin, 2 MiB are usable. A file that fits an empty box is not
    // cut but waits for the next pass, as in the third row, where 1000 bytes are already taken.
    // One byte more has to be cut. A whole file carries its queue position counted from 1, a chunk
    // the position counted from 0.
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
            // Cuts off the leading "op " and all from the destination on, which leaves order, mode
            // and source to compare.
            ops.push_back(line.substr(3, line.find(" dst=") - 3));
        }
        EXPECT_EQ(ops, c.ops);
        // Every row is laid out so that each pass carries one operation, so the number of
        // operations is the number of passes too.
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
    // Keeping this reference is fine because nothing else is queued in this test.
    cfgEntry& big = queue(modeFileCopy, "bios.hdr", "vex022/159/current/bios.hdr");
    mark();
    ASSERT_TRUE(object->CompleteCopyFile());
    // 5 MiB and the margin ask for 192 blocks, and each retry takes off 32 until the 96 blocks of
    // the limit are granted. With 2 MiB usable per pass, the file goes as 2 + 2 + 1 MiB.
    EXPECT_EQ(createdBlocks(from), (std::vector<unsigned>{192, 160, 128, 96}));
    EXPECT_EQ(kestraLines(from, "op"),
              (std::vector<std::string>{
                  "op order=0 mode=filecopy src=FileChunk0 dst=vex022/159/current/bios.hdr -> ok",
                  "op order=0 mode=fileappend src=FileChunk1 dst=vex022/159/current/bios.hdr -> ok",
                  "op order=0 mode=fileappend src=FileChunk2 dst=vex022/159/current/bios.hdr -> ok",
              }));
    EXPECT_EQ(kestraLines(from, "secure-copy done").size(), 3u);
    EXPECT_EQ(hostsim::readFile(partitionFile("159/current/bios.hdr")), data);
    // The offset counts the bytes already cut off and must end at the file's size. The entry
    // counts as copied only with the last chunk.
    EXPECT_EQ(big.splitOffset, static_cast<int32_t>(5 * MiB));
    EXPECT_EQ(big.copyState, 1u);
    EXPECT_EQ(hostsim::logCount("Split File: Creating Chunk"), 3u);
    EXPECT_EQ(hostsim::logCount("Last Split File Chunk"), 1u);
    std::vector<std::string> log = hostsim::logMessages();
    std::vector<std::string> chunks;
    // The name of a chunk is logged as a message of its own right after "Split File: Chunk ", so
    // each match takes the line that follows it. The loop stops one short of the end to keep i + 1
    // in range.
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
    // 2 MiB, or 2,097,152 bytes, are usable. The small file takes 300,000 of them, so the first
    // chunk may have only 1,797,152; the second has 2,097,152 and the third the remaining
    // 1,348,576. A full-size first chunk would eat into the margin.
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
    // In the first pass the small file is named by its place in the box, 159/small.bin, while the
    // chunks lie at the top of the box under their own names.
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
    // Together the files need 3 MiB and the margin, so 128 blocks are asked for and refused, then
    // 96 granted. After a.bin half a MiB is free. b.bin fits an empty box and therefore waits
    // uncut.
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
    // A signedunzip that is not first in the queue is logged as unhandled and left out. One such
    // line over two passes means the second pass starts behind the record instead of meeting it
    // again.
    EXPECT_EQ(hostsim::logCount("Unhandled mode"), 1u);
    EXPECT_EQ(hostsim::logCount("FileSize > AvailableSpace"), 1u);
    // Order 2 is missing because the passed-over package keeps its position in the queue.
    EXPECT_EQ(kestraLines(from, "op"),
              (std::vector<std::string>{"op order=1 mode=dirmake dst=vex022/d -> ok",
                                        "op order=3 mode=filecopy src=b.bin dst=vex022/b.bin -> ok"}));
    EXPECT_EQ(hostsim::readFile(partitionFile("b.bin")), b);
}

// A record passed over that is larger than the space left leaves none: the copy
// behind it waits for the next pass instead of overfilling this one.
TEST_F(Staging, PassedOverRecordLargerThanTheSpaceLeftLeavesNone)
{
    start("dropbox.max 3");
    std::string a = file("a.bin", 3 * MiB / 2, 1);
    // The three files of the package make a record of 3.5 MiB, more than the 2 MiB usable in an
    // empty box and far more than the half MiB that a.bin leaves.
    file("pkg.zip", 7 * MiB / 2 - 200, 2);
    file("pkg.zip.sig", 100);
    file("package.xml", 100);
    std::string b = file("b.bin", 3 * MiB / 2, 3);
    std::string c = file("c.bin", 3 * MiB / 2, 4);
    queue(modeFileCopy, "a.bin", "vex022/a.bin");
    queue(modeSignedUnzip, "pkg.zip", "vex022/pkg.zip");
    queue(modeFileCopy, "b.bin", "vex022/b.bin");
    queue(modeFileCopy, "c.bin", "vex022/c.bin");
    mark();
    ASSERT_TRUE(object->CompleteCopyFile());
    EXPECT_EQ(createdBlocks(from).back(), 3 * MiB / 0x8000);
    EXPECT_EQ(kestraLines(from, "secure-copy"),
              (std::vector<std::string>{"secure-copy done ops=1 -> 0", "secure-copy done ops=1 -> 0",
                                        "secure-copy done ops=1 -> 0"}));
    // One line is for b.bin, which waits for the second pass, and one for c.bin, which waits for
    // the third. The passed-over package adds none.
    EXPECT_EQ(hostsim::logCount("FileSize > AvailableSpace"), 2u);
    EXPECT_EQ(hostsim::readFile(partitionFile("a.bin")), a);
    EXPECT_EQ(hostsim::readFile(partitionFile("b.bin")), b);
    EXPECT_EQ(hostsim::readFile(partitionFile("c.bin")), c);
}

// The Traq file reaches the controller only once the copies are verified: no
// failure before its own hand-over leaves it there. Once the controller holds
// it the staging stands, even when its drop box cannot be deleted afterwards.
TEST_F(Staging, InstructionOnlyAfterVerifiedCopies)
{
    // Faults are addressed by a request's running number in the whole journal. This adds the
    // requests already made to the wanted position among the coming ones: next("05", 3) is the
    // third attach from now, after the staging box and the verification.
    auto next = [](const std::string& sub, size_t k) { return std::to_string(hostsim::requestsOf(0, sub).size() + k); };
    struct Case {
        const char* what;
        // The fault is a function because its number has to be worked out after start(), whose
        // requests count as well. Computed with the table, it would point at the wrong request.
        std::function<std::string()> fault;
        bool staged;
        uint8_t code;
        const char* line;
        // The flag marks the point of no return: the instruction refused at its tenth 09 request,
        // the fifth of the second hand-over, is not kept, while in the last row it is, and the
        // staging counts as done although its box stays.
        bool instructionKept;
        size_t dropBoxes; // drop boxes asked for
        bool dropBoxKept;
    } cases[] = {
        {"good road", [] { return ""; }, true, QIRM_OK_CODE, "SecureVexilCopy succeeded", true, 2, false},
        {"copy altered", [] { return "kestra.corrupt vex022/f.bin"; }, false, QIRM_COPYVERIFYFAIL,
         "Copy verification Failed", false, 1, false},
        {"verification attach refused", [&] { return "fault A2:05 " + next("05", 2) + "+ cc 1"; }, false,
         QIRM_COPYVERIFYFAIL, "Attach partition failed", false, 1, false},
        {"verification detach refused", [&] { return "fault A2:06 " + next("06", 2) + " cc 1"; }, false,
         QIRM_COPYVERIFYFAIL, "Verification failed.", false, 1, false},
        {"staging drop box not deleted", [&] { return "fault A2:08 " + next("08", 1) + " cc 1"; }, false,
         QIRM_DELETEDROPBOXERR, "DeleteDropBox Failed", false, 1, true},
        {"instruction drop box not created", [&] { return "fault A2:07 " + next("07", 2) + "+ cc 1"; }, false,
         QIRM_NODYNPRESENT, "CreateDrobBox failed", false, 2, false},
        {"instruction drop box not attached", [&] { return "fault A2:05 " + next("05", 3) + "+ cc 1"; }, false,
         QIRM_NODYNPRESENT, "AttachPartition failed", false, 2, false},
        {"instruction drop box not detached", [&] { return "fault A2:06 " + next("06", 3) + " cc 1"; }, false,
         QIRM_DETACHFAILED, "DetachPartition failed", false, 2, true},
        {"instruction refused", [&] { return "fault A2:09 " + next("09", 10) + " cc 1"; }, false, QIRM_SMCFAILED,
         "SecureVexilCopy failed", false, 2, false},
        {"instruction drop box not deleted", [&] { return "fault A2:08 " + next("08", 2) + " cc 1"; }, true,
         QIRM_DELDYNPARTERR, "The update instruction is with the controller: the staging stands", true, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        hostsim::setScenario(c.fault());
        // The controller keeps a received instruction across cases, so the directory is emptied to
        // make its presence speak for this row.
        ASSERT_EQ(system(("rm -rf " + hostsim::state() + "/controller/traq").c_str()), 0);
        file("f.bin", 5000);
        hostsim::writeFile("t.xml", "<traq/>\n");
        queue(modeFileCopy, "f.bin", "vex022/f.bin");
        queue(modeTraq, "t.xml", "");
        size_t log = hostsim::logMessages().size();
        mark();
        EXPECT_EQ(object->CompleteCopyFile(), c.staged);
        // Result and code are checked apart because they can differ: the last row succeeds and
        // still leaves the code of the failed deletion.
        EXPECT_EQ(object->getQIRMError(), c.code);
        EXPECT_EQ(object->l_state, 0u);
        std::vector<std::string> lines = hostsim::logMessages();
        // Drops the lines written before the staging began, so that a match stems from
        // CompleteCopyFile.
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(log));
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
        EXPECT_EQ(hostsim::exists(hostsim::state() + "/controller/traq/t.xml"), c.instructionKept);
        EXPECT_EQ(createdBlocks(from).size(), c.dropBoxes);
        EXPECT_EQ(dropBoxExists(), c.dropBoxKept);
        // A drop box is still presented to the host only when its detach was the request refused.
        EXPECT_EQ(controllerNumber("attached.dyn") != 0, c.code == QIRM_DETACHFAILED);
        // TearDown cannot do this, since the pointer is null by then, and the next row has to
        // begin without a drop box.
        if (dropBoxExists()) {
            object->DetachPartition(0, vexilPartInfo[0].partMask, 0);
            EXPECT_TRUE(object->DeleteDropBox());
        }
        delete object;
        object = nullptr;
        // After the last row no start() comes to reset the scenario, so the fault is lifted here.
        hostsim::setScenario("");
    }
}

// A Traq source that turned into a FIFO or a device after it was queued is not
// copied: the instruction's drop box is not filled, and the clean-up leaves
// nothing attached, mounted or on the controller.
TEST_F(Staging, InstructionDropBoxNotFilledLeavesNothingBehind)
{
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a device");
        start();
        ASSERT_EQ(system(("rm -rf " + hostsim::state() + "/controller/traq").c_str()), 0);
        file("f.bin", 5000);
        hostsim::writeFile("t.xml", "<traq/>\n");
        queue(modeFileCopy, "f.bin", "vex022/f.bin");
        queue(modeTraq, "t.xml", "");
        ASSERT_EQ(unlink("t.xml"), 0);
        ASSERT_EQ(fifo ? mkfifo("t.xml", 0600) : symlink("/dev/null", "t.xml"), 0);
        size_t log = hostsim::logMessages().size();
        mark();
        alarm(60); // a copy that waited on the FIFO fails the test instead of holding it
        EXPECT_FALSE(object->CompleteCopyFile());
        alarm(0);
        EXPECT_EQ(object->getQIRMError(), QIRM_FINDMOUNTERR);
        std::vector<std::string> lines = hostsim::logMessages();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(log));
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Update instruction pass not filled"), lines.end());
        EXPECT_EQ(hostsim::readFile(partitionFile("f.bin")).size(), 5000u) << "the copies were verified first";
        // The instruction's attach, then the clean-up's detach and delete.
        EXPECT_EQ(after(from, "05"), (std::vector<std::string>{"06", "08"}));
        EXPECT_FALSE(dropBoxExists());
        EXPECT_EQ(controllerNumber("attached.dyn"), 0);
        EXPECT_EQ(controllerNumber("attached.static"), 0);
        EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
        EXPECT_TRUE(hostsim::devLinks().empty());
        EXPECT_FALSE(hostsim::exists(hostsim::state() + "/controller/traq/t.xml"));
        unlink("t.xml");
        delete object;
        object = nullptr;
    }
}

// A chunk source that turned into a FIFO or a device after it was queued is not
// read: the pass fails as for a source that is gone, before anything is handed over.
TEST_F(Staging, ChunkSourceThatIsNoLongerARegularFileIsNotRead)
{
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a device");
        start("dropbox.max 3");
        file("big.bin", 3 * MiB);
        queue(modeFileCopy, "big.bin", "vex022/big.bin");
        ASSERT_EQ(unlink("big.bin"), 0);
        ASSERT_EQ(fifo ? mkfifo("big.bin", 0600) : symlink("/dev/zero", "big.bin"), 0);
        size_t log = hostsim::logMessages().size();
        mark();
        alarm(60); // a read that waited on the FIFO fails the test instead of holding it
        EXPECT_FALSE(object->CompleteCopyFile());
        alarm(0);
        EXPECT_EQ(object->getQIRMError(), QIRM_FINDMOUNTERR);
        std::vector<std::string> lines = hostsim::logMessages();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(log));
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Could not read file"), lines.end());
        EXPECT_TRUE(hostsim::requestsOf(from, "09").empty());
        EXPECT_FALSE(dropBoxExists());
        EXPECT_FALSE(hostsim::exists(partitionFile("big.bin")));
        unlink("big.bin");
        delete object;
        object = nullptr;
    }
}

// A staging that fails once the controller confirmed the pass that moves the
// repository aside puts it back in an exchange of its own: a directory moved
// aside comes back whole, in place of the one the run made; files moved one by
// one come back, and what the run placed where they were goes. Files elsewhere
// stay. A drop box that a later pass left attached carries the restore. Nothing
// is undone when the moves' own pass was refused, or when a queue that no
// rollback session built moved nothing.
TEST_F(Staging, FailureAfterTheRotationPutsTheRepositoryBack)
{
    using Op = std::tuple<exmlMode, std::string, std::string>;
    const std::vector<Op> directoryMoved = {
        {modeDirMake, "", "vex022/159"},
        {modeDirDelete, "vex022/159/previous", ""},
        {modeDirMove, "vex022/159/current", "vex022/159/previous"},
        {modeDirMake, "", "vex022/159/current"},
        {modeFileCopy, "a.bin", "vex022/159/current/a.bin"},
        {modeFileCopy, "id.xml", "vex022/159/159.xml"},
    };
    const std::vector<std::string> directoryBack = {
        "op order=1 mode=dirdelete dst=vex022/159/current -> ok",
        "op order=2 mode=dirmove from=vex022/159/previous dst=vex022/159/current -> ok",
    };
    auto handOver = [](size_t k) { return std::to_string(hostsim::requestsOf(0, "09").size() + k); };
    auto deleted = [](size_t k) { return std::to_string(hostsim::requestsOf(0, "08").size() + k); };
    auto detached = [](size_t k) { return std::to_string(hostsim::requestsOf(0, "06").size() + k); };
    struct Case {
        const char* what;
        std::vector<Op> queue;
        std::function<std::string()> fault;
        size_t payload; // bytes of a.bin
        uint8_t code;
        size_t performed; // operations the controller performed before the failure
        std::vector<std::string> restore;
        std::vector<std::string> previous; // names in "previous" afterwards; {"-"} when it is gone
        bool idCopied;                     // the run's 159.xml replaced the one there
    } cases[] = {
        {"directory moved aside, copy altered",
         directoryMoved,
         [] { return "kestra.corrupt vex022/159/current/a.bin"; },
         5000,
         QIRM_COPYVERIFYFAIL,
         6,
         directoryBack,
         {"-"},
         true},
        {"directory moved aside, a later pass refused",
         directoryMoved,
         [&] { return "dropbox.max 3\nfault A2:09 " + handOver(10) + " cc 1"; },
         5 * MiB,
         QIRM_SMCFAILED,
         5,
         directoryBack,
         {"-"},
         false},
        // The controller takes no second drop box: the staging's, still there, carries the restore.
        {"directory moved aside, the staging's drop box not deleted",
         directoryMoved,
         [&] { return "fault A2:08 " + deleted(1) + " cc 1"; },
         5000,
         QIRM_DELETEDROPBOXERR,
         6,
         directoryBack,
         {"-"},
         true},
        // Still attached: detached again, it carries the restore, and goes after it.
        {"directory moved aside, a later pass not detached",
         directoryMoved,
         [&] { return "dropbox.max 3\nfault A2:06 " + detached(2) + " cc 1"; },
         5 * MiB,
         QIRM_DETACHFAILED,
         5,
         directoryBack,
         {"-"},
         false},
        {"directory moved aside, a later pass refused and its drop box not deleted",
         directoryMoved,
         [&] { return "dropbox.max 3\nfault A2:09 " + handOver(10) + " cc 1\nfault A2:08 " + deleted(1) + " cc 1"; },
         5 * MiB,
         QIRM_SMCFAILED,
         5,
         directoryBack,
         {"-"},
         false},
        {"files moved one by one, copy altered",
         {{modeFileMove, "vex022/159/current/old.bin", "vex022/159/previous/old.bin"},
          {modeFileMove, "vex022/159/current/kept.txt", "vex022/159/previous/kept.txt"},
          {modeFileCopy, "a.bin", "vex022/159/current/a.bin"},
          {modeFileCopy, "id.xml", "vex022/159/current/kept.txt"},
          {modeFileCopy, "id.xml", "vex022/159/159.xml"}},
         [] { return "kestra.corrupt vex022/159/current/a.bin"; },
         5000,
         QIRM_COPYVERIFYFAIL,
         5,
         {"op order=1 mode=filedelete dst=vex022/159/current/kept.txt -> ok",
          "op order=2 mode=filedelete dst=vex022/159/current/a.bin -> ok",
          "op order=3 mode=filemove from=vex022/159/previous/kept.txt dst=vex022/159/current/kept.txt -> ok",
          "op order=4 mode=filemove from=vex022/159/previous/old.bin dst=vex022/159/current/old.bin -> ok"},
         {},
         true},
        {"the moves' own pass refused",
         directoryMoved,
         [&] { return "fault A2:09 " + handOver(5) + " cc 1"; },
         5000,
         QIRM_SMCFAILED,
         0,
         {},
         {"old.bin"},
         false},
        {"nothing moved",
         {{modeDirMake, "", "vex022/159/current"}, {modeFileCopy, "a.bin", "vex022/159/current/a.bin"}},
         [] { return "kestra.corrupt vex022/159/current/a.bin"; },
         5000,
         QIRM_COPYVERIFYFAIL,
         2,
         {},
         {"old.bin"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf " + partitionFile("159") + " && mkdir -p " + partitionFile("159/current") + " " +
                          partitionFile("159/previous") + " && echo old > " + partitionFile("159/current/old.bin") +
                          " && echo kept > " + partitionFile("159/current/kept.txt") + " && echo id 1 > " +
                          partitionFile("159/159.xml") + " && echo older > " + partitionFile("159/previous/old.bin"))
                             .c_str()),
                  0);
        start();
        hostsim::setScenario(c.fault());
        file("a.bin", c.payload);
        const std::string id = file("id.xml", 300, 2);
        for (const Op& op : c.queue) {
            queue(std::get<0>(op), std::get<1>(op), std::get<2>(op));
        }
        size_t log = hostsim::logMessages().size();
        mark();
        EXPECT_FALSE(object->CompleteCopyFile());
        EXPECT_EQ(object->getQIRMError(), c.code) << "the staging's failure, whatever the restore gives";
        EXPECT_EQ(object->l_state, 0u);
        std::vector<std::string> ops = kestraLines(from, "op");
        ASSERT_GE(ops.size(), c.performed);
        ops.erase(ops.begin(), ops.begin() + static_cast<long>(c.performed));
        EXPECT_EQ(ops, c.restore);
        std::vector<std::string> lines = hostsim::logMessages();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(log));
        const long restored = c.restore.empty() ? 0 : 1;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Putting the repository back"), restored);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Repository put back"), restored);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Repository could not be put back"), 0);
        // "current" as it was before the run; the file beside it as the run left it.
        EXPECT_EQ(listing(partitionFile("159/current")),
                  restored != 0 || c.performed == 0 ? (std::vector<std::string>{"kept.txt", "old.bin"})
                                                    : (std::vector<std::string>{"a.bin", "kept.txt", "old.bin"}));
        EXPECT_EQ(hostsim::readFile(partitionFile("159/current/old.bin")), "old\n");
        EXPECT_EQ(hostsim::readFile(partitionFile("159/current/kept.txt")), "kept\n");
        EXPECT_EQ(hostsim::readFile(partitionFile("159/159.xml")), c.idCopied ? id : "id 1\n");
        if (c.previous == std::vector<std::string>{"-"}) {
            EXPECT_FALSE(hostsim::exists(partitionFile("159/previous")));
        } else {
            EXPECT_EQ(listing(partitionFile("159/previous")), c.previous);
        }
        EXPECT_FALSE(dropBoxExists());
        EXPECT_EQ(controllerNumber("attached.dyn"), 0);
        EXPECT_EQ(controllerNumber("attached.static"), 0);
        delete object;
        object = nullptr;
        hostsim::setScenario("");
    }
}

// Sizes adding up to just under 4 GiB: the drop box asked for is the largest,
// not a wrapped 1 MiB, and the staging ends with a failure instead of handing
// over empty passes for ever. (The records are made as AddFile makes them, less
// the hashes of 4 GiB of sparse files.)
TEST_F(Staging, QueueOfNearlyFourGiBEndsWithAFailure)
{
    start("dropbox.max 3");
    file("package.xml", 3000);
    queue(modeFileCopy, "package.xml", "vex022/159/current/package.xml");
    for (const auto& big : {std::make_pair("one.bin", 2147483647), std::make_pair("two.bin", 2147482881)}) {
        hostsim::writeFile(big.first, "");
        // Extending an empty file makes it sparse, so the 4 GiB take no disk space.
        ASSERT_EQ(truncate(big.first, big.second), 0) << big.first;
        // Copying the last entry brings along its mode and other fields; order, size and names are
        // then set to fit the new file. The hash stays that of package.xml, which does no harm
        // because the staging fails before any verification.
        cfgEntry e = object->cfgEntries.back();
        e.order += 1;
        e.size = big.second;
        e.srcName = big.first;
        e.dstName = std::string("vex022/159/current/") + big.first;
        object->cfgEntries.push_back(e);
    }
    mark();
    EXPECT_FALSE(object->CompleteCopyFile());
    EXPECT_EQ(object->getQIRMError(), QIRM_INTERROR);
    std::vector<unsigned> blocks = createdBlocks(from);
    ASSERT_FALSE(blocks.empty());
    // The first request is for the largest payload, 0x12400000 bytes or 9344 blocks; the last one,
    // at the storage's limit, is for 96.
    EXPECT_EQ(blocks.front(), 0x12400000u / 0x8000);
    EXPECT_EQ(blocks.back(), 3 * MiB / 0x8000);
    // The 3000 bytes of package.xml decide this. 1024 chunks of 2 MiB hold 2,147,483,648 bytes,
    // enough for one.bin alone, but the first chunk is 3000 bytes shorter, so a chunk 1025 would
    // be needed.
    EXPECT_EQ(hostsim::logCount("Split File: one.bin needs 1025 chunks, more than the 1024 a chunk number can count"),
              1u);
    EXPECT_TRUE(hostsim::requestsOf(from, "09").empty());
    // No attach appears between the creation and the clean-up: the count of chunks is checked
    // before the box is attached.
    EXPECT_EQ(after(from, "07"), (std::vector<std::string>{"06", "08"}));
    EXPECT_FALSE(dropBoxExists());
    unlink("one.bin");
    unlink("two.bin");
}

// A drop box that keeps nothing free beside its margin can place nothing: the
// pass fails with 31 and is cleaned up as an unfilled one, instead of being
// handed over empty again and again.
TEST_F(Staging, PassThatCanPlaceNothingFails)
{
    start();
    object->maxPayloadSize = eps;
    // A second pass would be the same empty one again: its attach is refused, so
    // a staging that went on ends there instead of handing over empty passes for ever.
    hostsim::setScenario("fault A2:05 " + std::to_string(hostsim::requestsOf(0, "05").size() + 2) + "+ cc 1");
    file("f.bin", 5000);
    queue(modeFileCopy, "f.bin", "vex022/f.bin");
    mark();
    EXPECT_FALSE(object->CompleteCopyFile());
    EXPECT_EQ(object->getQIRMError(), QIRM_INTERROR);
    EXPECT_EQ(object->l_state, 0u);
    EXPECT_EQ(createdBlocks(from), std::vector<unsigned>{eps / 0x8000});
    EXPECT_EQ(hostsim::logCount("Pass places nothing: the drop box leaves no room beside its margin"), 1u);
    EXPECT_EQ(hostsim::logCount("copyPayload failed"), 1u);
    EXPECT_TRUE(hostsim::requestsOf(from, "09").empty());
    EXPECT_EQ(after(from, "05"), (std::vector<std::string>{"06", "08"}));
    EXPECT_FALSE(dropBoxExists());
    EXPECT_TRUE(hostsim::mountsUnderTmp().empty());
}

// The chunk number has 10 bits: a file that needs more than 1024 chunks is
// refused before anything is handed over, and the controller's copy is kept.
// One that needs 1024 goes on to its first hand-over (refused here, to end early).
TEST_F(Staging, FileNeedingMoreChunksThanTheNumberCountsIsRefused)
{
    const uint32_t capacity = 0x10000 + eps; // the smallest drop box: chunks of 64 KiB
    const uint32_t chunk = capacity - eps;
    // A chunk holds 65,536 bytes, so 1024 of them make 64 MiB. With 1000 bytes of another file in
    // the first pass, the first chunk shrinks to 64,536 and the limit drops by the same 1000
    // bytes. Each pair of rows stands on both sides of its limit.
    struct Case {
        const char* what;
        uint32_t before; // bytes of a file in the same first pass, 0 for none
        uint32_t size;
        bool refused;
        uint32_t needed;
    } cases[] = {
        {"1024 chunks", 0, 1024 * chunk, false, 0},
        {"one byte more", 0, 1024 * chunk + 1, true, 1025},
        {"behind a file, with a shorter first chunk: 1024 chunks", 1000, 1024 * chunk - 1000, false, 0},
        {"behind a file, one byte more", 1000, 1024 * chunk - 999, true, 1025},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        object->maxPayloadSize = capacity;
        // Five requests make one hand-over and the fifth decides, so this refuses the first one.
        // The accepted rows then end after one chunk instead of running through 1024 passes.
        hostsim::setScenario("fault A2:09 " + std::to_string(hostsim::requestsOf(0, "09").size() + 5) + " cc 1");
        // Stands for an earlier copy. It must survive in each row, since the first chunk is a
        // filecopy that would replace it.
        hostsim::writeFile(partitionFile("big.bin"), "the copy of the last update");
        if (c.before != 0) {
            file("small.bin", c.before);
            queue(modeFileCopy, "small.bin", "vex022/small.bin");
        }
        hostsim::writeFile("big.bin", "");
        ASSERT_EQ(truncate("big.bin", c.size), 0);
        queue(modeFileCopy, "big.bin", "vex022/big.bin");
        mark();
        EXPECT_FALSE(object->CompleteCopyFile());
        // The code tells the two ends apart: refused for its number of chunks, or stopped by the
        // fault at the first hand-over.
        EXPECT_EQ(object->getQIRMError(), c.refused ? QIRM_INTERROR : QIRM_SMCFAILED);
        EXPECT_EQ(createdBlocks(from), std::vector<unsigned>{capacity / 0x8000});
        EXPECT_EQ(hostsim::requestsOf(from, "09").empty(), c.refused);
        EXPECT_EQ(hostsim::logCount("Split File: big.bin needs " + std::to_string(c.needed) +
                                    " chunks, more than the 1024 a chunk number can count"),
                  c.refused ? 1u : 0u);
        // A refused file is turned down before its first chunk is written; an accepted one gets
        // one chunk before the fault ends the staging.
        EXPECT_EQ(hostsim::logCount("Split File: Creating Chunk"), c.refused ? 0u : 1u);
        EXPECT_EQ(hostsim::readFile(partitionFile("big.bin")), "the copy of the last update");
        EXPECT_FALSE(dropBoxExists());
        delete object;
        object = nullptr;
        unlink("big.bin");
        hostsim::setScenario("");
    }
}

// Names holding the characters that XML gives a meaning travel escaped, and the
// controller stores the files under the names they have on the host.
TEST_F(Staging, HostileNamesArriveUnderTheirNames)
{
    start();
    const std::vector<std::string> names = {"a&b.bin", "a<b.bin", "a>b.bin", "a\"b.bin", "a'b.bin"};
    std::vector<std::string> contents;
    // The directory carries all five characters at once and each file name one of them, so a
    // failure points to the character at fault.
    queue(modeDirMake, "", "vex022/d&<>\"'");
    for (size_t i = 0; i < names.size(); ++i) {
        // Size and seed differ from file to file, so contents stored under the wrong name would be
        // noticed.
        contents.push_back(file(names[i], 1000 + i, static_cast<unsigned>(i + 1)));
        queue(modeFileCopy, names[i], "vex022/d&<>\"'/" + names[i]);
    }
    const std::string traq = "t&<>\"'.xml";
    hostsim::writeFile(traq, "<traq/>\n");
    queue(modeTraq, traq, "");
    ASSERT_TRUE(object->CompleteCopyFile());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(hostsim::readFile(partitionFile("d&<>\"'/" + names[i])), contents[i]) << names[i];
    }
    EXPECT_EQ(hostsim::readFile(hostsim::state() + "/controller/traq/" + traq), "<traq/>\n");
    EXPECT_EQ(hostsim::logCount("Copy verification Succeeded"), 1u);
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
    // Turns "the k-th request of this kind from now" into the number the fault needs, counted over
    // the whole journal.
    auto next = [](const std::string& sub, size_t k) { return std::to_string(hostsim::requestsOf(0, sub).size() + k); };
    struct Case {
        const char* what;
        std::function<std::string()> fault;
        // A size above the 2 MiB usable in a 3 MiB box forces the file to be cut, and cutting has
        // to open the source.
        size_t chunkSource; // a queued file too large for the box whose source is gone
        uint8_t code;
        const char* line;
        const char* last; // the failing request's sub-command
        // What must follow depends on how far the pass got. Up to the filling, the box is detached
        // and deleted; after the hand-over only deleted, being detached already. When the detach
        // itself fails nothing follows, so a box that is still presented is not deleted.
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
            // The file must exist while it is queued, since AddFile takes its size and hash then.
            // Removed now, it is missed only when its first chunk is cut.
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
        // Comparing only what came after the failing request leaves out the regular steps before
        // it, so each row lists its clean-up alone.
        EXPECT_EQ(after(from, c.last), c.cleanUp);
        EXPECT_EQ(dropBoxExists(), c.dropBoxKept);
        // What the controller still presents: nothing but a drop box whose detach failed.
        EXPECT_EQ(controllerNumber("attached.static"), 0);
        // One side is made a std::string so that the characters are compared and not two pointers.
        EXPECT_EQ(controllerNumber("attached.dyn") != 0, c.last == std::string("06"));
        // Each leftover mount is reported with its path, which a bare count would not show.
        for (const hostsim::Mount& m : hostsim::mountsUnderTmp()) {
            ADD_FAILURE() << "still mounted: " << m.path;
        }
        EXPECT_TRUE(hostsim::devLinks().empty());
        // In the detach and delete rows the box is left behind by design, so it is removed here
        // before the next row creates its own.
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
    // The directory is made inside the drop box while the pass is filled, so the instruction file
    // cannot be opened under the same name afterwards.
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
    // With no hand-over the controller does no work, so the copy placed in the box does not reach
    // the partition.
    EXPECT_FALSE(hostsim::exists(partitionFile("f.bin")));
}

// The largest payload of a Tarn server, staged end to end: cut into a chunk of
// the largest drop box less the margin and a second one, rebuilt and verified.
TEST_F(Staging, LargestPayloadIsStagedRebuiltAndVerified)
{
    start();
    const uint32_t size = 0x12400000;
    // The expectations below are worked out for this limit, so the test stops if the simulated
    // server offers another one.
    ASSERT_EQ(object->maxPayloadSize, size);
    {
        // Every 32-bit word holds its own position, so a misplaced piece shows.
        std::ofstream out("payload.hdr", std::ios::binary | std::ios::trunc);
        std::vector<uint32_t> words(MiB / 4);
        // 292 pieces of 262,144 words number the words from 0 to 76,546,047, well within 32 bits,
        // so no value occurs twice.
        for (uint32_t piece = 0; piece < size / MiB; ++piece) {
            for (uint32_t i = 0; i < words.size(); ++i) {
                words[i] = piece * (MiB / 4) + i;
            }
            out.write(reinterpret_cast<const char*>(words.data()), MiB);
        }
        ASSERT_TRUE(out.good());
    }
    // The stream was closed at the end of the block above, so all its bytes are in the file when
    // AddFile reads it.
    queue(modeFileCopy, "payload.hdr", "vex022/159/current/payload.hdr");
    const std::string hash = object->cfgEntries.back().hash;
    mark();
    ASSERT_TRUE(object->CompleteCopyFile());
    // The file and the margin would need 293 MiB; the limit caps that at 292, or 9344 blocks. With
    // 291 MiB usable, the first chunk takes 291 MiB and the second the last one.
    EXPECT_EQ(createdBlocks(from), std::vector<unsigned>{size / 0x8000});
    EXPECT_EQ(kestraLines(from, "op"),
              (std::vector<std::string>{
                  "op order=0 mode=filecopy src=FileChunk0 dst=vex022/159/current/payload.hdr -> ok",
                  "op order=0 mode=fileappend src=FileChunk1 dst=vex022/159/current/payload.hdr -> ok",
              }));
    EXPECT_EQ(kestraLines(from, "secure-copy done").size(), 2u);
    md5wrapper hasher;
    // Comparing with the hash taken when the file was queued avoids holding two copies of 292 MiB
    // in memory.
    EXPECT_EQ(hasher.getHashFromFile(partitionFile("159/current/payload.hdr")), hash);
    EXPECT_EQ(hostsim::logCount("Copy verification Succeeded"), 1u);
    unlink("payload.hdr");
}

} // namespace
