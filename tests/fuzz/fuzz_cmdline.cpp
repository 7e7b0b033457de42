// Command line parser: the input's lines are the arguments. Parsing never crashes
// and returns 0 or -1; it runs in a scratch directory because "-d" creates files,
// and the directory goes with everything in it when the run ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "pravik.h"
#include "temp_dir.h"
#include "utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static testfs::TempDir scratch("fuzzcmd");
    static bool inScratch = false;
    if (!inScratch) {
        if (scratch.dir().empty() || chdir(scratch.dir().c_str()) != 0)
            return 0;
        inScratch = true;
    }
    std::vector<std::string> words{"Pravik"};
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') {
            words.push_back(cur);
            cur.clear();
        } else if (c != '\0' && c != '/') {
            // No paths: "-d" empties the file it names.
            cur += c;
        }
    }
    if (!cur.empty())
        words.push_back(cur);

    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    bInvWriteFile = bExeWriteFile = bIsDebug = 0;
    gInvFileName[0] = gExeFileName[0] = '\0';
    SetDebuglogging("", 0);
    ParseRecord record;
    int rc = ProcessCommandLine(static_cast<int>(words.size()), argv.data(), &record);
    if (rc != 0 && rc != -1)
        std::abort();
    if (record.inventory && record.update && rc == 0)
        std::abort();
    return 0;
}
