// Quorvex's run log: "Quorvex.log" in the current directory, appended by every
// run, one time line and then the run's messages.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

class DebugLog
{
  public:
    static DebugLog* getInstance();

    // Opens the file for appending on the first call; later calls do nothing.
    void enable(const std::string& fileName);
    void disable();
    void LogTime();
    std::ofstream& Log();
    void Log(const std::string& text);
    void Log(const std::stringstream& text);

    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;
    ~DebugLog();

  private:
    DebugLog();

    bool m_Enable = false;
    std::ofstream m_fstr;
    static DebugLog* m_myself;
};
