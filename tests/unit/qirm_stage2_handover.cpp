// The secure-copy hand-over's requests against the fake command entry, the
// drop-box size rule, and doCopy's commands on files of a scratch directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "qirm_core_fake.h"
#include "temp_dir.h"

using qirmfake::LogCapture;
using qirmfake::requests;

namespace
{

std::vector<uint8_t> ascii(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The first vector comes in by value, so the caller's own stays as it was: the tests put the same
// head in front of several expected requests.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The drop box's mask sits in a global, entry 0 of vexilPartInfo, so each test starts from a known
// mask of 1 and TearDown puts the found value back. A test that needs another mask overwrites it
// in its own body.
class HandOver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved = vexilPartInfo[0].partMask;
        vexilPartInfo[0].partMask = 0x0001;
        session.handle = 0x001a; // bytes 1a 00 as the controller sent them
    }
    void TearDown() override
    {
        vexilPartInfo[0].partMask = saved;
        qirmfake::install(nullptr);
    }
    secureVexil object;
    sessionHandle session;
    uint16_t saved = 0;
};

// Completion code per request, 1-based; 0 for the rest.
qirmfake::Responder codesByRequest(std::vector<uint8_t> codes)
{
    // The position comes from the length of the request list, so the fake must have recorded the
    // request before it calls the responder: n is 1 on the first call and codes[0] answers it. The
    // codes are captured by value because the responder runs after this function has returned.
    return [codes](_OrqIPMICmdIoctlReq& r) -> uint16_t {
        size_t n = requests().size();
        r.status = 0;
        r.data[2] = n <= codes.size() ? codes[n - 1] : 0;
        return 1;
    };
}

TEST_F(HandOver, FiveRequestsCarryHeaderAndHashByteForByte)
{
    LogCapture log;
    qirmfake::install(qirmfake::answerCode(0));
    const std::string hash = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(object.SecureVexilCopy(session, hash));
    ASSERT_EQ(requests().size(), 5u);
    // The handle 0x001a appears low byte first as 1A 00. The first request adds a zero, the mask
    // as 00 01 and five zeros, 5 + 8 = 13 bytes; the other four come to 5 + 1 + 10 + 1 = 17.
    const std::vector<uint8_t> head = {0xC0, 0xA2, 0x09, 0x1A, 0x00};
    EXPECT_EQ(requests()[0].bytes, concat(head, {0x00, 0x00, 0x01, 0, 0, 0, 0, 0}));
    // Seventeen data bytes: the hash part in 6 to 15, byte 16 zero.
    auto part = [&](const std::vector<uint8_t>& chars) { return concat(concat(concat(head, {0x01}), chars), {0}); };
    EXPECT_EQ(requests()[1].bytes, part(ascii("0123456789")));
    EXPECT_EQ(requests()[2].bytes, part(ascii("abcdef0123")));
    EXPECT_EQ(requests()[3].bytes, part(ascii("456789abcd")));
    // Thirty-two characters fill three parts of ten and leave two, so the last part is padded with
    // eight zeros to keep its length.
    EXPECT_EQ(requests()[4].bytes, part(concat(ascii("ef"), {0, 0, 0, 0, 0, 0, 0, 0})));
    const uint32_t lengths[5][2] = {{13, 7}, {17, 7}, {17, 7}, {17, 7}, {17, 7}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(requests()[i].requestLength, lengths[i][0]) << i;
        EXPECT_EQ(requests()[i].responseLength, lengths[i][1]) << i;
    }
    // The log holds other lines too, so those starting with the 17 characters of the prefix are
    // picked out. The last expected line ends after "e f": the padding is sent but not logged.
    std::vector<std::string> lines;
    for (const std::string& m : log.messages()) {
        if (m.compare(0, 17, "Secure Vexil Copy") == 0) {
            lines.push_back(m);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Secure Vexil CopyPart 1 Hash: 0 1 2 3 4 5 6 7 8 9 ",
                                               "Secure Vexil CopyPart 2 Hash: a b c d e f 0 1 2 3 ",
                                               "Secure Vexil CopyPart 3 Hash: 4 5 6 7 8 9 a b c d ",
                                               "Secure Vexil CopyPart 4 Hash: e f "}));
}

TEST_F(HandOver, OnlyTheFifthRequestDecides)
{
    struct Case {
        std::vector<uint8_t> codes;
        bool result;
    } cases[] = {
        {{1, 1, 1, 1, 0}, true},
        {{0, 0, 0, 0, 1}, false},
        {{0, 0, 0, 0, 3}, false},
        {{0, 0, 0, 0, 0}, true},
    };
    // Each round expects exactly five requests and codesByRequest counts from 1, so both depend on
    // install starting the request list afresh.
    for (const Case& c : cases) {
        qirmfake::install(codesByRequest(c.codes));
        EXPECT_EQ(object.SecureVexilCopy(session, std::string(32, 'a')), c.result);
        EXPECT_EQ(requests().size(), 5u) << "every request goes out whatever the earlier ones answered";
    }
}

