// Copy sessions: opening and closing, what each kind of operation records,
// order numbers, duplicates and every refusal with its codes. Queueing reads
// only host files, in a package directory of the sandbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host_sandbox.h"
#include "md5wrapper.h"
#include "secureVexil.h"

namespace
{

// The same directory is reached in two ways: relative names such as "a.bin" resolve against it,
// and the traq row in WhatEachKindRecords spells it out as an absolute path. Both must lead to the
// same file, since that row expects the mode, size and hash of a.bin.
const std::string PKG = "/root/qirmstage";
// 13 bytes. Expected sizes and hashes for a.bin are derived from this constant, so the text can
// change without touching the tables.
const std::string A_BYTES = "first payload";
// Written out instead of computed with md5Of, so the check on an empty file does not rest on
// md5wrapper giving the right answer.
const std::string EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

// Hashes the bytes in memory, while AddFile has to read them from the file. Equal results
// therefore show that the whole file was read, in order and unchanged.
std::string md5Of(const std::string& bytes)
{
    md5wrapper md5;
    return md5.getHashFromString(bytes);
}

// Collects the order numbers in queue sequence, so that one comparison checks the number of
// entries, their sequence and their numbering together.
std::vector<int32_t> orders(const secureVexil& object)
{
    std::vector<int32_t> out;
    for (const cfgEntry& e : object.cfgEntries) {
        out.push_back(e.order);
    }
    return out;
}

// Each test gets a fresh object and the same small set of files. The tests use relative names
// throughout, so they depend on SetUp having made the package directory the current one.
class CopySession : public ::testing::Test
{
  protected:
    // The sizes matter as well as the names: package, signature and description are 1000, 64 and
    // 11 bytes, and a signed package is expected to record their sum. "adir" serves as a source
    // that exists but is a directory.
    void SetUp() override
    {
        // A fatal failure inside a helper only returns from that helper. The macro turns it into a
        // return from SetUp, so no files are written when the sandbox could not be prepared.
        ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun(PKG));
        hostsim::writeFile("a.bin", A_BYTES);
        hostsim::writeFile("b.bin", "second");
        hostsim::writeFile("pkg.bin", std::string(1000, 'p'));
        hostsim::writeFile("pkg.bin.sig", std::string(64, 's'));
        hostsim::writeFile("package.xml", "<Package/>\n");
        ASSERT_EQ(0, mkdir("adir", 0755));
        // Taken before the object exists, so that the comparison in TearDown covers the
        // constructor too.
        halAsFound = hostsim::halState();
        object = new secureVexil();
    }
    void TearDown() override
    {
        // Deleted before the host is checked, so whatever the destructor does or leaves behind is
        // part of the comparison. If SetUp stopped early the pointer is still null and the delete
        // does nothing, as TearDown runs even then.
        delete object;
        hostsim::expectHostClean(halAsFound);
    }

    secureVexil* object = nullptr;
    std::string halAsFound;
};

// Walks one object through open, refused reopen, close, close again and reopen. The steps build on
// each other: the queue filled in the first session is what the later checks find kept or cleared.
TEST_F(CopySession, StartAndEnd)
{
    EXPECT_EQ(0u, object->l_state);
    ASSERT_TRUE(object->StartCopyFile());
    EXPECT_EQ(1u, object->l_state);
    EXPECT_EQ(1, object->entryNumber);
    EXPECT_EQ(0, object->nFileAdded);
    ASSERT_TRUE(object->AddFile("a.bin", "vex022/a.bin", modeFileCopy));

    // A second start leaves the open session and its queue alone.
    object->nFileAdded = 1;
    // The field was just set to 1 by hand because a successful start sets it to 0. Had the refused
    // start reset anything before noticing the open session, the checks below would show 0 here,
    // an empty queue or a counter of 1.
    EXPECT_FALSE(object->StartCopyFile());
    EXPECT_EQ(QIRM_EWRONGORDER, object->getQIRMError());
    EXPECT_EQ(1u, hostsim::logCount("l_state != 0"));
    EXPECT_EQ(1u, object->l_state);
    EXPECT_EQ(1u, object->cfgEntries.size());
    EXPECT_EQ(2, object->entryNumber);
    EXPECT_EQ(1, object->nFileAdded);

    // Closing keeps the queue; queueing is then refused, deleting is not.
    EXPECT_TRUE(object->EndCopyFile());
    // Closing a session that is already closed succeeds as well. The table loops below rely on
    // this: they call EndCopyFile before StartCopyFile in each round, including the first, when
    // nothing is open.
    EXPECT_TRUE(object->EndCopyFile());
    EXPECT_EQ(0u, object->l_state);
    EXPECT_EQ(1u, object->cfgEntries.size());
    EXPECT_FALSE(object->AddFile("b.bin", "vex022/b.bin", modeFileCopy));
    EXPECT_EQ(QIRM_ADDORDERERROR, object->getQIRMError());
    EXPECT_EQ(6, object->detailCode);
    // DeleteVexilFile does not look at l_state, so it still appends to the queue kept from the
    // closed session. That makes two entries.
    EXPECT_TRUE(object->DeleteVexilFile("vex022/old.bin"));
    EXPECT_EQ(2u, object->cfgEntries.size());

    // A new session starts afresh.
    ASSERT_TRUE(object->StartCopyFile());
    // It is the start that clears the queue, not the end. A caller can therefore still read the
    // entries after EndCopyFile, but loses them, deletions queued in between included, with the
    // next StartCopyFile.
    EXPECT_TRUE(object->cfgEntries.empty());
    EXPECT_EQ(1, object->entryNumber);
    EXPECT_EQ(0, object->nFileAdded);
}

