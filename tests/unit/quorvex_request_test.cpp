// The log and dependency requests' update-instruction text, the two controller
// queries that decide whether the dependency check applies, and the bounded
// text copies drop-box paths are built with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qirm_core_fake.h"
#include "secureVexil.h"

namespace
{

using qirmfake::LogCapture;

// --- strcpy_s / strcat_s -------------------------------------------------

TEST(BoundedText, CopyKeepsSizeMinusOneCharacters)
{
    // The expected length is the smaller of sourceLength and size - 1: 3000 characters into size
    // 1024 leave 1023, and 7 into size 1 leave an empty string.
    struct Case {
        size_t sourceLength;
        uint32_t size;
        size_t expected;
    };
    const Case cases[] = {
        {0, 1024, 0}, {5, 1024, 5}, {1023, 1024, 1023}, {1024, 1024, 1023}, {3000, 1024, 1023}, {7, 1, 0}, {7, 4, 3},
    };
    for (const Case& c : cases) {
        std::string source(c.sourceLength, 'a');
        // The buffer is larger than the largest size passed and filled with 'x', so a write beyond
        // the terminator shows up as a changed byte.
        std::vector<char> buffer(1100, 'x');
        char* result = strcpy_s(buffer.data(), c.size, source.c_str());
        EXPECT_EQ(result, buffer.data());
        EXPECT_EQ(strlen(buffer.data()), c.expected) << c.sourceLength << "/" << c.size;
        // The terminator stands at index expected, so the byte after it must still be 'x'. For 5
        // characters into size 1024 that is index 6, which also rules out padding the rest with
        // zeros.
        EXPECT_EQ(buffer[c.expected + 1], 'x') << "wrote past its terminator";
    }
}

TEST(BoundedText, AppendTakesAtMostCountCharactersAndAlwaysEnds)
{
    // Here count is the number of characters that may be added, not the size of the buffer. The
    // first row shows how a caller derives it: 1023 usable characters less the 12 of
    // "/tmp/SECUPD/".
    struct Case {
        const char* start;
        const char* source;
        uint32_t count;
        const char* expected;
    };
    const Case cases[] = {
        {"/tmp/SECUPD/", "update.xml", 1023 - 12, "/tmp/SECUPD/update.xml"},
        {"abc", "defgh", 0, "abc"}, // count 0 leaves the text as it was
        {"abc", "defgh", 2, "abcde"},
        {"abc", "defgh", 5, "abcdefgh"},
        {"", "xyz", 10, "xyz"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        memset(buffer, 'x', sizeof buffer);
        strcpy(buffer, c.start);
        EXPECT_EQ(strcat_s(buffer, c.count, c.source), buffer);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[strlen(c.expected) + 1], 'x');
    }
}

// The 1020 characters of the mount fit whole, which leaves 1023 - 1020 = 3 for the name, so
// "update.xml" is cut to "upd". The terminator then takes index 1023, and the marker at 1024 must
// survive.
TEST(BoundedText, APathThatDoesNotFitIsCutToTheBuffer)
{
    std::string mount(1020, 'm');
    char path[1025];
    path[1024] = 'x';
    strcpy_s(path, 1024, mount.c_str());
    strcat_s(path, static_cast<uint32_t>(1023 - strlen(path)), "update.xml");
    EXPECT_EQ(std::string(path), mount + "upd");
    EXPECT_EQ(path[1024], 'x');
}

// --- CreateTobrinConfigFile ----------------------------------------------

cfgEntry record(int32_t order, int32_t mode, int32_t algorithm, const std::string& hash = "",
                const std::string& source = "")
{
    cfgEntry e;
    e.order = order;
    // The cast lets a row pass a plain number such as 9 or 0, for which the expected text is that
    // of the current records.
    e.mode = static_cast<exmlMode>(mode);
    e.algorithm = algorithm;
    e.hash = hash;
    e.srcName = source;
    return e;
}

// The return value 1 is expected for an empty list and for a missing package as well. The check is
// an EXPECT because an ASSERT cannot be used in a function that returns a value.
std::string render(const std::vector<cfgEntry>& records)
{
    std::ostringstream out;
    EXPECT_EQ(CreateTobrinConfigFile(out, records), 1);
    return out.str();
}

const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VEXIL_Update>\n";
// The second line end is the empty line that closes the text, so comparisons built with tail cover
// it too.
const std::string tail = "</VEXIL_Update>\n\n";

// Kind 15 takes its hash from package.xml in the working directory. Each test therefore moves into
// a new, empty directory, so that no file from elsewhere can change the text.
class RequestText : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(home, sizeof home), nullptr);
        dir = std::string(TEST_BUILD_DIR) + "/quorvex_request_test." + std::to_string(getpid());
        ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        // The process leaves the directory before it is deleted; otherwise the next SetUp would
        // call getcwd from a directory that no longer exists.
        ASSERT_EQ(chdir(home), 0);
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    char home[1024];
    std::string dir;
};