TEST_F(HandOver, NoDropBoxRecordedSendsAZeroMask)
{
    vexilPartInfo[0].partMask = 0;
    qirmfake::install(qirmfake::answerCode(0));
    EXPECT_TRUE(object.SecureVexilCopy(session, std::string(32, '0')));
    ASSERT_EQ(requests().size(), 5u);
    EXPECT_EQ(requests()[0].bytes[6], 0);
    EXPECT_EQ(requests()[0].bytes[7], 0);
}

TEST_F(HandOver, MaskTravelsMostSignificantByteFirst)
{
    // Two different non-zero bytes make the order visible. The mask goes high byte first, unlike
    // the session handle, which goes low byte first.
    vexilPartInfo[0].partMask = 0x0102;
    qirmfake::install(qirmfake::answerCode(0));
    EXPECT_TRUE(object.SecureVexilCopy(session, std::string(32, '0')));
    EXPECT_EQ(requests()[0].bytes[6], 0x01);
    EXPECT_EQ(requests()[0].bytes[7], 0x02);
}

TEST_F(HandOver, ShortHashReadsNothingBeyondItsEnd)
{
    qirmfake::install(qirmfake::answerCode(0));
    // Part 1 holds the three characters and seven zeros, and the closing zero makes the eight
    // expected below. Parts with no characters left are still sent, hence five requests.
    EXPECT_TRUE(object.SecureVexilCopy(session, "abc"));
    ASSERT_EQ(requests().size(), 5u);
    EXPECT_EQ(requests()[1].bytes,
              concat({0xC0, 0xA2, 0x09, 0x1A, 0x00, 0x01}, concat(ascii("abc"), {0, 0, 0, 0, 0, 0, 0, 0})));
}

cfgEntry entry(exmlMode mode, int32_t size)
{
    cfgEntry e;
    e.mode = mode;
    e.size = size;
    return e;
}

// The rows fix the rule: filecopy and signedunzip sizes are summed, rounded up to a multiple of
// 0x8000, raised to at least 0x10000, and 0x100000 is added. 5,000,000 bytes become 153 * 32768 =
// 5,013,504, and with the margin 6,062,080. A signedunzip at the head of the queue gets more: 1
// MiB asks for 6 MiB there, but for 2 MiB further back.
TEST(DropBoxSize, SizeRule)
{
    // Sizes are signed 32-bit numbers, so it takes two files to come near 4 GiB. 2147483647 +
    // 2146435073 is 0xFFF00000, which needs no rounding, and the margin brings it to exactly 2^32,
    // one too many. With 0x8000 less the sum is 0xFFEF8000 and the result 0xFFFF8000 still fits.
    struct Case {
        const char* what;
        std::vector<cfgEntry> queue;
        uint32_t size;
    } cases[] = {
        {"files of 10 bytes", {entry(modeFileCopy, 4), entry(modeFileCopy, 6)}, 0x10000 + 0x100000},
        {"exactly 64 KiB", {entry(modeFileCopy, 0x10000)}, 0x10000 + 0x100000},
        {"one byte below 64 KiB", {entry(modeFileCopy, 0xFFFF)}, 0x10000 + 0x100000},
        {"one byte above 64 KiB", {entry(modeFileCopy, 0x10001)}, 0x18000 + 0x100000},
        {"5,000,000 bytes", {entry(modeFileCopy, 5000000)}, 6062080},
        {"signedunzip first", {entry(modeSignedUnzip, 0x100000)}, 6 * 0x100000},
        {"signedunzip later", {entry(modeDirMake, 0), entry(modeSignedUnzip, 0x100000)}, 2 * 0x100000},
        {"only filecopy and signedunzip count",
         {entry(modeTraq, 0x500000), entry(modeFileAppend, 0x500000), entry(modeFileCopy, 0x8000)},
         0x10000 + 0x100000},
        {"empty queue", {}, 0x10000 + 0x100000},
        // Sums past 32 bits, before or after the rounding and the margin, stay at the largest size.
        {"just under 4 GiB", {entry(modeFileCopy, 2147483647), entry(modeFileCopy, 2147482881)}, 0xFFFFFFFF},
        {"4 GiB and more",
         {entry(modeFileCopy, 2147483647), entry(modeFileCopy, 2147483647), entry(modeSignedUnzip, 2147483647)},
         0xFFFFFFFF},
        {"rounded up past 32 bits", {entry(modeFileCopy, 2147483647), entry(modeFileCopy, 2147450882)}, 0xFFFFFFFF},
        {"the margin past 32 bits", {entry(modeFileCopy, 2147483647), entry(modeFileCopy, 2146435073)}, 0xFFFFFFFF},
        {"largest size that needs no saturation",
         {entry(modeFileCopy, 2147483647), entry(modeFileCopy, 2146402305)},
         0xFFFF8000},
    };
    secureVexil object;
    for (const Case& c : cases) {
        object.cfgEntries = c.queue;
        uint32_t size = 0;
        EXPECT_TRUE(object.CalculateAndAdjustPayloadSize(size));
        EXPECT_EQ(size, c.size) << c.what;
    }
    object.cfgEntries = {entry(modeFileCopy, 0x8000)};
    uint32_t added = 0x8000;
    object.CalculateAndAdjustPayloadSize(added);
    EXPECT_EQ(added, 0x10000u + 0x100000u) << "adds to the value passed";
}

