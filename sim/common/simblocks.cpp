/*
 * Records what happens to each block as a line of text and later replays the lines to find blocks
 * not given back or freed wrongly. The replay keeps the latest state of each block in a map,
 * reports bad frees as it meets them and looks for open blocks once the text is used up.
 */
#include "simblocks.h"

#include "simfiles.h"

#include <fcntl.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace sim
{

void blockLedger(const std::string& event)
{
    std::string dir = stateDir();
    if (dir.empty())
        return;
    std::string text = event + "\n";
    int fd = open((dir + "/blocks").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write on an O_APPEND descriptor keeps the lines of several processes apart.
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

std::vector<std::string> blockProblems(const std::string& ledger)
{
    std::vector<std::string> problems;
    std::map<std::string, int> open; // block -> 1 handed out, 0 back (or never to come back)
    std::vector<std::string> order;
    std::istringstream in(ledger);
    std::string event, block;
    // Reads pairs of words, so an event at the very end without its second word is dropped.
    while (in >> event >> block) {
        if (event == "given") {
            open[block] = 1;
            order.push_back(block);
        } else if (event == "kept") {
            open[block] = 0;
        } else if (event == "freed") {
            open[block] = 0;
        } else if (event == "double") {
            problems.push_back("block " + block + " freed twice");
        } else if (event == "unknown") {
            problems.push_back("free of an address never handed out (process " + block + ")");
        } else {
            problems.push_back("ledger line '" + event + " " + block + "' not understood");
        }
    }
    // Walks the order of handing out, since the map would sort by text.
    for (const auto& b : order)
        if (open[b] == 1) {
            problems.push_back("block " + b + " never freed");
            // Keeps a block that was given twice from being reported twice.
            open[b] = 0;
        }
    return problems;
}

std::vector<std::string> blockProblems()
{
    std::string dir = stateDir();
    auto text = dir.empty() ? std::nullopt : readFile(dir + "/blocks");
    return blockProblems(text ? *text : std::string());
}

} // namespace sim
