// A private scratch directory under the build tree for tests that make files,
// removed with everything in it when the test ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace stagetest
{

class Scratch
{
  public:
    Scratch()
    {
        std::string pattern = std::string(TEST_BUILD_DIR) + "/qirm_stage_XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer. On failure it returns null and dir_ stays empty, which makes the destructor skip
        // the removal.
        char* made = mkdtemp(&pattern[0]);
        dir_ = made != nullptr ? made : "";
    }
    ~Scratch()
    {
        if (!dir_.empty()) {
            std::error_code ignored;
            // A test may have taken away its own rights on the directory; without them remove_all
            // could not empty it. Errors are ignored, as a destructor must not throw.
            std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                         ignored);
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& dir() const
    {
        return dir_;
    }
    std::string path(const std::string& name) const
    {
        return dir_ + "/" + name;
    }
    std::string write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << bytes;
        return path(name);
    }

  private:
    std::string dir_;
};

} // namespace stagetest
