// The program's outermost control: the banner, the command line, start-up in a fixed order, the main loop,
// the stop and hang-up signals, and shutdown in a fixed order. Owns the one broker state.
#include "broker/Broker.h"

#include <csignal>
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

}  // namespace

BrokerState* bstate = &BrokerStateRecord;

// Kept in the executable image so that a binary can be identified; nothing reads them.
const char* Tarrow_Version = nullptr;
const char* Tarrow_Timestamp = nullptr;

void Broker_processArgs(int argc, char** argv)
{
    FUNC_ENTRY;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--daemon") == 0)
            daemon_flag = 1; // accepted; nothing else reads it
        else {
            config_name = argv[i];
            Log_message(LOG_INFO, 49, "Configuration file name is %s", config_name);
            config_named = 1;
        }
    }
    FUNC_EXIT;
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
    signal(SIGPIPE, SIG_IGN); // a peer that goes away shows as a failed send, not a dead broker
    // A crash still leaves an FFDC report behind: worth having on every run.
    Broker_installSegvHandler();

    bstate->clients = Tree_create(Clients_socketCompare);
    Tree_addIndex(bstate->clients, Clients_clientIDCompare);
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

static void Broker_run()
{
    FUNC_ENTRY;
    SubscriptionEngines_setRetained(bstate->subscription_engines, SYS_VERSION_TOPIC, 0, bstate->version,
                                    static_cast<int>(strlen(bstate->version)));
    SubscriptionEngines_setRetained(bstate->subscription_engines, SYS_TIMESTAMP_TOPIC, 0, bstate->timestamp,
                                    static_cast<int>(strlen(bstate->timestamp)));
    while (bstate->state == RUNNING) {
        Protocol_timeslice();
        Bridge_timeslice(&bstate->bridge);
    }
    Log_message(LOG_INFO, 46, nullptr);
    Bridge_stop(&bstate->bridge);
    while (bstate->state == STOPPING) {
        Protocol_timeslice();
        Bridge_timeslice(&bstate->bridge);
    }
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

    Heap_initialize();
    Log_initialize();
    Broker_describeForFFDC();
    Log_message(LOG_INFO, 9999, "%s", BROKER_PRODUCT);
    Log_message(LOG_INFO, 9998, "An MQTT broker and MQTT-S gateway for small gateways and servers");

    Broker_processArgs(argc, argv);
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
