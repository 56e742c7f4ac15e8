// The configuration reader: the keyword-driven configuration file, its listener and connection sections, and the
// password and access-rule files it names. The persistence files and the command file are not here.
#include "persistence/Persistence.h"
#include "persistence/PersistenceInternal.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <type_traits>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "log/Log.h"
#include "net/Socket.h"
#include "subs/Topics.h"
#include "users/Users.h"
#include "util/Heap.h"
#include "util/LinkedList.h"
#include "util/StackTrace.h"

BrokerState* broker_state = nullptr;

/* ---------------------------------------------------------------------------------------------------------------
 * Keyword tables
 * ------------------------------------------------------------------------------------------------------------- */

static_assert(std::is_standard_layout_v<BrokerState>, "configuration offsets need a standard-layout broker state");
static_assert(std::is_standard_layout_v<ListenerRecord>, "configuration offsets need a standard-layout listener");
static_assert(std::is_standard_layout_v<BridgeConnection>, "configuration offsets need a standard-layout connection");
constexpr ConfigKeyword MAIN_KEYWORDS[] = {
    SPECIAL_ROW("log_level"),
    SPECIAL_ROW("max_log_entries"),
    SPECIAL_ROW("trace_level"),
    COMMAND_ROW("trace_output", TRACE_OUTPUT_COMMAND),
    SPECIAL_ROW("max_trace_entries"),
    BOOLEAN_ROW("connection_messages", BrokerState, connection_messages),
    INTEGER_ROW("max_inflight_messages", BrokerState, max_inflight_messages),
    INTEGER_ROW("max_queued_messages", BrokerState, max_queued_messages),
    INTEGER_ROW("retry_interval", BrokerState, retry_interval),
    STRING_ROW("ffdc_output", BrokerState, ffdc_output),
    STRING_ROW("persistence_location", BrokerState, persistence_location),
    BOOLEAN_ROW("retained_persistence", BrokerState, persistence),
    BOOLEAN_ROW("persistence", BrokerState, persistence),
    BOOLEAN_ROW("autosave_on_changes", BrokerState, autosave_on_changes),
    INTEGER_ROW("autosave_interval", BrokerState, autosave_interval),
    LIST_ROW("clientid_prefixes", BrokerState, clientid_prefixes),
    SPECIAL_ROW("connection"),
    SPECIAL_ROW("listener"),
    SPECIAL_ROW("port"),
    SPECIAL_ROW("bind_address"),
    SPECIAL_ROW("max_connections"),
    SPECIAL_ROW("ipv6"),
    STRING_ROW("password_file", BrokerState, password_file),
    STRING_ROW("acl_file", BrokerState, acl_file),
    BOOLEAN_ROW("allow_anonymous", BrokerState, allow_anonymous),
    INTEGER_ROW("max_mqtts_packet_size", BrokerState, max_mqtts_packet_size),
    // The broker's own setting: the largest MQTT packet it accepts (checked by name before it is stored).
    INTEGER_ROW("max_packet_size", BrokerState, max_packet_size),
};

constexpr ConfigKeyword LISTENER_KEYWORDS[] = {
    SPECIAL_ROW("listener"),
    INTEGER_ROW("max_connections", ListenerRecord, max_connections),
    STRING_ROW("mount_point", ListenerRecord, mount_point),
    BOOLEAN_ROW("ipv6", ListenerRecord, ipv6),
    LIST_ROW("multicast_groups", ListenerRecord, multicast_groups),
    SPECIAL_ROW("advertise"),
    INTEGER_ROW("loopback", ListenerRecord, loopback),
    SPECIAL_ROW("connection"),
};

constexpr ConfigKeyword CONNECTION_KEYWORDS[] = {
    BOOLEAN_ROW("notifications", BridgeConnection, notifications),
    BOOLEAN_ROW("remote_notifications", BridgeConnection, remote_notifications),
    BOOLEAN_ROW("round_robin", BridgeConnection, round_robin),
    BOOLEAN_ROW("try_private", BridgeConnection, try_private),
    LIST_ROW("address", BridgeConnection, addresses),
    LIST_ROW("addresses", BridgeConnection, addresses),
    SPECIAL_ROW("topic"),
    SPECIAL_ROW("connection"),
    STRING_ROW("notification_topic", BridgeConnection, notification_topic),
    INTEGER_ROW("keepalive_interval", BridgeConnection, keepalive_interval),
    SPECIAL_ROW("start_type"),
    INTEGER_ROW("idle_timeout", BridgeConnection, idle_timeout),
    INTEGER_ROW("threshold", BridgeConnection, threshold),
    BOOLEAN_ROW("cleansession", BridgeConnection, cleansession),
    SPECIAL_ROW("protocol"),
    INTEGER_ROW("loopback", BridgeConnection, loopback),
    SPECIAL_ROW("listener"),
    STRING_ROW("username", BridgeConnection, username),
    STRING_ROW("password", BridgeConnection, password),
    STRING_ROW("clientid", BridgeConnection, clientid),
};


constexpr int MAIN_ROWS = Persistence_rows(MAIN_KEYWORDS);
constexpr int LISTENER_ROWS = Persistence_rows(LISTENER_KEYWORDS);
constexpr int CONNECTION_ROWS = Persistence_rows(CONNECTION_KEYWORDS);
static_assert(MAIN_ROWS == 27 && LISTENER_ROWS == 8 && CONNECTION_ROWS == 20);

// Words that a value may be, with the number each one stands for.
struct NamedValue {
    const char* name;
    int value;
};

constexpr NamedValue LOG_LEVELS[] = {{"config", LOG_CONFIG}, {"detail", LOG_DETAIL}, {"info", LOG_INFO},
                                     {"audit", LOG_AUDIT},   {"warning", LOG_WARNING}, {"error", LOG_ERROR}};
constexpr NamedValue TRACE_LEVELS[] = {
    {"minimum", TRACE_MINIMUM}, {"medium", TRACE_MEDIUM}, {"maximum", TRACE_MAXIMUM}};
