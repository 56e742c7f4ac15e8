// The subscription engine: every subscription and retained message of the broker, which clients receive a
// publication and at which QoS, and which retained messages match a filter. Knows neither sockets nor packets.
#include "subs/SubsEngine.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

// The client index (see SubscriptionEngines): the slot of a client is found by hashing its identifier and
// probing forwards. Index internals, like the containers', report no stack-trace entries.
bool client_index_complete = true; // false once a subscription could not be indexed: removals then walk the tree

uint32_t SubscriptionEngines_hash(const char* text)
{
    uint32_t hash = 2166136261u; // FNV-1a
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text); *at != '\0'; ++at)
        hash = (hash ^ *at) * 16777619u;
    return hash;
}

// The slot that holds the client, or the empty slot where it would go; -1 when the table has no slots yet.
int SubscriptionEngines_clientSlot(SubscriptionEngines* engine, const char* clientID)
{
    if (engine->client_index_size == 0)
        return -1;
    int mask = engine->client_index_size - 1;
    int slot = static_cast<int>(SubscriptionEngines_hash(clientID) & static_cast<uint32_t>(mask));
    while (engine->client_index[slot] != nullptr && strcmp(engine->client_index[slot]->clientID, clientID) != 0)
        slot = (slot + 1) & mask;
    return slot;
}

// Room for one more client: the table doubles when it would be more than half full.
bool SubscriptionEngines_growClientIndex(SubscriptionEngines* engine)
{
    if (2 * (engine->client_index_count + 1) <= engine->client_index_size)
        return true;
    int size = (engine->client_index_size == 0) ? 256 : 2 * engine->client_index_size;
    auto* table = static_cast<Subscription**>(HEAP_ALLOC(sizeof(Subscription*) * static_cast<size_t>(size)));
    if (table == nullptr)
        return false; // reported by the heap
    memset(table, 0, sizeof(Subscription*) * static_cast<size_t>(size));
    Subscription** old = engine->client_index;
    int old_size = engine->client_index_size;
    engine->client_index = table;
    engine->client_index_size = size;
    for (int index = 0; index < old_size; ++index) {
        if (old[index] != nullptr)
            table[SubscriptionEngines_clientSlot(engine, old[index]->clientID)] = old[index];
    }
    if (old != nullptr)
        HEAP_FREE(old);
    return true;
}

// Empties a slot, moving later entries of its probe run back so that every entry stays reachable.
void SubscriptionEngines_clearClientSlot(SubscriptionEngines* engine, int slot)
{
    int mask = engine->client_index_size - 1;
    engine->client_index[slot] = nullptr;
    --engine->client_index_count;
    for (int next = (slot + 1) & mask; engine->client_index[next] != nullptr; next = (next + 1) & mask) {
        Subscription* moved = engine->client_index[next];
        engine->client_index[next] = nullptr;
        engine->client_index[SubscriptionEngines_clientSlot(engine, moved->clientID)] = moved;
    }
}

// A subscription that has joined a per-topic list of `subs`.
void SubscriptionEngines_indexSubscription(SubscriptionEngines* engine, Subscription* sub)
{
    int slot = SubscriptionEngines_clientSlot(engine, sub->clientID);
    if (slot < 0 || engine->client_index[slot] == nullptr) {
        if (!SubscriptionEngines_growClientIndex(engine)) {
            client_index_complete = false;
            sub->next_of_client = nullptr;
            return;
        }
        slot = SubscriptionEngines_clientSlot(engine, sub->clientID);
        ++engine->client_index_count;
        sub->next_of_client = nullptr;
    } else
        sub->next_of_client = engine->client_index[slot];
    engine->client_index[slot] = sub;
}

