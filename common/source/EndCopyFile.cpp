// Closing a copy session without staging it. The queue stays until the next
// session starts.
#define QIRM_MODULE "EndCopyFile"

#include "secureVexil.h"

bool secureVexil::EndCopyFile()
{
    l_state = 0;
    return true;
}
