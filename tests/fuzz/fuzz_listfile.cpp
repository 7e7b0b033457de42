// The rollback mode's list file: every path is one whole non-empty line, in order,
// and together they are all the non-empty lines of the input.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ListFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> expected;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) {
            expected.push_back(line);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    std::istringstream list(text);
    std::vector<std::string> paths;
    std::string path;
    while (nextListedPath(list, path)) {
        if (path.empty() || path.find('\n') != std::string::npos) {
            abort();
        }
        paths.push_back(path);
    }
    if (paths != expected) {
        abort();
    }
    return 0;
}