// A subscription that is leaving its per-topic list.
void SubscriptionEngines_unindexSubscription(SubscriptionEngines* engine, Subscription* sub)
{
    int slot = SubscriptionEngines_clientSlot(engine, sub->clientID);
    if (slot < 0 || engine->client_index[slot] == nullptr)
        return;
    Subscription** link = &engine->client_index[slot];
    while (*link != nullptr && *link != sub)
        link = &(*link)->next_of_client;
    if (*link != nullptr)
        *link = sub->next_of_client;
    if (engine->client_index[slot] == nullptr)
        SubscriptionEngines_clearClientSlot(engine, slot);
}

int SubscriptionEngines_listTopicCompare(const void* a, const void* b)
{
    return strcmp(topicOfList(*static_cast<LinkedList* const*>(a)), topicOfList(*static_cast<LinkedList* const*>(b)));
}

// The wildcard index (see SubscriptionEngines). A filter whose first level is a literal matches only topics whose
// first level is that literal (levels are what lies between '/', empty ones skipped, as the matching counts them);
// a filter that begins with '#' is matched from its end and names no first level.
bool wildcard_index_complete = true; // false once a filter could not be indexed: publications then scan them all

struct LevelKey {
    const char* start;
    size_t length;
};

struct WildcardBucket {
    LinkedList* subs; // Subscription records of wildcard_subs, in its order
    size_t length;
    char level[1]; // allocated to the level's length, NUL-terminated
};

// The first non-empty level of a topic string; false when it has none.
bool firstLevel(const char* text, LevelKey* key)
{
    while (*text == '/')
        ++text;
    if (*text == '\0')
        return false;
    const char* end = strchr(text, '/');
    *key = LevelKey{text, (end == nullptr) ? strlen(text) : static_cast<size_t>(end - text)};
    return true;
}

// The first level that a topic must have to match the filter; false when the filter names none.
bool filterLevel(const char* filter, LevelKey* key)
{
    if (filter[0] == '#' || !firstLevel(filter, key))
        return false;
    return !(key->length == 1 && (key->start[0] == '+' || key->start[0] == '#'));
}

int SubscriptionEngines_bucketCompare(void* content, void* other, int contentFlag)
{
    auto* bucket = static_cast<WildcardBucket*>(content);
    LevelKey key = contentFlag ? LevelKey{static_cast<WildcardBucket*>(other)->level,
                                          static_cast<WildcardBucket*>(other)->length}
                               : *static_cast<LevelKey*>(other);
    size_t common = (key.length < bucket->length) ? key.length : bucket->length;
    int rc = memcmp(key.start, bucket->level, common);
    return (rc != 0) ? rc : (key.length > bucket->length) - (key.length < bucket->length);
}

// The bucket of a level, made when `create` is set and there is none; null otherwise.
WildcardBucket* SubscriptionEngines_bucket(SubscriptionEngines* engine, LevelKey* key, bool create)
{
    TreeNode* node = Tree_find(engine->wildcard_levels, key);
    WildcardBucket* bucket = node ? static_cast<WildcardBucket*>(node->content) : nullptr;
    if (bucket == nullptr && create) {
        bucket = static_cast<WildcardBucket*>(HEAP_ALLOC(sizeof(WildcardBucket) + key->length));
        LinkedList* subs = (bucket == nullptr) ? nullptr : LinkedList_create();
        if (subs == nullptr) {
            if (bucket != nullptr)
                HEAP_FREE(bucket);
            return nullptr; // reported by the heap
        }
        bucket->subs = subs;
        bucket->length = key->length;
        memcpy(bucket->level, key->start, key->length);
        bucket->level[key->length] = '\0';
        Tree_add(engine->wildcard_levels, bucket, static_cast<int>(sizeof(WildcardBucket) + key->length));
    }
    return bucket;
}

