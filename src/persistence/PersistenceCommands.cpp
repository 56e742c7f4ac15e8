// The command file: its table of commands, the checks on the file before it is obeyed, and its deletion. The
// lines themselves go through the configuration reader; the bridge commands are the bridge's own operations.
#include "persistence/Persistence.h"
#include "persistence/PersistenceInternal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/Bridge.h"
#include "broker/Broker.h"
#include "broker/Clients.h"
#include "log/FFDC.h"
#include "log/Log.h"
#include "net/Socket.h"
#include "subs/SubsEngine.h"
#include "util/Heap.h"
#include "util/LinkedList.h"
#include "util/StackTrace.h"

constexpr int MSG_COMMAND_FILE = 68;
constexpr int FFDC_REASON_SIZE = 256; // the reason of a requested report is cut to 255 characters

static int Persistence_stop(const char*)
{
    FUNC_ENTRY;
    int rc = Broker_stop();
    FUNC_EXIT_RC(rc);
    return rc;
}

int Persistence_take_ffdc(const char* value)
{
    FUNC_ENTRY;
    // The reason's fixed start also keeps the report out of the broker's FFDC count.
    char reason[FFDC_REASON_SIZE];
    snprintf(reason, sizeof(reason), "Requested by command. %s", value != nullptr ? value : "");
    Broker_recordFFDC(reason);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int Persistence_clear_retained(const char* value)
{
    FUNC_ENTRY;
    if (value != nullptr && broker_state != nullptr && broker_state->subscription_engines != nullptr)
        SubscriptionEngines_clearRetained(broker_state->subscription_engines, value);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

// The failure test: the segmentation-fault handler's own path, without a fault.
int Persistence_create_segfault(const char*)
{
    FUNC_ENTRY;
    Broker_segvHandler(SIGSEGV); // ends the process with status -1
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

// Indexed by the command rows of the command table.
enum CommandOperation : int {
    STOP_OPERATION,
    TRACE_OUTPUT_OPERATION,
    TRACE_DUMP_OPERATION,
    HEAP_DUMP_OPERATION,
    TAKE_FFDC_OPERATION,
    CREATE_SEGFAULT_OPERATION,
    CLEAR_RETAINED_OPERATION,
    START_CONNECTION_OPERATION,
    STOP_CONNECTION_OPERATION,
    DELETE_CONNECTION_OPERATION,
    COMMAND_OPERATION_COUNT,
};

constexpr ConfigCommand COMMAND_OPERATIONS[] = {
    Persistence_stop,           TRACE_OUTPUT_COMMAND,
    Log_dumpTrace,              Broker_dumpHeap,
    Persistence_take_ffdc,      Persistence_create_segfault,
    Persistence_clear_retained, Bridge_startConnection,
    Bridge_stopConnection,      Bridge_deleteConnection,
};
static_assert(Persistence_rows(COMMAND_OPERATIONS) == COMMAND_OPERATION_COUNT);

constexpr ConfigKeyword COMMAND_KEYWORDS[] = {
    COMMAND_ROW("stop", COMMAND_OPERATIONS[STOP_OPERATION]),
    SPECIAL_ROW("log_level"),
    SPECIAL_ROW("trace_level"),
    COMMAND_ROW("trace_output", COMMAND_OPERATIONS[TRACE_OUTPUT_OPERATION]),
    COMMAND_ROW("trace_dump", COMMAND_OPERATIONS[TRACE_DUMP_OPERATION]),
    COMMAND_ROW("heap_dump", COMMAND_OPERATIONS[HEAP_DUMP_OPERATION]),
    COMMAND_ROW("take_ffdc", COMMAND_OPERATIONS[TAKE_FFDC_OPERATION]),
    COMMAND_ROW("xxx_create_segfault", COMMAND_OPERATIONS[CREATE_SEGFAULT_OPERATION]),
    SPECIAL_ROW("max_log_entries"),
    SPECIAL_ROW("max_trace_entries"),
    COMMAND_ROW("clear_retained", COMMAND_OPERATIONS[CLEAR_RETAINED_OPERATION]),
    COMMAND_ROW("start_connection", COMMAND_OPERATIONS[START_CONNECTION_OPERATION]),
    COMMAND_ROW("stop_connection", COMMAND_OPERATIONS[STOP_CONNECTION_OPERATION]),
    COMMAND_ROW("delete_connection", COMMAND_OPERATIONS[DELETE_CONNECTION_OPERATION]),
    SPECIAL_ROW("connection"),
};
constexpr int COMMAND_ROWS = Persistence_rows(COMMAND_KEYWORDS);
static_assert(COMMAND_ROWS == 15);

// While the command file is read the threshold is below config, where every log line passes just as at config
// (the config echoes of the commands included). No "log_level" value is this low, so afterwards it tells
// whether a line of the file set the threshold, which then stays.
constexpr int COMMAND_FILE_THRESHOLD = LOG_CONFIG - 1;

// The command file refused last, and the one refused that could not be deleted: a refusal that would come again
// on every pass is told once.
static struct stat last_refusal {};
static struct stat undeleted_refusal {};

static bool Persistence_sameRefusal(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino && one.st_mode == other.st_mode &&
           one.st_uid == other.st_uid;
}

// Whoever can write the command file can stop the broker or have it write a dump over any file it may write: it
// is obeyed only when it is a regular file owned by the broker's user (or root) that neither group nor others may
// write. The checks are made on the opened file, never through a symbolic link, so the file read is the file
// checked. Null with *refused clear when it did not open (tried again on the next pass); null with *refused set,
// after a warning naming the file and its mode, when it must not be obeyed.
static FILE* Persistence_openCommandFile(const char* filename, int* refused)
{
    FUNC_ENTRY;
    *refused = 0;
    FILE* file = nullptr;
    struct stat status {};
    int fd = open(filename, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP && lstat(filename, &status) == 0)
            *refused = 1; // a symbolic link: the mode shown is the link's own
    } else if (fstat(fd, &status) == 0) {
        bool trusted = S_ISREG(status.st_mode) && (status.st_uid == geteuid() || status.st_uid == 0) &&
                       (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        if (!trusted)
            *refused = 1;
        else if ((file = fdopen(fd, "r")) != nullptr)
            fd = -1;
    }
    if (fd >= 0)
        close(fd);
    if (*refused) {
        if (!Persistence_sameRefusal(status, undeleted_refusal))
            Log_message(LOG_WARNING, -1, "Command file %s (mode %04o, owner %d) deleted unread: only a regular file "
                        "of the broker's user or root that neither group nor others may write is obeyed", filename,
                        static_cast<unsigned>(status.st_mode & 07777), static_cast<int>(status.st_uid));
        last_refusal = status;
    }
    FUNC_EXIT;
    return file;
}

int Persistence_read_admin(const char* filename, BrokerState* state)
{
    FUNC_ENTRY;
    int refused = 0;
    char buffer[SECRET_FILE_BUFFER]; // a "connection" block may hold a bridge password
    FILE* file = Persistence_bufferSecretFile(Persistence_openCommandFile(filename, &refused), buffer);
    int rc = refused ? -1 : 0;
    if (file != nullptr) {
        Log_message(LOG_INFO, MSG_COMMAND_FILE, nullptr, filename);
        LogSettings* settings = Log_getSettings();
        int threshold = settings->log_level;
        settings->log_level = COMMAND_FILE_THRESHOLD;
        void* listener = Persistence_process_file(file, state, COMMAND_KEYWORDS, COMMAND_ROWS);
        Persistence_closeSecretFile(file, buffer);
        // The command table has no default-listener keywords; kept as the configuration keeps it all the same.
        if (listener != nullptr)
            LinkedList_append(state->listeners, listener, static_cast<int>(sizeof(ListenerRecord)));
        if (settings->log_level == COMMAND_FILE_THRESHOLD)
            settings->log_level = threshold;
        rc = 1;
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void Persistence_read_command(BrokerState* state)
{
    FUNC_ENTRY;
    char* name = Persistence_addPrefix(COMMAND_FILE);
    struct stat status {};
    // A directory of that name is no command file, and cannot be deleted as one: it is left alone.
    int rc = 0;
    if (name != nullptr && lstat(name, &status) == 0 && !S_ISDIR(status.st_mode))
        rc = Persistence_read_admin(name, state);
    if (rc != 0) {
        if (unlink(name) == 0 || errno == ENOENT)
            undeleted_refusal = {};
        else if (rc > 0 || !Persistence_sameRefusal(last_refusal, undeleted_refusal)) {
            Log_message(LOG_WARNING, -1, "Cannot delete the command file %s: %s", name, strerror(errno));
            if (rc < 0)
                undeleted_refusal = last_refusal;
        }
    }
    if (name != nullptr)
        HEAP_FREE(name);
    FUNC_EXIT;
}
