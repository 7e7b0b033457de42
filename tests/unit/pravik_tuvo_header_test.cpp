// BIOS image header validation, the supported-systems match and the quoting of
// the image version for the restore script, on images and records built here.
#include "biosheader.h"
#include "temp_dir.h"
#include "tuvoda.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A valid 84-byte header: signature, copyright word, maker's name in place.
Bytes goodHeader(uint8_t major, const Bytes& version)
{
    // The version bytes start at offset 48, so at most 36 of them fit. The system-ID words from
    // offset 60 on stay zero unless a longer version reaches them or the test sets them.
    Bytes h(84, 0);
    std::memcpy(h.data(), "$Qxf", 4);
    h[4] = 84;
    h[5] = major;
    h[6] = 3;
    h[7] = 1;
    const char* text = "Copyright 2011 Zelk Inc.";
    std::memcpy(h.data() + 8, text, std::strlen(text));
    std::copy(version.begin(), version.end(), h.begin() + 48);
    return h;
}

// Cuts the image when size is smaller and pads it with a non-zero byte when it is larger, so an
// added tail does not look like the end of a string.
Bytes resized(Bytes b, size_t size, uint8_t fill = 0x5A)
{
    b.resize(size, fill);
    return b;
}

// Overwrites bytes in place and never grows the image, so offset plus length must lie within it. A
// patch holding a zero byte has to be passed as a std::string with an explicit length, or it would
// end at that byte.
Bytes patched(Bytes b, size_t offset, const std::string& with)
{
    std::copy(with.begin(), with.end(), b.begin() + offset);
    return b;
}

class HeaderFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.dir().empty());
        dir = tmp.dir();
    }
    std::string write(const Bytes& bytes)
    {
        std::string path = dir + "/image" + std::to_string(count++) + ".hdr";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before its path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    testfs::TempDir tmp{"pravik_tuvo_hdr"};
    std::string dir;
    // Numbers the files, so one test can hold several images without overwriting an earlier one.
    int count = 0;
};

struct HeaderCase {
    const char* what;
    Bytes image;
    int result;
    const char* version; // nullptr: the caller's buffer stays as it was
};

TEST_F(HeaderFiles, ValidatesSizeFieldsAndVersionForms)
{
    const Bytes v2 = goodHeader(2, {3, 14, 159});
    const Bytes v1 = goodHeader(1, {'A', '1', '2', ' ', 'X', 'Y'});
    const std::vector<HeaderCase> cases = {
        {"empty file", {}, 10, nullptr},
        {"50 bytes", resized(v2, 50), 10, nullptr},
        {"51 bytes, three numbers", resized(v2, 51), 0, "3.14.159"},
        {"full header, numbers", v2, 0, "3.14.159"},
        {"numbers above 127 stay unsigned", goodHeader(0, {255, 200, 7}), 0, "255.200.7"},
        {"text version, blank kept", v1, 0, "A12 "},
        {"text version cut at a zero byte", goodHeader(1, {'A', '1', 0, ' '}), 0, "A1"},
        {"text version in a 51-byte file ends with the file", resized(goodHeader(1, {'A', '1', '2'}), 51), 0, "A12"},
        {"text version empty", goodHeader(1, {}), 0, ""},
        {"longer than the read window", resized(v2, 5000), 0, "3.14.159"},
        {"signature in other letter case", patched(v2, 0, "$qXF"), 11, "3.14.159"},
        {"signature with a zero byte", patched(v2, 0, std::string("$Q\0f", 4)), 11, "3.14.159"},
        {"copyright word changed", patched(v2, 8, "copyright"), 11, "3.14.159"},
        {"copyright word broken by a zero byte", patched(v2, 12, std::string("\0", 1)), 11, "3.14.159"},
        {"maker's name changed", patched(v2, 23, "Zelx"), 11, "3.14.159"},
        {"maker's name moved", patched(patched(v2, 23, "    "), 22, "Zelk"), 11, "3.14.159"},
        {"corrupted text header still gives its version", patched(v1, 0, "$Qxg"), 11, "A12 "},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        char version[80];
        // The filler shows whether the buffer was written and whether the version was terminated;
        // the zero in the last byte keeps the buffer a valid string for the comparison either way.
        std::memset(version, '#', sizeof version);
        version[79] = '\0';
        std::strcpy(gpkgVersion, "untouched");
        EXPECT_EQ(ValidateBIOSHDR(write(c.image).c_str(), version), c.result);
        if (c.version != nullptr) {
            EXPECT_STREQ(version, c.version);
            // The module-wide copy must agree with the caller's buffer, also for a damaged header,
            // and must keep its old value when the file is too short.
            EXPECT_STREQ(gpkgVersion, c.version);
        } else {
            EXPECT_EQ(version[0], '#');
            EXPECT_STREQ(gpkgVersion, "untouched");
        }
    }
}