constexpr NamedValue LISTENER_PROTOCOLS[] = {{"mqtt", LISTENER_PROTOCOL_MQTT}, {"mqtts", LISTENER_PROTOCOL_MQTTS}};
constexpr NamedValue CONNECTION_PROTOCOLS[] = {
    {"mqtt", PROTOCOL_MQTT}, {"mqtts", PROTOCOL_MQTTS}, {"mqtts_multicast", PROTOCOL_MQTTS_MULTICAST}};
constexpr NamedValue START_TYPES[] = {
    {"automatic", START_AUTOMATIC}, {"manual", START_MANUAL}, {"lazy", START_LAZY}, {"once", START_ONCE}};
constexpr NamedValue DIRECTIONS[] = {{"both", BRIDGE_BOTH}, {"in", BRIDGE_IN}, {"out", BRIDGE_OUT}};
constexpr NamedValue PRIORITIES[] = {{"low", PRIORITY_LOW}, {"high", PRIORITY_HIGH}};
constexpr NamedValue BOOLEANS[] = {{"true", 1}, {"false", 0}};

// 1 and the number in *value when the word is one of the names, else 0 and *value untouched.
template <size_t N>
static int Persistence_lookupName(const NamedValue (&names)[N], const char* word, int* value)
{
    for (const NamedValue& entry : names) {
        if (strcmp(entry.name, word) == 0) {
            *value = entry.value;
            return 1;
        }
    }
    return 0;
}

/* ---------------------------------------------------------------------------------------------------------------
 * Line reading and tokens
 * ------------------------------------------------------------------------------------------------------------- */

constexpr const char* TOKEN_DELIMITERS = " \t\r\n";
constexpr int MSG_UNKNOWN_KEYWORD_HINT = 156;
constexpr int MSG_MAIN_KEYWORD_IN_SECTION = 157;
constexpr const char* PASSWORD_KEYWORD = "password"; // its value is never written to the log
constexpr const char* STOP_COMMAND = "stop";         // the one keyword that needs no value
constexpr char QUOTE = '"';

// One pass over a configuration or command file: the section it is in and what the lines created.
struct ConfigReader {
    const ConfigKeyword* table; // the current section's table
    int rows;
    const ConfigKeyword* first_table; // the table the file began with: the main or the command table
    int first_rows;
    void* target;               // the record the current section fills
    Tokenizer tokens;
    ListenerRecord* default_listener;
    int stop;                   // set by a duplicate connection name: the rest of the file is ignored
};

// The next token split at " \t\r\n", without quote handling; null at the end of the line.
static char* Persistence_plainToken(Tokenizer* tokens)
{
    FUNC_ENTRY;
    char* token = tokens->rest + strspn(tokens->rest, TOKEN_DELIMITERS);
    char* end = token + strcspn(token, TOKEN_DELIMITERS);
    if (*end != '\0')
        *end++ = '\0';
    tokens->rest = end;
    if (*token == '\0')
        token = nullptr;
    FUNC_EXIT;
    return token;
}

char* Persistence_nextToken(Tokenizer* tokens)
{
    FUNC_ENTRY;
    char* token = nullptr;
    // Tabs separate values just as spaces do, so a quoted value after a tab is still a quoted value.
    tokens->rest += strspn(tokens->rest, " \t");
    char* start = tokens->rest;
    if (*start != QUOTE)
        token = Persistence_plainToken(tokens);
    else if (start[1] == QUOTE) {
        *start = '\0'; // two double quotes in a row: the empty string
        tokens->rest = start + 2;
        token = start;
    } else {
        // The value is compacted in place: "" inside the quotes stands for one quote character.
        char* read = start + 1;
        char* write = start;
        int closed = 0;
        while (*read != '\0' && *read != '\r' && *read != '\n') {
            if (*read == QUOTE) {
                if (read[1] != QUOTE) {
                    closed = 1;
                    ++read;
                    break;
                }
                ++read;
            }
            *write++ = *read++;
        }
        if (!closed)
            Log_message(LOG_WARNING, -1, "Line %d: a quoted value has no closing quote; it takes the rest of the line",
                        tokens->line);
        *write = '\0';
        tokens->rest = read;
        token = start;
    }
    FUNC_EXIT;
    return token;
}

/* ---------------------------------------------------------------------------------------------------------------
 * Values handled by the type of their row
 * ------------------------------------------------------------------------------------------------------------- */

template <typename Field>
static Field* Persistence_field(void* target, const ConfigKeyword* row)
{
    return reinterpret_cast<Field*>(static_cast<char*>(target) + row->offset);
}

// A secret value (a bridge password) is kept in a block marked secret: wiped when released, hidden from dumps.
static void Persistence_setString(char** field, const char* value, bool secret = false)
{
    FUNC_ENTRY;
    if (*field != nullptr)
        HEAP_FREE(*field); // a repeated keyword replaces the earlier value
    *field = secret ? HEAP_STRDUP_SECRET(value) : HEAP_STRDUP(value);
    FUNC_EXIT;
}

static void Persistence_handleByType(ConfigReader* reader, const ConfigKeyword* row, char* value)
{
    FUNC_ENTRY;
    switch (row->type) {
    case CONFIG_INTEGER:
        // The echo shows the value as written: "abc" is stored as 0, as atoi reads it.
        *Persistence_field<int>(reader->target, row) = atoi(value);
        Log_message(LOG_CONFIG, 7, nullptr, row->keyword, value);
        break;
    case CONFIG_STRING: {
        bool password = strcmp(row->keyword, PASSWORD_KEYWORD) == 0;
        Persistence_setString(Persistence_field<char*>(reader->target, row), value, password);
        if (!password)
            Log_message(LOG_CONFIG, 5, nullptr, row->keyword, value);
        break;
    }
    case CONFIG_BOOLEAN:
        if (Persistence_lookupName(BOOLEANS, value, Persistence_field<int>(reader->target, row)))
            Log_message(LOG_CONFIG, 5, nullptr, row->keyword, value);
        else
            Log_message(LOG_WARNING, 4, nullptr, value, reader->tokens.line);
        break;
    case CONFIG_LIST: {
        LinkedList** list = Persistence_field<LinkedList*>(reader->target, row);
        if (*list == nullptr)
            *list = LinkedList_create();
        for (char* item = value; item != nullptr; item = Persistence_nextToken(&reader->tokens)) {
            LinkedList_append(*list, HEAP_STRDUP(item), static_cast<int>(strlen(item)) + 1);
            Log_message(LOG_CONFIG, 6, nullptr, item, row->keyword);
        }
        break;
    }
    case CONFIG_COMMAND:
        if (row->command != nullptr)
            row->command(value); // the commands report their own failures
        break;
    case CONFIG_SPECIAL:
        break; // every special row has a handler by name
    }
    FUNC_EXIT;
}

