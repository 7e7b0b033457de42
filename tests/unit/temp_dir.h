// A directory of its own for one test (or one fuzz run), removed with everything in
// it when the object goes. By default it lies under the build tree, so a test that
// dies half-way leaves its files there and not on the machine; tests in the sandbox
// may ask for the sandbox's own /tmp instead.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testfs
{

class TempDir
{
  public:
    // "<base>/<prefix>.XXXXXX"; base defaults to "<build>/test-tmp".
    explicit TempDir(const std::string& prefix = "test", const std::string& base = defaultBase())
    {
        std::error_code ignored;
        std::filesystem::create_directories(base, ignored);
        std::string pattern = base + "/" + prefix + ".XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) {
            std::filesystem::path real = std::filesystem::canonical(pattern, ignored);
            dir_ = real.empty() ? pattern : real.string();
        }
    }
    ~TempDir()
    {
        remove();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    // Empty when the directory could not be made.
    const std::string& dir() const
    {
        return dir_;
    }
    std::string path(const std::string& name) const
    {
        return dir_ + "/" + name;
    }
    // Writes a file of the directory; returns its path.
    std::string write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
        return path(name);
    }

    // Removes the tree now; links in it are removed, never followed. Directories a
    // test made unreadable are opened up first.
    void remove()
    {
        if (dir_.empty()) {
            return;
        }
        openUp(dir_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }

    static std::string defaultBase()
    {
#ifdef TEST_BUILD_DIR
        return std::string(TEST_BUILD_DIR) + "/test-tmp";
#else
        return "/tmp";
#endif
    }

  private:
    static void openUp(const std::filesystem::path& dir)
    {
        std::error_code ignored;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        for (std::filesystem::directory_iterator it(dir, ignored), end; !ignored && it != end; it.increment(ignored)) {
            if (it->symlink_status(ignored).type() == std::filesystem::file_type::directory) {
                openUp(it->path());
            }
        }
    }

    std::string dir_;
};

} // namespace testfs