TEST_F(HeaderFiles, MissingImageIsNotReadable)
{
    char version[80] = "";
    EXPECT_EQ(ValidateBIOSHDR((dir + "/none.hdr").c_str(), version), 100);
    // The system match refuses an image it cannot read, before asking the library.
    EXPECT_EQ(ChipSetCheck((dir + "/none.hdr").c_str()), 3);
    // One byte less than the 84-byte header is refused just like a missing file.
    EXPECT_EQ(ChipSetCheck(write(Bytes(83, 0)).c_str()), 3);
}

TEST_F(HeaderFiles, OnlyARegularFileIsAnImage)
{
    // A FIFO without a writer would wait for ever; devices and a directory give
    // bytes that are no image, or none.
    const std::string fifo = dir + "/fifo.hdr";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // The default action of SIGALRM ends the process. The timer belongs to the whole process, so
    // it has to be cancelled after the loop or it would strike a later test.
    alarm(60); // a wait is a failure, not a stuck run
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null"), dir}) {
        char version[80] = "untouched";
        EXPECT_EQ(ValidateBIOSHDR(path.c_str(), version), 100) << path;
        EXPECT_STREQ(version, "untouched") << path;
        EXPECT_EQ(ChipSetCheck(path.c_str()), 3) << path;
    }
    alarm(0);
    // A link to a regular image is read as the image.
    const std::string image = write(goodHeader(2, {2, 5, 1}));
    // The file-type check must therefore look at the link's target and not at the link itself.
    ASSERT_EQ(symlink(image.c_str(), (dir + "/link.hdr").c_str()), 0);
    char version[80] = "";
    EXPECT_EQ(ValidateBIOSHDR((dir + "/link.hdr").c_str(), version), 0);
    EXPECT_STREQ(version, "2.5.1");
}

TEST_F(HeaderFiles, HeaderRecordNeedsAll84Bytes)
{
    Bytes image = goodHeader(2, {1, 2, 3});
    // The words are stored low byte first: 0x35, 0x09 reads as 0x0935. The twelfth word starts at
    // 60 + 11 * 2 = 82, so 0x02, 0x01 there reads as 0x0102 and fills the header to its last byte.
    image[60] = 0x35; // first system-ID word 0x0935, last 0x0102
    image[61] = 0x09;
    image[82] = 0x02;
    image[83] = 0x01;
    zelkBiosHeader header;
    FILE* full = std::fopen(write(image).c_str(), "rb");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(zelk_get_new_bios(full, &header), 0);
    std::fclose(full);
    EXPECT_EQ(std::memcmp(header.signature, "$Qxf", 4), 0);
    EXPECT_EQ(header.majorVersion, 2);
    EXPECT_EQ(header.sysIds[0], 0x0935);
    EXPECT_EQ(header.sysIds[11], 0x0102);

    // With 83 bytes only half of the last word is present, and the read reports 3 instead of
    // accepting a partial header.
    FILE* shortFile = std::fopen(write(resized(image, 83)).c_str(), "rb");
    ASSERT_NE(shortFile, nullptr);
    EXPECT_EQ(zelk_read_bios_header(shortFile, &header), 3);
    std::fclose(shortFile);
}

// Starts from an all-zero record, so only the three fields that the match depends on differ
// between cases.
zelkRevisionRecord revision(uint8_t sysId, uint8_t hwRevision, uint16_t extended = 0)
{
    zelkRevisionRecord r;
    std::memset(&r, 0, sizeof r);
    r.sysId = sysId;
    r.hwRevision = hwRevision;
    r.sysIdExt = extended;
    return r;
}

struct MatchCase {
    const char* what;
    zelkRevisionRecord record;
    uint16_t word;
    // The position of the word among the twelve. The others stay zero, which no record in the
    // table matches, so the result depends on this word alone.
    size_t slot;
    int result;
};

