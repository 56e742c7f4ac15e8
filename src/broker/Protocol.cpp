// Between the main loop and the two protocols: one pass that serves one ready socket, the stopping steps,
// and the routing of every publication to its subscribers.
#include "broker/Protocol.h"

#include <poll.h>

#include "broker/Clients.h"
#include "util/StackTrace.h"

// Placeholder pass until the MQTT protocol is built: it waits as the socket wait would (up to one second,
// cut short by a signal) and, while stopping, finds no session with messages in flight.
int Protocol_initialize(BrokerState* state)
{
    FUNC_ENTRY;
    bstate = state;
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

void Protocol_terminate()
{
    FUNC_ENTRY;
    FUNC_EXIT;
}

void Protocol_closing()
{
    FUNC_ENTRY;
    bstate->state = STOPPED;
    FUNC_EXIT;
}

void Protocol_timeslice()
{
    FUNC_ENTRY;
    poll(nullptr, 0, 1000);
    if (bstate->state == STOPPING)
        Protocol_closing();
    FUNC_EXIT;
}