// A filter that has just joined wildcard_subs, at its end.
void SubscriptionEngines_indexWildcard(SubscriptionEngines* engine, Subscription* sub)
{
    sub->order = engine->wildcard_order++;
    LevelKey key{};
    LinkedList* list = engine->wildcard_anywhere;
    if (filterLevel(sub->topicName, &key)) {
        WildcardBucket* bucket = SubscriptionEngines_bucket(engine, &key, true);
        list = (bucket == nullptr) ? nullptr : bucket->subs;
    }
    int before = (list == nullptr) ? 0 : list->count;
    if (list != nullptr)
        LinkedList_append(list, sub, 0);
    if (list == nullptr || list->count == before)
        wildcard_index_complete = false;
}

// A filter that is leaving wildcard_subs.
void SubscriptionEngines_unindexWildcard(SubscriptionEngines* engine, Subscription* sub)
{
    LevelKey key{};
    if (!filterLevel(sub->topicName, &key))
        LinkedList_detach(engine->wildcard_anywhere, sub);
    else if (WildcardBucket* bucket = SubscriptionEngines_bucket(engine, &key, false)) {
        LinkedList_detach(bucket->subs, sub);
        if (bucket->subs->count == 0) {
            Tree_remove(engine->wildcard_levels, bucket);
            LinkedList_freeNoContent(bucket->subs);
            HEAP_FREE(bucket);
        }
    }
}

// Which index a list's records are in, so that a removal takes them out of it.
enum class Indexed { none, byClient, byLevel };

bool isAcceptableSubscription(const char* clientID, const char* topicName, int qos)
{
    // An empty filter is a valid topic string but names nothing a client can be sent.
    return clientID != nullptr && topicName != nullptr && topicName[0] != '\0' && qos >= 0 && qos <= MAX_QOS &&
           Topics_isValidName(topicName);
}

// The subscriptions of one exact topic in `subs`: the list (first, so that the list's release is the block's) and
// the list's own node in the tree, in one block.
struct TopicList {
    LinkedList list;
    TreeNode node;
};

LinkedList* SubscriptionEngines_newTopicList()
{
    auto* topic = static_cast<TopicList*>(HEAP_ALLOC(sizeof(TopicList)));
    if (topic != nullptr)
        LinkedList_initialize(&topic->list);
    return (topic == nullptr) ? nullptr : &topic->list;
}

// A subscription as the engine stores it: the record, its item in its list and its filter in one block (the record
// first, so that the list's removals release the whole block as the record's content).
struct StoredSubscription {
    Subscription sub;
    LinkedListItem item;
};