TEST(SystemMatch, DecodesWordsAndComparesRevisions)
{
    // In a word, bits 0-7 are the low part of the ID, bits 8-10 the revision and bits 11-15 bits
    // 8-12 of the ID. 0x0935 has the high byte 00001 001, hence revision 1 and ID 0x135; 0xF801
    // has 11111 000, hence revision 0 and ID 0x1F01. The IDs must be equal and the word's revision
    // at least the server's. The record's extended ID counts only when its ID byte is 0xFE.
    const std::vector<MatchCase> cases = {
        {"0x0235 is ID 0x35 revision 2, same revision", revision(0x35, 2), 0x0235, 0, 0},
        {"0x0235 covers an older server revision", revision(0x35, 1), 0x0235, 0, 0},
        {"0x0235 refuses a newer server revision", revision(0x35, 3), 0x0235, 0, 3},
        {"0x0235 refuses another ID", revision(0x36, 0), 0x0235, 0, 3},
        {"0x0835 is ID 0x135, not 0x35", revision(0x35, 0), 0x0835, 0, 3},
        {"extended 0x0135 rev 1 matches 0x0935", revision(0xFE, 1, 0x0135), 0x0935, 0, 0},
        {"extended 0x0135 rev 1 refuses 0x0835 (rev 0)", revision(0xFE, 1, 0x0135), 0x0835, 0, 3},
        {"extended ID is used only behind 0xFE", revision(0x35, 0, 0x0135), 0x0835, 0, 3},
        {"0xFE compares the extended ID, not the byte", revision(0xFE, 0, 0x0035), 0x00FE, 0, 3},
        {"top five bits reach ID bit 12", revision(0xFE, 0, 0x1F01), 0xF801, 0, 0},
        {"the last of the twelve words counts", revision(0x35, 2), 0x0235, 11, 0},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t words[12] = {};
        words[c.slot] = c.word;
        EXPECT_EQ(zelk_check_sys_ids(&c.record, words), c.result);
    }
    zelkRevisionRecord r = revision(0x35, 0);
    uint16_t words[12] = {};
    // Without a record or a word list there is nothing to compare, and the result is 0, the same
    // as for a match.
    EXPECT_EQ(zelk_check_sys_ids(nullptr, words), 0);
    EXPECT_EQ(zelk_check_sys_ids(&r, nullptr), 0);
}

TEST(VersionWord, PlainVersionsStayAndOthersAreQuoted)
{
    // Only letters, digits, dot, underscore and hyphen go unquoted. An empty version becomes ''
    // because it would otherwise vanish as an argument. A single quote cannot stand inside single
    // quotes, so it closes them, adds an escaped quote and opens them again: it's becomes
    // 'it'\''s'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A12", "A12"},
        {"3.14.159", "3.14.159"},
        {"a_b-C.9", "a_b-C.9"},
        {"", "''"},
        {"A12 ", "'A12 '"},
        {"a b", "'a b'"},
        {"1;rm -rf /", "'1;rm -rf /'"},
        {"$(x)", "'$(x)'"},
        {"`x`", "'`x`'"},
        {"it's", "'it'\\''s'"},
        {"'", "''\\'''"},
        {"a\nb", "'a\nb'"},
        {"\xc3\xa9", "'\xc3\xa9'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quoteShellWord(c.first.c_str()), c.second) << "for [" << c.first << "]";
}

// The shell reads a quoted hostile version as one word equal to it and runs none of it.
TEST_F(HeaderFiles, ShellReadsQuotedVersionAsOneWord)
{
    // This file comes into being only if the shell runs a touch hidden in a version.
    const std::string marker = dir + "/ran";
    const std::vector<std::string> hostile = {"1;touch " + marker,
                                              "$(touch " + marker + ")",
                                              "`touch " + marker + "`",
                                              "a b",
                                              "x' ; touch " + marker + " '",
                                              "*",
                                              "a|touch " + marker,
                                              "${HOME}",
                                              "\\",
                                              "a\nb",
                                              "",
                                              "it's",
                                              "&& touch " + marker};
    for (const std::string& version : hostile) {
        SCOPED_TRACE(version);
        const std::string out = dir + "/out";
        // The script makes the quoted version its argument list and writes the count and the first
        // argument. "a b" must give "1|a b"; left unquoted it would give "2|a". An empty version
        // must give "1|" and not "0|".
        const std::string script =
            "set -- " + quoteShellWord(version.c_str()) + "\nprintf '%s|%s' \"$#\" \"$1\" > '" + out + "'\n";
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // In this directory an unquoted * would expand to the files there, among them the
            // "out" of the round before, and so be noticed.
            ASSERT_EQ(chdir(dir.c_str()), 0);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            // Reached only when the shell could not be started; _exit leaves the child without
            // running the parent's exit handlers, and 127 fails the status check below.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(out, std::ios::binary);
        // Reads the file byte for byte, as a version may itself contain a line break.
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, "1|" + version);
        struct stat st;
        // stat has to fail here. Checking in every round ties a marker to the version that created
        // it.
        EXPECT_NE(stat(marker.c_str(), &st), 0) << "the shell ran part of the version";
    }
}

} // namespace
