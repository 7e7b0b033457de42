// What the library accepts as its own mount point under /tmp, and how it removes one.
#pragma once

#include <string>

// True while the kernel's mount table of this process names the directory.
bool isMounted(const std::string& path);
// A real directory owned by root: another user cannot replace it in the sticky /tmp.
bool isRootDirectory(const std::string& path);
// Removes a link, or a regular file of root's, found where a mount point belongs
// (never what a link points at); false when something else holds the place.
[[nodiscard]] bool removePlanted(const std::string& path);
// "rm -rf" of a mount point of ours on which nothing is mounted; `redirect` ends the command.
void removeMountPoint(const std::string& path, const char* redirect);