/* ---------------------------------------------------------------------------------------------------------------
 * Keywords handled by name
 * ------------------------------------------------------------------------------------------------------------- */

static void Persistence_badValue(ConfigReader* reader, const char* value)
{
    Log_message(LOG_WARNING, 152, nullptr, value, reader->tokens.line);
}

static void Persistence_logLevel(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    if (!Persistence_lookupName(LOG_LEVELS, value, &Log_getSettings()->log_level))
        Persistence_badValue(reader, value);
    FUNC_EXIT;
}

static void Persistence_traceLevel(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    int level = Log_getSettings()->trace_level;
    if (Persistence_lookupName(TRACE_LEVELS, value, &level))
        Log_getSettings()->trace_level = level;
    else
        Persistence_badValue(reader, value);
    FUNC_EXIT;
}

// A negative bound has no meaning for the kept log lines; the old value stays.
static void Persistence_maxLogEntries(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    int entries = atoi(value);
    if (entries < 0)
        Persistence_badValue(reader, value);
    else
        Log_getSettings()->max_log_entries = entries;
    FUNC_EXIT;
}

// The trace ring needs at least one slot to record into; the old value stays.
static void Persistence_maxTraceEntries(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    int entries = atoi(value);
    if (entries < 1)
        Persistence_badValue(reader, value);
    else
        Log_getSettings()->max_trace_entries = entries;
    FUNC_EXIT;
}

// Below 2 bytes no packet with a body (a topic length or a message identifier) would be accepted, so no client
// could ever publish or subscribe; the old value stays. A good value is stored and echoed as any integer.
static void Persistence_maxPacketSize(ConfigReader* reader, const ConfigKeyword* row, char* value)
{
    FUNC_ENTRY;
    if (atoi(value) < 2)
        Persistence_badValue(reader, value);
    else
        Persistence_handleByType(reader, row, value);
    FUNC_EXIT;
}

// The value stays a prefix put in front of each file name, as existing set-ups rely on; but a prefix that names
// a directory without its trailing '/' puts the files beside that directory, which is seldom what was meant.
static void Persistence_persistenceLocation(ConfigReader* reader, const ConfigKeyword* row, char* value)
{
    FUNC_ENTRY;
    Persistence_handleByType(reader, row, value);
    struct stat status {};
    size_t length = strlen(value);
    if (length > 0 && value[length - 1] != '/' && stat(value, &status) == 0 && S_ISDIR(status.st_mode))
        Log_message(LOG_WARNING, -1, "persistence_location %s on line %d is a directory: without a trailing / the "
                    "files are named %sbroker.rms and so on, beside it; write %s/ to keep them inside", value,
                    reader->tokens.line, value, value);
    FUNC_EXIT;
}

// The main section's "port", "bind_address", "max_connections" and "ipv6" all set the one default listener.
static ListenerRecord* Persistence_defaultListener(ConfigReader* reader)
{
    FUNC_ENTRY;
    if (reader->default_listener == nullptr)
        reader->default_listener = Socket_new_listener();
    FUNC_EXIT;
    return reader->default_listener;
}

static void Persistence_port(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    Persistence_defaultListener(reader)->port = atoi(value);
    FUNC_EXIT;
}

static void Persistence_bindAddress(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    Persistence_setString(&Persistence_defaultListener(reader)->bind_address, value);
    FUNC_EXIT;
}

static void Persistence_maxConnections(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    Persistence_defaultListener(reader)->max_connections = atoi(value);
    FUNC_EXIT;
}

static void Persistence_ipv6(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    Persistence_defaultListener(reader)->ipv6 = (strcmp(value, "true") == 0) ? 1 : 0;
    FUNC_EXIT;
}

// "listener" port [bind_address [protocol]]
static void Persistence_listener(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    ListenerRecord* listener = Socket_new_listener();
    listener->port = atoi(value);
    char* address = Persistence_plainToken(&reader->tokens);
    if (address != nullptr)
        listener->bind_address = HEAP_STRDUP(address);
    char* protocol = Persistence_plainToken(&reader->tokens);
    if (protocol != nullptr && !Persistence_lookupName(LISTENER_PROTOCOLS, protocol, &listener->protocol))
        Persistence_badValue(reader, protocol);
    LinkedList_append(broker_state->listeners, listener, static_cast<int>(sizeof(ListenerRecord)));
    reader->table = LISTENER_KEYWORDS;
    reader->rows = LISTENER_ROWS;
    reader->target = listener;
    FUNC_EXIT;
}

// "connection" name
static void Persistence_connection(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    BridgeConnection* connection = Bridge_new_connection(&broker_state->bridge.connections, value);
    if (connection == nullptr)
        reader->stop = 1; // a duplicate name: what was read before stays, nothing after it is read
    else {
        LinkedList_append(broker_state->bridge.connections, connection, static_cast<int>(sizeof(BridgeConnection)));
        Log_message(LOG_CONFIG, 6, nullptr, value, "connections");
        reader->table = CONNECTION_KEYWORDS;
        reader->rows = CONNECTION_ROWS;
        reader->target = connection;
    }
    FUNC_EXIT;
}

static void Persistence_startType(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    auto* connection = static_cast<BridgeConnection*>(reader->target);
    if (!Persistence_lookupName(START_TYPES, value, &connection->start_type))
        Persistence_badValue(reader, value);
    FUNC_EXIT;
}

