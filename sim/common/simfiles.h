// File helpers of the stand-ins: the run's state directory, whole-file reads
// and writes, directory trees, and number and hex texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>

namespace sim
{

// Decimal text of a number. The stand-in libraries use this instead of
// std::to_string, whose digit table is a GNU-unique symbol: it would keep a
// library loaded after dlclose, so an uninstalled library would still load.
template <typename T> std::string num(T value)
{
    static_assert(std::is_arithmetic<T>::value, "numbers only");
    char text[48];
    if constexpr (std::is_floating_point<T>::value)
        std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    else if constexpr (std::is_signed<T>::value)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    else
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return text;
}

// $SIM_STATE, or empty text when it is not set.
std::string stateDir();

std::string hex(const uint8_t* bytes, size_t count);

// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::string> readFile(const std::string& path);
// Writes a whole file (replacing it); false on failure.
bool writeFile(const std::string& path, const std::string& content);
bool makeDirs(const std::string& path);
// Removes a file or a directory tree; true when nothing is left.
bool removeTree(const std::string& path);

} // namespace sim