TEST_F(RequestText, EveryKindByteForByte)
{
    struct Case {
        int32_t mode;
        int32_t algorithm;
        std::string body;
    };
    const std::string md5 = "\t\t<Algorithm>MD5</Algorithm>\n";
    // The indentation is part of the expected bytes: kind 11 has its Mode line at two tabs, the
    // other kinds at four. Kind 10 names input.xml even though the record carries inventory.xml.
    const Case cases[] = {
        {10, 1, "\t\t\t\t<Mode>tobrin_update_records</Mode>\n\t\t\t\t<Source>input.xml</Source>\n" + md5},
        {11, 1,
         "\t\t<Hash>0123456789abcdef0123456789abcdef</Hash>\n\t\t<Source>inventory.xml</Source>\n"
         "\t\t<Mode>tobrin_update_entire_inventory</Mode>\n" +
             md5},
        {12, 1, "\t\t\t\t<Mode>tobrin_query_current_records</Mode>\n" + md5},
        {13, 1, "\t\t\t\t<Mode>tobrin_query_history_records</Mode>\n" + md5},
        {14, 1, "\t\t\t\t<Mode>tobrin_query_event_records</Mode>\n" + md5},
        // Any other kind reads as the current records.
        {9, 1, "\t\t\t\t<Mode>tobrin_query_current_records</Mode>\n" + md5},
        {16, 1, "\t\t\t\t<Mode>tobrin_query_current_records</Mode>\n" + md5},
        {0, 1, "\t\t\t\t<Mode>tobrin_query_current_records</Mode>\n" + md5},
        // Algorithm 0 is SHA1; any value but 0 and 1 gives no line.
        {12, 0, "\t\t\t\t<Mode>tobrin_query_current_records</Mode>\n\t\t<Algorithm>SHA1</Algorithm>\n"},
        {12, 2, "\t\t\t\t<Mode>tobrin_query_current_records</Mode>\n"},
        {12, -1, "\t\t\t\t<Mode>tobrin_query_current_records</Mode>\n"},
    };
    for (const Case& c : cases) {
        // The same hash and source go into every row, so the rows other than kind 11 also show
        // that these two fields are left out of their text.
        std::string text =
            render({record(1, c.mode, c.algorithm, "0123456789abcdef0123456789abcdef", "inventory.xml")});
        EXPECT_EQ(text, head + "\t<File order=\"1\">\n" + c.body + "\t</File>\n" + tail) << "kind " << c.mode;
    }
}

