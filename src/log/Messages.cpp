// The texts behind message numbers: the catalogue file read at start-up for log levels 5 to 9, and the built-in
// tables of protocol trace formats (level 4) and of trace and error formats. Owns the loaded texts; logs nothing else.
#include "log/Messages.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "log/Log.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

// Turns a message number and level into a format text. The built-in tables are constants, so
// protocol, trace and error formats can be looked up before anything is loaded, while levels 5 to
// 9 depend on a catalogue filled from a file. Messages_initialize finds that file through
// Messages_open, which looks in the working directory's surroundings and then in those of the
// executable, and feeds it line by line to Messages_takeLine. The loaded texts are heap copies
// held in one shared array without locking. Messages_get lends them out, and a reload or
// Messages_terminate frees them, so a borrowed pointer must not be kept across either.
constexpr char PATH_SEPARATOR = '/';
constexpr int CATALOGUE_LINE_SIZE = 120; // lines of at most 119 characters; a longer line is read in pieces
constexpr int LOCATION_SIZE = 256;
constexpr int PATH_SIZE = 512;

// In the MQTT formats the first two values are the socket and the client identifier; in the MQTT-S formats the
// first three are the socket, the peer address text and the client identifier; a trailing "(%d)" is the send result.
constexpr const char* protocol_formats[] = {
    "%d %s -> CONNECT cleansession: %d noLocal: %d (%d)", // 0
    "%d %s <- CONNACK rc: %d", // 1
    "%d %s -> CONNACK rc: %d (%d)", // 2
    "%d %s <- PINGREQ", // 3
    "%d %s -> PINGRESP (%d)", // 4
    "%d %s <- DISCONNECT", // 5
    "%d %s <- SUBSCRIBE msgid: %d", // 6
    "%d %s -> SUBACK msgid: %d (%d)", // 7
    "%d %s <- UNSUBSCRIBE msgid: %d", // 8
    "%d %s -> UNSUBACK msgid: %d (%d)", // 9
    "%d %s -> PUBLISH msgid: %d qos: %d retained: %d (%d)", // 10
    "%d %s <- PUBLISH msgid: %d qos: %d retained: %d", // 11
    "%d %s -> PUBACK msgid: %d (%d)", // 12
    "%d %s -> PUBREC msgid: %d (%d)", // 13
    "%d %s <- PUBACK msgid: %d", // 14
    "%d %s <- PUBREC msgid: %d", // 15
    "%d %s -> PUBREL msgid: %d (%d)", // 16
    "%d %s <- PUBREL msgid %d", // 17
    "%d %s -> PUBCOMP msgid %d (%d)", // 18
    "%d %s <- PUBCOMP msgid:%d", // 19
    "%d %s -> PINGREQ (%d)", // 20
    "%d %s <- PINGRESP", // 21
    "%d %s -> SUBSCRIBE msgid: %d (%d)", // 22
    "%d %s <- SUBACK msgid: %d", // 23
    "%d %s <- UNSUBACK msgid: %d", // 24
    "%d %s -> UNSUBSCRIBE msgid: %d (%d)", // 25
    "%d %s <- CONNECT", // 26
    "%d %s -> PUBLISH qos: 0 retained: %d (%d)", // 27
    "%d %s -> DISCONNECT (%d)", // 28
    "%d %s -- reserved", // 29
    "%d %s %s -> MQTT-S ADVERTISE gateway_id: %d duration: %d (%d)", // 30
    "%d %s %s <- MQTT-S ADVERTISE gateway_id: %d duration: %d", // 31
    "%d %s %s -> MQTT-S SEARCHGW", // 32
    "%d %s %s <- MQTT-S SEARCHGW", // 33
    "%d %s %s -> MQTT-S GWINFO", // 34
    "%d %s %s <- MQTT-S GWINFO", // 35
    "reserved", // 36
    "reserved", // 37
    "%d %s %s -> MQTT-S CONNECT cleansession: %d (%d)", // 38
    "%d %s %s <- MQTT-S CONNECT cleansession: %d", // 39
    "%d %s %s -> MQTT-S CONNACK returncode %d (%d)", // 40
    "%d %s %s <- MQTT-S CONNACK returncode %d", // 41
    "%d %s %s -> MQTT-S WILLTOPICREQ (%d)", // 42
    "%d %s %s <- MQTT-S WILLTOPICREQ", // 43
    "%d %s %s -> MQTT-S WILLTOPIC qos: %d retained: %d: topicname %.10s (%d)", // 44
    "%d %s %s <- MQTT-S WILLTOPIC qos: %d retained: %d: topicname %.10s", // 45
    "%d %s %s -> MQTT-S WILLMSGREQ (%d)", // 46
    "%d %s %s <- MQTT-S WILLMSGREQ", // 47
    "%d %s %s -> MQTT-S WILLMSG msg: %.20s (%d)", // 48
    "%d %s %s <- MQTT-S WILLMSG msg: %.20s", // 49
    "%d %s %s -> MQTT-S REGISTER msgid: %d topicid: %d topicname: %.10s (%d)", // 50
    "%d %s %s <- MQTT-S REGISTER msgid: %d topicid: %d topicname: %.10s", // 51
    "%d %s %s -> MQTT-S REGACK msgid: %d topicid: %d returncode: %d (%d)", // 52
    "%d %s %s <- MQTT-S REGACK msgid: %d topicid: %d returncode: %d", // 53
    "%d %s %s -> MQTT-S PUBLISH msgid: %d qos: %d retained: %d (%d)", // 54
    "%d %s %s <- MQTT-S PUBLISH msgid: %d qos: %d retained: %d", // 55
    "%d %s %s -> MQTT-S PUBACK msgid: %d (%d)", // 56
    "%d %s %s <- MQTT-S PUBACK msgid: %d", // 57
    "%d %s %s -> MQTT-S PUBCOMP msgid: %d (%d)", // 58
    "%d %s %s <- MQTT-S PUBCOMP msgid: %d", // 59
    "%d %s %s -> MQTT-S PUBREC msgid: %d (%d)", // 60
    "%d %s %s <- MQTT-S PUBREC msgid: %d", // 61
    "%d %s %s -> MQTT-S PUBREL msgid: %d (%d)", // 62
    "%d %s %s <- MQTT-S PUBREL msgid: %d", // 63
    "reserved", // 64
    "reserved", // 65
    "%d %s %s -> MQTT-S SUBSCRIBE msgid: %d qos: %d topicIdType %d", // 66
    "%d %s %s <- MQTT-S SUBSCRIBE msgid: %d qos: %d topicIdType %d", // 67
    "%d %s %s -> MQTT-S SUBACK msgid: %d topicid: %d returncode: %d (%d)", // 68
    "%d %s %s <- MQTT-S SUBACK msgid: %d topicid: %d returncode: %d", // 69
    "%d %s %s -> MQTT-S UNSUBSCRIBE msgid: %d qos: %d topicIdType %d", // 70
    "%d %s %s <- MQTT-S UNSUBSCRIBE msgid: %d qos: %d topicIdType %d", // 71
    "%d %s %s -> MQTT-S UNSUBACK msgid: %d (%d)", // 72
    "%d %s %s <- MQTT-S UNSUBACK msgid: %d", // 73
    "%d %s %s -> MQTT-S PINGREQ (%d)", // 74
    "%d %s %s <- MQTT-S PINGREQ", // 75
    "%d %s %s -> MQTT-S PINGRESP (%d)", // 76
    "%d %s %s <- MQTT-S PINGRESP", // 77
    "%d %s %s -> MQTT-S DISCONNECT duration: %d (%d)", // 78
    "%d %s %s <- MQTT-S DISCONNECT duration: %d", // 79
    "reserved", // 80
    "reserved", // 81
    "%d %s %s -> MQTT-S WILLTOPICUPD msgid: %d (%d)", // 82
    "%d %s %s <- MQTT-S WILLTOPICUPD msgid: %d", // 83
    "%d %s %s -> MQTT-S WILLTOPICRESP returnCode: %d (%d)", // 84
    "%d %s %s <- MQTT-S WILLTOPICRESP returnCode: %d", // 85
    "%d %s %s -> MQTT-S WILLMSGUPD message: %.10s (%d)", // 86
    "%d %s %s <- MQTT-S WILLMSGUPD message: %.10s", // 87
    "%d %s %s -> MQTT-S WILLMSGRESP returnCode: %d (%d)", // 88
    "%d %s %s <- MQTT-S WILLMSGRESP returnCode: %d", // 89
};
// The position in the table is the message number, so a new format goes at the end or into a
// reserved place; inserting one earlier would shift the numbers after it. The assertion keeps the
// bound tested in Messages_get equal to the real length.
static_assert(sizeof(protocol_formats) / sizeof(protocol_formats[0]) == PROTOCOL_FORMATS);