// "topic" pattern [direction [local_prefix [remote_prefix [priority]]]], every token read with quote handling.
static void Persistence_topic(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    auto* connection = static_cast<BridgeConnection*>(reader->target);
    BridgeTopic* topic = Bridge_new_topic(value);
    char* direction = Persistence_nextToken(&reader->tokens);
    if (direction != nullptr && !Persistence_lookupName(DIRECTIONS, direction, &topic->direction))
        Log_message(LOG_WARNING, 2, nullptr, direction); // the topic stays outbound and the line goes on
    // An empty prefix (two double quotes) leaves the prefix unset.
    char* local_prefix = Persistence_nextToken(&reader->tokens);
    if (local_prefix != nullptr && *local_prefix != '\0')
        topic->local_prefix = HEAP_STRDUP(local_prefix);
    char* remote_prefix = Persistence_nextToken(&reader->tokens);
    if (remote_prefix != nullptr && *remote_prefix != '\0')
        topic->remote_prefix = HEAP_STRDUP(remote_prefix);
    char* priority = Persistence_nextToken(&reader->tokens);
    if (priority != nullptr)
        Persistence_lookupName(PRIORITIES, priority, &topic->priority); // any other word keeps normal
    LinkedList_append(connection->topics, topic, static_cast<int>(sizeof(BridgeTopic)));
    FUNC_EXIT;
}

static void Persistence_protocol(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    auto* connection = static_cast<BridgeConnection*>(reader->target);
    Persistence_lookupName(CONNECTION_PROTOCOLS, value, &connection->protocol); // an unknown word is ignored
    FUNC_EXIT;
}

static void Persistence_freeAdvertise(AdvertiseSetting* advertise)
{
    FUNC_ENTRY;
    if (advertise->address != nullptr)
        HEAP_FREE(advertise->address);
    HEAP_FREE(advertise);
    FUNC_EXIT;
}

// "advertise" address [interval [gateway_id]]
static void Persistence_advertise(ConfigReader* reader, const ConfigKeyword*, char* value)
{
    FUNC_ENTRY;
    auto* listener = static_cast<ListenerRecord*>(reader->target);
    auto* advertise = static_cast<AdvertiseSetting*>(HEAP_ALLOC(sizeof(AdvertiseSetting)));
    if (advertise != nullptr) {
        memset(advertise, 0, sizeof(AdvertiseSetting));
        advertise->address = HEAP_STRDUP(value);
        char* interval = Persistence_plainToken(&reader->tokens);
        if (interval != nullptr) {
            advertise->interval = atoi(interval);
            char* gateway_id = Persistence_plainToken(&reader->tokens);
            if (gateway_id != nullptr)
                advertise->gateway_id = static_cast<unsigned char>(atoi(gateway_id));
        }
        if (listener->advertise != nullptr)
            Persistence_freeAdvertise(listener->advertise); // a repeated line replaces the earlier setting
        listener->advertise = advertise;
    }
    FUNC_EXIT;
}

// Where a keyword handled by name applies: the default-listener keywords only outside the listener section, and
// the keywords that fill a listener or a connection only where the target is one.
enum class NamedScope { ANY_TABLE, NOT_LISTENER_TABLE, LISTENER_TABLE, CONNECTION_TABLE };

typedef void (*NamedHandler)(ConfigReader* reader, const ConfigKeyword* row, char* value);

struct NamedKeyword {
    const char* keyword;
    NamedScope scope;
    NamedHandler handle;
};

// In the order in which the names are tried.
constexpr NamedKeyword NAMED_KEYWORDS[] = {
    {"log_level", NamedScope::ANY_TABLE, Persistence_logLevel},
    {"trace_level", NamedScope::ANY_TABLE, Persistence_traceLevel},
    {"max_log_entries", NamedScope::ANY_TABLE, Persistence_maxLogEntries},
    {"max_trace_entries", NamedScope::ANY_TABLE, Persistence_maxTraceEntries},
    {"max_packet_size", NamedScope::ANY_TABLE, Persistence_maxPacketSize},
    {"persistence_location", NamedScope::ANY_TABLE, Persistence_persistenceLocation},
    {"bind_address", NamedScope::NOT_LISTENER_TABLE, Persistence_bindAddress},
    {"port", NamedScope::NOT_LISTENER_TABLE, Persistence_port},
    {"max_connections", NamedScope::NOT_LISTENER_TABLE, Persistence_maxConnections},
    {"ipv6", NamedScope::NOT_LISTENER_TABLE, Persistence_ipv6},
    {"listener", NamedScope::ANY_TABLE, Persistence_listener},
    {"connection", NamedScope::ANY_TABLE, Persistence_connection},
    {"start_type", NamedScope::CONNECTION_TABLE, Persistence_startType},
    {"topic", NamedScope::CONNECTION_TABLE, Persistence_topic},
    {"protocol", NamedScope::CONNECTION_TABLE, Persistence_protocol},
    {"advertise", NamedScope::LISTENER_TABLE, Persistence_advertise},
};

static int Persistence_inScope(const ConfigReader* reader, NamedScope scope)
{
    switch (scope) {
    case NamedScope::ANY_TABLE:
        return 1;
    case NamedScope::NOT_LISTENER_TABLE:
        return reader->table != LISTENER_KEYWORDS;
    case NamedScope::LISTENER_TABLE:
        return reader->table == LISTENER_KEYWORDS;
    case NamedScope::CONNECTION_TABLE:
        return reader->table == CONNECTION_KEYWORDS;
    }
    return 0;
}

static NamedHandler Persistence_findNamed(const ConfigReader* reader, const char* keyword)
{
    for (const NamedKeyword& named : NAMED_KEYWORDS) {
        if (strcmp(named.keyword, keyword) == 0)
            return Persistence_inScope(reader, named.scope) ? named.handle : nullptr;
    }
    return nullptr;
}

/* ---------------------------------------------------------------------------------------------------------------
 * Configuration file
 * ------------------------------------------------------------------------------------------------------------- */

static const ConfigKeyword* Persistence_findIn(const ConfigKeyword* table, int rows, const char* keyword)
{
    for (int row = 0; row < rows; ++row) {
        if (strcmp(table[row].keyword, keyword) == 0)
            return &table[row];
    }
    return nullptr;
}