TEST_F(RequestText, TheDependencyRequestIsNineLinesAndAnEmptyLine)
{
    {
        // The inner block closes the stream, which puts the text on disk before render reads the
        // file.
        std::ofstream package("package.xml");
        package << "<SoftwareComponent/>\n";
    }
    // The MD5 of the text above.
    const std::string expectedMd5 = "ba106e0496d2e66bd2da414832a7ef0a";
    // The record carries neither a hash nor a source name, so both values in the expected text are
    // supplied by the function under test.
    std::string text = render({record(1, 15, 1)});
    EXPECT_EQ(text, head +
                        "\t<File order=\"1\">\n"
                        "\t\t<Source>package.xml</Source>\n"
                        "\t\t<Hash>" +
                        expectedMd5 +
                        "</Hash>\n"
                        "\t\t<Mode>tobrin_query_dependency</Mode>\n"
                        "\t\t<Algorithm>MD5</Algorithm>\n"
                        "\t</File>\n" +
                        tail);
    // The head gives 2 line ends, the File element 6 and the tail 2, which makes 10.
    size_t lines = 0;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    EXPECT_EQ(lines, 10u); // nine lines and an empty one
}

TEST_F(RequestText, AMissingPackageGivesTheHashMinusOne)
{
    // The new directory holds no package.xml. The request is still written in full and render
    // still expects 1; the failure shows only as -1 in the Hash line.
    std::string text = render({record(1, 15, 1)});
    EXPECT_NE(text.find("\t\t<Hash>-1</Hash>\n"), std::string::npos) << text;
}

TEST_F(RequestText, RecordsInListOrderWithSignedOrders)
{
    // Order 7 comes before -2 as in the list, so nothing is sorted by the order number. The second
    // record's algorithm 2 leaves out its Algorithm line.
    std::string text = render({record(7, 13, 1), record(-2, 10, 2)});
    EXPECT_EQ(text, head +
                        "\t<File order=\"7\">\n\t\t\t\t<Mode>tobrin_query_history_records</Mode>\n"
                        "\t\t<Algorithm>MD5</Algorithm>\n\t</File>\n"
                        "\t<File order=\"-2\">\n\t\t\t\t<Mode>tobrin_update_records</Mode>\n"
                        "\t\t\t\t<Source>input.xml</Source>\n\t</File>\n" +
                        tail);
    EXPECT_EQ(render({}), head + tail);
}

// --- isMonolithic / isDepCheckSupported -----------------------------------

// Answers 0xBD with its completion code and 0xBF with its code and version.
struct Controller {
    // The tests fill this struct by position, as in Controller{true, 0, false}, so the order of
    // the fields matters. Fields left out keep these defaults: a delivered answer with code 0 and
    // version 0.0.
    bool bdDelivered = true;
    uint8_t bdCode = 0;
    bool bfDelivered = true;
    uint8_t bfCode = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
};

// The handler keeps its own copy of the settings, so a temporary Controller may be passed. It
// returns 0 for a query that was not delivered and 1 for an answer, whose completion code goes
// into data[2].
void install(const Controller& c)
{
    qirmfake::install([c](_OrqIPMICmdIoctlReq& r) -> uint16_t {
        if (r.data[1] == 0xBD) {
            if (!c.bdDelivered) {
                return 0;
            }
            r.data[2] = c.bdCode;
            r.data[3] = 0x5A; // nothing after the completion code is read
            return 1;
        }
        // Any command other than 0xBD lands here and is answered as the version query.
        if (!c.bfDelivered) {
            return 0;
        }
        r.data[2] = c.bfCode;
        r.data[3] = c.major;
        r.data[4] = c.minor;
        return 1;
    });
}

class Queries : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The error starts out as OK, so a later check of getQIRMError shows whether a query
        // changed it.
        object.storeErr(QIRM_OK_CODE);
    }
    void TearDown() override
    {
        object.curSession = sessionHandle();
        qirmfake::install(nullptr);
    }
    secureVexil object;
};

TEST_F(Queries, TheRequestsGoStraightToTheCommandEntry)
{
    install(Controller{true, 1, true, 0, 2, 40});
    EXPECT_EQ(object.isDepCheckSupported(), 1);
    const auto& sent = qirmfake::requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, qirmfake::bytes({0xC0, 0xBF, 0x01}));
    EXPECT_EQ(sent[0].requestLength, 3u);
    EXPECT_EQ(sent[1].bytes, qirmfake::bytes({0xC0, 0xBD}));
    EXPECT_EQ(sent[1].requestLength, 2u);
    for (const auto& r : sent) {
        EXPECT_TRUE(r.signalsHeld);
        EXPECT_EQ(r.requestType, 11u);
        EXPECT_EQ(r.slaveAddress, 0x20);
        EXPECT_EQ(r.lun, 0);
        EXPECT_EQ(r.responseLength, 30u);
    }
}

