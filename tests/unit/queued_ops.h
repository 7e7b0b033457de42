// The operations a copy session holds, in the form the tests compare and print.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cfgEntry.h"

struct Op {
    int order;
    exmlMode mode;
    std::string src;
    std::string dst;
    bool operator==(const Op& o) const
    {
        return order == o.order && mode == o.mode && src == o.src && dst == o.dst;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Op& op)
{
    return out << "{" << op.order << " " << op.mode << " '" << op.src << "' -> '" << op.dst << "'}";
}

inline std::vector<Op> queuedOps(const std::vector<cfgEntry>& entries)
{
    std::vector<Op> ops;
    for (const cfgEntry& e : entries) {
        ops.push_back({e.order, e.mode, e.srcName, e.dstName});
    }
    return ops;
}
