// The subscription engine: every subscription and retained message of the broker, which clients receive a
// publication and at which QoS, and which retained messages match a filter. Knows neither sockets nor packets.
#include "subs/SubsEngine.h"

#include <cstdio>
#include <cstring>

#include "log/Log.h"
#include "persistence/Persistence.h"
#include "subs/Topics.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

constexpr size_t SYS_TOPIC_PREFIX_LENGTH = 5;
static_assert(SYS_TOPIC_PREFIX_LENGTH == sizeof("$SYS/") - 1);

// The remove-all values of unsubscribe: every ordinary subscription, every "$SYS/" subscription of a client.
constexpr const char* ALL_TOPICS = "#";
constexpr const char* ALL_SYS_TOPICS = "$SYS/#";
constexpr const char* WILDCARD_CHARACTERS = "+#";
constexpr int MAX_QOS = 2;

// Message numbers.
constexpr int MSG_FAILED_TO_REMOVE = 0;
constexpr int MSG_UPDATING_SUBSCRIPTION = 21;
constexpr int MSG_ADDING_SUBSCRIPTION = 22;
constexpr int MSG_REMOVING_SUBSCRIPTION = 23;
constexpr int MSG_CANDIDATE_SUBSCRIPTION = 24;
constexpr int MSG_ADDING_SUBSCRIBER = 25;
constexpr int MSG_MATCHING_RETAINED = 26;
constexpr int MSG_MATCHED_RETAINED = 27;
constexpr int MSG_CLEAR_RETAINED_REFUSED = 65;
constexpr int MSG_RETAINED_NOT_RESTORED = 66;
constexpr int MSG_SAVE_RETAINED_FAILED = 147;
constexpr int MSG_SAVE_SUBSCRIPTIONS_FAILED = 148;

bool isSysTopic(const char* topic)
{
    return strncmp(topic, SYS_TOPIC_PREFIX, SYS_TOPIC_PREFIX_LENGTH) == 0;
}

// The per-topic lists of `subs` all hold subscriptions to one topic, so a list is known by its first record.
// An empty list never stays in the tree; the empty topic stands in so that no path can read a missing record.
const char* topicOfList(void* list)
{
    LinkedListItem* first = static_cast<LinkedList*>(list)->first;
    return first ? static_cast<Subscription*>(first->content)->topicName : "";
}

// Tree order is strcmp order: a positive result sends the search to the greater side.
int SubscriptionEngines_topicListCompare(void* content, void* other, int contentFlag)
{
    const char* key = contentFlag ? topicOfList(other) : static_cast<const char*>(other);
    return strcmp(key, topicOfList(content));
}

int SubscriptionEngines_retainedCompare(void* content, void* other, int contentFlag)
{
    const char* key = contentFlag ? static_cast<RetainedPublication*>(other)->topicName
                                  : static_cast<const char*>(other);
    return strcmp(key, static_cast<RetainedPublication*>(content)->topicName);
}

int SubscriptionEngines_clientIDCompare(void* content, void* key)
{
    return strcmp(static_cast<Subscription*>(content)->clientID, static_cast<const char*>(key)) == 0;
}

bool isAcceptableSubscription(const char* clientID, const char* topicName, int qos)
{
    // An empty filter is a valid topic string but names nothing a client can be sent.
    return clientID != nullptr && topicName != nullptr && topicName[0] != '\0' && qos >= 0 && qos <= MAX_QOS &&
           Topics_isValidName(topicName);
}

void SubscriptionEngines_freeRetained(RetainedPublication* retained)
{
    FUNC_ENTRY;
    HEAP_FREE(retained->topicName);
    HEAP_FREE(retained->payload);
    HEAP_FREE(retained);
    FUNC_EXIT;
}

