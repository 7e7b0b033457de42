// The stand-in libraries must unload on dlclose like the real ones, or a library
// that an uninstall removed would still load later in the same process.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <string>

namespace
{

bool mapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(StandInLibraries, UnloadOnClose)
{
    const std::string lib = std::string(TEST_BUILD_DIR) + "/sim/lib/";
    for (const char* name : {"libvntipm.so.5", "libvntapi32.so", "libvntbas32.so", "libvntbas.so"}) {
        SCOPED_TRACE(name);
        const std::string path = lib + name;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        EXPECT_TRUE(mapped(path));
        ASSERT_EQ(dlclose(handle), 0);
        EXPECT_FALSE(mapped(path));
    }
}
