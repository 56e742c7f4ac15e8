// The keyword-driven configuration file, the persistence files of retained messages and subscriptions, and the
// command file. Reads and writes files; the records it fills belong to the broker state.
#include "persistence/Persistence.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "log/Log.h"
#include "net/Socket.h"
#include "users/Users.h"
#include "util/Heap.h"
#include "util/LinkedList.h"
#include "util/StackTrace.h"

// The broker state the whole module works on, remembered by Persistence_read_config: the configuration, and later
// the persistence files and the command file, all fill the same record.
static BrokerState* broker_state = nullptr;

/* ---------------------------------------------------------------------------------------------------------------
 * Keyword tables
 * ------------------------------------------------------------------------------------------------------------- */

static_assert(std::is_standard_layout_v<BrokerState>, "configuration offsets need a standard-layout broker state");
static_assert(std::is_standard_layout_v<ListenerRecord>, "configuration offsets need a standard-layout listener");
static_assert(std::is_standard_layout_v<BridgeConnection>, "configuration offsets need a standard-layout connection");

// The offset of a row's field, refused at compile time when the field's type does not fit the row's value type:
// the generic handling writes through the offset, so a mismatch would corrupt the record.
template <typename Expected, typename Actual>
constexpr int Persistence_fieldOffset(size_t offset)
{
    static_assert(std::is_same_v<Expected, Actual>, "a keyword row's value type does not fit its field");
    return static_cast<int>(offset);
}

#define CONFIG_FIELD(record, member, type) \
    Persistence_fieldOffset<type, decltype(record::member)>(offsetof(record, member))
#define INTEGER_ROW(keyword, record, member) {keyword, CONFIG_INTEGER, CONFIG_FIELD(record, member, int), nullptr}
#define BOOLEAN_ROW(keyword, record, member) {keyword, CONFIG_BOOLEAN, CONFIG_FIELD(record, member, int), nullptr}
#define STRING_ROW(keyword, record, member) {keyword, CONFIG_STRING, CONFIG_FIELD(record, member, char*), nullptr}
#define LIST_ROW(keyword, record, member) {keyword, CONFIG_LIST, CONFIG_FIELD(record, member, LinkedList*), nullptr}
#define SPECIAL_ROW(keyword) {keyword, CONFIG_SPECIAL, NO_FIELD, nullptr}
#define COMMAND_ROW(keyword, operation) {keyword, CONFIG_COMMAND, NO_FIELD, operation}

constexpr int NO_FIELD = -1;