// Pins the two ways of taking a number. AddFile with a kind stores the counter and then raises it;
// DeleteVexilFile raises it first and stores the result.
TEST_F(CopySession, OrderNumbers)
{
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->AddFile("", "vex022/159", modeDirMake));
    ASSERT_TRUE(object->AddFile("a.bin", "vex022/159/a.bin", modeFileCopy));
    ASSERT_TRUE(object->AddFile("b.bin", "", modeTraq));
    // The counter starts at 1, so three additions take 1, 2 and 3 and leave it at 4.
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), orders(*object));
    EXPECT_EQ(4, object->entryNumber);
    // A deletion takes the counter's next value; the kind form then takes
    // the counter as it stands, so two operations share a number.
    ASSERT_TRUE(object->DeleteVexilFile("vex022/159/old"));
    ASSERT_TRUE(object->AddFile("", "vex022/160", modeDirMake));
    // Traced: the counter is 4, the deletion raises it to 5 and stores 5, and the directory then
    // stores 5 and leaves 6. Number 4 goes unused.
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 5, 5}), orders(*object));

    ASSERT_TRUE(object->EndCopyFile());
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->DeleteVexilFile("vex022/x"));
    ASSERT_TRUE(object->AddFile("", "vex022/y", modeDirMake));
    // With a fresh counter of 1 the deletion stores 2 and the directory 2 again, so no entry has
    // number 1. Code that reads the queue must not expect the numbers to be unique or to start at
    // 1.
    EXPECT_EQ((std::vector<int32_t>{2, 2}), orders(*object));
}