// Trace levels 1 to 3 and the levels error, severe and fatal. 29 to 31 are the function entry and exit lines,
// applied to (depth, "", depth, name, line[, rc]) so that "%*s" indents by one blank per call level.
constexpr const char* trace_formats[] = {
    "Processing queued messages for client %s", // 0
    "Moving message from queued to inflight for client %s", // 1
    "Removed client %s from bstate->clients, socket %d", // 2
    "Queueing publish to client %s at qos %d", // 3
    "PUBACK received from client %s for message id %d - removing publication", // 4
    "PUBCOMP received from client %s for message id %d - removing publication", // 5
    "FD_SETSIZE is %d", // 6
    "We already have a socket %d in the list", // 7
    "Return code %d from read select", // 8
    "Return code %d from write select", // 9
    "Accepted socket %d from %s:%d", // 10
    "GetReadySocket returning %d", // 11
    "%d bytes expected but %d bytes now received", // 12
    "Removed socket %d", // 13
    "New socket %d for %s, port %d", // 14
    "Connect pending", // 15
    "ContinueWrite wrote +%lu bytes on socket %d", // 16
    "Packet_Factory: unhandled packet type %d", // 17
    "will %s %s %d", // 18
    "index is now %d, headerlen %d", // 19
    "queueChar: index is now %d, headerlen %d", // 20
    "Updating subscription %s, %s, %d", // 21
    "Adding subscription %s, %s, %d", // 22
    "Removing subscription %s, %s, %d", // 23
    "Subscription %s %d %s", // 24
    "Adding client %s to subscribers list", // 25
    "Matching %s against %s", // 26
    "Matched %s against %s", // 27
    "%s connected %d, connect_state %d", // 28
    "%*s(%d)> %s:%d", // 29
    "%*s(%d)< %s:%d", // 30
    "%*s(%d)< %s:%d (%d)", // 31
    "No bytes written in publication, so no need to suspend write", // 32
    "Partial write: %ld bytes of %d actually written on socket %d", // 33
    "Failed to remove socket %d", // 34
    "Failed to remove pending write from socket buffer list", // 35
    "Failed to remove pending write from list", // 36
    "Storing unsent QoS 0 message", // 37
    "Unable to remove message from queued list", // 38
    "Failed to remove client from bstate->clients", // 39
};
static_assert(sizeof(trace_formats) / sizeof(trace_formats[0]) == TRACE_FORMATS);

