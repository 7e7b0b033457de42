// The controller's dependency answer as it is judged: its text up to the first
// NUL, met when it holds "<status>0</status>", else the reply after the first "?>".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "secureVexil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    std::string answer = size == 0 ? std::string() : std::string(bytes, strnlen(bytes, size));
    std::string reply = "stale";
    bool met = dependenciesMet(answer, reply);
    if (met != (answer.find("<status>0</status>") != std::string::npos)) {
        abort();
    }
    size_t declarationEnd = answer.find("?>");
    std::string expected = met || declarationEnd == std::string::npos ? "" : answer.substr(declarationEnd + 2);
    if (reply != expected) {
        abort();
    }
    return 0;
}