// One row per situation: the arguments on the left, the stored entry on the right. Kinds that read
// a host file record its mode, size and hash; moves, deletions and directory creation leave these
// at zero and empty, since their names are not looked up on the host.
TEST_F(CopySession, WhatEachKindRecords)
{
    // The expected mode is the whole st_mode, file type bits included, and not just the
    // permissions. Taking it from stat keeps the test independent of the umask.
    struct stat a;
    struct stat pkg;
    ASSERT_EQ(0, stat("a.bin", &a));
    ASSERT_EQ(0, stat("pkg.bin", &pkg));
    const uint32_t fileMode = a.st_mode;
    const int32_t size = static_cast<int32_t>(A_BYTES.size());
    const struct {
        exmlMode mode;
        std::string src, dst;
        // The names as stored, which can differ from those passed in: a file deletion and a
        // directory creation drop the source, a directory deletion and a traq entry drop the
        // destination.
        std::string srcName, dstName;
        uint32_t fileMode;
        int32_t size;
        std::string hash;
        // Taken from the number after "vex" in the destination, as in "vex022/d" giving 22. A
        // directory deletion has no stored destination and takes it from the source. Names without
        // such a prefix, and traq entries, give 0.
        uint16_t partIndex;
    } cases[] = {
        {modeFileCopy, "a.bin", "vex022/159/current/a.bin", "a.bin", "vex022/159/current/a.bin", fileMode, size,
         md5Of(A_BYTES), 22},
        {modeFileMove, "vex022/159/current/a", "vex022/159/previous/a", "vex022/159/current/a", "vex022/159/previous/a",
         0, 0, "", 22},
        {modeDirMove, "vex023/d", "vex022/d", "vex023/d", "vex022/d", 0, 0, "", 23},
        {modeFileDelete, "ignored", "vex023/x", "", "vex023/x", 0, 0, "", 23},
        {modeFileDelete, "", "", "", "", 0, 0, "", 0},
        {modeDirDelete, "vex022/159/previous", "ignored", "vex022/159/previous", "", 0, 0, "", 22},
        {modeFileAppend, "a.bin", "vex023/big.bin", "a.bin", "vex023/big.bin", fileMode, size, md5Of(A_BYTES), 23},
        {modeDirMake, "ignored", "vex022/159/current", "", "vex022/159/current", 0, 0, "", 22},
        {modeDirMake, "", "images/new", "", "images/new", 0, 0, "", 0},
        {modeTraq, PKG + "/a.bin", "vex022/ignored", PKG + "/a.bin", "", fileMode, size, md5Of(A_BYTES), 0},
        {modeSignedUnzip, "pkg.bin", "vex022/159", "pkg.bin", "vex022/159", static_cast<uint32_t>(pkg.st_mode),
         1000 + 64 + 11, "", 22},
        // A row above the table's last is kept as it is; verification refuses it.
        {modeFileCopy, "a.bin", "vex999/a.bin", "a.bin", "vex999/a.bin", fileMode, size, md5Of(A_BYTES), 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.src + " -> " + c.dst);
        // StartCopyFile refuses while a session is open, so the previous round has to be closed
        // first. The new start also empties the queue, which is why the entry is at index 0 with
        // order 1 in each round.
        ASSERT_TRUE(object->EndCopyFile());
        ASSERT_TRUE(object->StartCopyFile());
        ASSERT_TRUE(object->AddFile(c.src, c.dst, c.mode));
        ASSERT_EQ(1u, object->cfgEntries.size());
        const cfgEntry& e = object->cfgEntries[0];
        EXPECT_EQ(1, e.order);
        EXPECT_EQ(c.mode, e.mode);
        // The value that update.xml names MD5. It is set for entries without a hash too.
        EXPECT_EQ(1, e.algorithm);
        EXPECT_EQ(c.srcName, e.srcName);
        EXPECT_EQ(c.dstName, e.dstName);
        EXPECT_EQ(c.fileMode, e.fileMode);
        EXPECT_EQ(c.size, e.size);
        EXPECT_EQ(c.hash, e.hash);
        EXPECT_EQ(c.partIndex, e.partIndex);
        EXPECT_EQ(0u, e.reserved1);
        EXPECT_EQ(0u, e.reserved2);
        EXPECT_EQ(0, e.splitOffset);
        EXPECT_EQ(0, e.copyState);
        EXPECT_EQ(2, object->entryNumber);
    }
}

// An addition is compared by its source and destination with what the queue holds, not by kind.
// The comparison uses the stored names, which explains the different outcomes for deletions below.
// A skipped duplicate still returns true, so the return value does not tell whether an entry was
// added.
TEST_F(CopySession, Duplicates)
{
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->AddFile("a.bin", "vex022/x", modeFileMove));
    // Same names: skipped whatever the kind, and the counter stays.
    EXPECT_TRUE(object->AddFile("a.bin", "vex022/x", modeFileCopy));
    EXPECT_TRUE(object->AddFile("a.bin", "vex022/x", true));
    EXPECT_EQ(1u, object->cfgEntries.size());
    EXPECT_EQ(2, object->entryNumber);
    // Letter case counts.
    EXPECT_TRUE(object->AddFile("a.bin", "VEX022/x", modeFileMove));
    EXPECT_EQ(2u, object->cfgEntries.size());
    // A deletion is stored without its source, so asking again queues it again.
    EXPECT_TRUE(object->AddFile("a.bin", "vex022/gone", modeFileDelete));
    EXPECT_TRUE(object->AddFile("a.bin", "vex022/gone", modeFileDelete));
    // The four are the move, its upper-case variant and the two deletions. The second deletion
    // passes "a.bin" as source, but the first was stored with an empty one, so the pair does not
    // match.
    EXPECT_EQ(4u, object->cfgEntries.size());
    // ... and one stored with an empty source is a duplicate of a call with none.
    EXPECT_TRUE(object->AddFile("", "vex022/gone", modeDirMake));
    EXPECT_EQ(4u, object->cfgEntries.size());
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), orders(*object));
}

