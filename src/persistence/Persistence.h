// The keyword-driven configuration file, the persistence files of retained messages and subscriptions, and the
// command file. Reads and writes files; the records it fills belong to the broker state.
#pragma once
#include <cstdint>
#include <cstdio>

struct BrokerState;

enum ConfigType : int { CONFIG_INTEGER, CONFIG_STRING, CONFIG_BOOLEAN, CONFIG_LIST, CONFIG_COMMAND, CONFIG_SPECIAL };

// A command row's operation receives the value token, which may be null.
typedef int (*ConfigCommand)(const char* value);

struct ConfigKeyword {
    const char* keyword;
    ConfigType type;
    int offset;              // byte offset of the target field in the section's record; -1 for rows handled by name
    ConfigCommand command;   // CONFIG_COMMAND rows only
};

constexpr int CONFIG_ERROR = -98;          // a named file does not open, or a password or access-rule file is wrong
constexpr int CONFIG_BRIDGE_NO_ADDRESS = -97;
constexpr int CONFIG_LINE_SIZE = 120;

// The tokenizer works in place on the line buffer: the tokens it returns point into the line.
struct Tokenizer {
    char* rest;   // the unread part of the current line
    int line;     // number of the line, for the warnings the tokenizer itself gives
};

// Reads the configuration file and then the password and access-rule files it names. Remembers the broker state
// for the rest of the module. 0, CONFIG_ERROR or CONFIG_BRIDGE_NO_ADDRESS; any other result than 0 ends start-up.
int Persistence_read_config(const char* filename, BrokerState* state, int named);
// The password file and the access-rule file, read during Persistence_read_config: 0, or -98 at the first bad line.
int Persistence_process_user_file(FILE* file, BrokerState* state);
int Persistence_process_acl_file(FILE* file, BrokerState* state);
// Runs every line of the file through the keyword table; the "listener" and "connection" lines switch to the tables
// of those sections. Needs the broker state remembered by Persistence_read_config. Returns the default listener
// (a ListenerRecord) when the lines created one, else null; the caller appends it.
void* Persistence_process_file(FILE* file, void* target, const ConfigKeyword* table, int rows);
// The next value token, honouring double quotes; null at the end of the line.
char* Persistence_nextToken(Tokenizer* tokenizer);
// Releases what the configuration allocated: strings, client identifier prefixes, users and rules, and every
// listener with the listener list. Bridge connections are released by Bridge_terminate.
void Persistence_free_config(BrokerState* state);

// Called by the protocol pass while the broker runs (declared here for it): looks for the command file beside the
// persistence files, carries out its commands and deletes it.
void Persistence_read_command(BrokerState* state);

/* ---------------------------------------------------------------------------------------------------------------
 * Persistence files of retained messages and subscriptions
 * ------------------------------------------------------------------------------------------------------------- */

struct ClientRecord;
struct RetainedPublication;
struct Subscription;

// The file names of the two sets; each is put behind persistence_location as it stands (no separator is added).
// A save writes the temporary file first and moves it into place only when it is complete, so a crash at any
// moment leaves a complete generation under the current name or, failing that, the previous one.
constexpr const char* RETAINED_FILE = "broker.rms";
constexpr const char* RETAINED_PREVIOUS = "broker.1ms";
constexpr const char* RETAINED_OLDEST = "broker.2ms";
constexpr const char* RETAINED_TEMPORARY = "broker.rms.tmp";
constexpr const char* SUBSCRIPTIONS_FILE = "broker.sub";
constexpr const char* SUBSCRIPTIONS_PREVIOUS = "broker.1ub";
constexpr const char* SUBSCRIPTIONS_OLDEST = "broker.2ub";
constexpr const char* SUBSCRIPTIONS_TEMPORARY = "broker.sub.tmp";
// The owners of the persistent sessions, saved beside the subscriptions (whose record format stays as it was).
constexpr const char* OWNERS_FILE = "broker.own";
constexpr const char* OWNERS_PREVIOUS = "broker.1wn";
constexpr const char* OWNERS_OLDEST = "broker.2wn";
constexpr const char* OWNERS_TEMPORARY = "broker.own.tmp";
constexpr const char* COMMAND_FILE = "broker.upd";

