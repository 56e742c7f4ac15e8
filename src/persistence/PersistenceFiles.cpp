// The persistence files: retained messages, subscriptions and the session owners, their generations and records,
// and when they are saved. The configuration reader and the command file are not here.
#include "persistence/Persistence.h"
#include "persistence/PersistenceInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "broker/Clients.h"
#include "log/Log.h"
#include "log/Messages.h"
#include "subs/SubsEngine.h"
#include "subs/Topics.h"
#include "users/Users.h"
#include "util/Heap.h"
#include "util/LinkedList.h"
#include "util/PrivateFile.h"
#include "util/StackTrace.h"

// Catalogue texts that name the sets in the open messages. The owner set has none (every one of the catalogue's
// 107 lines is taken): its label is built in.
constexpr int LABEL_RETAINED = 139;
constexpr int LABEL_SUBSCRIPTIONS = 140;
constexpr int LABEL_OWNERS = -1;

// Message numbers of the persistence files.
constexpr int MSG_CANNOT_WRITE = 9;
constexpr int MSG_CANNOT_READ = 10;
constexpr int MSG_READING = 11;
constexpr int MSG_RETAINED_NOT_RESTORED = 66;
constexpr int MSG_AUTOSAVE_TIME = 101;
constexpr int MSG_HANGUP_SAVE = 104;
constexpr int MSG_HANGUP_NOTHING = 105;
constexpr int MSG_SUBSCRIPTION_DROPPED = 155;

constexpr int FIELD_BYTES = 4; // every integer of a record: 32-bit signed, little-endian
constexpr int MAX_QOS = 2;

enum PersistenceName : int { CURRENT_NAME, PREVIOUS_NAME, OLDEST_NAME, TEMPORARY_NAME, NAME_COUNT };

// The one persistence file open between an open and its close, with the names of its set.
struct PersistenceFile {
    FILE* file;
    char mode;                // 'r' or 'w'
    char* names[NAME_COUNT];  // behind persistence_location; kept from the open to the close
    const char* label;        // the catalogue text naming the set
    const char* reading;      // the generation being read: names[CURRENT_NAME] or names[PREVIOUS_NAME]
    long size;                // reading: the bytes the file holds
    long offset;              // reading: where the next field starts
};

static PersistenceFile open_file = {};

char* Persistence_addPrefix(const char* name)
{
    FUNC_ENTRY;
    const char* location = (broker_state != nullptr && broker_state->persistence_location != nullptr)
                               ? broker_state->persistence_location
                               : "";
    size_t length = strlen(location) + strlen(name) + 1;
    auto* prefixed = static_cast<char*>(HEAP_ALLOC(length));
    if (prefixed != nullptr)
        snprintf(prefixed, length, "%s%s", location, name);
    FUNC_EXIT;
    return prefixed;
}

static void Persistence_forgetNames()
{
    FUNC_ENTRY;
    for (char*& name : open_file.names) {
        if (name != nullptr)
            HEAP_FREE(name);
        name = nullptr;
    }
    open_file.reading = nullptr;
    FUNC_EXIT;
}

struct SetLabel {
    int number;
    const char* text;
};
// The sets' names when the catalogue has none for them.
constexpr SetLabel SET_LABELS[] = {
    {LABEL_RETAINED, "retained messages"},
    {LABEL_SUBSCRIPTIONS, "subscriptions"},
    {LABEL_OWNERS, "session owners"},
};

static const char* Persistence_label(int number)
{
    const char* label = Messages_get(number, LOG_INFO);
    for (const SetLabel& builtIn : SET_LABELS) {
        if (label == nullptr && builtIn.number == number)
            label = builtIn.text;
    }
    return label;
}

static int Persistence_exists(const char* name)
{
    struct stat status {};
    return stat(name, &status) == 0;
}

