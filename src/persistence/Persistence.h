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
    int offset;              // byte offset of the target field in the section's record
    ConfigCommand command;   // CONFIG_COMMAND rows only
};

constexpr int CONFIG_ERROR = -98;          // a named file does not open, or a password or access-rule file is wrong
constexpr int CONFIG_BRIDGE_NO_ADDRESS = -97;
constexpr int CONFIG_LINE_SIZE = 120;

struct Tokenizer {
    char* rest;   // the unread part of the current line
};

int Persistence_read_config(const char* filename, BrokerState* state, int named);
void* Persistence_process_file(FILE* file, void* target, const ConfigKeyword* table, int rows);
char* Persistence_nextToken(Tokenizer* tokenizer);
void Persistence_free_config(BrokerState* state);