// The stored record of a new subscription, with its own copy of the filter.
StoredSubscription* SubscriptionEngines_newStored(const char* clientID, const char* topicName, int qos, int noLocal,
                                                  int durable, int priority)
{
    size_t length = strlen(topicName) + 1;
    auto* stored = static_cast<StoredSubscription*>(HEAP_ALLOC(sizeof(StoredSubscription) + length));
    if (stored != nullptr) {
        char* filter = reinterpret_cast<char*>(stored + 1);
        memcpy(filter, topicName, length);
        stored->sub = Subscription{clientID, filter, qos, noLocal, durable, priority, Topics_hasWildcards(filter),
                                   nullptr};
    }
    return stored;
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
                                   const char* topicName, int qos, int noLocal, int durable, int priority)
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
        existing->qos = qos;
        existing->noLocal = noLocal;
        existing->durable = durable;
        existing->priority = priority;
    } else {
        Log_message(TRACE_MINIMUM, MSG_ADDING_SUBSCRIPTION, nullptr, clientID, topicName, qos);
        StoredSubscription* stored =
            SubscriptionEngines_newStored(clientID, topicName, qos, noLocal, durable, priority);
        if (stored) {
            LinkedList_appendNoAlloc(list, &stored->sub, &stored->item, sizeof(Subscription));
            if (durable)
                ++engine->changes;
        } else
            rc = SUBSCRIBE_REFUSED;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// An exact filter: its per-topic list in `subs`, made and added when the topic has none.
int SubscriptionEngines_subscribe2(SubscriptionEngines* engine, const char* clientID, const char* topicName, int qos,
                                   int noLocal, int durable, int priority)
{
    FUNC_ENTRY;
    TreeNode* node = Tree_find(engine->subs, const_cast<char*>(topicName));
    LinkedList* list = node ? static_cast<LinkedList*>(node->content) : SubscriptionEngines_newTopicList();
    if (list == nullptr) { // reported by the heap
        int refused = SUBSCRIBE_REFUSED;
        FUNC_EXIT_RC(refused);
        return refused;
    }
    int before = list->count;
    int rc = SubscriptionEngines_subscribe1(engine, list, clientID, topicName, qos, noLocal, durable, priority);
    if (list->count > before)
        SubscriptionEngines_indexSubscription(engine, static_cast<Subscription*>(list->last->content));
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
                                     const char* topicName, const char* removeAllValue,
                                     Indexed indexed = Indexed::none)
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
            if (indexed == Indexed::byClient)
                SubscriptionEngines_unindexSubscription(engine, sub);
            else if (indexed == Indexed::byLevel)
                SubscriptionEngines_unindexWildcard(engine, sub);
            if (!LinkedList_remove(list, sub)) { // the record goes with its filter and its item
                Log_message(LOG_SEVERE, MSG_FAILED_TO_REMOVE, "Failed to remove subscription %s from client %s",
                            subTopic, clientID);
                // It is still in the list but no longer in the index: the index is not to be trusted any more.
                client_index_complete = client_index_complete && indexed != Indexed::byClient;
                wildcard_index_complete = wildcard_index_complete && indexed != Indexed::byLevel;
            }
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

// One per-topic list met by a removal: taken now, or, when the removal leaves it empty, collected to be taken out of
// the tree afterwards (its first record still gives its place until then).
void SubscriptionEngines_unsubscribeList(SubscriptionEngines* engine, LinkedList* list, const char* clientID,
                                         const char* topicName, LinkedList* emptied)
{
    if (leavesListEmpty(list, clientID, topicName, ALL_TOPICS))
        LinkedList_append(emptied, list, 0);
    else
        SubscriptionEngines_unsubscribe1(engine, list, clientID, topicName, ALL_TOPICS, Indexed::byClient);
}

// The per-topic lists that hold the client, in topic order (the order of a walk of the tree); null when none.
LinkedList** SubscriptionEngines_listsOfClient(SubscriptionEngines* engine, const char* clientID, int* count)
{
    *count = 0;
    int slot = SubscriptionEngines_clientSlot(engine, clientID);
    Subscription* first = (slot < 0) ? nullptr : engine->client_index[slot];
    for (Subscription* sub = first; sub != nullptr; sub = sub->next_of_client)
        ++*count;
    LinkedList** lists = (*count == 0) ? nullptr
        : static_cast<LinkedList**>(HEAP_ALLOC(sizeof(LinkedList*) * static_cast<size_t>(*count)));
    if (lists == nullptr) {
        *count = 0;
        return nullptr;
    }
    int found = 0;
    for (Subscription* sub = first; sub != nullptr; sub = sub->next_of_client) {
        TreeNode* node = Tree_find(engine->subs, sub->topicName);
        if (node != nullptr)
            lists[found++] = static_cast<LinkedList*>(node->content);
    }
    *count = found;
    qsort(lists, static_cast<size_t>(found), sizeof(LinkedList*), SubscriptionEngines_listTopicCompare);
    return lists;
}

// Removal from the per-topic lists of `subs`: the one list of an exact filter, or every list for "#". A list
// left empty is taken out of the tree and released. Lists that are about to empty leave the tree first, while
// their first record still gives their place; during a walk they are collected and handled after it, since
// taking a node out of the tree can move another list into that node. For "#" only the client's own lists are
// visited, in the order a walk of the tree would meet them: the other lists hold nothing to remove.
void SubscriptionEngines_unsubscribeAll(SubscriptionEngines* engine, const char* clientID, const char* topicName)
{
    FUNC_ENTRY;
    LinkedList* emptied = LinkedList_create();
    if (strcmp(topicName, ALL_TOPICS) == 0 && !client_index_complete) {
        TreeNode* node = nullptr;
        while ((node = Tree_nextElement(engine->subs, node)) != nullptr)
            SubscriptionEngines_unsubscribeList(engine, static_cast<LinkedList*>(node->content), clientID, topicName,
                                                emptied);
    } else if (strcmp(topicName, ALL_TOPICS) == 0) {
        int count = 0;
        LinkedList** lists = SubscriptionEngines_listsOfClient(engine, clientID, &count);
        for (int index = 0; index < count; ++index)
            SubscriptionEngines_unsubscribeList(engine, lists[index], clientID, topicName, emptied);
        if (lists != nullptr)
            HEAP_FREE(lists);
    } else {
        TreeNode* node = Tree_find(engine->subs, const_cast<char*>(topicName));
        if (node)
            SubscriptionEngines_unsubscribeList(engine, static_cast<LinkedList*>(node->content), clientID, topicName,
                                                emptied);
    }

    LinkedListItem* item = nullptr;
    while (LinkedList_next(emptied, &item)) {
        LinkedList* list = static_cast<LinkedList*>(item->content);
        Tree_remove(engine->subs, list);
        SubscriptionEngines_unsubscribe1(engine, list, clientID, topicName, ALL_TOPICS, Indexed::byClient);
        LinkedList_free(list);
    }
    LinkedList_freeNoContent(emptied);
    FUNC_EXIT;
}

// Adds the candidate to the subscribers, or lets it decide the QoS and priority of the client's entry when it is
// the more specific filter. The entry then also carries that filter, so that a third matching filter of the
// same client is weighed against the most specific one so far, not against the first one matched. The client's
// entry is looked for among the first `searchable` entries (all of them when negative): the caller knows that
// the later ones cannot be the client's.
void SubscriptionEngines_addSubscriber(LinkedList* subscribers, Subscription* candidate, int reportReplacement,
                                       int searchable)
{
    FUNC_ENTRY;
    LinkedListItem* found = nullptr;
    int looked = 0;
    for (LinkedListItem* item = subscribers->first; item && (searchable < 0 || looked < searchable);
         item = item->next, ++looked) {
        if (SubscriptionEngines_clientIDCompare(item->content, const_cast<char*>(candidate->clientID))) {
            found = item;
            break;
        }
    }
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
                                  candidate->priority, candidate->wildcards, nullptr};
            LinkedList_append(subscribers, entry, sizeof(Subscription));
        }
    }
    FUNC_EXIT;
}