// Each case must fail with its own codes and leave queue, counter and session as they were.
TEST_F(CopySession, Refusals)
{
    struct Case {
        const char* what;
        bool open;
        exmlMode mode;
        std::string src, dst;
        uint8_t code;
        // The first three checks, on the two names and the session, report here with 4, 3 or 6.
        // Later failures leave it alone.
        int32_t detailCode; // -1: unchanged
        // Holds the errno value for a host file that could not be used, such as ENOTDIR for a path
        // that goes through a regular file.
        int accessState;    // -1: unchanged
        bool noDescription = false;
    };
    // The rows also fix the order of the checks: source name, destination name, open session, then
    // the files. An empty source is reported even when the destination is empty or the session
    // closed. For a signed package the order is package, signature, description, so a missing
    // signature is reported even when package.xml is missing too.
    const Case cases[] = {
        {"empty source before the session test", false, modeFileCopy, "", "vex022/a", QIRM_NOSRCFILE, 4, -1},
        {"empty source, move", true, modeFileMove, "", "vex022/a", QIRM_NOSRCFILE, 4, -1},
        {"empty source, directory move", true, modeDirMove, "", "vex022/a", QIRM_NOSRCFILE, 4, -1},
        {"empty source, append", true, modeFileAppend, "", "vex022/a", QIRM_NOSRCFILE, 4, -1},
        {"empty source, signed package", true, modeSignedUnzip, "", "vex022", QIRM_NOSRCFILE, 4, -1},
        {"empty source and destination", true, modeFileCopy, "", "", QIRM_NOSRCFILE, 4, -1},
        {"empty destination", false, modeFileCopy, "a.bin", "", QIRM_NODESTFILE, 3, -1},
        {"empty destination, move", true, modeFileMove, "vex022/a", "", QIRM_NODESTFILE, 3, -1},
        {"no session", false, modeFileCopy, "a.bin", "vex022/a", QIRM_ADDORDERERROR, 6, -1},
        {"no session, directory", false, modeDirMake, "", "vex022/d", QIRM_ADDORDERERROR, 6, -1},
        {"missing source", true, modeFileCopy, "nothere.bin", "vex022/a", QIRM_SRCFILEMISSING, -1, ENOENT},
        {"missing appended source", true, modeFileAppend, "nothere.bin", "vex022/a", QIRM_SRCFILEMISSING, -1, ENOENT},
        {"traq without a source", true, modeTraq, "", "", QIRM_SRCFILEMISSING, -1, ENOENT},
        {"source below a file", true, modeFileCopy, "a.bin/x", "vex022/a", QIRM_SRCFILEMISSING, -1, ENOTDIR},
        {"signed package missing", true, modeSignedUnzip, "nopkg.bin", "vex022", QIRM_SRCFILEMISSING, -1, ENOENT},
        {"signature missing, description too", true, modeSignedUnzip, "a.bin", "vex022", QIRM_SIGNFILEMISSING, -1,
         ENOENT, true},
        {"description missing", true, modeSignedUnzip, "pkg.bin", "vex022", QIRM_PACKAGEXMLMISSING, -1, ENOENT, true},
        {"directory copy is never staged", true, modeDirCopy, "adir", "vex022/adir", QIRM_INTERROR, -1, -1},
        {"no kind", true, modeNone, "a.bin", "vex022/a", QIRM_INTERROR, -1, -1},
        {"a log kind", true, modeTobrinQueryDependency, "a.bin", "vex022/a", QIRM_INTERROR, -1, -1},
        {"no such kind", true, static_cast<exmlMode>(17), "a.bin", "vex022/a", QIRM_INTERROR, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.noDescription) {
            // Hidden for this round only and put back at its end, because other rows need
            // package.xml to exist.
            ASSERT_EQ(0, rename("package.xml", "package.xml.away"));
        }
        ASSERT_TRUE(object->EndCopyFile());
        ASSERT_TRUE(object->StartCopyFile());
        // Gives the refusal something to damage: one entry and a counter of 2 must both survive
        // it. It has to be queued before the session is closed for the rows that need a closed
        // one, as EndCopyFile keeps the queue.
        ASSERT_TRUE(object->AddFile("b.bin", "vex022/b.bin", modeFileCopy));
        if (!c.open) {
            ASSERT_TRUE(object->EndCopyFile());
        }
        // 99 is not expected from any row, so finding it afterwards shows that the field was not
        // written. The error code is reset for the same reason: otherwise the code from the
        // previous round could pass for this one.
        object->detailCode = 99;
        object->accessState = 99;
        object->storeErr(QIRM_OK_CODE);
        EXPECT_FALSE(object->AddFile(c.src, c.dst, c.mode));
        EXPECT_EQ(c.code, object->getQIRMError());
        EXPECT_EQ(c.detailCode < 0 ? 99 : c.detailCode, object->detailCode);
        EXPECT_EQ(c.accessState < 0 ? 99 : c.accessState, object->accessState);
        EXPECT_EQ(1u, object->cfgEntries.size());
        EXPECT_EQ(2, object->entryNumber);
        EXPECT_EQ(c.open ? 1u : 0u, object->l_state);
        if (c.noDescription) {
            ASSERT_EQ(0, rename("package.xml.away", "package.xml"));
        }
    }
    // Failures with a code of their own write no log line.
    EXPECT_EQ(0u, hostsim::logCount("QIRM internal error"));
}

