// The checks that keep outside text out of shell lines and command lines: one
// table of texts, with what each check makes of them.
#include <gtest/gtest.h>

#include <string>

#include "shellText.h"

namespace
{

using namespace shelltext;

// One text with the verdict expected of each check. The checks differ on purpose, so passing one
// says nothing about the others: "vmhba:C0" is an adapter name but no device path.
struct Case {
    const char* text;
    bool device;  // isDevicePath
    bool number;  // isNumberField
    bool adapter; // isAdapterName
    // This looks for spaces, not for shell characters: "/dev/sdb$(reboot)" is one word, and so is
    // "1\t". Such a text still needs quoting before it goes into a shell line.
    bool oneWord; // isOneWord
    const char* quoted;
};

TEST(ShellText, EveryCheckOnOneTable)
{
    // A number field may have blanks around its digits, as " 3" and "1\t" do, but "1;" is refused.
    const Case cases[] = {
        {"/dev/sdb1", true, false, false, true, "'/dev/sdb1'"},
        {"/dev/cciss/c0d0p1", true, false, false, true, "'/dev/cciss/c0d0p1'"},
        {"/dev/sdb;touch /tmp/x", false, false, false, false, "'/dev/sdb;touch /tmp/x'"},
        {"/dev/sdb$(reboot)", false, false, false, true, "'/dev/sdb$(reboot)'"},
        {"/dev/sdb`id`", false, false, false, true, "'/dev/sdb`id`'"},
        {"/dev/sdb|sh", false, false, false, true, "'/dev/sdb|sh'"},
        {"/dev/sdb&", false, false, false, true, "'/dev/sdb&'"},
        {"/dev/sdb>x", false, false, false, true, "'/dev/sdb>x'"},
        {"/dev/sdb\nreboot", false, false, false, true, "'/dev/sdb\nreboot'"},
        {"/dev/../etc/shadow", false, false, false, true, "'/dev/../etc/shadow'"},
        {"/dev/.hidden", false, false, false, true, "'/dev/.hidden'"},
        {"00", true, true, true, true, "00"},
        {" 3", false, true, false, false, "' 3'"},
        {"1\t", false, true, false, true, "'1\t'"},
        {"1;", false, false, false, true, "'1;'"},
        {"vmhba32", true, false, true, true, "vmhba32"},
        {"vmhba:C0", false, false, true, true, "'vmhba:C0'"},
        {"vmhba32;reboot", false, false, false, true, "'vmhba32;reboot'"},
        {"vmhba32 x", false, false, false, false, "'vmhba32 x'"},
        {"A00.1-2_b", true, false, true, true, "A00.1-2_b"},
        {"it's", false, false, false, true, "'it'\\''s'"},
        {"/opt/install dir", false, false, false, false, "'/opt/install dir'"},
        {"", false, false, false, false, "''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isDevicePath(c.text), c.device);
        EXPECT_EQ(isNumberField(c.text), c.number);
        EXPECT_EQ(isAdapterName(c.text), c.adapter);
        EXPECT_EQ(isOneWord(c.text), c.oneWord);
        // Texts such as "A00.1-2_b" stay bare, while a slash or colon is enough for quotes. A
        // quote inside closes the string, adds an escaped quote and opens it again; empty text
        // becomes ''.
        EXPECT_EQ(quoteShellWord(c.text), c.quoted);
    }
    // A null pointer counts as no word, like the empty text.
    EXPECT_FALSE(isOneWord(nullptr));
}

} // namespace
