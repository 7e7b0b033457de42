// The Device records of a "-f" file: any input parses or not without harm, and
// what comes out is only serialised Device elements.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "secureVexil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
    std::string records = getDeviceRecords(text);
    if (!records.empty() && records.compare(0, 7, "<Device") != 0) {
        abort();
    }
    if (text.find("Device") == std::string::npos && !records.empty()) {
        abort();
    }
    return 0;
}