// A failed read does not refuse the file. The entry is queued with the text "-1" in place of a
// hash, so a caller that looks only at the return value does not notice.
TEST_F(CopySession, SourceThatCannotBeReadIsQueuedWithoutHash)
{
    // A regular file whose first read fails.
    const std::string unreadable = "/proc/self/mem";
    // On Linux stat reports this path as a regular file, so it passes the file type check, but
    // reading at offset 0 fails because nothing is mapped at address zero.
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->AddFile(unreadable, "vex022/mem.bin", modeFileCopy));
    ASSERT_TRUE(object->AddFile(unreadable, "mem.bin", true));
    ASSERT_EQ(2u, object->cfgEntries.size());
    EXPECT_EQ("-1", object->cfgEntries[0].hash);
    EXPECT_EQ("-1", object->cfgEntries[1].hash);
    // An empty file has a hash of its own.
    hostsim::writeFile("empty.bin", "");
    ASSERT_TRUE(object->AddFile("empty.bin", "vex022/empty.bin", modeFileCopy));
    EXPECT_EQ(EMPTY_MD5, object->cfgEntries[2].hash);
    // Size 0 with a real hash is thus a valid entry; only "-1" marks a read that failed.
    EXPECT_EQ(0, object->cfgEntries[2].size);
}

// The type must be checked before the file is opened for reading, since opening a FIFO for reading
// blocks until a writer appears. The check follows symbolic links, so a link is judged by its
// target.
TEST_F(CopySession, SourcesThatAreNotRegularFiles)
{
    // A FIFO without a writer, a device that never ends: reading either would
    // hold the queueing for ever. A hang ends the test instead of stalling it.
    alarm(60);
    ASSERT_EQ(0, mkfifo("fifo", 0600));
    ASSERT_EQ(0, symlink("fifo", "fifo-link"));
    ASSERT_EQ(0, symlink("adir", "adir-link"));
    const struct {
        std::string source;
        // Directories are told apart from the rest: EISDIR for them, EINVAL for FIFOs and devices.
        int accessState;
    } sources[] = {
        {"fifo", EINVAL},      {"fifo-link", EINVAL}, {"/dev/zero", EINVAL},
        {"/dev/null", EINVAL}, {"adir", EISDIR},      {"adir-link", EISDIR},
    };
    const exmlMode kinds[] = {modeFileCopy, modeFileAppend, modeTraq};
    for (const auto& c : sources) {
        // Forms 0 to 2 index the kinds above; form 3 is the overload with a bool, which must
        // refuse the same sources.
        for (int form = 0; form < 4; ++form) {
            SCOPED_TRACE(c.source + (form < 3 ? " kind " + std::to_string(kinds[form]) : " older form"));
            ASSERT_TRUE(object->EndCopyFile());
            ASSERT_TRUE(object->StartCopyFile());
            object->accessState = 99;
            object->storeErr(QIRM_OK_CODE);
            EXPECT_FALSE(form < 3 ? object->AddFile(c.source, "vex022/x.bin", kinds[form])
                                  : object->AddFile(c.source, "22/x.bin", true));
            EXPECT_EQ(QIRM_SRCFILEMISSING, object->getQIRMError());
            EXPECT_EQ(c.accessState, object->accessState);
            EXPECT_TRUE(object->cfgEntries.empty());
            EXPECT_EQ(1, object->entryNumber);
        }
    }

    // The three files of a signed package, each in turn a FIFO.
    const struct {
        const char* fifo;
        uint8_t code;
    } signedFiles[] = {
        {"pkg.bin", QIRM_SRCFILEMISSING},
        {"pkg.bin.sig", QIRM_SIGNFILEMISSING},
        {"package.xml", QIRM_PACKAGEXMLMISSING},
    };
    for (const auto& c : signedFiles) {
        SCOPED_TRACE(c.fifo);
        // The regular file is moved aside and a FIFO takes its name. At the end of the round the
        // rename back replaces the FIFO, so only one of the three is wrong at a time.
        const std::string kept = std::string(c.fifo) + ".kept";
        ASSERT_EQ(0, rename(c.fifo, kept.c_str()));
        ASSERT_EQ(0, mkfifo(c.fifo, 0600));
        ASSERT_TRUE(object->EndCopyFile());
        ASSERT_TRUE(object->StartCopyFile());
        EXPECT_FALSE(object->AddFile("pkg.bin", "vex022/159", modeSignedUnzip));
        EXPECT_EQ(c.code, object->getQIRMError());
        EXPECT_EQ(EINVAL, object->accessState);
        EXPECT_TRUE(object->cfgEntries.empty());
        ASSERT_EQ(0, rename(kept.c_str(), c.fifo));
    }

    // A link to a regular file is that file, hashed whole over several reads.
    std::string big(3 * 256 * 1024 + 1, '\0');
    // 786433 bytes, three blocks of 256 KiB and one byte more. As 251 does not divide the block
    // size, the blocks begin with different values (0, 100, 200, and 49 for the last byte), so a
    // block that is dropped, repeated or swapped changes the hash.
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i % 251);
    }
    hostsim::writeFile("big.bin", big);
    ASSERT_EQ(0, symlink("big.bin", "big-link"));
    ASSERT_TRUE(object->EndCopyFile());
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->AddFile("big-link", "vex022/big.bin", modeFileCopy));
    ASSERT_EQ(1u, object->cfgEntries.size());
    // The entry keeps the name of the link, while hash and size come from the file it points to.
    EXPECT_EQ("big-link", object->cfgEntries[0].srcName);
    EXPECT_EQ(md5Of(big), object->cfgEntries[0].hash);
    EXPECT_EQ(static_cast<int32_t>(big.size()), object->cfgEntries[0].size);
    // Cancels the pending alarm. Left running, it would kill the process during some later test.
    alarm(0);
}