// Indexed by message number. A null slot means that no text is loaded for that number, which is
// also the state before the first load; any other slot owns its heap string.
char* catalogue[CATALOGUE_SIZE];

} // namespace

// The level picks the table, so one number has several meanings: 29 is the function entry format
// at level 3, a reserved protocol line at level 4 and whatever the file gave for 29 at level 7.
// The result is null for a number outside the chosen table or a catalogue slot that was not
// filled.
const char* Messages_get(int number, int level)
{
    // The tests below check only the upper bound, so a negative number has to be turned away here
    // before it is used as an index.
    if (number < 0)
        return nullptr;
    if (level == TRACE_PROTOCOL)
        return number < PROTOCOL_FORMATS ? protocol_formats[number] : nullptr;
    if (level >= LOG_CONFIG && level <= LOG_WARNING)
        return number < CATALOGUE_SIZE ? catalogue[number] : nullptr;
    // Reached by levels 1 to 3 and 10 to 12, and also by any level outside the defined range.
    return number < TRACE_FORMATS ? trace_formats[number] : nullptr;
}

static void Messages_clear()
{
    // The loop variable is a reference to the slot, so setting it to null changes the array
    // itself. That makes a second clear harmless and keeps Messages_get from handing out freed
    // text.
    for (char*& text : catalogue) {
        if (text != nullptr)
            HEAP_FREE(text);
        text = nullptr;
    }
}

