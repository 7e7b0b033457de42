// Pravik's entry point: one request per run, its result is the exit status.
#include "pravik.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (geteuid() != 0) {
        printf("\nUser need to have Administrator or root rights to run this executable.\n");
        return 0;
    }
    ParseRecord record;
    if (ProcessCommandLine(argc, argv, &record) == -1)
        return 0;
    if (record.inventory != 0)
        return Inventory(argv[0]);
    if (record.update != 0)
        return Execute(argv[0]);
    if (record.verify != 0)
        return Verify(argv[0], &record);
    return 0;
}
