// Between the main loop and the two protocols: one pass that serves one ready socket, the stopping steps,
// and the routing of every publication to its subscribers.
#pragma once

struct BrokerState;

int Protocol_initialize(BrokerState* state);
void Protocol_terminate();
void Protocol_timeslice();
void Protocol_closing();
