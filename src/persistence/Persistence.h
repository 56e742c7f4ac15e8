// The keyword-driven configuration file, the persistence files of retained messages and subscriptions, and the
// command file. Reads and writes files; the records it fills belong to the broker state.
#pragma once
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