// Gives the directory of the running executable without a trailing separator:
// /opt/broker/bin/broker yields /opt/broker/bin. Returns 0 on success, or -1 when the link cannot
// be read, the buffer is null or the directory does not fit; the buffer is then left untouched.
int Messages_findMyLocation(char* buffer, int size)
{
    FUNC_ENTRY;
    int rc = -1;
    char path[PATH_MAX];
    // readlink does not terminate what it writes, so one byte is held back for the terminator
    // added below.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length > 0) {
        path[length] = '\0';
        char* separator = strrchr(path, PATH_SEPARATOR);
        if (separator != nullptr) {
            *separator = '\0';
            // Strictly less leaves room for the terminator: a directory of 255 characters fits a
            // buffer of 256, one of 256 does not.
            if (buffer != nullptr && static_cast<int>(strlen(path)) < size) {
                strcpy(buffer, path);
                rc = 0;
            }
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// The first of the four places that opens: the working directory, the messages directory beside it, the
// program's directory and the messages directory beside that. The chosen path is left in `path`.
static FILE* Messages_open(const char* name, char* path)
{
    FUNC_ENTRY;
    char location[LOCATION_SIZE];
    // A failure here is not fatal; it only rules out places 2 and 3, which are built from the
    // location.
    int have_location = Messages_findMyLocation(location, sizeof(location)) == 0;
    FILE* file = nullptr;
    // The loop tests the file before moving on, so the path still names the place that opened and
    // can be quoted in a later warning.
    for (int place = 0; place < 4 && file == nullptr; ++place) {
        // Stays -1 when a place is skipped for want of a location, so the path left from the
        // previous place is not tried again.
        int length = -1;
        if (place == 0)
            length = snprintf(path, PATH_SIZE, "%s", name);
        else if (place == 1)
            length = snprintf(path, PATH_SIZE, "..%cmessages%c%s", PATH_SEPARATOR, PATH_SEPARATOR, name);
        else if (have_location && place == 2)
            length = snprintf(path, PATH_SIZE, "%s%c%s", location, PATH_SEPARATOR, name);
        else if (have_location && place == 3)
            length = snprintf(path, PATH_SIZE, "%s%c..%cmessages%c%s", location, PATH_SEPARATOR, PATH_SEPARATOR,
                              PATH_SEPARATOR, name);
        // snprintf returns the length the whole path needs, terminator excluded, so 511 is the
        // longest that fits and 512 or more means it was cut.
        if (length > 0 && length < PATH_SIZE) // a path that does not fit is not tried cut short
            file = fopen(path, "r");
    }
    FUNC_EXIT;
    return file;
}

// One catalogue line: "#" starts a comment; otherwise the number as atoi reads it, 0 to 303, and the text after
// the first "=". Returns 1 when the line set a message.
static int Messages_takeLine(char* line)
{
    if (line[0] == '#')
        return 0;
    // atoi gives 0 for a line without a leading number, so a blank line passes the range test as
    // message 0 and is dropped further down for having no "=".
    int number = atoi(line);
    if (number < 0 || number >= CATALOGUE_SIZE)
        return 0;
    // Only the first "=" separates, so "12=a=b" sets message 12 to "a=b".
    char* equals = strchr(line, '=');
    if (equals == nullptr)
        return 0;
    size_t length = strlen(line);
    // The newline has to go first, because in a file with CR LF endings the carriage return
    // becomes the last character only after that.
    if (length > 0 && line[length - 1] == '\n')
        line[--length] = '\0';
    if (length > 0 && line[length - 1] == '\r')
        line[--length] = '\0';
    // A copy is needed because the caller reuses the line buffer for the next read. It is made
    // before the old text is freed, so a failed allocation leaves the slot as it was.
    char* text = HEAP_STRDUP(equals + 1);
    if (text == nullptr) // reported by the heap
        return 0;
    // When a number occurs twice the later text wins; both lines return 1 and so both add to the
    // caller's count.
    if (catalogue[number] != nullptr)
        HEAP_FREE(catalogue[number]);
    catalogue[number] = text;
    return 1;
}

// Returns 0 when the required number of lines was taken, else -99. After a short file the texts
// that were read stay loaded and usable. A null version looks for a file named "Messages.".
int Messages_initialize(const char* version)
{
    FUNC_ENTRY;
    int rc = 0;
    char name[PATH_SIZE];
    char path[PATH_SIZE];
    snprintf(name, sizeof(name), "Messages.%s", version != nullptr ? version : "");
    FILE* file = Messages_open(name, path);
    if (file == nullptr) {
        // 9989 is beyond the catalogue's last number, 303, and the catalogue may be empty at this
        // point, so the text is supplied in the call.
        Log_message(LOG_WARNING, 9989, "Could not find or open message file %s", name);
        rc = -99;
    } else {
        // Clearing waits until a file is open, so a failed search keeps the texts of an earlier
        // load, while a successful one does not mix old texts with new.
        Messages_clear();
        int taken = 0;
        // fgets takes at most 119 characters here; the rest of a longer line arrives on the next
        // pass and is judged as a line of its own.
        char line[CATALOGUE_LINE_SIZE];
        // The count is tested before reading, so lines after the last required one are not loaded.
        while (taken < REQUIRED_MESSAGES && fgets(line, sizeof(line), file) != nullptr)
            taken += Messages_takeLine(line);
        fclose(file);
        // Each line adds at most 1 and the loop stops at the required count, so a difference here
        // means too few messages.
        if (taken != REQUIRED_MESSAGES) {
            Log_message(LOG_WARNING, 9988, "Found %d instead of %d messages in file %s", taken, REQUIRED_MESSAGES,
                        path);
            rc = -99;
        }
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

// Afterwards levels 5 to 9 yield null while the built-in tables still answer. It may be called
// without a prior load, or twice, since empty slots are skipped.
void Messages_terminate()
{
    FUNC_ENTRY;
    Messages_clear();
    FUNC_EXIT;
}
