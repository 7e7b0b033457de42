// The checks that keep outside text (command output, file contents, paths from
// the command line) from changing what a shell line or a command line does.
// Each accepts a text only when every character belongs to its set; a text that
// fails a check is never put into a command.
#pragma once

#include <cstring>
#include <string>

namespace shelltext
{

enum CharClass : unsigned {
    LETTERS = 1u,
    DIGITS = 2u,
    BLANKS = 4u, // blank, tab, line end
};

// Non-empty, and every character is of `classes` or one of `extra`.
inline bool onlyOf(const std::string& text, unsigned classes, const char* extra)
{
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        bool ok = ((classes & LETTERS) != 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ||
                  ((classes & DIGITS) != 0 && c >= '0' && c <= '9') ||
                  ((classes & BLANKS) != 0 && (c == ' ' || c == '\t' || c == '\n')) ||
                  (c != '\0' && std::strchr(extra, c) != nullptr);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A block device found by label (blkid's output, a disk name from sysfs):
// plain path characters, and no "/." that could climb out of /dev.
inline bool isDevicePath(const std::string& device)
{
    return onlyOf(device, LETTERS | DIGITS, "/_-.+") && device.find("/.") == std::string::npos;
}

// A number field of the SCSI table (host, channel, id, lun), as read with its blanks.
inline bool isNumberField(const std::string& text)
{
    return onlyOf(text, DIGITS | BLANKS, "");
}

// An adapter name from the adapter list, passed to the rescan command.
inline bool isAdapterName(const std::string& text)
{
    return onlyOf(text, LETTERS | DIGITS, "_-.:");
}

// The command runners split their command lines at blanks: a path holding one
// cannot be a single word of a command line and would start some other program.
inline bool isOneWord(const char* path)
{
    return path != nullptr && path[0] != '\0' && std::strchr(path, ' ') == nullptr;
}

// The text as one shell word: unchanged when it is only letters, digits, ".", "_"
// and "-", else single-quoted.
inline std::string quoteShellWord(const char* text)
{
    if (onlyOf(text, LETTERS | DIGITS, "._-")) {
        return text;
    }
    std::string quoted = "'";
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\'') {
            quoted += "'\\''";
        } else {
            quoted += *p;
        }
    }
    quoted += "'";
    return quoted;
}

} // namespace shelltext