TEST_F(Queries, SystemTypeFromTheCompletionCode)
{
    struct Case {
        bool delivered;
        uint8_t code;
        int32_t result;
        const char* line;
    };
    // Code 0 means modular and any other code counts as monolithic, even 0xC1. A query that is not
    // delivered gives -1 and is not sent again.
    const Case cases[] = {
        {true, 0, 0, "Modular KESTRA System"},
        {true, 1, 1, "Monolithic KESTRA System"},
        {true, 0xC1, 1, "Monolithic KESTRA System"},
        {false, 0, -1, "TUVO Command ERROR"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        install(Controller{c.delivered, c.code});
        EXPECT_EQ(object.isMonolithic(), c.result) << int(c.code);
        EXPECT_TRUE(log.has(c.line));
        EXPECT_EQ(qirmfake::requests().size(), 1u) << "no retry";
    }
}

TEST_F(Queries, VersionTableComparesMajorAndMinorEachOnItsOwn)
{
    // Monolithic needs major at least 1 and minor at least 30; modular needs major at least 2 and
    // minor at least 20. The two are not combined into one version, so a monolithic 2.10 is
    // refused although it is later than 1.30, and so is a modular 3.19.
    struct Case {
        bool bdDelivered;
        uint8_t bdCode; // non-zero: monolithic
        uint8_t major, minor;
        int32_t supported;
    };
    const Case cases[] = {
        // Monolithic, and a system-type query that was not delivered counts as monolithic.
        {true, 1, 1, 30, 1},
        {true, 1, 1, 99, 1},
        {true, 1, 1, 29, 0},
        {true, 1, 0, 99, 0},
        {true, 1, 2, 10, 0},
        {true, 1, 255, 255, 1},
        {false, 0, 1, 30, 1},
        {false, 0, 2, 10, 0},
        // Modular.
        {true, 0, 2, 20, 1},
        {true, 0, 4, 99, 1},
        {true, 0, 1, 99, 0},
        {true, 0, 2, 19, 0},
        {true, 0, 3, 19, 0},
        {true, 0, 200, 200, 1},
    };
    for (const Case& c : cases) {
        LogCapture log;
        install(Controller{c.bdDelivered, c.bdCode, true, 0, c.major, c.minor});
        EXPECT_EQ(object.isDepCheckSupported(), c.supported)
            << (c.bdCode ? "monolithic " : "modular ") << int(c.major) << "." << int(c.minor);
        EXPECT_TRUE(log.has("Return Code 0"));
    }
}

TEST_F(Queries, AnUndeliveredQueryOrAFailedAnswer)
{
    {
        LogCapture log;
        // Without a version there is nothing to compare, so the result is -1 and the system type
        // is not asked for.
        install(Controller{true, 0, false});
        EXPECT_EQ(object.isDepCheckSupported(), -1);
        EXPECT_TRUE(log.has("TUVO Command ERROR"));
        EXPECT_EQ(qirmfake::requests().size(), 1u);
    }
    {
        LogCapture log;
        // Version 9.99 would pass either limit, but the completion code is looked at first, so the
        // result is 0 after a single request.
        install(Controller{true, 0, true, 0xC1, 9, 99});
        EXPECT_EQ(object.isDepCheckSupported(), 0);
        EXPECT_EQ(log.text(), "") << "a failed answer is not logged";
        EXPECT_EQ(qirmfake::requests().size(), 1u);
    }
    // Neither failure above is stored in the object; callers learn of it from the return value.
    EXPECT_EQ(object.getQIRMError(), QIRM_OK_CODE);
}

} // namespace