// The candidates of one list: filters that must match (`system_subs`, `wildcard_subs`), or the per-topic list
// of the publication's own topic, whose records match by construction. A per-topic list holds each client once
// (its records all have the same filter), so its clients are looked for only among the entries made before it.
void SubscriptionEngines_considerCandidate(Subscription* sub, const char* topic, const char* publisherID,
                                          LinkedList* subscribers, int mustMatch, int searchable)
{
    Log_message(TRACE_MAXIMUM, MSG_CANDIDATE_SUBSCRIPTION, nullptr, sub->clientID, sub->qos, sub->topicName);
    if (mustMatch && !Topics_matches(sub->topicName, sub->wildcards, topic))
        return;
    if (sub->noLocal && publisherID && strcmp(sub->clientID, publisherID) == 0)
        return;
    SubscriptionEngines_addSubscriber(subscribers, sub, mustMatch, searchable);
}

void SubscriptionEngines_getSubscribers1(LinkedList* candidates, const char* topic, const char* publisherID,
                                         LinkedList* subscribers, int mustMatch)
{
    FUNC_ENTRY;
    int searchable = mustMatch ? -1 : subscribers->count;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(candidates, &item))
        SubscriptionEngines_considerCandidate(static_cast<Subscription*>(item->content), topic, publisherID,
                                              subscribers, mustMatch, searchable);
    FUNC_EXIT;
}

