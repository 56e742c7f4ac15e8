// The program's outermost control: the banner, the command line, start-up in a fixed order, the main loop,
// the stop, save and status signals, and shutdown in a fixed order. Owns the one broker state.
#include "broker/Broker.h"

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "broker/Protocol.h"
#include "log/FFDC.h"
#include "log/Log.h"
#include "log/Messages.h"
#include "net/Socket.h"
#include "persistence/Persistence.h"
#include "subs/SubsEngine.h"
#include "users/Users.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

constexpr const char* BUILD_TIMESTAMP = __DATE__ " " __TIME__;
constexpr const char* SYS_VERSION_TOPIC = "$SYS/broker/version";
constexpr const char* SYS_TIMESTAMP_TOPIC = "$SYS/broker/timestamp";

BrokerState BrokerStateRecord;
const char* config_name = "broker.cfg";
int config_named = 0;
int daemon_flag = 0;
// Set by SIGUSR2, cleared by the loop when it has written the status line.
volatile sig_atomic_t status_requested = 0;
constexpr int MSG_STATUS = 158;

}  // namespace

BrokerState* bstate = &BrokerStateRecord;

// Kept in the executable image so that a binary can be identified; nothing reads them.
const char* Tarrow_Version = nullptr;
const char* Tarrow_Timestamp = nullptr;

// What one command-line argument asks for. "-c" takes the next argument as its file name.
enum class Argument { DAEMON, CONFIG, HELP, VERSION, BAD };

static Argument Broker_readArg(int argc, char** argv, int* index, const char** name)
{
    const char* argument = argv[*index];
    Argument kind = Argument::CONFIG;
    *name = argument;
    if (strcmp(argument, "--daemon") == 0)
        kind = Argument::DAEMON; // accepted; nothing else reads it
    else if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0)
        kind = Argument::HELP;
    else if (strcmp(argument, "--version") == 0)
        kind = Argument::VERSION;
    else if (strcmp(argument, "-c") == 0) {
        if (*index + 1 < argc)
            *name = argv[++*index];
        else
            kind = Argument::BAD; // "-c" with no file name after it
    } else if (argument[0] == '-')
        kind = Argument::BAD; // never read as a file name: "-v" or "--config" are mistakes, not files
    return kind;
}

static void Broker_usage(FILE* out)
{
    fprintf(out, "Usage: quillmark [-c FILE | FILE] [--daemon]\n"
                 "       quillmark --help | --version\n"
                 "  FILE, -c FILE  the configuration file (default: broker.cfg in the working directory, if any)\n"
                 "  --daemon       accepted and ignored: the broker always runs in the foreground\n"
                 "  --help         print this text and exit\n"
                 "  --version      print the version line and exit\n"
                 "Signals: INT and TERM stop the broker; HUP and USR1 ask for a save of the persistent state;\n"
                 "USR2 logs one line with the client counts and the heap size.\n");
}

// Runs before the heap and the log start, so --help and --version print their text alone and work without the
// message catalogue (a packager checks the executable before the catalogue is in place). For the same reason it
// and its helpers report nothing to the stack trace, whose records would go to a log not yet started.
int Broker_processArgs(int argc, char** argv)
{
    int rc = ARGS_RUN;
    for (int index = 1; rc == ARGS_RUN && index < argc; ++index) {
        const char* name = nullptr;
        switch (Broker_readArg(argc, argv, &index, &name)) {
        case Argument::DAEMON:
            daemon_flag = 1;
            break;
        case Argument::CONFIG:
            config_name = name; // when several are given, the last one wins
            config_named = 1;
            break;
        case Argument::HELP:
            Broker_usage(stdout);
            rc = ARGS_DONE;
            break;
        case Argument::VERSION:
            printf("%s version %s, %s\n", BROKER_PRODUCT, BROKER_VERSION, BUILD_TIMESTAMP);
            rc = ARGS_DONE;
            break;
        case Argument::BAD:
            fprintf(stderr, "quillmark: %s %s\n", name,
                    strcmp(name, "-c") == 0 ? "needs a file name after it" : "is not an option of this broker");
            Broker_usage(stderr);
            rc = ARGS_BAD;
            break;
        }
    }
    return rc;
}

