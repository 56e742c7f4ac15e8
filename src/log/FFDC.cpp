// First-failure data capture: the FFDC report file and the raw heap dump of the broker's main state records.
// Reaches the broker state only through the context and regions the broker registers; never starts or stops anything.
#include "log/FFDC.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/Log.h"
#include "log/Messages.h"
#include "util/Heap.h"
#include "util/PrivateFile.h"
#include "util/StackTrace.h"

// These functions report nothing to the stack trace: a report is taken when the stack itself is broken (too deep,
// mismatched), and an entry from here would be one more fatal inconsistency before the report is written.

namespace {

constexpr int MESSAGE_FFDC_OFF = 48;
constexpr int MESSAGE_PREFIX_TOO_LONG = 9987;
constexpr const char REPORT_STEM[] = "FFDC.TQXRB.";
constexpr int REPORT_NAME_LENGTH = 34; // FFDC.TQXRB.YYYYMMDD.HHMMSS.mmm.dmp
constexpr int MAX_PREFIX_LENGTH = FFDC_NAME_SIZE - 1 - REPORT_NAME_LENGTH;
constexpr const char COMMAND_REASON[] = "Requested by command.";

const char* const no_text = nullptr;
char* const no_setting = nullptr;

// Without a broker (tools, tests) reports still work: our own product and version, in the working directory.
constexpr FFDCContext default_context = {"Quillmark", "1.3.0.2", "", "", &no_setting, &no_setting, nullptr, &no_text};

FFDCContext context = default_context;
FFDCRegion regions[FFDC_REGIONS] = {};
char report_name[FFDC_NAME_SIZE];
volatile int in_signal_handler = 0;

} // namespace

void FFDC_setContext(const FFDCContext* given)
{
    context = given != nullptr ? *given : default_context;
    if (context.product == nullptr)
        context.product = default_context.product;
    if (context.version == nullptr)
        context.version = default_context.version;
    if (context.timestamp == nullptr)
        context.timestamp = "";
    if (context.features == nullptr)
        context.features = "";
    if (context.ffdc_output == nullptr)
        context.ffdc_output = &no_setting;
    if (context.persistence_location == nullptr)
        context.persistence_location = &no_setting;
    if (context.config_name == nullptr)
        context.config_name = &no_text;
}

void FFDC_setRegion(FFDCRegionId which, const void* address, int size)
{
    if (which < 0 || which >= FFDC_REGIONS)
        return;
    regions[which] = (address != nullptr && size > 0) ? FFDCRegion{address, size} : FFDCRegion{nullptr, 0};
}

void FFDC_setInSignalHandler(int flag)
{
    in_signal_handler = flag;
}

// ---- the heap dump --------------------------------------------------------------------------------------------

static int FFDC_write(FILE* file, const void* data, size_t length)
{
    return (length == 0 || fwrite(data, 1, length, file) == length) ? 0 : -1;
}

static int FFDC_writeInt32(FILE* file, int32_t value)
{
    return FFDC_write(file, &value, sizeof(value));
}

static int FFDC_writePointer(FILE* file, const void* pointer)
{
    return FFDC_write(file, &pointer, sizeof(pointer));
}

// A state record: its size (32-bit) and its bytes as they lie in memory; a region never registered is size 0.
static int FFDC_dumpRegion(FILE* file, const FFDCRegion& region)
{
    if (FFDC_writeInt32(file, region.size) != 0)
        return -1;
    return FFDC_write(file, region.address, static_cast<size_t>(region.size));
}

// A string field: the text's address, its length with the terminator (0 for a null text) and those bytes.
static int Heap_dumpString(FILE* file, const char* text)
{
    int32_t length = text != nullptr ? static_cast<int32_t>(strlen(text) + 1) : 0;
    if (FFDC_writePointer(file, text) != 0 || FFDC_writeInt32(file, length) != 0)
        return -1;
    return FFDC_write(file, text, static_cast<size_t>(length));
}

static int FFDC_dumpItems(FILE* file)
{
    const char* config_name = *context.config_name;
    if (FFDC_dumpRegion(file, regions[FFDC_BROKER_STATE]) != 0 || FFDC_writePointer(file, config_name) != 0 ||
        FFDC_dumpRegion(file, regions[FFDC_SOCKET_STATE]) != 0 ||
        FFDC_dumpRegion(file, regions[FFDC_PROTOCOL_STATE]) != 0 || Heap_dumpString(file, config_name) != 0 ||
        Heap_dumpString(file, context.version) != 0 || Heap_dumpString(file, context.timestamp) != 0 ||
        Heap_dumpString(file, *context.persistence_location) != 0)
        return -1;
    return Heap_dump(file);
}

