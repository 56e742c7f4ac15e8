// The subscription engine: every subscription and retained message of the broker, which clients receive a
// publication and at which QoS, and which retained messages match a filter. Knows neither sockets nor packets.
#pragma once
#include <cstdint>

#include "util/LinkedList.h"
#include "util/Tree.h"

// A string "begins with $SYS/" when its first five bytes are these (case-sensitive). Such topics live in
// containers of their own: ordinary wildcard subscribers ("#") never see them and they are never saved.
constexpr const char* SYS_TOPIC_PREFIX = "$SYS/";

// The result of SubscriptionEngines_subscribe when nothing was stored: the filter is empty or not a valid
// filter, the client identifier is missing, or the QoS is outside 0..2. The session layer reports the topic
// as not subscribed.
constexpr int SUBSCRIBE_REFUSED = -1;

struct Subscription {
    const char* clientID; // the client record's own identifier string: referenced, never released here
    char* topicName;      // the filter; owned by the stored subscription
    int qos;              // 0, 1 or 2
    int noLocal;          // the subscriber's own publications do not come back through this subscription
    int durable;          // belongs to a persistent session: counted in `changes` and saved
    int priority;         // 0 low, 1 normal, 2 high
    int wildcards;        // Topics_hasWildcards of topicName, fixed when the record is made
    // Engine-internal links of its indexes: for an exact filter in `subs`, the client's next subscription there
    // (client_index); for a filter in `wildcard_subs`, its place in that list, increasing along it.
    union {
        Subscription* next_of_client;
        int64_t order;
    };
};

struct RetainedPublication {
    char* topicName; // owned
    int qos;
    char* payload;   // owned, payloadlen bytes
    int payloadlen;  // always above 0 while the record exists
};

struct SubscriptionEngines {
    Tree* subs;                // exact filters not under "$SYS/": each node a LinkedList of Subscription of one topic
    LinkedList* wildcard_subs; // filters with wildcards not under "$SYS/", in the order they were added
    Tree* retaineds;           // RetainedPublication not under "$SYS/", by topic
    int changes;               // changes to persistent state since the last successful save of retained messages
    LinkedList* system_subs;   // filters under "$SYS/", with or without wildcards
    Tree* system_retaineds;    // RetainedPublication under "$SYS/", by topic
    // Every client with subscriptions in `subs`, found by its identifier: a table of the client's first such
    // subscription (open addressing, a power-of-two size), the others chained through next_of_client. It lets the
    // removal of all of a client's subscriptions visit the client's own topics, not every topic.
    Subscription** client_index;
    int client_index_size;
    int client_index_count;
    // The filters of `wildcard_subs` by the first level a matching topic must have: a tree of buckets by that
    // level, and the list of filters that name no such level ('+' or '#' first, or a leading '#'). A publication
    // looks only at its own level's bucket and at that list, merged back into the order of `wildcard_subs`.
    Tree* wildcard_levels;
    LinkedList* wildcard_anywhere;
    int64_t wildcard_order; // the order of the next filter to join wildcard_subs
    // Goes up with every change to either tree of retained messages: a walk over them notices a change under it.
    unsigned int retained_generation;
};

// One walk over the retained messages that match a filter, in topic order, handed out one at a time so that the
// caller can send each as it is found. The filter string is referred to, not copied: it must outlive the walk.
struct RetainedWalk {
    SubscriptionEngines* engine;
    Tree* tree;                 // retaineds or system_retaineds, by the filter
    const char* filter;
    int wildcards;              // 0: the filter is one topic, found by lookup
    TreeNode* node;             // the node of the message handed out last; nullptr before the first
    unsigned int generation;    // the engine's retained_generation when the walk started
    int finished;
};

SubscriptionEngines* SubscriptionEngines_initialize();
void SubscriptionEngines_terminate(SubscriptionEngines* engine);

// A new Subscription; the record takes over topicName and refers to clientID.
Subscription* Subscriptions_initialize(const char* clientID, char* topicName, int qos, int noLocal, int durable,
                                       int priority);

// The engine stores its own copy of the filter (held in the subscription's record): topicName stays the
// caller's. 1 when a subscription was added or any of its settings changed, 0 when an identical one existed,
// SUBSCRIBE_REFUSED when nothing was stored.
int SubscriptionEngines_subscribe(SubscriptionEngines* engine, const char* clientID, const char* topicName,
                                  int qos, int noLocal, int durable, int priority);

// Removes the client's subscription to exactly this filter. "#" removes every subscription of the client that is
// not under "$SYS/", "$SYS/#" every one that is: together they drop all of a client's subscriptions.
void SubscriptionEngines_unsubscribe(SubscriptionEngines* engine, const char* clientID, const char* topicName);

// Removes the client's subscription to exactly this filter: "#" and "$SYS/#" are filters like any other here.
void SubscriptionEngines_unsubscribeExactly(SubscriptionEngines* engine, const char* clientID, const char* filter);
// Copies of the filters of every subscription of the client, "$SYS/" ones included, in no particular order: the
// caller releases the list with its strings (LinkedList_free).
LinkedList* SubscriptionEngines_getFilters(SubscriptionEngines* engine, const char* clientID);

// One entry per client, holding the QoS and priority of its most specific matching filter. Only clientID,
// topicName, qos and priority of an entry are meaningful, and its strings belong to the stored subscriptions:
// release the list with LinkedList_free (entries, not strings) before the pass of the main loop ends.
LinkedList* SubscriptionEngines_getSubscribers(SubscriptionEngines* engine, const char* topic,
                                               const char* publisherID);

// Of a current filter a and a candidate filter b, the more specific one (one of the two pointers): the longer
// literal prefix before the first wildcard wins; on equal prefixes the candidate wins unless it goes on with '#'.
const char* SubscriptionEngines_mostSpecific(const char* a, const char* b);

// Stores a copy of the payload as the topic's retained message, replacing the one before; a length of 0
// deletes it. The empty topic is refused (nothing changes). Changes outside "$SYS/" are counted in `changes`.
void SubscriptionEngines_setRetained(SubscriptionEngines* engine, const char* topic, int qos, const char* payload,
                                     int len);

// The retained messages that match the filter, in topic order: references to the live records. Release only the
// list (LinkedList_freeNoContent), before anything can change the retained messages.
LinkedList* SubscriptionEngines_getRetained(SubscriptionEngines* engine, const char* filter);

// Starts a walk over the retained messages that match the filter; nothing is looked at until the first step.
void SubscriptionEngines_startRetainedWalk(SubscriptionEngines* engine, const char* filter, RetainedWalk* walk);
// The next matching retained message (a reference to the live record, good until the retained messages change),
// or nullptr when there is none left. A walk whose retained messages changed since it started hands out nothing
// more: the node it stood on may be gone.
RetainedPublication* SubscriptionEngines_nextRetained(RetainedWalk* walk);

// Deletes every retained message that matches the filter, each counted as a change. Filters under "$SYS/", and
// filters that are not valid, are refused with one log line.
void SubscriptionEngines_clearRetained(SubscriptionEngines* engine, const char* filter);

// Writes the retained messages and the durable subscriptions to the persistence files. 0 on success.
int SubscriptionEngines_save(SubscriptionEngines* engine);