// Only one persistence file is open at a time; these work on it. Both open operations answer null when
// persistence is off or the file cannot be opened (logged). Mode 'r' reads the current generation, or the
// previous one when the current is missing; mode 'w' creates the temporary file of the set.
FILE* Persistence_open_retained(char mode);
FILE* Persistence_open_subscriptions(char mode);
FILE* Persistence_open_owners(char mode);
FILE* Persistence_open_common(char mode, const char* current, const char* previous, const char* oldest,
                              const char* temporary, int label);
// Ends the open file. After a write that did not fail, the file is made durable, the generations rotate and the
// temporary file becomes the current one; a failed write leaves every generation as it was. 0 when the file is
// in place (or was only read, or none was open), -1 when the save did not take effect.
int Persistence_close_common(int failed);

// One record each; 0, or -1 when any part could not be written or no file is open.
int Persistence_write_retained(const char* payload, int payloadlen, int qos, const char* topic);
int Persistence_write_subscription(const Subscription* subscription);
// An owner record: the client identifier, the kind (OWNER_NO_USER or OWNER_USER) and, for OWNER_USER only, the
// user name; integers and strings as in the other records. `owner` null writes OWNER_NO_USER.
constexpr int OWNER_NO_USER = 0; // the session belongs to clients without a user (anonymous ones)
constexpr int OWNER_USER = 1;
int Persistence_write_owner(const char* clientID, const char* owner);

// The next record of the open file, or null at its end. A record that the file cannot hold (a bad or too large
// length, a cut record) ends the reading with a log line naming the file and the offset; what came before it
// stays read. The retained record is the caller's: its topic may still be one the engine refuses. A subscription
// is durable with priority 1 and refers to the identifier of its client record, which is found in, or added to,
// the disconnected clients; subscriptions with a bad filter or QoS are logged and skipped.
RetainedPublication* Persistence_read_retained();
// With both a password file and an access-rule file, a subscription of a session with a known owner that the
// owner's rules no longer allow is logged and skipped.
Subscription* Persistence_read_subscription();
// The next owner record, put on the record of its client among the disconnected clients (created there when
// there is none); that record, or null at the end of the file. Records the file cannot hold end the reading as
// for the other sets; a sound record with a NUL byte in a string is logged and skipped.
ClientRecord* Persistence_read_owner();

// The owner set as a whole, for the engine's start-up and save sequences. Restoring reads every owner record;
// saving writes the owner of every persistent session with one, connected or not: 0, or -1 when the file was
// not written (logged; the previous generation stays current).
void Persistence_restore_owners();
int Persistence_save_owners();

// A client known only from the subscription file: a persistent session that is not connected, for which
// publications are queued until it connects. Takes over the identifier; the caller adds the record to a tree.
ClientRecord* Persistence_createDefaultClient(char* clientID);

// The saves the periodic update asks for: on time when autosave_on_changes is off, and on the hang-up signal
// (which it clears). For the $SYS statistics pass, which runs it with the current time.
void Persistence_autosave(BrokerState* state, int64_t now);

/* ---------------------------------------------------------------------------------------------------------------
 * The command file
 * ------------------------------------------------------------------------------------------------------------- */

// Processes the named file with the command table: 1 when it was opened and processed, 0 when it did not open,
// -1 when it was refused unread (not a regular file of the broker's user or root, or writable by group or others).
int Persistence_read_admin(const char* filename, BrokerState* state);
// The command operations; their results are not used.
int Persistence_take_ffdc(const char* value);
int Persistence_clear_retained(const char* value);
// Takes the path of the segmentation-fault handler: an FFDC report, then the end of the process with status -1.
int Persistence_create_segfault(const char* value);