constexpr ConfigKeyword MAIN_KEYWORDS[] = {
    SPECIAL_ROW("log_level"),
    SPECIAL_ROW("max_log_entries"),
    SPECIAL_ROW("trace_level"),
    COMMAND_ROW("trace_output", Log_traceOutput),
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

template <typename Row, size_t N>
constexpr int Persistence_rows(const Row (&)[N])
{
    return static_cast<int>(N);
}

constexpr int MAIN_ROWS = Persistence_rows(MAIN_KEYWORDS);
constexpr int LISTENER_ROWS = Persistence_rows(LISTENER_KEYWORDS);
constexpr int CONNECTION_ROWS = Persistence_rows(CONNECTION_KEYWORDS);
static_assert(MAIN_ROWS == 27 && LISTENER_ROWS == 8 && CONNECTION_ROWS == 19);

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
constexpr const char* PASSWORD_KEYWORD = "password"; // its value is never written to the log
constexpr const char* STOP_COMMAND = "stop";         // the one keyword that needs no value
constexpr char QUOTE = '"';

// One pass over a configuration or command file: the section it is in and what the lines created.
struct ConfigReader {
    const ConfigKeyword* table; // the current section's table
    int rows;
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

static void Persistence_setString(char** field, const char* value)
{
    FUNC_ENTRY;
    if (*field != nullptr)
        HEAP_FREE(*field); // a repeated keyword replaces the earlier value
    *field = HEAP_STRDUP(value);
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
    case CONFIG_STRING:
        Persistence_setString(Persistence_field<char*>(reader->target, row), value);
        if (strcmp(row->keyword, PASSWORD_KEYWORD) != 0)
            Log_message(LOG_CONFIG, 5, nullptr, row->keyword, value);
        break;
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
    if (!Persistence_lookupName(TRACE_LEVELS, value, &Log_getSettings()->trace_level))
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

static const ConfigKeyword* Persistence_findRow(const ConfigReader* reader, const char* keyword)
{
    for (int row = 0; row < reader->rows; ++row) {
        if (strcmp(reader->table[row].keyword, keyword) == 0)
            return &reader->table[row];
    }
    return nullptr;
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
        Log_message(LOG_WARNING, 8, nullptr, keyword, reader->tokens.line);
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
    ConfigReader reader = {table, rows, target, {nullptr, 0}, nullptr, 0};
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
        continuing = split;
    }
    FUNC_EXIT;
    return reader.default_listener;
}

static int Persistence_checkBridges(BrokerState* state)
{
    FUNC_ENTRY;
    int rc = 0;
    LinkedListItem* item = nullptr;
    while (state->bridge.connections != nullptr && LinkedList_next(state->bridge.connections, &item)) {
        auto* connection = static_cast<BridgeConnection*>(item->content);
        if (connection->addresses == nullptr || connection->addresses->count == 0) {
            Log_message(LOG_WARNING, 142, nullptr, connection->name);
            rc = CONFIG_BRIDGE_NO_ADDRESS;
            break;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Reading the password and access-rule files joins here. Until it does, a configured file is refused: starting
// without it would admit every client unchecked, which is the opposite of what the operator asked for.
static int Persistence_readAccessFile(const char* name, const char* what)
{
    FUNC_ENTRY;
    int rc = CONFIG_ERROR;
    FILE* file = fopen(name, "r");
    if (file == nullptr)
        Log_message(LOG_WARNING, 0, nullptr, name);
    else {
        fclose(file);
        Log_message(LOG_WARNING, -1, "%s %s cannot be checked: access control is not available in this build", what,
                    name);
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

    FILE* file = fopen(filename, "r");
    if (file != nullptr) {
        void* default_listener = Persistence_process_file(file, state, MAIN_KEYWORDS, MAIN_ROWS);
        fclose(file);
        // After the whole file, so it comes after the listeners of listener sections.
        if (default_listener != nullptr)
            LinkedList_append(state->listeners, default_listener, static_cast<int>(sizeof(ListenerRecord)));
    } else if (named) {
        Log_message(LOG_WARNING, 0, nullptr, filename);
        rc = CONFIG_ERROR;
    }
    if (state->listeners->count == 0)
        LinkedList_append(state->listeners, Socket_new_listener(), static_cast<int>(sizeof(ListenerRecord)));
    if (state->users == nullptr)
        state->users = LinkedList_create();

    if (Persistence_checkBridges(state) != 0)
        rc = CONFIG_BRIDGE_NO_ADDRESS;
    else {
        // A failure met earlier is never turned back into success by a later step.
        if (state->password_file != nullptr) {
            int file_rc = Persistence_readAccessFile(state->password_file, "Password file");
            if (file_rc == 0 && state->acl_file != nullptr)
                file_rc = Persistence_readAccessFile(state->acl_file, "Access-rule file");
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

/* ---------------------------------------------------------------------------------------------------------------
 * Persistence files of retained messages and subscriptions, and the command file, follow here: they work on
 * broker_state, and the command file runs through Persistence_process_file with a table of its own.
 * ------------------------------------------------------------------------------------------------------------- */

// placeholder until the command file is built: the broker does not look for "broker.upd" yet.
void Persistence_read_command(BrokerState*)
{
    FUNC_ENTRY;
    FUNC_EXIT;
}
