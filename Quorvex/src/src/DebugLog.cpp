// Quorvex's run log. Until enable() has opened the file the stream stays failed,
// so every write before it (or after a failed open) is dropped.
#include "DebugLog.h"

#include "safeFile.h"

#include <cstdio>
#include <ctime>
#include <iostream>

DebugLog* DebugLog::m_myself = nullptr;

namespace
{

// The file named first is the log of the whole run.
bool enableCalled = false;

} // namespace

DebugLog::DebugLog()
{
    m_myself = nullptr;
    m_fstr.setstate(std::ios::failbit);
}

DebugLog::~DebugLog()
{
    if (m_fstr.is_open()) {
        m_fstr.flush();
        m_fstr.close();
    }
}

DebugLog* DebugLog::getInstance()
{
    if (m_myself == nullptr) {
        // Never deleted: the log is written to the end of the process.
        auto* log = new DebugLog();
        m_myself = log;
    }
    return m_myself;
}

void DebugLog::enable(const std::string& fileName)
{
    if (enableCalled) {
        return;
    }
    enableCalled = true;
    m_Enable = true;
    // Only a regular file at the name is appended to: a link, FIFO or device
    // planted there is a log that cannot be opened.
    if (safefile::openLog(m_fstr, fileName, std::ios::out | std::ios::app)) {
        m_fstr.clear();
    } else {
        std::cout << "Error opening debug log file." << std::endl;
        m_fstr.setstate(std::ios::failbit);
    }
}

void DebugLog::disable()
{
    if (!m_Enable) {
        return;
    }
    m_Enable = false;
    if (m_fstr.is_open()) {
        m_fstr.close();
    }
    m_fstr.setstate(std::ios::failbit);
}

void DebugLog::LogTime()
{
    char stamp[30] = "";
    char line[256] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof stamp, "%D, %r", &local);
    }
    snprintf(line, sizeof line, "%s", stamp);
    m_fstr << line << std::endl;
}

std::ofstream& DebugLog::Log()
{
    return m_fstr;
}

void DebugLog::Log(const std::string& text)
{
    if (!m_Enable || !m_fstr.is_open()) {
        return;
    }
    m_fstr.seekp(0, std::ios::end);
    m_fstr << text;
    m_fstr.flush();
}

void DebugLog::Log(const std::stringstream& text)
{
    Log(text.str());
}
