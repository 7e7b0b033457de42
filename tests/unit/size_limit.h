// A file-size limit for the span of a scope, with SIGXFSZ ignored: every write
// past the limit fails as on a full disk, instead of killing the test.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace testfs
{

class SizeLimit
{
  public:
    explicit SizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~SizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    SizeLimit(const SizeLimit&) = delete;
    SizeLimit& operator=(const SizeLimit&) = delete;

  private:
    struct rlimit saved_ {
    };
    void (*previous_)(int) = nullptr;
};

} // namespace testfs
