// The controller's state kept between requests and processes.
#pragma once

#include <map>
#include <string>

namespace sim
{

struct Scenario;

// The BIOS version the server runs now: the one a reboot applied
// (controller/bios_version), else the scenario's `bios.version`.
std::string runningBiosVersion(const Scenario& scenario);

// The controller's state: key=value lines in $SIM_STATE/controller/state, read
// and written under an exclusive flock on $SIM_STATE/controller/lock, held for
// the lifetime of the object.
class ControllerState
{
  public:
    ControllerState();
    ~ControllerState(); // writes back when changed
    ControllerState(const ControllerState&) = delete;
    ControllerState& operator=(const ControllerState&) = delete;

    bool ok() const
    {
        return lockFd >= 0;
    }
    std::string get(const std::string& key, const std::string& fallback = "") const;
    long getNum(const std::string& key, long fallback = 0) const;
    void set(const std::string& key, const std::string& value);
    void setNum(const std::string& key, long value);
    void erase(const std::string& key);
    // Counts one more request of a kind and returns the new count.
    unsigned count(const std::string& kind);

    std::string dir() const
    {
        return controllerDir;
    }

  private:
    std::string controllerDir;
    int lockFd = -1;
    bool dirty = false;
    std::map<std::string, std::string> values;
};

} // namespace sim
