// simreboot: the server's reboot after an update, inside the sandbox. In order:
// the BIOS applies an image handed over for flashing (controller/pending_flash),
// the update firmware runs the kept Traq files, and the boot runs the restore
// script that the update installed in /etc/init.d. Each step is journaled as
// "reboot ..." or "marrel ...".
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "marrel.h"
#include "simstate.h"

namespace
{

const char* const RESTORE_SCRIPT = "/etc/init.d/hzm_krvbios_restore.sh";

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

void applyPendingFlash()
{
    const std::string pending = sim::stateDir() + "/controller/pending_flash";
    auto text = sim::readFile(pending);
    if (!text)
        return;
    const std::string image = firstLine(*text);
    std::string version;
    std::string why;
    if (!marrel::imageVersion(image, version, why))
        sim::journal("reboot flash image=" + image + " -> failed: " + why);
    else if (!marrel::setBiosVersion(version))
        sim::journal("reboot flash image=" + image + " -> failed: BIOS not written");
    else
        sim::journal("reboot flash image=" + image + " -> ok version=" + version);
    std::remove(pending.c_str());
}

int run(const char* const argv[], const std::string& path)
{
    pid_t child = fork();
    if (child < 0)
        return 127;
    if (child == 0) {
        setenv("PATH", path.c_str(), 1);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The boot's run of the restore script, with a logger that writes to the journal.
void runRestoreScript()
{
    struct stat st;
    if (stat(RESTORE_SCRIPT, &st) != 0)
        return;
    const std::string bin = sim::stateDir() + "/reboot-bin";
    const std::string logger = bin + "/logger";
    const std::string standIn = "#!/bin/sh\n\"$SIM_BUILD/sim/bin/simctl\" journal tool logger \"$@\" \"->\" 0\n";
    if (!sim::makeDirs(bin) || !sim::writeFile(logger, standIn) || chmod(logger.c_str(), 0755) != 0) {
        sim::journal("reboot restore-script -> failed: no logger");
        return;
    }
    const std::string path = bin + ":/usr/sbin:/usr/bin:/sbin:/bin";
    const char* const parse[] = {"/bin/sh", "-n", RESTORE_SCRIPT, nullptr};
    const int parsed = run(parse, path);
    if (parsed != 0) {
        sim::journal("reboot restore-script parse -> " + sim::num(parsed));
        return;
    }
    const char* const start[] = {RESTORE_SCRIPT, "start", nullptr};
    sim::journal("reboot restore-script -> " + sim::num(run(start, path)));
}

} // namespace

int main(int argc, char**)
{
    if (argc != 1) {
        std::fprintf(stderr, "usage: simreboot\n");
        return 64;
    }
    if (sim::stateDir().empty()) {
        std::fprintf(stderr, "simreboot: SIM_STATE must be set (run inside sim/host/sandbox)\n");
        return 126;
    }
    sim::journal("reboot begins");
    applyPendingFlash();
    marrel::runKeptTraqFiles();
    runRestoreScript();
    sim::journal("reboot ends");
    return 0;
}