class DoCopy : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.dir().empty());
        // doCopy joins root and the rest of the path directly, as the logged mkdir commands show,
        // so root has to end in a slash.
        root = scratch.path("box") + "/";
        ASSERT_EQ(mkdir(scratch.path("box").c_str(), 0755), 0);
    }
    bool isDir(const std::string& path)
    {
        struct stat s;
        return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
    }
    std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        // A file that cannot be opened reads as an empty string, so a missing copy fails the
        // comparison with its expected text.
        s << in.rdbuf();
        return s.str();
    }
    testfs::TempDir scratch{"qirm_stage2"};
    std::string root;
};

// The first component of the destination, vex022, is dropped, and each missing directory level
// gets a mkdir of its own, parent first, before the copy runs.
TEST_F(DoCopy, FileLandsAtItsDropBoxPathWithItsDirectories)
{
    LogCapture log;
    std::string source = scratch.write("bios.hdr", "image");
    EXPECT_EQ(doCopy(root, "vex022/159/current/bios.hdr", source, modeFileCopy), 0);
    EXPECT_EQ(read(root + "159/current/bios.hdr"), "image");
    std::vector<std::string> expected = {"doCopy",
                                         "Creating directory",
                                         "mkdir " + root + "159 &> /dev/null",
                                         "succeeded",
                                         "Creating directory",
                                         "mkdir " + root + "159/current &> /dev/null",
                                         "succeeded",
                                         "Cmd: /bin/cp " + source + " " + root + "159/current/bios.hdr > /dev/null",
                                         "Executing command ",
                                         "/bin/cp " + source + " " + root + "159/current/bios.hdr > /dev/null"};
    EXPECT_EQ(log.messages(), expected);
    // An existing directory is no failure.
    EXPECT_EQ(doCopy(root, "vex022/159/current/bios.hdr", source, modeFileCopy), 0);
}

TEST_F(DoCopy, KindsAndTheirPlaces)
{
    std::string traq = scratch.write("traqinput.xml", "<traq/>");
    EXPECT_EQ(doCopy(root, "vex022/159/previous", "", modeDirMake), 0);
    EXPECT_TRUE(isDir(root + "159/previous"));
    // The destination is empty for this mode: the file lands at the top of the drop box under its
    // source's file name.
    EXPECT_EQ(doCopy(root, "", traq, modeTraq), 0);
    EXPECT_EQ(read(root + "traqinput.xml"), "<traq/>");
    std::string package = scratch.write("pkg.zip", "zip");
    EXPECT_EQ(doCopy(root, "vex022/pkg.zip", package, modeSignedUnzip), 0);
    EXPECT_EQ(read(root + "pkg.zip"), "zip");
    EXPECT_EQ(doCopy(root, "package.xml", scratch.write("package.xml", "p"), modeFileCopy), 0)
        << "a path without a slash is its own drop-box path";
    EXPECT_EQ(read(root + "package.xml"), "p");
}

TEST_F(DoCopy, EveryPathIsOneArgumentWhateverItHolds)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From inside the scratch directory a source can be a bare name such as -n.hdr, and a shell
    // that ran one of the embedded commands would leave the file "ran" where the check below
    // looks.
    ASSERT_EQ(chdir(scratch.dir().c_str()), 0);
    const std::string names[] = {
        "a b.hdr", "semi;touch ran.hdr", "$(touch ran).hdr", "`touch ran`.hdr", "quote'\"|&>.hdr", "-n.hdr",
    };
    for (const std::string& name : names) {
        scratch.write(name, "bytes of " + name);
        // The directory takes the first two characters of the name, so mkdir meets the awkward
        // characters as well as cp: "$(touch ran).hdr" goes into "dir $(".
        std::string directory = "dir " + name.substr(0, 2);
        // Relative sources: one that begins with a dash is no option either.
        EXPECT_EQ(doCopy(root, "vex022/" + directory + "/" + name, name, modeFileCopy), 0) << name;
        EXPECT_EQ(read(root + directory + "/" + name), "bytes of " + name) << name;
    }
    EXPECT_FALSE(std::ifstream("ran").good()) << "nothing was run by a shell";
    // The working directory belongs to the whole process, so the tests that follow need the old
    // one back.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(DoCopy, FailingCopyIsNotAStartFailure)
{
    EXPECT_GT(doCopy(root, "vex022/x", scratch.path("missing"), modeFileCopy), 0);
}

} // namespace
