// Internal to the Persistence module: what its configuration, persistence-file and command-file parts share (the
// broker state, the keyword-row macros, the secret-file buffer, prefixed file names). Not for other modules.
#pragma once
#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "log/Log.h"
#include "persistence/Persistence.h"

// The broker state the whole module works on, remembered by Persistence_read_config: the configuration, and later
// the persistence files and the command file, all fill the same record. Defined in PersistenceConfig.cpp.
extern BrokerState* broker_state;

/* ---------------------------------------------------------------------------------------------------------------
 * Keyword rows, for the configuration's tables and the command file's
 * ------------------------------------------------------------------------------------------------------------- */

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

// The configuration's "trace_output" row and the command file's run the same operation.
constexpr ConfigCommand TRACE_OUTPUT_COMMAND = Log_traceOutput;


template <typename Row, size_t N>
constexpr int Persistence_rows(const Row (&)[N])
{
    return static_cast<int>(N);
}

/* ---------------------------------------------------------------------------------------------------------------
 * Files that may hold passwords
 * ------------------------------------------------------------------------------------------------------------- */

// Files that may hold passwords (the configuration, the command file, the password file) are read through a
// buffer of the caller's, which Persistence_closeSecretFile wipes: stdio's own buffer would go back to the system
// with the file's text in it.
constexpr size_t SECRET_FILE_BUFFER = BUFSIZ;

// The file read through buffer (SECRET_FILE_BUFFER bytes), or null when file is null or the buffer cannot be set
// (the file is closed then).
FILE* Persistence_bufferSecretFile(FILE* file, char* buffer);
// Closes the file and wipes its buffer.
void Persistence_closeSecretFile(FILE* file, char* buffer);

// A heap copy of the name behind persistence_location, which is put in front as it stands; null when no memory.
char* Persistence_addPrefix(const char* name);