// Two rules for names. Bytes that an XML document cannot carry are refused with EILSEQ, in sources
// and destinations alike. Destinations that are absolute or contain ".." as a whole path component
// are refused with EINVAL, but only for kinds that put a file or directory on the host.
TEST_F(CopySession, NamesThatUpdateXmlCannotHoldOrThatLeaveTheDropBox)
{
    // Sources that exist under their odd names, so only the name can refuse them.
    const std::string control = std::string("ctl") + '\x01' + ".bin";
    const std::string notUtf8 = "lat\xe9.bin";
    // The files must exist. Otherwise a refusal would come from the missing file, with ENOENT, and
    // say nothing about the name.
    hostsim::writeFile(control, "x");
    hostsim::writeFile(notUtf8, "x");
    hostsim::writeFile("tab\tamp&<>\"'\xc3\xa9.bin", "x");
    // Marks the current end of the journal, so that only requests made from here on are counted at
    // the end.
    const size_t journalAt = hostsim::journal().size();
    // The row with a zero byte passes the length 10 explicitly, as the string would otherwise end
    // at "vex022/a". In the overlong row the literal is split before "b", because "b" is a
    // hexadecimal digit and would be read as part of the escape.
    const struct {
        const char* what;
        exmlMode mode; // modeNone: the older form
        std::string src, dst;
        bool queued;
        int accessState;
    } cases[] = {
        {"control byte in a source", modeFileCopy, control, "vex022/a.bin", false, EILSEQ},
        {"byte that is not UTF-8 in a source", modeFileCopy, notUtf8, "vex022/a.bin", false, EILSEQ},
        {"the same, older form", modeNone, control, "22/a.bin", false, EILSEQ},
        {"the same, appended", modeFileAppend, notUtf8, "vex022/a.bin", false, EILSEQ},
        {"the same, traq", modeTraq, control, "", false, EILSEQ},
        {"escape byte in a destination", modeFileCopy, "a.bin", "vex022/a\x1b[0m.bin", false, EILSEQ},
        {"a name cut inside a character", modeDirMake, "", "vex022/\xc3", false, EILSEQ},
        {"overlong form of '/'", modeFileDelete, "",
         "vex022/a\xc0\xaf"
         "b",
         false, EILSEQ},
        {"a surrogate", modeFileMove, "vex022/\xed\xa0\x80", "vex022/b", false, EILSEQ},
        {"a zero byte", modeDirDelete, std::string("vex022/a\0b", 10), "", false, EILSEQ},
        {"signed package", modeSignedUnzip, "pkg.bin", "vex022/\x7f\x02", false, EILSEQ},
        {"tab, markup and UTF-8 are names a document holds", modeFileCopy, "tab\tamp&<>\"'\xc3\xa9.bin",
         "vex022/tab\tamp&<>\"'\xc3\xa9.bin", true, 99},
        {"up out of the drop box", modeFileCopy, "a.bin", "vex022/../../outside/f", false, EINVAL},
        {"absolute", modeFileCopy, "a.bin", "/outside/f", false, EINVAL},
        {"older form, up", modeNone, "a.bin", "22/../../outside/f", false, EINVAL},
        {"older form, absolute", modeNone, "a.bin", "/22/f", false, EINVAL},
        {"directory up", modeDirMake, "", "vex022/159/../..", false, EINVAL},
        {"signed package up", modeSignedUnzip, "pkg.bin", "../vex022", false, EINVAL},
        {"dots inside a name stay", modeFileCopy, "a.bin", "vex022/a..b/..c", true, 99},
        // Only the controller reads these destinations; nothing is put on the host for them.
        {"a move's destination", modeFileMove, "vex022/a", "vex022/../b", true, 99},
        {"a deletion", modeFileDelete, "", "/vex022/a", true, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(object->EndCopyFile());
        ASSERT_TRUE(object->StartCopyFile());
        object->accessState = 99;
        object->storeErr(QIRM_OK_CODE);
        // modeNone is free to stand for the older form here, since AddFile does not queue that
        // kind.
        const bool queued =
            c.mode == modeNone ? object->AddFile(c.src, c.dst, true) : object->AddFile(c.src, c.dst, c.mode);
        EXPECT_EQ(c.queued, queued);
        // A refused name shares the code of a missing source, even when the destination is at
        // fault. The reason is found in accessState alone.
        EXPECT_EQ(c.queued ? QIRM_OK_CODE : QIRM_SRCFILEMISSING, object->getQIRMError());
        EXPECT_EQ(c.accessState, object->accessState);
        EXPECT_EQ(c.queued ? 1u : 0u, object->cfgEntries.size());
    }
    // The rows aim at this path both directly and by climbing out of the drop box, so its absence
    // shows that neither way created anything.
    EXPECT_FALSE(hostsim::exists("/outside"));
    // Refused at queueing: nothing went to the controller.
    EXPECT_TRUE(hostsim::storageRequests(journalAt).empty());
    EXPECT_EQ(0u, hostsim::logCount("QIRM internal error"));
}

// The recorded size is a signed 32-bit number, so INT32_MAX is the largest file that fits. A
// larger one is refused with EOVERFLOW instead of being stored with a size that has wrapped.
TEST_F(CopySession, SourceTooLargeForTheRecord)
{
    // A sparse file one byte beyond what the 32-bit size can hold.
    int fd = open("huge.bin", O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, 0644);
    ASSERT_GE(fd, 0);
    // The cast comes before the addition, which would otherwise overflow an int. The file is
    // 2147483648 bytes long but sparse, so it takes up hardly any disk space.
    ASSERT_EQ(0, ftruncate64(fd, static_cast<off64_t>(INT32_MAX) + 1));
    close(fd);
    ASSERT_TRUE(object->StartCopyFile());
    EXPECT_FALSE(object->AddFile("huge.bin", "vex022/huge.bin", modeFileCopy));
    EXPECT_EQ(QIRM_SRCFILEMISSING, object->getQIRMError());
    EXPECT_EQ(EOVERFLOW, object->accessState);
    EXPECT_FALSE(object->AddFile("huge.bin", "22/huge.bin", true));
    EXPECT_EQ(QIRM_SRCFILEMISSING, object->getQIRMError());
    EXPECT_TRUE(object->cfgEntries.empty());
    unlink("huge.bin");
}

// The older overload takes a bool in place of a kind and queues a file copy. Its checks and codes
// match the other form, but destinations start with a plain number, as in "22/a", and numbers are
// taken differently.
TEST_F(CopySession, FlagForm)
{
    struct stat a;
    ASSERT_EQ(0, stat("a.bin", &a));
    const struct {
        bool open;
        std::string src, dst;
        uint8_t code;
        int32_t detailCode;
    } refusals[] = {
        {true, "", "22/a", QIRM_NOSRCFILE, 4},
        {false, "", "", QIRM_NOSRCFILE, 4},
        {true, "a.bin", "", QIRM_NODESTFILE, 3},
        {false, "a.bin", "22/a", QIRM_ADDORDERERROR, 6},
        {true, "nothere.bin", "22/a", QIRM_SRCFILEMISSING, 99},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.src + " -> " + r.dst);
        ASSERT_TRUE(object->EndCopyFile());
        ASSERT_TRUE(object->StartCopyFile());
        if (!r.open) {
            ASSERT_TRUE(object->EndCopyFile());
        }
        // The last row expects 99 to remain: a missing file does not set detailCode, unlike the
        // refusals for names and session.
        object->detailCode = 99;
        EXPECT_FALSE(object->AddFile(r.src, r.dst, false));
        EXPECT_EQ(r.code, object->getQIRMError());
        EXPECT_EQ(r.detailCode, object->detailCode);
        EXPECT_TRUE(object->cfgEntries.empty());
        EXPECT_EQ(1, object->entryNumber);
    }

    ASSERT_TRUE(object->EndCopyFile());
    ASSERT_TRUE(object->StartCopyFile());
    ASSERT_TRUE(object->AddFile("a.bin", "22/images/bios.hdr", true));
    ASSERT_TRUE(object->AddFile("b.bin", "images/b.bin", false));
    ASSERT_TRUE(object->AddFile("", "vex022/d", modeDirMake));
    // This form raises the counter before storing it, as a deletion does: from 1 it stores 2, then
    // 3. The directory added by kind stores the counter as it stands, 3 again, and leaves 4.
    EXPECT_EQ((std::vector<int32_t>{2, 3, 3}), orders(*object));
    const cfgEntry& e = object->cfgEntries[0];
    EXPECT_EQ(modeFileCopy, e.mode);
    EXPECT_EQ(1, e.algorithm);
    EXPECT_EQ("a.bin", e.srcName);
    EXPECT_EQ("22/images/bios.hdr", e.dstName);
    EXPECT_EQ(static_cast<uint32_t>(a.st_mode), e.fileMode);
    EXPECT_EQ(static_cast<int32_t>(A_BYTES.size()), e.size);
    EXPECT_EQ(md5Of(A_BYTES), e.hash);
    EXPECT_EQ(22, e.partIndex);
    // "images/b.bin" has no leading number, which gives 0 and is not refused.
    EXPECT_EQ(0, object->cfgEntries[1].partIndex);
}