// Adds or updates the client's subscription in one list.
int SubscriptionEngines_subscribe1(SubscriptionEngines* engine, LinkedList* list, const char* clientID,
                                   char* topicName, int qos, int noLocal, int durable, int priority)
{
    FUNC_ENTRY;
    Subscription* existing = nullptr;
    LinkedListItem* item = nullptr;
    while (existing == nullptr && LinkedList_next(list, &item)) {
        Subscription* sub = static_cast<Subscription*>(item->content);
        if (strcmp(sub->clientID, clientID) == 0 && strcmp(sub->topicName, topicName) == 0)
            existing = sub;
    }

    int rc = 1;
    if (existing) {
        Log_message(TRACE_MINIMUM, MSG_UPDATING_SUBSCRIPTION, nullptr, clientID, topicName, qos);
        bool durableChanged = existing->durable != durable;
        bool settingsChanged = existing->qos != qos || existing->noLocal != noLocal || existing->priority != priority;
        if (durableChanged || (durable && settingsChanged))
            ++engine->changes;
        rc = durableChanged || settingsChanged;
        // The newer string is kept; the caller may hand back the very string that is stored.
        if (existing->topicName != topicName) {
            HEAP_FREE(existing->topicName);
            existing->topicName = topicName;
        }
        existing->qos = qos;
        existing->noLocal = noLocal;
        existing->durable = durable;
        existing->priority = priority;
    } else {
        Log_message(TRACE_MINIMUM, MSG_ADDING_SUBSCRIPTION, nullptr, clientID, topicName, qos);
        Subscription* sub = Subscriptions_initialize(clientID, topicName, qos, noLocal, durable, priority);
        if (sub) {
            LinkedList_append(list, sub, sizeof(Subscription));
            if (durable)
                ++engine->changes;
        } else {
            HEAP_FREE(topicName);
            rc = SUBSCRIBE_REFUSED;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// An exact filter: its per-topic list in `subs`, made and added when the topic has none.
int SubscriptionEngines_subscribe2(SubscriptionEngines* engine, const char* clientID, char* topicName, int qos,
                                   int noLocal, int durable, int priority)
{
    FUNC_ENTRY;
    TreeNode* node = Tree_find(engine->subs, topicName);
    LinkedList* list = node ? static_cast<LinkedList*>(node->content) : LinkedList_create();
    int rc = SubscriptionEngines_subscribe1(engine, list, clientID, topicName, qos, noLocal, durable, priority);
    // A new list joins the tree only now, since the tree orders lists by their first record.
    if (node == nullptr && list->count > 0)
        Tree_add(engine->subs, list, sizeof(LinkedList));
    else if (node == nullptr)
        LinkedList_free(list);
    FUNC_EXIT_RC(rc);
    return rc;
}

// Takes the client's subscriptions to topicName out of one list: the first one found, or all of the client's
// when topicName is the remove-all value. Returns the number taken.
int SubscriptionEngines_unsubscribe1(SubscriptionEngines* engine, LinkedList* list, const char* clientID,
                                     const char* topicName, const char* removeAllValue)
{
    FUNC_ENTRY;
    bool removeAll = strcmp(topicName, removeAllValue) == 0;
    int taken = 0;
    LinkedListItem* item = list->first;
    while (item) {
        LinkedListItem* next = item->next; // the item goes away when its record is removed
        Subscription* sub = static_cast<Subscription*>(item->content);
        if (strcmp(sub->clientID, clientID) == 0 && (removeAll || strcmp(sub->topicName, topicName) == 0)) {
            Log_message(TRACE_MINIMUM, MSG_REMOVING_SUBSCRIPTION, nullptr, clientID, sub->topicName, sub->qos);
            if (sub->durable)
                ++engine->changes;
            char* subTopic = sub->topicName;
            if (LinkedList_remove(list, sub))
                HEAP_FREE(subTopic);
            else
                Log_message(LOG_SEVERE, MSG_FAILED_TO_REMOVE, "Failed to remove subscription %s from client %s",
                            subTopic, clientID);
            ++taken;
            if (!removeAll)
                break;
        }
        item = next;
    }
    FUNC_EXIT_RC(taken);
    return taken;
}

// Whether unsubscribe1 with these arguments would leave the list empty.
bool leavesListEmpty(LinkedList* list, const char* clientID, const char* topicName, const char* removeAllValue)
{
    bool removeAll = strcmp(topicName, removeAllValue) == 0;
    if (!removeAll && list->count != 1)
        return false; // one record at most is taken
    LinkedListItem* item = nullptr;
    while (LinkedList_next(list, &item)) {
        Subscription* sub = static_cast<Subscription*>(item->content);
        if (strcmp(sub->clientID, clientID) != 0 || (!removeAll && strcmp(sub->topicName, topicName) != 0))
            return false;
    }
    return true;
}

// Removal from the per-topic lists of `subs`: the one list of an exact filter, or every list for "#". A list
// left empty is taken out of the tree and released. Lists that are about to empty leave the tree first, while
// their first record still gives their place; during a walk they are collected and handled after it, since
// taking a node out of the tree can move another list into that node.
void SubscriptionEngines_unsubscribeAll(SubscriptionEngines* engine, const char* clientID, const char* topicName)
{
    FUNC_ENTRY;
    LinkedList* emptied = LinkedList_create();
    if (strcmp(topicName, ALL_TOPICS) == 0) {
        TreeNode* node = nullptr;
        while ((node = Tree_nextElement(engine->subs, node)) != nullptr) {
            LinkedList* list = static_cast<LinkedList*>(node->content);
            if (leavesListEmpty(list, clientID, topicName, ALL_TOPICS))
                LinkedList_append(emptied, list, 0);
            else
                SubscriptionEngines_unsubscribe1(engine, list, clientID, topicName, ALL_TOPICS);
        }
    } else {
        TreeNode* node = Tree_find(engine->subs, const_cast<char*>(topicName));
        if (node) {
            LinkedList* list = static_cast<LinkedList*>(node->content);
            if (leavesListEmpty(list, clientID, topicName, ALL_TOPICS))
                LinkedList_append(emptied, list, 0);
            else
                SubscriptionEngines_unsubscribe1(engine, list, clientID, topicName, ALL_TOPICS);
        }
    }

    LinkedListItem* item = nullptr;
    while (LinkedList_next(emptied, &item)) {
        LinkedList* list = static_cast<LinkedList*>(item->content);
        Tree_remove(engine->subs, list);
        SubscriptionEngines_unsubscribe1(engine, list, clientID, topicName, ALL_TOPICS);
        LinkedList_free(list);
    }
    LinkedList_freeNoContent(emptied);
    FUNC_EXIT;
}

// Adds the candidate to the subscribers, or lets it decide the QoS and priority of the client's entry when it is
// the more specific filter. The entry then also carries that filter, so that a third matching filter of the
// same client is weighed against the most specific one so far, not against the first one matched.
void SubscriptionEngines_addSubscriber(LinkedList* subscribers, Subscription* candidate, int reportReplacement)
{
    FUNC_ENTRY;
    LinkedListItem* found = LinkedList_findItem(subscribers, const_cast<char*>(candidate->clientID),
                                                SubscriptionEngines_clientIDCompare);
    if (found) {
        Subscription* entry = static_cast<Subscription*>(found->content);
        if (SubscriptionEngines_mostSpecific(entry->topicName, candidate->topicName) == candidate->topicName) {
            entry->topicName = candidate->topicName;
            entry->qos = candidate->qos;
            entry->priority = candidate->priority;
            if (reportReplacement)
                printf("most specific %s, qos %d\n", candidate->topicName, candidate->qos);
        }
    } else {
        Log_message(TRACE_MINIMUM, MSG_ADDING_SUBSCRIBER, nullptr, candidate->clientID);
        Subscription* entry = static_cast<Subscription*>(HEAP_ALLOC(sizeof(Subscription)));
        if (entry) {
            *entry = Subscription{candidate->clientID, candidate->topicName, candidate->qos, 0, 0,
                                  candidate->priority, candidate->wildcards};
            LinkedList_append(subscribers, entry, sizeof(Subscription));
        }
    }
    FUNC_EXIT;
}

// The candidates of one list: filters that must match (`system_subs`, `wildcard_subs`), or the per-topic list
// of the publication's own topic, whose records match by construction.
void SubscriptionEngines_getSubscribers1(LinkedList* candidates, const char* topic, const char* publisherID,
                                         LinkedList* subscribers, int mustMatch)
{
    FUNC_ENTRY;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(candidates, &item)) {
        Subscription* sub = static_cast<Subscription*>(item->content);
        Log_message(TRACE_MAXIMUM, MSG_CANDIDATE_SUBSCRIPTION, nullptr, sub->clientID, sub->qos, sub->topicName);
        if (mustMatch && !Topics_matches(sub->topicName, sub->wildcards, topic))
            continue;
        if (sub->noLocal && publisherID && strcmp(sub->clientID, publisherID) == 0)
            continue;
        SubscriptionEngines_addSubscriber(subscribers, sub, mustMatch);
    }
    FUNC_EXIT;
}

void SubscriptionEngines_getSubscribers2(SubscriptionEngines* engine, const char* topic, const char* publisherID,
                                         LinkedList* subscribers)
{
    FUNC_ENTRY;
    TreeNode* node = Tree_find(engine->subs, const_cast<char*>(topic));
    if (node)
        SubscriptionEngines_getSubscribers1(static_cast<LinkedList*>(node->content), topic, publisherID,
                                            subscribers, 0);
    FUNC_EXIT;
}

// A zero-filled record with its own copy of the topic, or null when memory ran out.
RetainedPublication* SubscriptionEngines_newRetained(const char* topic)
{
    FUNC_ENTRY;
    RetainedPublication* retained = static_cast<RetainedPublication*>(HEAP_ALLOC(sizeof(RetainedPublication)));
    if (retained) {
        memset(retained, 0, sizeof(RetainedPublication));
        retained->topicName = HEAP_STRDUP(topic);
        if (retained->topicName == nullptr) {
            HEAP_FREE(retained);
            retained = nullptr;
        }
    }
    FUNC_EXIT;
    return retained;
}

void SubscriptionEngines_setRetained1(Tree* tree, const char* topic, int qos, const char* payload, int len)
{
    FUNC_ENTRY;
    TreeNode* node = Tree_find(tree, const_cast<char*>(topic));
    RetainedPublication* retained = node ? static_cast<RetainedPublication*>(node->content) : nullptr;
    if (len > 0) {
        // A payload of another length gets a new area before the old one goes, so that a failed allocation
        // leaves the previous message as it was.
        bool sameLength = retained && retained->payloadlen == len;
        char* area = sameLength ? retained->payload : static_cast<char*>(HEAP_ALLOC(static_cast<size_t>(len)));
        if (area && retained == nullptr) {
            retained = SubscriptionEngines_newRetained(topic);
            if (retained == nullptr) {
                HEAP_FREE(area);
                area = nullptr;
            }
        }
        if (area) {
            memcpy(area, payload, static_cast<size_t>(len));
            if (retained->payload != area) {
                if (retained->payload)
                    HEAP_FREE(retained->payload);
                retained->payload = area;
            }
            retained->qos = qos;
            retained->payloadlen = len;
            if (node == nullptr)
                Tree_add(tree, retained, static_cast<int>(sizeof(RetainedPublication)) + len);
        }
    } else if (len == 0 && retained) {
        Tree_remove(tree, retained);
        SubscriptionEngines_freeRetained(retained);
    }
    FUNC_EXIT;
}

void SubscriptionEngines_getRetained1(Tree* tree, const char* filter, LinkedList* matched)
{
    FUNC_ENTRY;
    if (Topics_hasWildcards(filter)) {
        TreeNode* node = nullptr;
        while ((node = Tree_nextElement(tree, node)) != nullptr) {
            RetainedPublication* retained = static_cast<RetainedPublication*>(node->content);
            Log_message(TRACE_MAXIMUM, MSG_MATCHING_RETAINED, nullptr, retained->topicName, filter);
            if (Topics_matches(filter, 1, retained->topicName)) {
                Log_message(TRACE_MAXIMUM, MSG_MATCHED_RETAINED, nullptr, retained->topicName, filter);
                LinkedList_append(matched, retained, 0);
            }
        }
    } else {
        TreeNode* node = Tree_find(tree, const_cast<char*>(filter));
        if (node) {
            RetainedPublication* retained = static_cast<RetainedPublication*>(node->content);
            Log_message(TRACE_MAXIMUM, MSG_MATCHED_RETAINED, nullptr, retained->topicName, filter);
            LinkedList_append(matched, retained, 0);
        }
    }
    FUNC_EXIT;
}

// Releasing everything at shutdown: the records' own strings here, the records with their containers after.
void SubscriptionEngines_freeRetaineds(Tree* tree)
{
    FUNC_ENTRY;
    TreeNode* node = nullptr;
    while ((node = Tree_nextElement(tree, node)) != nullptr) {
        RetainedPublication* retained = static_cast<RetainedPublication*>(node->content);
        HEAP_FREE(retained->topicName);
        HEAP_FREE(retained->payload);
    }
    Tree_free(tree);
    FUNC_EXIT;
}

void SubscriptionEngines_emptySubscriptions(LinkedList* list)
{
    FUNC_ENTRY;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(list, &item))
        HEAP_FREE(static_cast<Subscription*>(item->content)->topicName);
    LinkedList_empty(list);
    FUNC_EXIT;
}

void SubscriptionEngines_freeSubscriptions(LinkedList* list)
{
    FUNC_ENTRY;
    SubscriptionEngines_emptySubscriptions(list);
    LinkedList_free(list);
    FUNC_EXIT;
}

void SubscriptionEngines_freeSubscriptions1(Tree* tree)
{
    FUNC_ENTRY;
    TreeNode* node = nullptr;
    while ((node = Tree_nextElement(tree, node)) != nullptr)
        SubscriptionEngines_emptySubscriptions(static_cast<LinkedList*>(node->content));
    Tree_free(tree); // releases the emptied list heads as the tree's contents
    FUNC_EXIT;
}

// A retained message read back is kept only under a topic a client could have published it to.
bool isRestorableRetained(const RetainedPublication* retained)
{
    const char* topic = retained->topicName;
    return topic[0] != '\0' && Topics_isValidName(topic) && !Topics_hasWildcards(topic) && !isSysTopic(topic);
}

void SubscriptionEngines_restoreRetained(SubscriptionEngines* engine, RetainedPublication* retained)
{
    FUNC_ENTRY;
    if (!isRestorableRetained(retained)) {
        Log_message(LOG_INFO, MSG_RETAINED_NOT_RESTORED, nullptr, retained->topicName);
        SubscriptionEngines_freeRetained(retained);
    } else if (retained->qos < 0 || retained->qos > MAX_QOS) {
        Log_message(LOG_WARNING, -1, "Retained message on topic %s not restored: its QoS %d is not 0, 1 or 2",
                    retained->topicName, retained->qos);
        SubscriptionEngines_freeRetained(retained);
    } else {
        // A topic that comes twice keeps its later message, as a second publication would.
        void* replaced =
            Tree_add(engine->retaineds, retained, static_cast<int>(sizeof(RetainedPublication)) + retained->payloadlen);
        if (replaced != nullptr)
            SubscriptionEngines_freeRetained(static_cast<RetainedPublication*>(replaced));
    }
    FUNC_EXIT;
}

// The persistence files, when persistence is on: retained messages first, then the subscriptions, which go
// where a subscribe would put them. What is read back is no change to save.
void SubscriptionEngines_restore(SubscriptionEngines* engine)
{
    FUNC_ENTRY;
    if (Persistence_open_retained('r') != nullptr) {
        while (RetainedPublication* retained = Persistence_read_retained())
            SubscriptionEngines_restoreRetained(engine, retained);
        Persistence_close_common(0);
    }
    if (Persistence_open_subscriptions('r') != nullptr) {
        while (Subscription* sub = Persistence_read_subscription()) {
            SubscriptionEngines_subscribe(engine, sub->clientID, sub->topicName, sub->qos, sub->noLocal,
                                          sub->durable, sub->priority);
            HEAP_FREE(sub); // the engine took over the topic string
        }
        Persistence_close_common(0);
    }
    engine->changes = 0;
    FUNC_EXIT;
}

// Writes every retained message not under "$SYS/", in topic order. 0 when the file is complete and in place.
int SubscriptionEngines_saveRetaineds(SubscriptionEngines* engine)
{
    FUNC_ENTRY;
    // A file that cannot be created is a failed save, with or without messages to write: `changes` must keep
    // counting, and the subscription files stay as they are.
    int failed = Persistence_open_retained('w') == nullptr;
    TreeNode* node = nullptr;
    while (!failed && (node = Tree_nextElement(engine->retaineds, node)) != nullptr) {
        RetainedPublication* retained = static_cast<RetainedPublication*>(node->content);
        failed = Persistence_write_retained(retained->payload, retained->payloadlen, retained->qos,
                                            retained->topicName) != 0;
    }
    if (Persistence_close_common(failed) != 0)
        failed = 1;
    if (failed)
        Log_message(LOG_WARNING, MSG_SAVE_RETAINED_FAILED, nullptr);
    int rc = failed ? -1 : 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

// Writes the durable subscriptions of one list; 0 when every one was written.
int SubscriptionEngines_saveSubscriptions(LinkedList* list)
{
    FUNC_ENTRY;
    int rc = 0;
    LinkedListItem* item = nullptr;
    while (rc == 0 && LinkedList_next(list, &item)) {
        Subscription* sub = static_cast<Subscription*>(item->content);
        if (sub->durable)
            rc = Persistence_write_subscription(sub);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Writes the durable subscriptions: those with wildcards in the order they were added, then the exact ones in
// topic order. "$SYS/" subscriptions are never saved.
int SubscriptionEngines_saveSubscriptions1(SubscriptionEngines* engine)
{
    FUNC_ENTRY;
    int failed = Persistence_open_subscriptions('w') == nullptr;
    if (!failed)
        failed = SubscriptionEngines_saveSubscriptions(engine->wildcard_subs) != 0;
    TreeNode* node = nullptr;
    while (!failed && (node = Tree_nextElement(engine->subs, node)) != nullptr)
        failed = SubscriptionEngines_saveSubscriptions(static_cast<LinkedList*>(node->content)) != 0;
    if (Persistence_close_common(failed) != 0)
        failed = 1;
    if (failed)
        Log_message(LOG_WARNING, MSG_SAVE_SUBSCRIPTIONS_FAILED, nullptr);
    int rc = failed ? -1 : 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

} // namespace

SubscriptionEngines* SubscriptionEngines_initialize()
{
    FUNC_ENTRY;
    SubscriptionEngines* engine = static_cast<SubscriptionEngines*>(HEAP_ALLOC(sizeof(SubscriptionEngines)));
    if (engine) {
        engine->subs = Tree_create(SubscriptionEngines_topicListCompare);
        engine->wildcard_subs = LinkedList_create();
        engine->retaineds = Tree_create(SubscriptionEngines_retainedCompare);
        engine->changes = 0;
        engine->system_subs = LinkedList_create();
        engine->system_retaineds = Tree_create(SubscriptionEngines_retainedCompare);
        SubscriptionEngines_restore(engine);
    }
    FUNC_EXIT;
    return engine;
}

void SubscriptionEngines_terminate(SubscriptionEngines* engine)
{
    FUNC_ENTRY;
    if (engine) {
        SubscriptionEngines_freeRetaineds(engine->retaineds);
        SubscriptionEngines_freeRetaineds(engine->system_retaineds);
        SubscriptionEngines_freeSubscriptions(engine->wildcard_subs);
        SubscriptionEngines_freeSubscriptions(engine->system_subs);
        SubscriptionEngines_freeSubscriptions1(engine->subs);
        HEAP_FREE(engine);
    }
    FUNC_EXIT;
}

Subscription* Subscriptions_initialize(const char* clientID, char* topicName, int qos, int noLocal, int durable,
                                       int priority)
{
    FUNC_ENTRY;
    Subscription* sub = static_cast<Subscription*>(HEAP_ALLOC(sizeof(Subscription)));
    if (sub)
        *sub = Subscription{clientID, topicName, qos, noLocal, durable, priority, Topics_hasWildcards(topicName)};
    FUNC_EXIT;
    return sub;
}

int SubscriptionEngines_subscribe(SubscriptionEngines* engine, const char* clientID, char* topicName, int qos,
                                  int noLocal, int durable, int priority)
{
    FUNC_ENTRY;
    int rc = SUBSCRIBE_REFUSED;
    if (!isAcceptableSubscription(clientID, topicName, qos)) {
        if (topicName)
            HEAP_FREE(topicName);
    } else if (isSysTopic(topicName))
        rc = SubscriptionEngines_subscribe1(engine, engine->system_subs, clientID, topicName, qos, noLocal, durable,
                                            priority);
    else if (Topics_hasWildcards(topicName))
        rc = SubscriptionEngines_subscribe1(engine, engine->wildcard_subs, clientID, topicName, qos, noLocal,
                                            durable, priority);
    else
        rc = SubscriptionEngines_subscribe2(engine, clientID, topicName, qos, noLocal, durable, priority);
    FUNC_EXIT_RC(rc);
    return rc;
}

void SubscriptionEngines_unsubscribe(SubscriptionEngines* engine, const char* clientID, const char* topicName)
{
    FUNC_ENTRY;
    if (isSysTopic(topicName))
        SubscriptionEngines_unsubscribe1(engine, engine->system_subs, clientID, topicName, ALL_SYS_TOPICS);
    else {
        int wildcards = Topics_hasWildcards(topicName);
        if (wildcards)
            SubscriptionEngines_unsubscribe1(engine, engine->wildcard_subs, clientID, topicName, ALL_TOPICS);
        if (!wildcards || strcmp(topicName, ALL_TOPICS) == 0)
            SubscriptionEngines_unsubscribeAll(engine, clientID, topicName);
    }
    FUNC_EXIT;
}

LinkedList* SubscriptionEngines_getSubscribers(SubscriptionEngines* engine, const char* topic,
                                               const char* publisherID)
{
    FUNC_ENTRY;
    LinkedList* subscribers = LinkedList_create();
    if (isSysTopic(topic))
        SubscriptionEngines_getSubscribers1(engine->system_subs, topic, publisherID, subscribers, 1);
    else {
        SubscriptionEngines_getSubscribers1(engine->wildcard_subs, topic, publisherID, subscribers, 1);
        SubscriptionEngines_getSubscribers2(engine, topic, publisherID, subscribers);
    }
    FUNC_EXIT;
    return subscribers;
}

const char* SubscriptionEngines_mostSpecific(const char* a, const char* b)
{
    size_t prefixA = strcspn(a, WILDCARD_CHARACTERS);
    size_t prefixB = strcspn(b, WILDCARD_CHARACTERS);
    return (prefixB < prefixA || (prefixA == prefixB && b[prefixB] == '#')) ? a : b;
}

void SubscriptionEngines_setRetained(SubscriptionEngines* engine, const char* topic, int qos, const char* payload,
                                     int len)
{
    FUNC_ENTRY;
    // The empty topic is a valid topic string, but no subscriber could ever be given it back.
    if (topic != nullptr && topic[0] != '\0') {
        if (isSysTopic(topic))
            SubscriptionEngines_setRetained1(engine->system_retaineds, topic, qos, payload, len);
        else {
            ++engine->changes; // counted whatever follows, the deletion of a missing message included
            SubscriptionEngines_setRetained1(engine->retaineds, topic, qos, payload, len);
        }
    }
    FUNC_EXIT;
}

LinkedList* SubscriptionEngines_getRetained(SubscriptionEngines* engine, const char* filter)
{
    FUNC_ENTRY;
    LinkedList* matched = LinkedList_create();
    SubscriptionEngines_getRetained1(isSysTopic(filter) ? engine->system_retaineds : engine->retaineds, filter,
                                     matched);
    FUNC_EXIT;
    return matched;
}

void SubscriptionEngines_clearRetained(SubscriptionEngines* engine, const char* filter)
{
    FUNC_ENTRY;
    // An invalid filter would match nothing and report each retained message as a severe failure on the way.
    if (isSysTopic(filter) || !Topics_isValidName(filter))
        Log_message(LOG_AUDIT, MSG_CLEAR_RETAINED_REFUSED, nullptr, filter);
    else {
        // Collected first and removed after the walk: taking a node out of the tree can move another record
        // into it.
        LinkedList* matched = SubscriptionEngines_getRetained(engine, filter);
        LinkedListItem* item = nullptr;
        while (LinkedList_next(matched, &item)) {
            RetainedPublication* retained = static_cast<RetainedPublication*>(item->content);
            Tree_remove(engine->retaineds, retained);
            SubscriptionEngines_freeRetained(retained);
            ++engine->changes;
        }
        LinkedList_freeNoContent(matched);
    }
    FUNC_EXIT;
}

int SubscriptionEngines_save(SubscriptionEngines* engine)
{
    FUNC_ENTRY;
    // The subscriptions are written only after the retained messages are safely in place; a failed retained
    // save leaves `changes` counting, so that the next autosave tries again.
    int rc = SubscriptionEngines_saveRetaineds(engine);
    if (rc == 0) {
        engine->changes = 0;
        rc = SubscriptionEngines_saveSubscriptions1(engine);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}