// The filters of wildcard_subs that can match the topic, in the order of wildcard_subs: those of the topic's own
// first level and those that name no first level, merged by their places in the list. The others could not
// match; they are passed over only while no trace line is to be written for every filter looked at.
void SubscriptionEngines_getWildcardSubscribers(SubscriptionEngines* engine, const char* topic,
                                                const char* publisherID, LinkedList* subscribers)
{
    FUNC_ENTRY;
    LevelKey key{};
    WildcardBucket* bucket = firstLevel(topic, &key) ? SubscriptionEngines_bucket(engine, &key, false) : nullptr;
    LinkedListItem* ofLevel = (bucket == nullptr) ? nullptr : bucket->subs->first;
    LinkedListItem* anywhere = engine->wildcard_anywhere->first;
    while (ofLevel != nullptr || anywhere != nullptr) {
        LinkedListItem** next = &anywhere;
        if (anywhere == nullptr || (ofLevel != nullptr && static_cast<Subscription*>(ofLevel->content)->order <
                                                              static_cast<Subscription*>(anywhere->content)->order))
            next = &ofLevel;
        Subscription* sub = static_cast<Subscription*>((*next)->content);
        *next = (*next)->next;
        SubscriptionEngines_considerCandidate(sub, topic, publisherID, subscribers, 1, -1);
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
    LinkedList_empty(list); // each record holds its filter and its item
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
        ++engine->retained_generation;
        void* replaced =
            Tree_add(engine->retaineds, retained, static_cast<int>(sizeof(RetainedPublication)) + retained->payloadlen);
        if (replaced != nullptr)
            SubscriptionEngines_freeRetained(static_cast<RetainedPublication*>(replaced));
    }
    FUNC_EXIT;
}