static const ConfigKeyword* Persistence_findRow(const ConfigReader* reader, const char* keyword)
{
    return Persistence_findIn(reader->table, reader->rows, keyword);
}

// The edit distance of two keywords (insertions, deletions, substitutions and swaps of neighbours, one each),
// ignoring the case of letters: "Port" and "prot" are both one step from "port". Stops counting at `limit`.
static int Persistence_keywordDistance(const char* typed, const char* known, int limit)
{
    size_t typed_length = strlen(typed);
    size_t known_length = strlen(known);
    if (typed_length >= CONFIG_LINE_SIZE || known_length >= CONFIG_LINE_SIZE ||
        (typed_length > known_length ? typed_length - known_length : known_length - typed_length) >
            static_cast<size_t>(limit))
        return limit + 1;
    auto same = [](char a, char b) {
        return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
    };
    int rows[3][CONFIG_LINE_SIZE + 1]; // the rows for typed_length i-2, i-1 and i, in turn
    for (size_t j = 0; j <= known_length; ++j)
        rows[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= typed_length; ++i) {
        int* row = rows[i % 3];
        const int* above = rows[(i - 1) % 3];
        const int* two_above = rows[(i + 1) % 3];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= known_length; ++j) {
            int cost = same(typed[i - 1], known[j - 1]) ? 0 : 1;
            int best = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + cost});
            if (i > 1 && j > 1 && same(typed[i - 1], known[j - 2]) && same(typed[i - 2], known[j - 1]))
                best = std::min(best, two_above[j - 2] + 1);
            row[j] = best;
        }
    }
    return rows[typed_length % 3][known_length];
}

// The known keyword nearest to a keyword that is not known here, or null when none is close enough to be a
// likely typing error: at most two steps, and no more than a third of the known keyword's length.
static const char* Persistence_nearestKeyword(const ConfigReader* reader, const char* keyword)
{
    FUNC_ENTRY;
    constexpr int MOST_STEPS = 2;
    const char* nearest = nullptr;
    int nearest_distance = MOST_STEPS + 1;
    const ConfigKeyword* tables[] = {reader->table, reader->first_table};
    const int rows[] = {reader->rows, reader->first_rows};
    for (int t = 0; t < 2; ++t) {
        for (int row = 0; row < rows[t]; ++row) {
            const char* known = tables[t][row].keyword;
            int distance = Persistence_keywordDistance(keyword, known, MOST_STEPS);
            if (distance < nearest_distance && distance * 3 <= static_cast<int>(strlen(known))) {
                nearest = known;
                nearest_distance = distance;
            }
        }
    }
    FUNC_EXIT;
    return nearest;
}

// A keyword that is not in the current table: a main-section keyword met after a "listener" or "connection" line
// (message 157, which says how to mend it), a likely typing error (message 156, with the nearest keyword), or a
// keyword unknown anywhere (message 8). Each is a warning and the line is skipped, as before.
static void Persistence_unknownKeyword(const ConfigReader* reader, const char* keyword)
{
    FUNC_ENTRY;
    const char* nearest = nullptr;
    if (reader->table != reader->first_table && reader->first_table == MAIN_KEYWORDS &&
        Persistence_findIn(MAIN_KEYWORDS, MAIN_ROWS, keyword) != nullptr)
        Log_message(LOG_WARNING, MSG_MAIN_KEYWORD_IN_SECTION, nullptr, keyword, reader->tokens.line);
    else if ((nearest = Persistence_nearestKeyword(reader, keyword)) != nullptr)
        Log_message(LOG_WARNING, MSG_UNKNOWN_KEYWORD_HINT, nullptr, keyword, reader->tokens.line, nearest);
    else
        Log_message(LOG_WARNING, 8, nullptr, keyword, reader->tokens.line);
    FUNC_EXIT;
}

// One line (or one piece of a line longer than the buffer). Returns the keyword, null for empty and comment lines.
static const char* Persistence_processLine(ConfigReader* reader, char* line)
{
    FUNC_ENTRY;
    reader->tokens.rest = line;
    char* keyword = Persistence_plainToken(&reader->tokens);
    const ConfigKeyword* row = nullptr;
    char* value = nullptr;
    if (keyword == nullptr || keyword[0] == '#')
        keyword = nullptr;
    else if ((row = Persistence_findRow(reader, keyword)) == nullptr)
        Persistence_unknownKeyword(reader, keyword);
    else if ((value = Persistence_nextToken(&reader->tokens)) == nullptr &&
             !(row->type == CONFIG_COMMAND && strcmp(keyword, STOP_COMMAND) == 0))
        Log_message(LOG_WARNING, 1, nullptr, keyword, reader->tokens.line);
    else if (NamedHandler handle = Persistence_findNamed(reader, keyword); handle != nullptr)
        handle(reader, row, value);
    else
        Persistence_handleByType(reader, row, value);
    FUNC_EXIT;
    return keyword;
}

// The last character a full piece can hold. Set to a line feed before each read, it tells afterwards whether the
// piece filled the buffer without reaching the end of its line, even when the piece holds a NUL byte.
constexpr int LAST_CHARACTER = CONFIG_LINE_SIZE - 2;

static int Persistence_isSplit(const char* piece)
{
    return piece[LAST_CHARACTER] != '\0' && piece[LAST_CHARACTER] != '\n';
}

// Whether the rest of a split line holds more than its line end, which is worth a warning.
static int Persistence_restHasText(FILE* file)
{
    int next = getc(file);
    if (next == EOF)
        return 0;
    ungetc(next, file);
    return next != '\n' && next != '\r';
}

