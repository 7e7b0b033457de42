// The simulated update firmware and the BIOS's own state across a reboot.
#pragma once

#include <string>

namespace marrel
{

// The version an image's header gives, as the update program reads it; false
// with the reason when the header is not a valid one.
bool imageVersion(const std::string& path, std::string& version, std::string& why);
// The BIOS version after the reboot: the BIOS-access stand-ins report it from now on.
bool setBiosVersion(const std::string& version);
// Runs and removes every Traq file the controller keeps; each result is journaled.
void runKeptTraqFiles();

} // namespace marrel
