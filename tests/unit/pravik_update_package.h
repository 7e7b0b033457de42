// The package directory and controller the update bridge and wrapper tests
// start from: a BIOS image and the package of component 159, and the repository
// as an earlier update left it (VEX022 holds 159/current, no Traq file stored).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host_sandbox.h"

namespace updatepackage
{

const char* const PACKAGE = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SoftwareComponent schemaVersion=\"1.0\">"
                            "<SupportedDevices><Device componentID=\"159\" embedded=\"1\"/></SupportedDevices>"
                            "</SoftwareComponent>\n";

// In the package directory "/pkg"; call it through ASSERT_NO_FATAL_FAILURE.
inline void prepare()
{
    ASSERT_NO_FATAL_FAILURE(hostsim::prepareLibraryRun("/pkg"));
    hostsim::writeFile("bios.hdr", "image bytes");
    hostsim::writeFile("package.xml", PACKAGE);
    const std::string repo = hostsim::state() + "/partitions/VEX022";
    ASSERT_EQ(
        system(("rm -rf " + repo + "/* " + hostsim::state() + "/controller/traq && mkdir -p " + repo + "/159/current")
                   .c_str()),
        0);
}

} // namespace updatepackage