int Broker_dumpHeap(const char* destination)
{
    FILE* file = Log_openDumpFile(destination);
    if (file == nullptr)
        return -1;
    int rc = (fputs("=========== Start of heap dump ==========\n", file) < 0) ? -1 : FFDC_dumpItems(file);
    if (fputs("\n=========== End of heap dump ==========\n\n", file) < 0)
        rc = -1;
    Log_closeDumpFile(file);
    return rc;
}

// ---- the report -----------------------------------------------------------------------------------------------

static const char* FFDC_directoryPrefix()
{
    if (*context.ffdc_output != nullptr)
        return *context.ffdc_output;
    if (*context.persistence_location != nullptr)
        return *context.persistence_location;
    return "";
}

// A prefix that leaves no room for the report's own name is refused, never cut short into some other directory.
// Under the log's guard (the report is for a log line) a log line would be dropped, so the refusal is printed.
static void FFDC_refusePrefix(const char* prefix)
{
    static constexpr const char format[] =
        "FFDC report not written: the directory prefix of %d characters is longer than %d: %.80s";
    int length = static_cast<int>(strlen(prefix));
    if (Log_isGuarded() || in_signal_handler) {
        printf(format, length, MAX_PREFIX_LENGTH, prefix);
        printf("\n");
        fflush(stdout);
    } else
        Log_message(LOG_WARNING, MESSAGE_PREFIX_TOO_LONG, format, length, MAX_PREFIX_LENGTH, prefix);
}

static void FFDC_writeHeader(const char* reason, const tm& local)
{
    FILE* file = PrivateFile_open(report_name, 0);
    if (file == nullptr)
        return;
    char date[32];
    if (asctime_r(&local, date) == nullptr)
        snprintf(date, sizeof(date), "?\n");
    fprintf(file, "-------- Start FFDC ------s\n");
    fprintf(file, "%s\n", report_name);
    fprintf(file, "Product      :- %s\n", context.product);
    fprintf(file, "Version      :- %s\n", context.version);
    fprintf(file, "Build        :- %s\n", context.timestamp);
    fprintf(file, "Features     :- %s\n", context.features);
    fprintf(file, "Pointer size :- %u bytes\n", static_cast<unsigned>(sizeof(void*)));
    fprintf(file, "Date/Time    :- %s\n", date);
    fprintf(file, "Reason       :- %s\n\n", reason);
    fclose(file);
}

const char* Broker_recordFFDC(const char* reason)
{
    report_name[0] = '\0';
    if (reason == nullptr)
        reason = "";
    const char* output = *context.ffdc_output;
    if (output != nullptr && strcmp(output, "off") == 0) {
        if (in_signal_handler) {
            const char* text = Messages_get(MESSAGE_FFDC_OFF, LOG_WARNING);
            printf("%s\n", text != nullptr ? text : "FFDC output is off: no report written");
            fflush(stdout);
        } else
            Log_message(LOG_WARNING, MESSAGE_FFDC_OFF, nullptr);
        return report_name;
    }
    if (strncmp(reason, COMMAND_REASON, sizeof(COMMAND_REASON) - 1) != 0 && context.ffdc_count != nullptr)
        ++*context.ffdc_count;

    const char* prefix = FFDC_directoryPrefix();
    if (strlen(prefix) > static_cast<size_t>(MAX_PREFIX_LENGTH)) {
        FFDC_refusePrefix(prefix);
        return report_name;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    if (strftime(stamp, sizeof(stamp), "%Y%m%d.%H%M%S", &local) == 0)
        snprintf(stamp, sizeof(stamp), "00000000.000000");
    snprintf(report_name, sizeof(report_name), "%s%s%s.%.3u.dmp", prefix, REPORT_STEM, stamp,
             static_cast<unsigned>(now.tv_nsec / 1000000));

    FFDC_writeHeader(reason, local);
    StackTrace_printStack(report_name);
    int leak_report = strstr(reason, "memory leak") != nullptr;
    if (leak_report) {
        FILE* file = Log_openDumpFile(report_name);
        if (file != nullptr) {
            Heap_scan(file);
            Log_closeDumpFile(file);
        }
    } else {
        Log_dumpTrace(report_name);
        Broker_dumpHeap(report_name);
    }
    if (in_signal_handler || leak_report) {
        printf("First Failure Data Capture (FFDC) information written to file %s\n", report_name);
        fflush(stdout);
    }
    return report_name;
}