void* Persistence_process_file(FILE* file, void* target, const ConfigKeyword* table, int rows)
{
    FUNC_ENTRY;
    ConfigReader reader = {table, rows, table, rows, target, {nullptr, 0}, nullptr, 0};
    char line[CONFIG_LINE_SIZE];
    int continuing = 0;        // this piece is the rest of a line longer than the buffer
    int hide_continuation = 0; // the long line was a "password" line: its rest is neither read nor logged
    while (!reader.stop) {
        line[LAST_CHARACTER] = '\n';
        if (fgets(line, sizeof line, file) == nullptr)
            break;
        ++reader.tokens.line;
        int split = Persistence_isSplit(line);
        if (!continuing) {
            if (split && Persistence_restHasText(file))
                Log_message(LOG_WARNING, -1, "Line %d is longer than %d characters: the rest is read as further lines",
                            reader.tokens.line, CONFIG_LINE_SIZE - 1);
            const char* keyword = Persistence_processLine(&reader, line);
            hide_continuation = keyword != nullptr && strcmp(keyword, PASSWORD_KEYWORD) == 0;
        } else if (!hide_continuation)
            Persistence_processLine(&reader, line);
        if (hide_continuation)
            OPENSSL_cleanse(line, sizeof line); // the password stays only in its secret block
        continuing = split;
    }
    FUNC_EXIT;
    return reader.default_listener;
}

/* ---------------------------------------------------------------------------------------------------------------
 * Bind addresses
 * ------------------------------------------------------------------------------------------------------------- */

constexpr const char* ANY_ADDRESS = "INADDR_ANY";
constexpr int BRACKETED_SIZE = INET6_ADDRSTRLEN + 2;

// The listener code takes an IPv4 literal, or an IPv6 literal in brackets on a listener with ipv6 on. A bare
// IPv6 literal ("::1") or a host name ("localhost") is turned into that form here, once, at start-up. An IPv6
// address turns ipv6 on: whoever wrote "::1" meant a listener that can bind it.
static void Persistence_setBindAddress(ListenerRecord* listener, int family, const void* address)
{
    FUNC_ENTRY;
    char numeric[INET6_ADDRSTRLEN];
    char text[BRACKETED_SIZE];
    if (inet_ntop(family, address, numeric, sizeof numeric) != nullptr) {
        if (family == AF_INET6) {
            snprintf(text, sizeof text, "[%s]", numeric);
            listener->ipv6 = 1;
        } else
            snprintf(text, sizeof text, "%s", numeric);
        Persistence_setString(&listener->bind_address, text);
    }
    FUNC_EXIT;
}

// A host name resolved with the system's resolver: an address of the listener's own family (IPv6 when ipv6 is
// on, else IPv4) is preferred, one of the other family taken when there is no such address. A name that does not
// resolve keeps its text, which the listener then refuses as a bad bind address (message 67).
static void Persistence_resolveBindAddress(ListenerRecord* listener)
{
    FUNC_ENTRY;
    const char* name = listener->bind_address;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0)
        Log_message(LOG_WARNING, -1, "Bind address %s does not resolve to an address (%s); the listener on port %d "
                    "cannot start", name, gai_strerror(rc), listener->port);
    else {
        int wanted = listener->ipv6 ? AF_INET6 : AF_INET;
        const addrinfo* chosen = nullptr;
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
                continue;
            if (chosen == nullptr || (entry->ai_family == wanted && chosen->ai_family != wanted))
                chosen = entry;
        }
        if (chosen != nullptr) {
            char* written = HEAP_STRDUP(name); // the name, for the log line, before the address replaces it
            if (chosen->ai_family == AF_INET6)
                Persistence_setBindAddress(listener, AF_INET6,
                                           &reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
            else
                Persistence_setBindAddress(listener, AF_INET,
                                           &reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr);
            Log_message(LOG_INFO, -1, "Bind address %s is %s", written, listener->bind_address);
            HEAP_FREE(written);
        }
        freeaddrinfo(found);
    }
    FUNC_EXIT;
}

static void Persistence_normaliseBindAddresses(BrokerState* state)
{
    FUNC_ENTRY;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(state->listeners, &item)) {
        auto* listener = static_cast<ListenerRecord*>(item->content);
        const char* address = listener->bind_address;
        in_addr ipv4 {};
        in6_addr ipv6 {};
        if (address == nullptr || address[0] == '[' || strcmp(address, ANY_ADDRESS) == 0 ||
            inet_pton(AF_INET, address, &ipv4) == 1)
            continue; // already in the form the listener code takes
        if (inet_pton(AF_INET6, address, &ipv6) == 1)
            Persistence_setBindAddress(listener, AF_INET6, &ipv6);
        else
            Persistence_resolveBindAddress(listener);
    }
    FUNC_EXIT;
}

FILE* Persistence_bufferSecretFile(FILE* file, char* buffer)
{
    if (file != nullptr && setvbuf(file, buffer, _IOFBF, SECRET_FILE_BUFFER) != 0) {
        fclose(file); // cannot happen before the first read; refused rather than read through stdio's buffer
        file = nullptr;
    }
    return file;
}

void Persistence_closeSecretFile(FILE* file, char* buffer)
{
    fclose(file);
    OPENSSL_cleanse(buffer, SECRET_FILE_BUFFER);
}

/* ---------------------------------------------------------------------------------------------------------------
 * Password and access-rule files
 * ------------------------------------------------------------------------------------------------------------- */

// Lines of the two access files are read whole: up to 1023 characters without the line feed. Not the 119 of a
// configuration line: the "$7$" entries of password files that users already have run to about 130 characters,
// and a cut line would be read as two. Longer lines are refused, never split.
constexpr int ACCESS_LINE_SIZE = 1024;
constexpr const char* PASSWORD_DELIMITERS = ":\r\n";
constexpr const char* LINE_END = "\r\n";
constexpr const char* ACL_USER = "user";
constexpr const char* ACL_TOPIC = "topic";
constexpr const char* ACL_PATTERN = "pattern";
// The words that may stand between "topic" (or "pattern") and the topic, with the access each one gives.
constexpr NamedValue ACL_ACCESS_WORDS[] = {{"read", ACL_READ}, {"write", ACL_WRITE}, {"readwrite", ACL_FULL}};
// There are no deny rules; a topic that begins with this word most likely meant one.
constexpr const char* ACL_DENY_WORD = "deny";

