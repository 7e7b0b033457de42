// The fast clock inside the sandbox: every sleep call returns at once and adds
// its time to the ledger $SIM_STATE/clock (this binary runs in the sandbox, in
// both flavours, so the 64-bit and the 32-bit shim are both exercised).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <time.h>
#include <unistd.h>

namespace
{

double ledger()
{
    const char* state = std::getenv("SIM_STATE");
    if (state == nullptr)
        return -1;
    std::ifstream in(std::string(state) + "/clock");
    double seconds = 0;
    in >> seconds;
    return seconds;
}

TEST(FastClock, SleepsAddToTheLedger)
{
    ASSERT_NE(std::getenv("SIM_STATE"), nullptr) << "run inside sim/host/sandbox";
    const double start = ledger();

    EXPECT_EQ(sleep(3000), 0u);
    EXPECT_DOUBLE_EQ(ledger() - start, 3000);

    EXPECT_EQ(usleep(1500000), 0);
    struct timespec req = {2, 500000000};
    struct timespec rem = {9, 9};
    EXPECT_EQ(nanosleep(&req, &rem), 0);
    EXPECT_EQ(rem.tv_sec, 0);
    EXPECT_EQ(rem.tv_nsec, 0);
    struct timespec one = {1, 0};
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &one, nullptr), 0);
    EXPECT_DOUBLE_EQ(ledger() - start, 3005);

    EXPECT_EQ(sleep(0), 0u);
    EXPECT_DOUBLE_EQ(ledger() - start, 3005);
}

TEST(FastClock, BadRequestsAreRefusedAndNotCounted)
{
    const double start = ledger();
    struct timespec bad = {1, 1000000000};
    errno = 0;
    EXPECT_EQ(nanosleep(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr), EINVAL);
    EXPECT_DOUBLE_EQ(ledger(), start);
}

TEST(FastClock, AbsoluteDeadlineCountsTheTimeLeft)
{
    const double start = ledger();
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
    struct timespec deadline = now;
    deadline.tv_sec += 42;
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr), 0);
    EXPECT_DOUBLE_EQ(ledger() - start, 42);
    // a deadline already passed costs nothing
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &now, nullptr), 0);
    EXPECT_DOUBLE_EQ(ledger() - start, 42);
}

} // namespace