// Runs without a session. The same path twice and even an empty path are accepted, so the
// duplicate and name checks of AddFile do not apply here.
TEST_F(CopySession, DeleteQueuesWithoutChecks)
{
    // Set by hand because no StartCopyFile has run to give the counter a value. As a deletion
    // raises it first, the entries get 1, 2 and 3.
    object->entryNumber = 0;
    ASSERT_TRUE(object->DeleteVexilFile("vex023/a/b"));
    ASSERT_TRUE(object->DeleteVexilFile("vex023/a/b"));
    ASSERT_TRUE(object->DeleteVexilFile(""));
    ASSERT_EQ(3u, object->cfgEntries.size());
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), orders(*object));
    const cfgEntry& e = object->cfgEntries[0];
    EXPECT_EQ(modeFileDelete, e.mode);
    EXPECT_EQ(1, e.algorithm);
    EXPECT_EQ("", e.srcName);
    EXPECT_EQ("vex023/a/b", e.dstName);
    EXPECT_EQ("", e.hash);
    EXPECT_EQ(23, e.partIndex);
    EXPECT_EQ(0, e.size);
    EXPECT_EQ(0u, e.fileMode);
    EXPECT_EQ(0, object->cfgEntries[2].partIndex);
    EXPECT_EQ(0u, object->l_state);
}

// Reads a number as the C library does: leading blanks and a sign are accepted, and reading stops
// at the first character that is not a digit. The result is then cut to 16 bits.
TEST(GetPartNum, LeadingNumber)
{
    // Worked values: 65536 is 0x10000 and leaves 0, 65537 leaves 1, -1 has all bits set and gives
    // 65535. "vex022/x" gives 0 because it does not begin with a number, so a caller with such a
    // name has to get past the prefix first.
    const std::pair<const char*, uint16_t> cases[] = {
        {"22/images/bios.hdr", 22},
        {"22", 22},
        {"007/x", 7},
        {" 22/x", 22},
        {"+5/x", 5},
        {"22abc/x", 22},
        {"vex022/x", 0},
        {"", 0},
        {"/22/x", 0},
        {"65536/x", 0},
        {"65537/x", 1},
        {"-1/x", 65535},
        {"99999999999999999999/x", 65535},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, GetPartNum(c.first)) << c.first;
    }
}

} // namespace
