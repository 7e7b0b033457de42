// The list file of the rollback mode.
#include "ListFile.h"

bool nextListedPath(std::istream& list, std::string& path)
{
    while (std::getline(list, path)) {
        if (!path.empty()) {
            return true;
        }
    }
    path.clear();
    return false;
}
