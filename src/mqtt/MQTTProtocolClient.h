// Delivery of publications to clients and acknowledgement of publications from them: stored publications shared
// by reference count, message identifiers, inflight windows and priority queues, QoS 1 and 2 in both directions,
// re-sends, partly written QoS 0 messages and keep-alive. Session admission and closing are MQTTProtocol's.
#pragma once
#include <cstdint>

#include "util/LinkedList.h"

struct ClientRecord;
struct ClientMessage;
struct PublicationRecord;
struct Publish;

// One QoS 0 publication that the socket layer is still writing: the publication stays alive until it is done.
struct PendingQoS0Write {
    int socket;
    PublicationRecord* publication;
    ClientRecord* client;
};

// Message identifiers run from 1 to this value, then start again at 1.
constexpr int MAX_MSGID = 65534;
// The 80 % mark of a client's queue, and the count of dropped publications above which the client is failed.
constexpr int QUEUE_WARNING_PERCENT = 80;
constexpr int DISCARD_LIMIT_FACTOR = 10;

// A new publication with refcount 1 and copies of the topic and payload; len is the size it counts for.
PublicationRecord* MQTTProtocol_storePublication(Publish* publish, int* len);
// Drops one reference; the last one releases the publication.
void MQTTProtocol_removePublication(PublicationRecord* publication);

// A new message for the publication. When *message already carries a publication it is shared; otherwise the
// publication is stored and *message becomes the new message, so that every delivery of one routed publication
// shares one stored copy.
ClientMessage* MQTTProtocol_createMessage(Publish* publish, ClientMessage** message, int qos, int retain);
int MQTTProtocol_assignMsgId(ClientRecord* client);
// The message of the list that carries this identifier, or null.
ClientMessage* MQTTProtocol_findMessage(LinkedList* list, int msgid);

// Send results as the packet writers give them.
int MQTTProtocol_startPublish(ClientRecord* client, Publish* publish, int qos, int retain, ClientMessage** message);
int MQTTProtocol_startPublishCommon(ClientRecord* client, Publish* publish, int qos, int retain);
int MQTTProtocol_startQueuedPublish(ClientRecord* client, ClientMessage* message);
// 0 queued or dropped; -1 when the client dropped more than the discard limit (the router then fails it).
int MQTTProtocol_queuePublish(ClientRecord* client, Publish* publish, int qos, int retain, int priority,
                              ClientMessage** message);
// An acknowledged QoS 1 or 2 message (PUBACK, PUBCOMP, from MQTT and MQTT-S clients alike) counts as sent; it
// leaves the inflight window, and the queue moves on.
void MQTTProtocol_completeDelivery(ClientRecord* client, ClientMessage* message);
// Moves queued messages into flight while the window allows; 0, or the result of starting an MQTT-S registration.
int MQTTProtocol_processQueued(ClientRecord* client);

void MQTTProtocol_storeQoS0(ClientRecord* client, Publish* publish);
void MQTTProtocol_checkPendingWrites();
// Forgets the pending QoS 0 writes of a client whose session is closing.
void MQTTProtocol_removePendingWrites(ClientRecord* client);

int MQTTProtocol_handlePublishes(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handlePubacks(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handlePubrecs(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handlePubrels(void* packet, int socket, ClientRecord* client);
int MQTTProtocol_handlePubcomps(void* packet, int socket, ClientRecord* client);

// Housekeeping: the more-work flag.
int MQTTProtocol_retry(int64_t now, int do_retries);
// Re-sends what the client has not acknowledged within retry_interval; -1 when that closed the session (the
// record may then be released), else 0.
int MQTTProtocol_retries(int64_t now, ClientRecord* client);
void MQTTProtocol_keepalive(int64_t now);

// Message lists: each drops the publication reference of every message it releases.
void MQTTProtocol_emptyMessageList(LinkedList* list);
void MQTTProtocol_freeMessageList(LinkedList* list);
void MQTTProtocol_removeQoS0Messages(LinkedList* list);
// Releases every message of the list for which drop(message, context) is true.
typedef bool (*MessageFilter)(const ClientMessage* message, const void* context);
void MQTTProtocol_removeMessages(LinkedList* list, MessageFilter drop, const void* context);