// Reading takes the current generation, or the previous one when the current is missing: a save interrupted
// between moving the current file aside and putting the new one in its place leaves exactly that.
static FILE* Persistence_openForReading()
{
    FUNC_ENTRY;
    const char* label = open_file.label;
    open_file.reading = open_file.names[CURRENT_NAME];
    FILE* file = fopen(open_file.reading, "rb");
    if (file == nullptr && errno == ENOENT && open_file.names[PREVIOUS_NAME] != nullptr) {
        file = fopen(open_file.names[PREVIOUS_NAME], "rb");
        if (file != nullptr) {
            Log_message(LOG_WARNING, -1, "The %s file %s is missing; reading the previous generation %s", label,
                        open_file.reading, open_file.names[PREVIOUS_NAME]);
            open_file.reading = open_file.names[PREVIOUS_NAME];
        }
    }
    struct stat status {};
    if (file != nullptr && fstat(fileno(file), &status) != 0) {
        fclose(file);
        file = nullptr;
    }
    if (file == nullptr)
        Log_message(LOG_WARNING, MSG_CANNOT_READ, nullptr, label, open_file.names[CURRENT_NAME], label);
    else {
        Log_message(LOG_INFO, MSG_READING, nullptr, label, open_file.reading);
        open_file.size = static_cast<long>(status.st_size);
        open_file.offset = 0;
    }
    FUNC_EXIT;
    return file;
}

FILE* Persistence_open_common(char mode, const char* current, const char* previous, const char* oldest,
                              const char* temporary, int label)
{
    FUNC_ENTRY;
    if (open_file.file != nullptr)
        Persistence_close_common(1); // only one file is open at a time: one left open is given up
    Persistence_forgetNames();
    const char* names[NAME_COUNT] = {current, previous, oldest, temporary};
    for (int name = 0; name < NAME_COUNT; ++name)
        open_file.names[name] = Persistence_addPrefix(names[name]);
    open_file.mode = mode;
    open_file.label = Persistence_label(label);
    open_file.file = nullptr;

    // With persistence off there is no file, and nothing on disk changes.
    int enabled = broker_state != nullptr && broker_state->persistence;
    for (char* name : open_file.names)
        enabled = enabled && name != nullptr;
    if (enabled && mode == 'w') {
        // Written beside the generations and moved into place only when complete (see the close).
        open_file.file = PrivateFile_open(open_file.names[TEMPORARY_NAME], 0);
        if (open_file.file == nullptr)
            Log_message(LOG_WARNING, MSG_CANNOT_WRITE, nullptr, open_file.label, open_file.names[TEMPORARY_NAME],
                        open_file.label);
    } else if (enabled)
        open_file.file = Persistence_openForReading();
    if (open_file.file == nullptr)
        Persistence_forgetNames(); // there is nothing to close
    FUNC_EXIT;
    return open_file.file;
}

FILE* Persistence_open_retained(char mode)
{
    FUNC_ENTRY;
    FILE* file = Persistence_open_common(mode, RETAINED_FILE, RETAINED_PREVIOUS, RETAINED_OLDEST,
                                         RETAINED_TEMPORARY, LABEL_RETAINED);
    FUNC_EXIT;
    return file;
}

FILE* Persistence_open_subscriptions(char mode)
{
    FUNC_ENTRY;
    FILE* file = Persistence_open_common(mode, SUBSCRIPTIONS_FILE, SUBSCRIPTIONS_PREVIOUS, SUBSCRIPTIONS_OLDEST,
                                         SUBSCRIPTIONS_TEMPORARY, LABEL_SUBSCRIPTIONS);
    FUNC_EXIT;
    return file;
}

FILE* Persistence_open_owners(char mode)
{
    FUNC_ENTRY;
    FILE* file = Persistence_open_common(mode, OWNERS_FILE, OWNERS_PREVIOUS, OWNERS_OLDEST, OWNERS_TEMPORARY,
                                         LABEL_OWNERS);
    FUNC_EXIT;
    return file;
}

