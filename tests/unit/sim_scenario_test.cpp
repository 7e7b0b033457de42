// Scenario validation of the stand-ins: every bad line is refused with its line number.
#include "simstate.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace
{

// One script that must fail to parse, with the error it must produce. A new refusal is covered by
// adding a row to the table below; the loop needs no change.
struct BadCase {
    const char* text;
    // Counted from 1, with comment and blank lines included: "# comment\n\nhost rhel8\n" must
    // report 3.
    int line;
    const char* reason; // part of the reason
};

TEST(SimScenario, RefusesBadLinesWithTheirNumber)
{
    const BadCase cases[] = {
        {"host rhel5\nbogus.key 1\n", 2, "unknown key 'bogus.key'"},
        {"# comment\n\nhost rhel8\n", 3, "bad host profile 'rhel8'"},
        {"tuvo.install 0 51\n", 1, "bad generation '51'"},
        {"tuvo.install 256\n", 1, "exit status '256' out of range"},
        {"kestra.generation 16 17\n", 1, "takes 1 value"},
        {"partition 1 VEX022\npartition 1 VEX023\n", 2, "given twice"},
        {"partition 2 SECUPD\n", 1, "SECUPD is the drop box"},
        {"bios.version xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", 1, "longer than 64"},
        {"bios.smbios.d0 d0 1\n", 1, "expected hex bytes"},
        {"fault A2:5 1 cc 1\n", 1, "unknown fault request 'A2:5'"},
        {"fault A2:05 0 cc 1\n", 1, "occurrence '0' out of range"},
        {"fault A2:05 x cc 1\n", 1, "bad occurrence 'x'"},
        {"fault A2:05 1 explode\n", 1, "unknown fault action 'explode'"},
        {"fault A2:05 1 cc 256\n", 1, "completion code '256' out of range"},
        {"fault A2:05 1 cc\n", 1, "missing completion code"},
        {"fault A2:05 1 cc 1 2\n", 1, "wrong number of arguments"},
        {"fault A2:0A 2+ pending 3\n", 1, "missing final status"},
        {"fault AD 1 pending 1 0\n", 1, "storage sub-commands only"},
        {"fault VNTIPMCommand * cc 1\n", 1, "takes only 'missing'"},
        {"fault A2:05 * missing\n", 1, "needs an entry point name"},
        {"fault VNTIPMCommand 1 missing\n", 1, "takes the occurrence *"},
        {"fault sysinfo 1 cc 3\n", 1, "sysinfo takes"},
        {"fault bios:VNTBASBIOSVersion 1 status 3\n", 1, "SMBIOS command entries only"},
        {"fault bios:VNTBASSMBIOSCommand:x 1 undelivered\n", 1, "bad BIOS command 'x'"},
        {"fault bios:Nope 1 undelivered\n", 1, "unknown BIOS-access entry"},
        {"fault bios:ZEPSMBIOSCommand:20 1 cc 1\n", 1, "for a BIOS-access rule"},
        {"fault op:dirmove 1 cc 1\n", 1, "an operation takes only 'fail'"},
        {"fault op:rename 1 fail\n", 1, "unknown operation 'rename'"},
        {"fault A2:05 1 fail\n", 1, "unknown fault action 'fail'"},
        {"fault sysinfo 1 lost\n", 1, "'lost' applies to controller commands only"},
        {"fault bios:VNTBASSMBIOSCommand 1 lost\n", 1, "'lost' applies to controller commands only"},
        {"signal A2:05 1 HUP 2\n", 1, "takes <request> <occurrence> HUP|TERM"},
        {"signal sysinfo 1 HUP\n", 1, "controller commands only"},
        {"signal tool:sync 1 HUP\n", 1, "'signal tool:sync': no stand-in of that name"},
        {"signal tool:mount 0 TERM\n", 1, "occurrence '0' out of range"},
        {"signal tool:haldaemon 1 KILL\n", 1, "bad signal 'KILL' (expected HUP|TERM)"},
        {"dynamic.other 1\n", 1, "takes <number> <name>"},
        {"dynamic.other 8 OTHERS\n", 1, "dynamic partition number '8' out of range"},
        {"dynamic.other x OTHERS\n", 1, "bad dynamic partition number 'x'"},
        {"dynamic.other 1 OTHER\n", 1, "name 'OTHER' not six characters"},
        {"dynamic.other 1 OTHERSS\n", 1, "name 'OTHERSS' not six characters"},
        {"dynamic.other 1 OTH-RS\n", 1, "bad character in dynamic partition name"},
        {"dynamic.other 1 SECUPD\n", 1, "SECUPD is the drop box"},
        {"dynamic.other 1 OTHERS\ndynamic.other 1 MINEAB\n", 2, "dynamic partition 1 given twice"},
        // the drop box cannot take another client's number, whichever key comes first
        {"dropbox.number 3\ndynamic.other 3 OTHERS\n", 2, "dropbox.number 3 is another client's"},
        {"dynamic.other 3 OTHERS\n# made first\ndropbox.number 3\n", 3, "dropbox.number 3 is another client's"},
        {"signal A2:05 1 HUP later\n", 1, "takes <request> <occurrence> HUP|TERM [wait]"},
        {"signal A2:05 1 HUP wait now\n", 1, "takes <request> <occurrence> HUP|TERM [wait]"},
        {"signal tool:mount 1 HUP wait\n", 1, "'signal tool:<name>' takes no 'wait'"},
        {"signal bios:VNTBASBIOSVersion 1 HUP\n", 1, "without 'wait' applies to controller commands only"},
        {"signal VNTIPMOEMVexilEndSecureUpdate 1 HUP\n", 1, "without 'wait' applies to controller commands only"},
        {"signal bios:ZEPOpen 1 HUP wait\n", 1, "that entry waits for no answer"},
        {"signal bios:ZEPClose 1 TERM wait\n", 1, "that entry waits for no answer"},
        {"signal VNTIPMCommand 1 HUP wait\n", 1, "that entry waits for no answer"},
        {"signal A2:09 0 HUP wait\n", 1, "occurrence '0' out of range"},
        {"signal sysinfo 1 INT wait\n", 1, "bad signal 'INT' (expected HUP|TERM)"},
    };
    for (const auto& c : cases) {
        sim::Scenario s;
        sim::ScenarioError e;
        EXPECT_FALSE(sim::parseScenario(c.text, s, e)) << c.text;
        EXPECT_EQ(e.line, c.line) << c.text;
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.text << " gave: " << e.reason;
    }
}

// What the shell stand-ins get through "simctl get": the key rows' values.
TEST(SimScenario, ValuesAsTheShellStandInsGetThem)
{
    sim::Scenario s;
    sim::ScenarioError e;
    // The lookups below depend on this script, so a failed parse ends the test here.
    ASSERT_TRUE(sim::parseScenario("tuvo.install 1 63\nhal stopped\nmount.fail 3\nferrovan first 0300\n"
                                   "bios.version A12 beta\n",
                                   s, e));
    // The first five rows read back what the script set, with two-part values joined by a space.
    // The last three keys are absent from the script and must give their defaults.
    const std::pair<const char*, const char*> cases[] = {
        {"tuvo.install", "1 63"},     {"hal", "stopped"},      {"mount.fail", "3"}, {"ferrovan", "first 0300"},
        {"bios.version", "A12 beta"}, {"tuvo.uninstall", "0"}, {"host", "rhel5"},   {"dos2unix", "absent"},
    };
    for (const auto& c : cases) {
        std::string value;
        EXPECT_TRUE(sim::scenarioValue(s, c.first, value)) << c.first;
        EXPECT_EQ(value, c.second) << c.first;
    }
    std::string value;
    EXPECT_FALSE(sim::scenarioValue(s, "fault", value)) << "rules are no value";
    // An unknown key is reported through the return value, which tells it apart from a key whose
    // value is set.
    EXPECT_FALSE(sim::scenarioValue(s, "bogus.key", value));
}

// A drop box takes dropbox.number when given, else the lowest number that no
// other client's dynamic partition holds.
TEST(SimScenario, DropBoxNumberBesideOtherClientsPartitions)
{
    const std::pair<const char*, unsigned> cases[] = {
        {"", 0},
        {"dropbox.number 5\n", 5},
        {"dynamic.other 1 OTHERS\n", 0},
        {"dynamic.other 0 OTHERS\ndynamic.other 1 MINEAB\ndynamic.other 3 THEIRS\n", 2},
        {"dynamic.other 0 OTHERS\ndropbox.number 4\n", 4},
    };
    for (const auto& c : cases) {
        sim::Scenario s;
        sim::ScenarioError e;
        ASSERT_TRUE(sim::parseScenario(c.first, s, e)) << c.first << e.text();
        EXPECT_EQ(s.dropBoxNumber(), c.second) << c.first;
        std::string value;
        EXPECT_TRUE(sim::scenarioValue(s, "dropbox.number", value));
        EXPECT_EQ(value, std::to_string(c.second)) << c.first;
    }
    sim::Scenario s;
    sim::ScenarioError e;
    ASSERT_TRUE(sim::parseScenario("dynamic.other 7 Oth_r1\n", s, e)) << e.text();
    ASSERT_NE(s.dynamicOtherByNumber(7), nullptr);
    EXPECT_EQ(s.dynamicOtherByNumber(7)->label, "Oth_r1");
    EXPECT_EQ(s.dynamicOtherByNumber(0), nullptr);
}

// The names come from the list the sandbox reads; every one of them is a host.
TEST(SimScenario, TakesEveryProfileOfTheList)
{
    auto list = sim::readFile(std::string(TEST_SOURCE_DIR) + "/../sim/host/profiles");
    // The list is dereferenced next, so an unreadable file has to stop the test.
    ASSERT_TRUE(list.has_value());
    std::istringstream in(*list);
    std::string line;
    int profiles = 0;
    while (std::getline(in, line)) {
        // Only lines with a bar count as profiles; blank lines and comments are passed over.
        if (line.empty() || line[0] == '#' || line.find('|') == std::string::npos)
            continue;
        // The name ends at the first space or bar, so "abc | x" and "abc|x" both give "abc". It
        // must start in the first column, as a leading space would give an empty name.
        std::string name = line.substr(0, line.find_first_of(" |"));
        sim::Scenario s;
        sim::ScenarioError e;
        EXPECT_TRUE(sim::parseScenario("host " + name + "\n", s, e)) << name << ": " << e.reason;
        // A successful parse alone would not show that the name was stored, since host has a
        // default.
        EXPECT_EQ(s.host, name);
        ++profiles;
    }
    // Without this, a list with no usable line would pass with nothing checked.
    EXPECT_GT(profiles, 0);
}

TEST(SimScenario, ReadsValuesRulesAndDefaults)
{
    sim::Scenario s;
    sim::ScenarioError e;
    // The script mixes the three occurrence forms: "3+", "*" and a plain number. It also writes
    // a2:05 in lower case, while the lookups below use A2:05.
    ASSERT_TRUE(sim::parseScenario("host sles11   # trailing comment\n"
                                   "tuvo.install 1 63\n"
                                   "bios.version A12 beta\n"
                                   "partition 1 VEX022 160\n"
                                   "fault a2:05 3+ pending 2 0\n"
                                   "fault APP:24 * cc 0xc1\n"
                                   "fault bios:VNTBASSMBIOSCommand:20 2 status 5\n"
                                   "fault VNTIPMCommand * missing\n",
                                   s, e))
        << e.text();
    EXPECT_EQ(s.host, "sles11");
    EXPECT_EQ(s.tuvoInstallStatus, 1);
    // The generation is kept as text, unlike the exit status before it.
    EXPECT_EQ(s.tuvoInstallGen, "63");
    EXPECT_EQ(s.biosVersion, "A12 beta");
    ASSERT_EQ(s.partitions.size(), 1u);
    EXPECT_EQ(s.partitionByNumber(1)->label, "VEX022");
    EXPECT_EQ(s.partitionByNumber(1)->sizeMiB, 160u);
    // defaults
    EXPECT_EQ(s.hal, "running");
    EXPECT_EQ(s.kestraGeneration, 16u);
    EXPECT_EQ(s.ipmiInstalled, "system");
    EXPECT_EQ(s.biosSmbiosD0.size(), 20u);

    // "3+" applies from the third request onwards: the second gets no fault, the third and seventh
    // do.
    EXPECT_EQ(s.fault("A2:05", 2), nullptr);
    ASSERT_NE(s.fault("A2:05", 3), nullptr);
    EXPECT_EQ(s.fault("A2:05", 7)->action, "pending");
    // A rule remembers its script line, here the fifth.
    EXPECT_EQ(s.fault("A2:05", 7)->line, 5);
    EXPECT_EQ(s.fault("APP:24", 1)->arg1, 0xC1);
    // A plain "2" hits the second request, so the first goes through.
    EXPECT_EQ(s.fault("bios:VNTBASSMBIOSCommand:20", 1), nullptr);
    EXPECT_EQ(s.fault("bios:VNTBASSMBIOSCommand:20", 2)->arg1, 5);
    EXPECT_EQ(s.fault("VNTIPMCommand", 1), nullptr) << "missing is no request fault";
    // Of the names passed in, the one with a "missing" rule comes back; with no such rule the
    // result is empty, as the next check shows.
    EXPECT_EQ(s.missingEntry({"VNTIPMGetSystemInfoParameter", "VNTIPMCommand"}), "VNTIPMCommand");
    EXPECT_EQ(s.missingEntry({"ZEPOpen"}), "");
}

// The signal rules: once answered or while the call waits, by request kind and occurrence.
TEST(SimScenario, SignalRulesOnceAnsweredOrDuringTheWait)
{
    sim::Scenario s;
    sim::ScenarioError e;
    ASSERT_TRUE(sim::parseScenario("signal a2:09 7 HUP\n"
                                   "signal A2:09 7 TERM wait\n"
                                   "signal sysinfo 2+ HUP wait\n"
                                   "signal bios:VNTBASSMBIOSCommand:20 1 TERM wait\n"
                                   "signal bios:ZEPBIOSVersion * HUP wait\n"
                                   "signal VNTIPMOEMVexilBeginSecureUpdate 1 HUP wait\n",
                                   s, e))
        << e.text();
    struct Case {
        const char* request;
        unsigned count;
        bool inWait;
        int signal;
    };
    const Case cases[] = {
        {"A2:09", 7, false, SIGHUP},
        {"A2:09", 7, true, SIGTERM},
        {"A2:09", 6, true, 0},
        {"sysinfo", 1, true, 0},
        {"sysinfo", 3, true, SIGHUP},
        {"sysinfo", 3, false, 0},
        {"bios:VNTBASSMBIOSCommand:20", 1, true, SIGTERM},
        {"bios:VNTBASSMBIOSCommand", 1, true, 0},
        {"bios:ZEPBIOSVersion", 9, true, SIGHUP},
        {"VNTIPMOEMVexilBeginSecureUpdate", 1, true, SIGHUP},
        {"VNTIPMOEMVexilEndSecureUpdate", 1, true, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.signalFor(c.request, c.count, c.inWait), c.signal)
            << c.request << " " << c.count << (c.inWait ? " wait" : "");
}

} // namespace