// The persistence files, when persistence is on: retained messages first, then the owners of the sessions, then
// the subscriptions, which go where a subscribe would put them (the owners come first: a subscription read back
// is checked against its owner's access rules). What is read back is no change to save.
void SubscriptionEngines_restore(SubscriptionEngines* engine)
{
    FUNC_ENTRY;
    if (Persistence_open_retained('r') != nullptr) {
        while (RetainedPublication* retained = Persistence_read_retained())
            SubscriptionEngines_restoreRetained(engine, retained);
        Persistence_close_common(0);
    }
    Persistence_restore_owners();
    if (Persistence_open_subscriptions('r') != nullptr) {
        while (Subscription* sub = Persistence_read_subscription()) {
            SubscriptionEngines_subscribe(engine, sub->clientID, sub->topicName, sub->qos, sub->noLocal,
                                          sub->durable, sub->priority);
            HEAP_FREE(sub->topicName); // the engine stores a copy
            HEAP_FREE(sub);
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
        if (engine->subs != nullptr)
            Tree_holdNodes(engine->subs, 0, static_cast<int>(offsetof(TopicList, node)));
        engine->wildcard_subs = LinkedList_create();
        engine->retaineds = Tree_create(SubscriptionEngines_retainedCompare);
        engine->changes = 0;
        engine->system_subs = LinkedList_create();
        engine->system_retaineds = Tree_create(SubscriptionEngines_retainedCompare);
        engine->client_index = nullptr;
        engine->client_index_size = 0;
        engine->client_index_count = 0;
        engine->wildcard_levels = Tree_create(SubscriptionEngines_bucketCompare);
        engine->wildcard_anywhere = LinkedList_create();
        engine->wildcard_order = 0;
        engine->retained_generation = 0;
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
        if (engine->client_index != nullptr)
            HEAP_FREE(engine->client_index);
        TreeNode* node = nullptr;
        while ((node = Tree_nextElement(engine->wildcard_levels, node)) != nullptr)
            LinkedList_freeNoContent(static_cast<WildcardBucket*>(node->content)->subs);
        Tree_free(engine->wildcard_levels); // the buckets are the tree's contents
        LinkedList_freeNoContent(engine->wildcard_anywhere);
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
        *sub = Subscription{clientID, topicName, qos, noLocal, durable, priority, Topics_hasWildcards(topicName),
                            nullptr};
    FUNC_EXIT;
    return sub;
}

int SubscriptionEngines_subscribe(SubscriptionEngines* engine, const char* clientID, const char* topicName,
                                  int qos, int noLocal, int durable, int priority)
{
    FUNC_ENTRY;
    int rc = SUBSCRIBE_REFUSED;
    if (!isAcceptableSubscription(clientID, topicName, qos))
        ; // nothing stored
    else if (isSysTopic(topicName))
        rc = SubscriptionEngines_subscribe1(engine, engine->system_subs, clientID, topicName, qos, noLocal, durable,
                                            priority);
    else if (Topics_hasWildcards(topicName)) {
        int before = engine->wildcard_subs->count;
        rc = SubscriptionEngines_subscribe1(engine, engine->wildcard_subs, clientID, topicName, qos, noLocal,
                                            durable, priority);
        if (engine->wildcard_subs->count > before)
            SubscriptionEngines_indexWildcard(engine, static_cast<Subscription*>(engine->wildcard_subs->last->content));
    }
    else
        rc = SubscriptionEngines_subscribe2(engine, clientID, topicName, qos, noLocal, durable, priority);
    FUNC_EXIT_RC(rc);
    return rc;
}

namespace {

void SubscriptionEngines_copyFiltersOf(LinkedList* list, const char* clientID, LinkedList* filters)
{
    LinkedListItem* item = nullptr;
    while (LinkedList_next(list, &item)) {
        const Subscription* sub = static_cast<Subscription*>(item->content);
        if (strcmp(sub->clientID, clientID) == 0)
            LinkedList_append(filters, HEAP_STRDUP(sub->topicName), strlen(sub->topicName) + 1);
    }
}

} // namespace

LinkedList* SubscriptionEngines_getFilters(SubscriptionEngines* engine, const char* clientID)
{
    FUNC_ENTRY;
    LinkedList* filters = LinkedList_create();
    SubscriptionEngines_copyFiltersOf(engine->wildcard_subs, clientID, filters);
    SubscriptionEngines_copyFiltersOf(engine->system_subs, clientID, filters);
    if (client_index_complete) {
        int slot = SubscriptionEngines_clientSlot(engine, clientID);
        for (Subscription* sub = (slot < 0) ? nullptr : engine->client_index[slot]; sub != nullptr;
             sub = sub->next_of_client)
            LinkedList_append(filters, HEAP_STRDUP(sub->topicName), strlen(sub->topicName) + 1);
    } else {
        TreeNode* node = nullptr;
        while ((node = Tree_nextElement(engine->subs, node)) != nullptr)
            SubscriptionEngines_copyFiltersOf(static_cast<LinkedList*>(node->content), clientID, filters);
    }
    FUNC_EXIT;
    return filters;
}

void SubscriptionEngines_unsubscribeExactly(SubscriptionEngines* engine, const char* clientID, const char* filter)
{
    FUNC_ENTRY;
    constexpr const char* NO_REMOVE_ALL = ""; // no filter is empty: the list's removal takes one filter only
    if (isSysTopic(filter))
        SubscriptionEngines_unsubscribe1(engine, engine->system_subs, clientID, filter, NO_REMOVE_ALL);
    else if (Topics_hasWildcards(filter))
        SubscriptionEngines_unsubscribe1(engine, engine->wildcard_subs, clientID, filter, NO_REMOVE_ALL,
                                         Indexed::byLevel);
    else
        SubscriptionEngines_unsubscribeAll(engine, clientID, filter); // one exact filter: never "#"
    FUNC_EXIT;
}

void SubscriptionEngines_unsubscribe(SubscriptionEngines* engine, const char* clientID, const char* topicName)
{
    FUNC_ENTRY;
    if (isSysTopic(topicName))
        SubscriptionEngines_unsubscribe1(engine, engine->system_subs, clientID, topicName, ALL_SYS_TOPICS);
    else {
        int wildcards = Topics_hasWildcards(topicName);
        if (wildcards)
            SubscriptionEngines_unsubscribe1(engine, engine->wildcard_subs, clientID, topicName, ALL_TOPICS,
                                             Indexed::byLevel);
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
        if (wildcard_index_complete && Log_getSettings()->trace_level > TRACE_MAXIMUM)
            SubscriptionEngines_getWildcardSubscribers(engine, topic, publisherID, subscribers);
        else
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
        ++engine->retained_generation;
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
    RetainedWalk walk;
    SubscriptionEngines_startRetainedWalk(engine, filter, &walk);
    while (RetainedPublication* retained = SubscriptionEngines_nextRetained(&walk))
        LinkedList_append(matched, retained, 0);
    FUNC_EXIT;
    return matched;
}

void SubscriptionEngines_startRetainedWalk(SubscriptionEngines* engine, const char* filter, RetainedWalk* walk)
{
    FUNC_ENTRY;
    *walk = RetainedWalk{};
    walk->engine = engine;
    walk->tree = isSysTopic(filter) ? engine->system_retaineds : engine->retaineds;
    walk->filter = filter;
    walk->wildcards = Topics_hasWildcards(filter);
    walk->generation = engine->retained_generation;
    FUNC_EXIT;
}

RetainedPublication* SubscriptionEngines_nextRetained(RetainedWalk* walk)
{
    FUNC_ENTRY;
    RetainedPublication* found = nullptr;
    // Nothing changes the retained messages while a subscription's are sent; should that ever happen, the walk
    // stops rather than step from a node that may have been released.
    if (!walk->finished && walk->generation != walk->engine->retained_generation) {
        walk->finished = 1;
        Log_message(LOG_WARNING, -1, "Retained messages changed while those matching %s were being sent; the rest "
                    "of them are not sent", walk->filter);
    }
    if (walk->finished) {
        // nothing more to hand out
    } else if (!walk->wildcards) {
        walk->finished = 1;
        TreeNode* node = Tree_find(walk->tree, const_cast<char*>(walk->filter));
        if (node) {
            found = static_cast<RetainedPublication*>(node->content);
            Log_message(TRACE_MAXIMUM, MSG_MATCHED_RETAINED, nullptr, found->topicName, walk->filter);
        }
    } else {
        while (found == nullptr && (walk->node = Tree_nextElement(walk->tree, walk->node)) != nullptr) {
            auto* retained = static_cast<RetainedPublication*>(walk->node->content);
            Log_message(TRACE_MAXIMUM, MSG_MATCHING_RETAINED, nullptr, retained->topicName, walk->filter);
            if (Topics_matches(walk->filter, 1, retained->topicName)) {
                Log_message(TRACE_MAXIMUM, MSG_MATCHED_RETAINED, nullptr, retained->topicName, walk->filter);
                found = retained;
            }
        }
        if (walk->node == nullptr)
            walk->finished = 1;
    }
    FUNC_EXIT;
    return found;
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
            ++engine->retained_generation;
        }
        LinkedList_freeNoContent(matched);
    }
    FUNC_EXIT;
}

int SubscriptionEngines_save(SubscriptionEngines* engine)
{
    FUNC_ENTRY;
    // The subscriptions are written only after the retained messages are safely in place; a failed retained
    // save leaves `changes` counting, so that the next autosave tries again. The owners of the sessions go before
    // the subscriptions: should the save stop between the two, no subscription on disk lacks its owner.
    int rc = SubscriptionEngines_saveRetaineds(engine);
    if (rc == 0) {
        engine->changes = 0;
        rc = Persistence_save_owners();
    }
    if (rc == 0)
        rc = SubscriptionEngines_saveSubscriptions1(engine);
    FUNC_EXIT_RC(rc);
    return rc;
}
