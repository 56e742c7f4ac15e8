// Between the main loop and the two protocols: one pass that serves one ready socket, the stopping steps,
// and the routing of every publication to its subscribers. The sessions themselves are the protocols' business.
#pragma once

struct BrokerState;
struct ClientRecord;
struct ClientMessage;
struct Publish;

// The publisher identity of the broker's own publications; no client can have it (it holds "$" and "/").
constexpr const char* INTERNAL_CLIENT_ID = "$SYS/INTERNAL/CLIENT";
// A publication to this prefix followed by a client identifier reaches that client directly.
constexpr const char* DIRECT_CLIENT_PREFIX = "$SYS/client/";

int Protocol_initialize(BrokerState* state);
void Protocol_terminate();
void Protocol_timeslice();
void Protocol_closing();

// The common handling of an incoming PUBLISH from any client; socket 0 is a publication made inside the broker,
// which is not released here. The result is that of the acknowledgement sent, or 0.
int Protocol_handlePublishes(Publish* publish, int socket, ClientRecord* client, const char* clientID);
// Routes one publication from clientID (a client identifier or INTERNAL_CLIENT_ID) to its subscribers.
void Protocol_processPublication(Publish* publish, const char* clientID);
// Delivers one publication to one client, or queues it; -1 when the client's connection failed. Every delivery of
// one routed publication is given the same *message, through which they share one stored publication.
int Protocol_startOrQueuePublish(ClientRecord* client, Publish* publish, int qos, int retained, int priority,
                                 ClientMessage** message);

ClientRecord* Protocol_getclientbyaddr(const char* address);
ClientRecord* Protocol_getoutboundclient(int socket);
int Protocol_hasInflight(ClientRecord* client);
// 1 while the broker is not running, or for an outbound client whose bridge connection is not running.
int Protocol_isPaused(ClientRecord* client);
// 1 when the topic begins with "$SYS/": such publications are not counted in the statistics.
bool Protocol_isSysTopic(const char* topic);
// 1 when clientID begins with prefix; the compare function of the clientid_prefixes list.
int Protocol_prefixMatches(void* prefix, void* clientID);