// One whole line without its line feed into buffer. 1 a line, 0 the end of the file, CONFIG_ERROR a line that is
// too long or holds a NUL byte (which would cut a name, password or topic short); that is logged here.
static int Persistence_readAccessLine(FILE* file, const char* name, int line, char* buffer)
{
    FUNC_ENTRY;
    int rc = 1;
    int length = 0;
    int nul = 0;
    int c = 0;
    while ((c = getc(file)) != EOF && c != '\n') {
        if (length == ACCESS_LINE_SIZE - 1)
            break;
        nul |= (c == '\0');
        buffer[length++] = static_cast<char>(c);
    }
    buffer[length] = '\0';
    if (c == EOF && length == 0)
        rc = 0;
    else if (c != EOF && c != '\n') {
        Log_message(LOG_WARNING, -1, "File %s line %d is longer than %d characters; the file is refused", name, line,
                    ACCESS_LINE_SIZE - 1);
        rc = CONFIG_ERROR;
    } else if (nul) {
        Log_message(LOG_WARNING, -1, "File %s line %d holds a NUL byte; the file is refused", name, line);
        rc = CONFIG_ERROR;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// One line of the password file, skipped when empty or a comment; 0, or CONFIG_ERROR after logging. The line is
// split at the first ':' (or line end): the user name before it, the password up to the next ':' or line end.
// Unlike a split into non-empty tokens, an empty field is never skipped: ":secret" and "alice::x" are lines
// without a proper user name or password, not the user "secret" or the password "x".
static int Persistence_userLine(char* line, int number, BrokerState* state)
{
    FUNC_ENTRY;
    int rc = 0;
    char* username = line;
    size_t name_length = strcspn(username, PASSWORD_DELIMITERS);
    char* password = username + name_length + 1;
    size_t password_length = (username[name_length] == ':') ? strcspn(password, PASSWORD_DELIMITERS) : 0;
    const char* problem = nullptr;
    bool skipped = line[strspn(line, PASSWORD_DELIMITERS)] == '\0' || line[0] == '#'; // empty, or a comment
    if (!skipped && (name_length == 0 || password_length == 0)) {
        Log_message(LOG_WARNING, 39, nullptr, number);
        rc = CONFIG_ERROR;
    } else if (!skipped) {
        username[name_length] = '\0';
        password[password_length] = '\0';
        PasswordForm form = Users_passwordForm(password, &problem);
        if (form == PASSWORD_MALFORMED) {
            // Neither the hash nor any part of it is logged: the reason alone says what to mend.
            Log_message(LOG_WARNING, -1, "Password file %s line %d holds a malformed password hash (%s); the file "
                        "is refused", state->password_file, number, problem);
            rc = CONFIG_ERROR;
        } else {
            if (form == PASSWORD_PLAIN)
                Log_message(LOG_WARNING, -1, "Password file %s line %d holds a plain-text password; store a hash "
                            "instead (quillmark_passwd)", state->password_file, number);
            Users_add_user(username, password);
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Persistence_process_user_file(FILE* file, BrokerState* state)
{
    FUNC_ENTRY;
    int rc = 0;
    char line[ACCESS_LINE_SIZE];
    int number = 0;
    while (rc == 0) {
        int read = Persistence_readAccessLine(file, state->password_file, ++number, line);
        if (read == 1)
            rc = Persistence_userLine(line, number, state);
        OPENSSL_cleanse(line, sizeof line); // a password, or its hash, stays only in the user's secret block
        if (read != 1) {
            rc = (read == 0) ? 0 : CONFIG_ERROR;
            break;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// A "user" line: the name is the one token after the keyword. A further token is refused rather than ignored:
// "user alice smith" most likely means the user "alice smith" of the password file, and giving that user's rules
// to "alice" would be wrong. Returns the user, null after logging a refusal.
static User* Persistence_aclUser(char* rest, int number)
{
    FUNC_ENTRY;
    User* user = nullptr;
    char* name = rest + strspn(rest, TOKEN_DELIMITERS);
    size_t length = strcspn(name, TOKEN_DELIMITERS);
    char* after = name + length;
    if (length == 0 || after[strspn(after, TOKEN_DELIMITERS)] != '\0')
        Log_message(LOG_WARNING, 41, nullptr, number);
    else {
        name[length] = '\0';
        if ((user = Users_get_user(name)) == nullptr)
            Log_message(LOG_WARNING, 40, nullptr, name, number);
    }
    FUNC_EXIT;
    return user;
}

// The access word of a "topic" or "pattern" line when the word is followed by a space or a tab; moves *text past
// the blanks after it. Otherwise read and write, and the whole text is the topic.
static int Persistence_aclAccess(char** text)
{
    FUNC_ENTRY;
    int access = ACL_FULL;
    size_t length = strcspn(*text, " \t");
    for (const NamedValue& word : ACL_ACCESS_WORDS) {
        if ((*text)[length] != '\0' && strlen(word.name) == length && strncmp(*text, word.name, length) == 0) {
            access = word.value;
            *text += length + strspn(*text + length, " \t");
            break;
        }
    }
    FUNC_EXIT_RC(access);
    return access;
}

// A "topic" or "pattern" line: adds the rule to the user, to the default rules, or (pattern) to the pattern rules.
// A pattern is checked as written, before any client's values replace its "%c" and "%u": the values cannot add
// wildcards or levels (Users_substitute refuses them), so a pattern valid here stays valid for every client.
// 0, or CONFIG_ERROR after logging.
static int Persistence_aclRule(char* rest, User* user, int pattern, int number)
{
    FUNC_ENTRY;
    int rc = CONFIG_ERROR;
    char* text = rest + strspn(rest, TOKEN_DELIMITERS);
    int access = Persistence_aclAccess(&text);
    char* topic = text;
    topic[strcspn(topic, LINE_END)] = '\0';
    size_t length = strlen(topic);
    const char* hash = strchr(topic, '#');
    // An access word followed only by blanks leaves no topic: like "topic" alone, not a rule.
    if (length == 0)
        Log_message(LOG_WARNING, 41, nullptr, number);
    else if (access != ACL_WRITE &&
             (strchr(topic, '+') != nullptr || (hash != nullptr && hash != topic + length - 1)))
        Log_message(LOG_WARNING, 151, nullptr, topic);
    // A badly placed wildcard ('a+', 'a#') would make every check against the rule a severe error of the topic
    // matching: refused here, for write rules too.
    else if (!Topics_isValidName(topic))
        Log_message(LOG_WARNING, -1, "Access-rule file line %d: topic %s is not a valid topic filter", number,
                    topic);
    else {
        size_t deny = strlen(ACL_DENY_WORD);
        if (strncmp(topic, ACL_DENY_WORD, deny) == 0 && (topic[deny] == ' ' || topic[deny] == '\t'))
            Log_message(LOG_WARNING, -1, "Access-rule file line %d: \"%s\" is read as a topic name; there are no "
                        "deny rules, only rules that allow", number, topic);
        if (pattern)
            Users_add_pattern_rule(topic, access);
        else if (user != nullptr)
            Users_add_rule(user, topic, access);
        else
            Users_add_default_rule(topic, access);
        rc = 0;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Persistence_process_acl_file(FILE* file, BrokerState* state)
{
    FUNC_ENTRY;
    int rc = 0;
    char line[ACCESS_LINE_SIZE];
    int number = 0;
    User* user = nullptr; // the user of the last "user" line; before one, rules are default rules
    while (rc == 0) {
        int read = Persistence_readAccessLine(file, state->acl_file, ++number, line);
        if (read != 1) {
            rc = (read == 0) ? 0 : CONFIG_ERROR;
            break;
        }
        char* word = line + strspn(line, TOKEN_DELIMITERS);
        size_t length = strcspn(word, TOKEN_DELIMITERS);
        char* rest = word + length;
        if (length == 0 || word[0] == '#')
            continue;
        if (length == strlen(ACL_USER) && strncmp(word, ACL_USER, length) == 0) {
            if ((user = Persistence_aclUser(rest, number)) == nullptr)
                rc = CONFIG_ERROR;
        } else if (length == strlen(ACL_TOPIC) && strncmp(word, ACL_TOPIC, length) == 0)
            rc = Persistence_aclRule(rest, user, 0, number);
        else if (length == strlen(ACL_PATTERN) && strncmp(word, ACL_PATTERN, length) == 0)
            rc = Persistence_aclRule(rest, user, 1, number);
        else {
            Log_message(LOG_WARNING, 41, nullptr, number);
            rc = CONFIG_ERROR;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

typedef int (*AccessFileReader)(FILE* file, BrokerState* state);

// Opens and reads one of the two access files. Message 0 and CONFIG_ERROR when it does not open.
static int Persistence_readAccessFile(const char* name, AccessFileReader read, BrokerState* state)
{
    FUNC_ENTRY;
    int rc = CONFIG_ERROR;
    char buffer[SECRET_FILE_BUFFER];
    FILE* file = Persistence_bufferSecretFile(fopen(name, "r"), buffer);
    if (file == nullptr)
        Log_message(LOG_WARNING, 0, nullptr, name);
    else {
        rc = read(file, state);
        Persistence_closeSecretFile(file, buffer);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

int Persistence_read_config(const char* filename, BrokerState* state, int named)
{
    FUNC_ENTRY;
    int rc = 0;
    broker_state = state;
    if (state->clientid_prefixes == nullptr)
        state->clientid_prefixes = LinkedList_create();
    if (state->listeners == nullptr)
        state->listeners = LinkedList_create();

    char buffer[SECRET_FILE_BUFFER];
    FILE* file = Persistence_bufferSecretFile(fopen(filename, "r"), buffer);
    if (file != nullptr) {
        void* default_listener = Persistence_process_file(file, state, MAIN_KEYWORDS, MAIN_ROWS);
        Persistence_closeSecretFile(file, buffer);
        // After the whole file, so it comes after the listeners of listener sections.
        if (default_listener != nullptr)
            LinkedList_append(state->listeners, default_listener, static_cast<int>(sizeof(ListenerRecord)));
    } else if (named) {
        Log_message(LOG_WARNING, 0, nullptr, filename);
        rc = CONFIG_ERROR;
    }
    if (state->listeners->count == 0)
        LinkedList_append(state->listeners, Socket_new_listener(), static_cast<int>(sizeof(ListenerRecord)));
    // After the whole file: an "ipv6" line after "bind_address" still decides which address of a name is taken.
    Persistence_normaliseBindAddresses(state);
    if (state->users == nullptr)
        state->users = LinkedList_create();

    if (Bridge_checkAddresses(&state->bridge) != 0)
        rc = CONFIG_BRIDGE_NO_ADDRESS;
    else {
        // A failure met earlier is never turned back into success by a later step.
        if (state->password_file != nullptr) {
            int file_rc = Persistence_readAccessFile(state->password_file, Persistence_process_user_file, state);
            if (file_rc == 0 && state->acl_file != nullptr)
                file_rc = Persistence_readAccessFile(state->acl_file, Persistence_process_acl_file, state);
            if (rc == 0)
                rc = file_rc;
        }
        if (state->acl_file != nullptr && state->password_file == nullptr) {
            Log_message(LOG_WARNING, 25, nullptr);
            rc = CONFIG_ERROR;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

static void Persistence_freeString(char** text)
{
    if (*text != nullptr) {
        HEAP_FREE(*text);
        *text = nullptr;
    }
}

void Persistence_free_config(BrokerState* state)
{
    FUNC_ENTRY;
    Persistence_freeString(&state->persistence_location);
    Persistence_freeString(&state->ffdc_output);
    Persistence_freeString(&state->password_file);
    Persistence_freeString(&state->acl_file);
    if (state->clientid_prefixes != nullptr) {
        LinkedList_free(state->clientid_prefixes);
        state->clientid_prefixes = nullptr;
    }
    Users_free_list();
    if (state->listeners != nullptr) {
        LinkedListItem* item = nullptr;
        while (LinkedList_next(state->listeners, &item))
            Socket_free_listener(static_cast<ListenerRecord*>(item->content));
        LinkedList_freeNoContent(state->listeners);
        state->listeners = nullptr;
    }
    FUNC_EXIT;
}