// The directory that holds the file: what comes before its last '/', or the working directory.
static void Persistence_syncDirectory(const char* name)
{
    FUNC_ENTRY;
    char* directory = HEAP_STRDUP(name);
    if (directory != nullptr) {
        char* slash = strrchr(directory, '/');
        const char* path = ".";
        if (slash == directory)
            path = "/";
        else if (slash != nullptr) {
            *slash = '\0';
            path = directory;
        }
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd); // the renames survive a power loss too; a file system that cannot do this still renamed
            close(fd);
        }
        HEAP_FREE(directory);
    }
    FUNC_EXIT;
}

// The complete temporary file takes the current name. The generations rotate first (oldest deleted, previous
// to oldest, current to previous), but only when there is a current file: after an interrupted save the
// previous generation is the last complete one and stays where it is. At every moment a complete generation is
// under the current name or, while the new one is being put in place, under the previous name.
static int Persistence_install()
{
    FUNC_ENTRY;
    int rc = 0;
    char** names = open_file.names;
    int rotated = 0;
    if (Persistence_exists(names[CURRENT_NAME])) {
        remove(names[OLDEST_NAME]);
        rename(names[PREVIOUS_NAME], names[OLDEST_NAME]); // there may be no previous generation yet
        rotated = rename(names[CURRENT_NAME], names[PREVIOUS_NAME]) == 0;
    }
    if (rename(names[TEMPORARY_NAME], names[CURRENT_NAME]) != 0) {
        Log_message(LOG_WARNING, -1, "Cannot rename %s to %s: %s; the %s of the previous save stay in place",
                    names[TEMPORARY_NAME], names[CURRENT_NAME], strerror(errno), open_file.label);
        if (rotated) {
            rename(names[PREVIOUS_NAME], names[CURRENT_NAME]);
            rename(names[OLDEST_NAME], names[PREVIOUS_NAME]);
        }
        remove(names[TEMPORARY_NAME]);
        rc = -1;
    } else {
        Persistence_syncDirectory(names[CURRENT_NAME]);
        remove(names[OLDEST_NAME]);
        // New generations are made private; one written before that became the previous generation just now.
        if (rotated)
            PrivateFile_restrict(names[PREVIOUS_NAME]);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Persistence_close_common(int failed)
{
    FUNC_ENTRY;
    int rc = 0;
    if (open_file.file != nullptr) {
        FILE* file = open_file.file;
        open_file.file = nullptr;
        if (open_file.mode == 'r') {
            fclose(file);
            remove(open_file.names[OLDEST_NAME]);
        } else {
            // The data must be on disk before the rename makes it the current generation.
            if (!failed && (fflush(file) != 0 || fsync(fileno(file)) != 0))
                failed = 1;
            if (fclose(file) != 0)
                failed = 1;
            if (failed) {
                remove(open_file.names[TEMPORARY_NAME]); // the generations were never touched
                rc = -1;
            } else
                rc = Persistence_install();
        }
    }
    Persistence_forgetNames();
    FUNC_EXIT_RC(rc);
    return rc;
}

/* ---------------------------------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------------------------------- */

// The field helpers below stay out of the stack trace: a save runs them for every field of every record, which
// would push everything else out of the trace ring.

// Zero bytes never make a good field: writing none is a failed write.
static int Persistence_writeBytes(const void* data, int length)
{
    if (open_file.file == nullptr || open_file.mode != 'w' || data == nullptr || length <= 0)
        return -1;
    return fwrite(data, 1, static_cast<size_t>(length), open_file.file) == static_cast<size_t>(length) ? 0 : -1;
}

static int Persistence_writeInt(int value)
{
    auto bits = static_cast<uint32_t>(value);
    unsigned char bytes[FIELD_BYTES];
    for (int i = 0; i < FIELD_BYTES; ++i)
        bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    return Persistence_writeBytes(bytes, FIELD_BYTES);
}

// A string field: its length, then its bytes without a terminating zero.
static int Persistence_writeText(const char* text)
{
    int length = (text != nullptr) ? static_cast<int>(strlen(text)) : 0;
    int rc = Persistence_writeInt(length);
    if (Persistence_writeBytes(text, length) != 0)
        rc = -1;
    return rc;
}

int Persistence_write_retained(const char* payload, int payloadlen, int qos, const char* topic)
{
    FUNC_ENTRY;
    int rc = 0;
    // Every field is written even after one failed; the result tells that the record is not good.
    if (Persistence_writeInt(payloadlen) != 0)
        rc = -1;
    if (Persistence_writeBytes(payload, payloadlen) != 0)
        rc = -1;
    if (Persistence_writeInt(qos) != 0)
        rc = -1;
    if (Persistence_writeText(topic) != 0)
        rc = -1;
    FUNC_EXIT_RC(rc);
    return rc;
}

int Persistence_write_subscription(const Subscription* subscription)
{
    FUNC_ENTRY;
    int rc = 0;
    if (Persistence_writeText(subscription->clientID) != 0)
        rc = -1;
    if (Persistence_writeInt(subscription->noLocal) != 0)
        rc = -1;
    if (Persistence_writeInt(subscription->qos) != 0)
        rc = -1;
    if (Persistence_writeText(subscription->topicName) != 0)
        rc = -1;
    FUNC_EXIT_RC(rc);
    return rc;
}

int Persistence_write_owner(const char* clientID, const char* owner)
{
    FUNC_ENTRY;
    int rc = 0;
    if (Persistence_writeText(clientID) != 0)
        rc = -1;
    if (Persistence_writeInt((owner == nullptr) ? OWNER_NO_USER : OWNER_USER) != 0)
        rc = -1;
    if (owner != nullptr && Persistence_writeText(owner) != 0)
        rc = -1;
    FUNC_EXIT_RC(rc);
    return rc;
}

// The end of the reading at a point the file cannot be trusted beyond: named with the file and the offset.
static void Persistence_badRecord(long offset, const char* reason)
{
    FUNC_ENTRY;
    Log_message(LOG_WARNING, -1, "Persistence file %s: %s at offset %ld; the rest of the file is not read",
                open_file.reading, reason, offset);
    FUNC_EXIT;
}

static long Persistence_bytesLeft()
{
    return open_file.size - open_file.offset;
}

// Reads exactly `length` bytes, or reports the record as cut short. 1 when they were read.
static int Persistence_readExactly(void* buffer, long length)
{
    long start = open_file.offset;
    int complete = fread(buffer, 1, static_cast<size_t>(length), open_file.file) == static_cast<size_t>(length);
    open_file.offset += length;
    if (!complete)
        Persistence_badRecord(start, "the record is cut short");
    return complete;
}

// One integer field. At the start of a record the end of the file is the normal end of the reading: 0 without a
// message. Otherwise 1 with the value, or 0 after reporting the cut record.
static int Persistence_readInt(int* value, int recordStart)
{
    if (open_file.file == nullptr || open_file.mode != 'r')
        return 0;
    if (recordStart && Persistence_bytesLeft() == 0)
        return 0;
    unsigned char bytes[FIELD_BYTES];
    if (Persistence_bytesLeft() < FIELD_BYTES) {
        Persistence_badRecord(open_file.offset, "the record is cut short");
        return 0;
    }
    if (!Persistence_readExactly(bytes, FIELD_BYTES))
        return 0;
    uint32_t bits = 0;
    for (int i = 0; i < FIELD_BYTES; ++i)
        bits |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    *value = static_cast<int>(bits);
    return 1;
}

// A length and its bytes, as a new zero-terminated area. The length is checked against what the file still
// holds before anything is allocated: a stated size the file cannot hold ends the reading. Zero bytes are a
// short record. Null at the end or at a bad point.
static char* Persistence_readField(int* length, const char* what, int recordStart)
{
    FUNC_ENTRY;
    char* area = nullptr;
    long at = open_file.offset;
    if (Persistence_readInt(length, recordStart)) {
        char reason[128];
        if (*length <= 0) {
            snprintf(reason, sizeof(reason), "the %s length %d is not above 0", what, *length);
            Persistence_badRecord(at, reason);
        } else if (*length > Persistence_bytesLeft()) {
            snprintf(reason, sizeof(reason), "the %s length %d is more than the %ld bytes left", what, *length,
                     Persistence_bytesLeft());
            Persistence_badRecord(at, reason);
        } else if ((area = static_cast<char*>(HEAP_ALLOC(static_cast<size_t>(*length) + 1))) != nullptr) {
            if (Persistence_readExactly(area, *length))
                area[*length] = '\0';
            else {
                HEAP_FREE(area);
                area = nullptr;
            }
        }
    }
    FUNC_EXIT;
    return area;
}

static void Persistence_freeIf(char* area)
{
    if (area != nullptr)
        HEAP_FREE(area);
}

// A string read from the file stands for all of its bytes only when none of them is a zero.
static int Persistence_isWholeText(const char* text, int length)
{
    return strlen(text) == static_cast<size_t>(length);
}

RetainedPublication* Persistence_read_retained()
{
    FUNC_ENTRY;
    RetainedPublication* retained = nullptr;
    int done = 0;
    while (!done) {
        int payloadlen = 0;
        int qos = 0;
        int topiclen = 0;
        char* payload = Persistence_readField(&payloadlen, "payload", 1);
        char* topic = nullptr;
        done = 1;
        if (payload != nullptr && Persistence_readInt(&qos, 0))
            topic = Persistence_readField(&topiclen, "topic", 0);
        if (topic == nullptr)
            Persistence_freeIf(payload);
        else if (!Persistence_isWholeText(topic, topiclen)) {
            // "a\0b" would come back as the topic "a": the record is refused and the reading goes on.
            Log_message(LOG_INFO, MSG_RETAINED_NOT_RESTORED, nullptr, topic);
            HEAP_FREE(topic);
            HEAP_FREE(payload);
            done = 0;
        } else if ((retained = static_cast<RetainedPublication*>(HEAP_ALLOC(sizeof(RetainedPublication)))) ==
                   nullptr) {
            HEAP_FREE(topic);
            HEAP_FREE(payload);
        } else
            *retained = RetainedPublication{topic, qos, payload, payloadlen};
    }
    FUNC_EXIT;
    return retained;
}

// With both a password file and an access-rule file, the subscriptions of a session with a known owner are held
// to that owner's rules as they are now: a user removed from the password file keeps only the default rules.
static int Persistence_ownerMayRead(const ClientRecord* client, const char* filter)
{
    if (broker_state->password_file == nullptr || broker_state->acl_file == nullptr || !client->owned)
        return 1;
    return Users_authoriseByName(client->owner, client->clientID, filter, ACTION_SUBSCRIBE);
}

// Why a subscription read from the file cannot be restored, or null when it can.
static const char* Persistence_subscriptionFault(const char* clientID, int idlen, const char* filter, int filterlen,
                                                 int qos)
{
    if (!Persistence_isWholeText(clientID, idlen))
        return "the client identifier holds a zero byte";
    if (!Persistence_isWholeText(filter, filterlen) || filter[0] == '\0' || !Topics_isValidName(filter))
        return "the topic filter is not valid";
    if (qos < 0 || qos > MAX_QOS)
        return "the QoS is not 0, 1 or 2";
    return nullptr;
}

ClientRecord* Persistence_createDefaultClient(char* clientID)
{
    FUNC_ENTRY;
    auto* client = static_cast<ClientRecord*>(HEAP_ALLOC(sizeof(ClientRecord)));
    if (client != nullptr) {
        memset(client, 0, sizeof(ClientRecord));
        client->clientID = clientID;
        client->protocol = PROTOCOL_MQTT;
        Clients_initializeLists(client);
    }
    FUNC_EXIT;
    return client;
}

// The size with which the session layer counts a client record in its trees.
static int Persistence_clientRecordSize(const ClientRecord* client)
{
    return static_cast<int>(sizeof(ClientRecord) + strlen(client->clientID) + 1 + 3 * sizeof(LinkedList));
}

// The record of the identifier among the disconnected clients, created there when there is none. Takes over the
// identifier; null when no record could be made (the identifier is released then).
static ClientRecord* Persistence_parkedClient(char* clientID)
{
    FUNC_ENTRY;
    ClientRecord* client = nullptr;
    Tree* disconnected = broker_state->disconnected_clients;
    TreeNode* node = Tree_find(disconnected, clientID);
    if (node != nullptr) {
        client = static_cast<ClientRecord*>(node->content);
        HEAP_FREE(clientID);
    } else if ((client = Persistence_createDefaultClient(clientID)) != nullptr)
        Tree_add(disconnected, client, Persistence_clientRecordSize(client));
    else
        HEAP_FREE(clientID);
    FUNC_EXIT;
    return client;
}

Subscription* Persistence_read_subscription()
{
    FUNC_ENTRY;
    Subscription* subscription = nullptr;
    int done = (broker_state == nullptr || broker_state->disconnected_clients == nullptr);
    while (!done) {
        int idlen = 0;
        int noLocal = 0;
        int qos = 0;
        int filterlen = 0;
        long at = open_file.offset;
        char* clientID = Persistence_readField(&idlen, "client identifier", 1);
        char* filter = nullptr;
        done = 1;
        if (clientID != nullptr && Persistence_readInt(&noLocal, 0) && Persistence_readInt(&qos, 0))
            filter = Persistence_readField(&filterlen, "topic filter", 0);
        if (filter == nullptr)
            Persistence_freeIf(clientID);
        else if (const char* fault = Persistence_subscriptionFault(clientID, idlen, filter, filterlen, qos)) {
            // A sound record with a value the broker cannot use: this one is dropped, the reading goes on.
            Log_message(LOG_WARNING, -1, "Persistence file %s: subscription of client %s to %s at offset %ld not "
                        "restored: %s", open_file.reading, clientID, filter, at, fault);
            HEAP_FREE(clientID);
            HEAP_FREE(filter);
            done = 0;
        } else if (ClientRecord* client = Persistence_parkedClient(clientID); client == nullptr)
            HEAP_FREE(filter);
        else if (!Persistence_ownerMayRead(client, filter)) {
            Log_message(LOG_WARNING, MSG_SUBSCRIPTION_DROPPED, nullptr, client->clientID, filter);
            HEAP_FREE(filter);
            done = 0;
        } else if ((subscription = Subscriptions_initialize(client->clientID, filter, qos, noLocal != 0, 1,
                                                            PRIORITY_NORMAL)) == nullptr)
            HEAP_FREE(filter);
    }
    FUNC_EXIT;
    return subscription;
}

// The owner kind decides how long the record is: an unknown one ends the reading. 1 when the record was read,
// with the user name (or null) in *owner.
static int Persistence_readOwnerFields(char** owner, int* namelen)
{
    FUNC_ENTRY;
    int read = 0;
    int kind = -1;
    long at = open_file.offset;
    *owner = nullptr;
    if (Persistence_readInt(&kind, 0)) {
        if (kind == OWNER_NO_USER)
            read = 1;
        else if (kind == OWNER_USER)
            read = (*owner = Persistence_readField(namelen, "user name", 0)) != nullptr;
        else {
            char reason[64];
            snprintf(reason, sizeof(reason), "the owner kind %d is neither 0 nor 1", kind);
            Persistence_badRecord(at, reason);
        }
    }
    FUNC_EXIT_RC(read);
    return read;
}

ClientRecord* Persistence_read_owner()
{
    FUNC_ENTRY;
    ClientRecord* client = nullptr;
    int done = (broker_state == nullptr || broker_state->disconnected_clients == nullptr);
    while (!done) {
        int idlen = 0;
        int namelen = 0;
        long at = open_file.offset;
        char* owner = nullptr;
        char* clientID = Persistence_readField(&idlen, "client identifier", 1);
        done = 1;
        if (clientID == nullptr || !Persistence_readOwnerFields(&owner, &namelen))
            Persistence_freeIf(clientID);
        else if (!Persistence_isWholeText(clientID, idlen) ||
                 (owner != nullptr && !Persistence_isWholeText(owner, namelen))) {
            // A sound record that names nobody a client could be: this one is dropped, the reading goes on.
            Log_message(LOG_WARNING, -1, "Persistence file %s: owner record of client %s at offset %ld not "
                        "restored: a string holds a zero byte", open_file.reading, clientID, at);
            HEAP_FREE(clientID);
            Persistence_freeIf(owner);
            done = 0;
        } else if ((client = Persistence_parkedClient(clientID)) == nullptr)
            Persistence_freeIf(owner);
        else {
            Persistence_freeIf(client->owner); // a client named twice keeps its later owner
            client->owner = owner;
            client->owned = 1;
        }
    }
    FUNC_EXIT;
    return client;
}

void Persistence_restore_owners()
{
    FUNC_ENTRY;
    if (Persistence_open_owners('r') != nullptr) {
        while (Persistence_read_owner() != nullptr) {
        }
        Persistence_close_common(0);
    }
    FUNC_EXIT;
}

// The owners of the persistent sessions of one client tree; 0 when every one was written.
static int Persistence_writeOwners(Tree* clients)
{
    FUNC_ENTRY;
    int rc = 0;
    TreeNode* node = nullptr;
    while (rc == 0 && clients != nullptr && (node = Tree_nextElement(clients, node)) != nullptr) {
        const auto* client = static_cast<ClientRecord*>(node->content);
        if (client->owned && !client->cleansession && !client->outbound)
            rc = Persistence_write_owner(client->clientID, client->owner);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Persistence_save_owners()
{
    FUNC_ENTRY;
    int failed = Persistence_open_owners('w') == nullptr;
    if (!failed)
        failed = Persistence_writeOwners(broker_state->clients) != 0 ||
                 Persistence_writeOwners(broker_state->disconnected_clients) != 0;
    if (Persistence_close_common(failed) != 0)
        failed = 1;
    if (failed)
        Log_message(LOG_WARNING, -1, "Cannot write the session owners file; the subscriptions are not saved");
    int rc = failed ? -1 : 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

/* ---------------------------------------------------------------------------------------------------------------
 * When the files are saved
 * ------------------------------------------------------------------------------------------------------------- */

void Persistence_autosave(BrokerState* state, int64_t now)
{
    FUNC_ENTRY;
    SubscriptionEngines* engine = state->subscription_engines;
    if (state->persistence && engine != nullptr) {
        if (!state->autosave_on_changes && state->autosave_interval > 0 && engine->changes > 0 &&
            difftime(static_cast<time_t>(now), static_cast<time_t>(state->last_autosave)) >
                state->autosave_interval) {
            Log_message(LOG_INFO, MSG_AUTOSAVE_TIME, nullptr, state->autosave_interval);
            SubscriptionEngines_save(engine);
            state->last_autosave = now;
        }
        if (state->hup_received) {
            if (engine->changes <= 0)
                Log_message(LOG_INFO, MSG_HANGUP_NOTHING, nullptr);
            else {
                Log_message(LOG_INFO, MSG_HANGUP_SAVE, nullptr);
                SubscriptionEngines_save(engine);
            }
            state->hup_received = 0;
        }
    }
    FUNC_EXIT;
}
