// Quorvex's run log. The log is one object per process, so every case runs in
// a fresh child process and reads back what the child left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "DebugLog.h"

namespace
{

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
// Where that difference matters, the caller has to ask stat or access as well.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own directory, and its steps run in forked children that work there. The
// parent never touches the log object itself: it waits for the child to exit, then judges by the
// files left in the directory.
class RunLog : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart. The name is built before
        // any fork, so parent and child agree on it.
        dir = std::string(TEST_BUILD_DIR) + "/quorvex_log_test." + std::to_string(getpid());
        ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
    }
    void TearDown() override
    {
        // Removing entries needs write and search permission on the directory, so the mode is put
        // back before rm runs.
        chmod(dir.c_str(), 0755);
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    // Runs the steps in a child in the case's directory, its standard output
    // going to "stdout" there.
    void inChild(const std::function<void()>& steps)
    {
        std::string out = dir + "/stdout";
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // O_TRUNC empties the file for each child, so a test that calls inChild in a loop
            // reads back just the latest child's output.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            // Relative names such as "Quorvex.log" now land in the test's directory, while the
            // parent's working directory stays as it was.
            if (chdir(dir.c_str()) != 0) {
                _exit(2);
            }
            steps();
            // _exit does not flush stdio buffers, so without this line text printed by the steps
            // could be lost. _exit itself is needed so that the child does not go on to run the
            // remaining tests.
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A gtest failure recorded in the child stays in the child's memory. Steps therefore
        // report trouble through a non-zero exit status, and death by a signal fails here too.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::string dir;
};

const std::regex timeLine("\\d\\d/\\d\\d/\\d\\d, \\d\\d:\\d\\d:\\d\\d (AM|PM)");

TEST_F(RunLog, TwoRunsAppendATimeLineEachFollowedByTheirLines)
{
    for (const char* message : {"first run", "second run"}) {
        inChild([message] {
            DebugLog* log = DebugLog::getInstance();
            log->enable("Quorvex.log");
            log->LogTime();
            log->Log() << message << 7 << std::endl;
        });
    }
    std::istringstream lines(readFile(dir + "/Quorvex.log"));
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) {
        all.push_back(line);
    }
    ASSERT_EQ(all.size(), 4u);
    EXPECT_TRUE(std::regex_match(all[0], timeLine)) << all[0];
    EXPECT_EQ(all[1], "first run7");
    EXPECT_TRUE(std::regex_match(all[2], timeLine)) << all[2];
    EXPECT_EQ(all[3], "second run7");
    EXPECT_EQ(readFile(dir + "/stdout"), "");
}

TEST_F(RunLog, WritesBeforeEnableAreDroppedAndASecondEnableKeepsTheFirstFile)
{
    inChild([] {
        DebugLog* log = DebugLog::getInstance();
        if (log != DebugLog::getInstance()) {
            // The exit status carries the failure to the parent, where inChild asserts on 0.
            _exit(3);
        }
        log->LogTime();
        log->Log() << "too early" << std::endl;
        log->Log(std::string("also early"));
        log->enable("first.log");
        log->enable("second.log");
        log->Log() << "kept" << std::endl;
    });
    // The file holds "kept" alone, so the three early writes were neither stored up nor written
    // out once the log was enabled.
    EXPECT_EQ(readFile(dir + "/first.log"), "kept\n");
    struct stat st;
    EXPECT_NE(stat((dir + "/second.log").c_str(), &st), 0);
}

TEST_F(RunLog, TextsAreWrittenWithoutALineEnd)
{
    inChild([] {
        DebugLog* log = DebugLog::getInstance();
        log->enable("Quorvex.log");
        log->Log(std::string("one "));
        std::stringstream more;
        more << "two";
        log->Log(more);
        log->Log() << std::endl;
        log->disable();
        log->Log(std::string("after disable"));
        log->Log() << "after disable" << std::endl;
    });
    EXPECT_EQ(readFile(dir + "/Quorvex.log"), "one two\n");
}

TEST_F(RunLog, AFileThatCannotBeOpenedGivesOneMessageAndNoLog)
{
    // What stands at the name, and how it is planted; none of them is written or waited on.
    const std::string victim = dir + "/victim";
    // Planting is a function because it has to run inside the loop, after the name has been
    // cleared of the previous row's entry.
    const struct {
        const char* what;
        std::function<int()> plant;
        mode_t kind;
    } cases[] = {
        {"a directory", [&] { return mkdir((dir + "/Quorvex.log").c_str(), 0755); }, S_IFDIR},
        {"a link", [&] { return symlink(victim.c_str(), (dir + "/Quorvex.log").c_str()); }, S_IFLNK},
        {"a dangling link", [&] { return symlink((victim + ".new").c_str(), (dir + "/Quorvex.log").c_str()); },
         S_IFLNK},
        {"a FIFO", [&] { return mkfifo((dir + "/Quorvex.log").c_str(), 0666); }, S_IFIFO},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(system(("rm -rf '" + dir + "/Quorvex.log'").c_str()), 0);
        std::ofstream(victim) << "root:secret\n";
        ASSERT_EQ(c.plant(), 0) << c.what;
        inChild([] {
            alarm(60); // a wait on the FIFO fails the case instead of hanging it
            DebugLog* log = DebugLog::getInstance();
            log->enable("Quorvex.log");
            log->LogTime();
            log->Log() << "lost" << std::endl;
            log->Log(std::string("lost"));
        });
        EXPECT_EQ(readFile(dir + "/stdout"), "Error opening debug log file.\n") << c.what;
        struct stat st;
        // lstat looks at the entry itself. With stat, the link row would report the regular file
        // behind it and the dangling link would fail.
        ASSERT_EQ(lstat((dir + "/Quorvex.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << c.what;
        EXPECT_EQ(readFile(victim), "root:secret\n") << c.what;
        EXPECT_NE(access((victim + ".new").c_str(), F_OK), 0) << c.what;
    }
}

} // namespace