void Broker_stopHandler(int)
{
    if (bstate->state == RUNNING)
        bstate->state = STOPPING;
}

int Broker_stop()
{
    FUNC_ENTRY;
    int rc = 0;
    Broker_stopHandler(0);
    FUNC_EXIT_RC(rc);
    return rc;
}

void Broker_hupHandler(int)
{
    bstate->hup_received = 1;
}

void Broker_statusHandler(int)
{
    status_requested = 1;
}

// The line asked for by SIGUSR2, written from the loop: the handler only stored the request.
static void Broker_logStatus()
{
    FUNC_ENTRY;
    status_requested = 0;
    Log_message(LOG_INFO, MSG_STATUS, nullptr, bstate->clients->count, bstate->disconnected_clients->count,
                bstate->mqtts_clients->count, bstate->disconnected_mqtts_clients->count,
                static_cast<long long>(Heap_get_info()->current_size));
    FUNC_EXIT;
}

void Broker_segvHandler(int signal)
{
    printf("\n##### SEGV signal received - recording FFDC and stopping #####\n");
    fflush(stdout);
    ::signal(signal, SIG_DFL);
    FFDC_setInSignalHandler(1);
    Broker_recordFFDC("SEGV error");
    exit(-1);
}

int Broker_installSegvHandler()
{
    FUNC_ENTRY;
    int rc = (signal(SIGSEGV, Broker_segvHandler) != SIG_ERR) ? 1 : 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

// Handlers only store one integer; installed without SA_RESTART so that the wait for sockets returns at once.
static void Broker_installHandler(int signal, void (*handler)(int))
{
    FUNC_ENTRY;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
    FUNC_EXIT;
}

static void Broker_describeForFFDC()
{
    FUNC_ENTRY;
    static FFDCContext context;
    context.product = BROKER_PRODUCT;
    context.version = bstate->version;
    context.timestamp = bstate->timestamp;
    context.features = BROKER_FEATURES;
    context.ffdc_output = &bstate->ffdc_output;
    context.persistence_location = &bstate->persistence_location;
    context.ffdc_count = &bstate->ffdc_count;
    context.config_name = &config_name;
    FFDC_setContext(&context);
    FFDC_setRegion(FFDC_BROKER_STATE, bstate, static_cast<int>(sizeof(BrokerState)));
    FUNC_EXIT;
}

int Broker_startup()
{
    FUNC_ENTRY;
    Broker_installHandler(SIGINT, Broker_stopHandler);
    Broker_installHandler(SIGTERM, Broker_stopHandler);
    Broker_installHandler(SIGHUP, Broker_hupHandler);
    Broker_installHandler(SIGUSR1, Broker_hupHandler); // the save signal other brokers' operators send
    Broker_installHandler(SIGUSR2, Broker_statusHandler);
    signal(SIGPIPE, SIG_IGN); // a peer that goes away shows as a failed send, not a dead broker
    // A crash still leaves an FFDC report behind: worth having on every run.
    Broker_installSegvHandler();

    bstate->clients = Tree_create(Clients_socketCompare);
    Tree_addIndex(bstate->clients, Clients_clientIDCompare);
    Tree_holdNodes(bstate->clients, 0, static_cast<int>(offsetof(ClientRecord, connected_nodes[0])));
    Tree_holdNodes(bstate->clients, 1, static_cast<int>(offsetof(ClientRecord, connected_nodes[1])));
    bstate->disconnected_clients = Tree_create(Clients_clientIDCompare);
    bstate->mqtts_clients = Tree_create(Clients_addrCompare);
    Tree_addIndex(bstate->mqtts_clients, Clients_clientIDCompare);
    bstate->disconnected_mqtts_clients = Tree_create(Clients_clientIDCompare);
    bstate->listeners = LinkedList_create();

    Users_initialize(bstate);
    int rc = Persistence_read_config(config_name, bstate, config_named);
    if (rc == 0) {
        bstate->subscription_engines = SubscriptionEngines_initialize();
        Protocol_initialize(bstate);
        rc = Socket_initialize(bstate->listeners);
        Bridge_initialize(&bstate->bridge, bstate->subscription_engines);
        Log_setPublish(1);
    }
    FUNC_EXIT_RC(rc);
    return rc;
}

void Broker_shutdown(int rc)
{
    FUNC_ENTRY;
    Log_setPublish(0);
    Bridge_terminate(&bstate->bridge);
    if (rc != CONFIG_ERROR && rc != CONFIG_BRIDGE_NO_ADDRESS) {
        if (bstate->persistence)
            SubscriptionEngines_save(bstate->subscription_engines);
        Protocol_terminate();
        Socket_terminate();
        SubscriptionEngines_terminate(bstate->subscription_engines);
        bstate->subscription_engines = nullptr;
        Log_message(LOG_INFO, 44, nullptr, static_cast<long long>(bstate->msgs_sent));
        Log_message(LOG_INFO, 43, nullptr, static_cast<long long>(bstate->msgs_received));
        Log_message(LOG_INFO, 42, nullptr, static_cast<int>(difftime(time(nullptr), bstate->start_time)));
        Log_message(LOG_INFO, 55, nullptr, static_cast<int>(Heap_get_info()->max_size));
    }
    Tree_free(bstate->clients);
    Tree_free(bstate->disconnected_clients);
    Tree_free(bstate->mqtts_clients);
    Tree_free(bstate->disconnected_mqtts_clients);
    bstate->clients = bstate->disconnected_clients = nullptr;
    bstate->mqtts_clients = bstate->disconnected_mqtts_clients = nullptr;
    Persistence_free_config(bstate);
    FUNC_EXIT;
}

// One pass of the loop: the protocols, the bridges, and the status line when a signal asked for it.
static void Broker_timeslice()
{
    Protocol_timeslice();
    Bridge_timeslice(&bstate->bridge);
    if (status_requested)
        Broker_logStatus();
}

static void Broker_run()
{
    FUNC_ENTRY;
    SubscriptionEngines_setRetained(bstate->subscription_engines, SYS_VERSION_TOPIC, 0, bstate->version,
                                    static_cast<int>(strlen(bstate->version)));
    SubscriptionEngines_setRetained(bstate->subscription_engines, SYS_TIMESTAMP_TOPIC, 0, bstate->timestamp,
                                    static_cast<int>(strlen(bstate->timestamp)));
    while (bstate->state == RUNNING)
        Broker_timeslice();
    Log_message(LOG_INFO, 46, nullptr);
    Bridge_stop(&bstate->bridge);
    while (bstate->state == STOPPING)
        Broker_timeslice();
    FUNC_EXIT;
}

int Broker_main(int argc, char** argv)
{
    // main stays the bottom entry of the stack: it never reports its exit.
    StackTrace_enter("main", __LINE__, STACK_NO_TRACE);
    Tarrow_Version = "Tarrow_Version 1.3.0.2";
    Tarrow_Timestamp = "Tarrow_Timestamp " __DATE__ " " __TIME__;
    bstate->version = BROKER_VERSION;
    bstate->timestamp = BUILD_TIMESTAMP;
    int args = Broker_processArgs(argc, argv);
    if (args != ARGS_RUN)
        return (args == ARGS_DONE) ? 0 : EXIT_USAGE;

    Heap_initialize();
    Log_initialize();
    Broker_describeForFFDC();
    Log_message(LOG_INFO, 9999, "%s", BROKER_PRODUCT);
    Log_message(LOG_INFO, 9998, "An MQTT broker and MQTT-S gateway for small gateways and servers");

    if (config_named)
        Log_message(LOG_INFO, 49, "Configuration file name is %s", config_name);
    int rc = 0;
    if (Messages_initialize(bstate->version) == 0) {
        Log_message(LOG_INFO, 53, "Version %s, %s", bstate->version, bstate->timestamp);
        Log_message(LOG_INFO, 54, "Features included: %s", BROKER_FEATURES);
        Log_message(LOG_INFO, 9993, "Written by the Quillmark developers");
        rc = Broker_startup();
        if (rc == 0)
            Broker_run();
        Broker_shutdown(rc);
        Log_message(LOG_INFO, 47, nullptr);
    }
    Messages_terminate();
    Log_terminate();
    Heap_terminate();
    return rc;
}
