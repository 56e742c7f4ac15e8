// Fuzz target of the MQTT-S gateway: sequences of datagrams from four devices reach a real mqtts listener and are
// served one per pass as the broker would, beside an MQTT subscriber to everything and publications from the MQTT
// side; at the end the whole broker state is released and the heap and the stack trace are back where they were.
//
// Input: one control byte, then steps.
//   control bit 0  the listener has the mount point "m/"
//   control bit 1  the listener takes at most 2 gateway sessions
//   control bit 2  max_mqtts_packet_size is 64
//   control bit 3  max_queued_messages 2 and max_inflight_messages 1
// Each step: a byte (bits 0-1 the device, bits 2-4 the kind), a length byte L, then L bytes. The kinds:
//   0-3  a datagram of type bytes[0] and body bytes[1..L), its length field written correctly (short form when it
//        fits; kind 3 always the long form)
//   4    the L bytes as they are, one datagram
//   5    a publication from the MQTT side: bytes[0] picks the topic and the QoS, the rest is the payload
//   6    the gateway's housekeeping pass
//   7    the same datagram from the device again, L ignored (a repeat)
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "broker/Clients.h"
#include "broker/Protocol.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTProtocol.h"
#include "mqtt/MQTTProtocolClient.h"
#include "mqtts/MQTTSPacket.h"
#include "mqtts/MQTTSProtocol.h"
#include "net/Socket.h"
#include "subs/SubsEngine.h"
#include "util/Heap.h"
#include "util/LinkedList.h"
#include "util/StackTrace.h"
#include "util/Tree.h"

namespace {

constexpr int DEVICES = 4;
constexpr int WAIT_MS = 2000; // a datagram sent on loopback is there long before this
// Topics of the MQTT side's publications: long names that need a registration, short ones, the mount point's.
const char* const TOPICS[8] = {"a/b", "ab", "sensor/1", "m/a/b", "m/sensor/1", "$SYS/x", "t", "a/b/c/d/e/f"};

int devices[DEVICES];
char device_text[DEVICES][64];
char last_datagram[65536];
size_t last_length = 0;
int last_device = 0;

void fail(const char* what)
{
    fprintf(stderr, "MQTTSProtocol_fuzz: %s\n", what);
    abort();
}

int boundSocket(sockaddr_in* address)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        fail("socket");
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (bind(s, reinterpret_cast<sockaddr*>(address), length) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(address), &length) != 0)
        fail("bind");
    fcntl(s, F_SETFL, O_NONBLOCK);
    return s;
}

// The devices never read what the gateway sends them: it is thrown away, so that their buffers never fill.
void drain(int s)
{
    static char scratch[65536];
    while (recv(s, scratch, sizeof scratch, 0) >= 0) {
    }
}

// An MQTT client subscribed to "#" at QoS 2 on one end of a socket pair; the broker frees it at the end.
int addSubscriber()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        fail("socketpair");
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    Socket_addSocket(pair[0], 0);
    Socket_removeNew(pair[0]); // as after its CONNECT
    auto* client = static_cast<ClientRecord*>(HEAP_ALLOC(sizeof(ClientRecord)));
    memset(client, 0, sizeof(ClientRecord));
    client->clientID = HEAP_STRDUP("watcher");
    client->addr = HEAP_STRDUP("local");
    client->socket = pair[0];
    client->protocol = PROTOCOL_MQTT;
    client->connected = 1;
    client->good = 1;
    client->cleansession = 1;
    Clients_initializeLists(client);
    Tree_add(bstate->clients, client, static_cast<int>(sizeof(ClientRecord)));
    SubscriptionEngines_subscribe(bstate->subscription_engines, client->clientID, "#", 2, 0, 0,
                                  PRIORITY_NORMAL);
    return pair[1];
}

void publishFromMQTT(const uint8_t* bytes, size_t length)
{
    if (length < 1)
        return;
    Publish publish{};
    publish.header = MQTTHeader_make(PUBLISH, 0, (bytes[0] >> 3) % 3, (bytes[0] >> 5) & 1);
    publish.topicName = const_cast<char*>(TOPICS[bytes[0] & 7]);
    publish.payload = const_cast<char*>(reinterpret_cast<const char*>(bytes + 1));
    publish.payloadlen = static_cast<int>(length - 1);
    publish.msgId = 1;
    Protocol_processPublication(&publish, "mqtt-publisher");
}

// One datagram from a device to the listener, served by one pass.
void sendAndServe(int device, const char* datagram, size_t length, int listener, const sockaddr_in* to)
{
    if (length > sizeof last_datagram)
        return;
    memcpy(last_datagram, datagram, length);
    last_length = length;
    last_device = device;
    if (sendto(devices[device], datagram, length, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to) !=
        static_cast<ssize_t>(length))
        return;
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, WAIT_MS) != 1)
        fail("a datagram sent on loopback never arrived");
    MQTTSProtocol_timeslice(listener);
    if (StackTrace_getDepth() != 0)
        fail("a pass left function entries without exits");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Heap_initialize();
    Log_initialize();
    Log_getSettings()->max_log_entries = 0; // kept log lines would count against the heap balance
    Log_getSettings()->max_trace_entries = 0;
    if (freopen("/dev/null", "w", stdout) == nullptr) // the log lines, formatted all the same
        fail("stdout");
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < DEVICES; ++i) {
        sockaddr_in address{};
        devices[i] = boundSocket(&address);
        snprintf(device_text[i], sizeof device_text[i], "127.0.0.1:%d", ntohs(address.sin_port));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int control = data[0];
    const size_t heapBefore = Heap_get_info()->current_size;

    BrokerState saved = *bstate;
    *bstate = BrokerState{};
    bstate->version = "fuzz";
    bstate->timestamp = "now";
    bstate->state = RUNNING;
    bstate->connection_messages = 1;
    if (control & 4)
        bstate->max_mqtts_packet_size = 64;
    if (control & 8) {
        bstate->max_queued_messages = 2;
        bstate->max_inflight_messages = 1;
    }
    bstate->clients = Tree_create(Clients_socketCompare);
    Tree_addIndex(bstate->clients, Clients_clientIDCompare);
    bstate->disconnected_clients = Tree_create(Clients_clientIDCompare);
    bstate->mqtts_clients = Tree_create(Clients_addrCompare);
    Tree_addIndex(bstate->mqtts_clients, Clients_clientIDCompare);
    bstate->disconnected_mqtts_clients = Tree_create(Clients_clientIDCompare);
    bstate->listeners = LinkedList_create();
    ListenerRecord* listener = Socket_new_listener();
    listener->protocol = LISTENER_PROTOCOL_MQTTS;
    listener->bind_address = HEAP_STRDUP("127.0.0.1");
    listener->port = 0;
    if (control & 1)
        listener->mount_point = HEAP_STRDUP("m/");
    if (control & 2)
        listener->max_connections = 2;
    LinkedList_append(bstate->listeners, listener, sizeof(ListenerRecord));

    bstate->subscription_engines = SubscriptionEngines_initialize();
    Protocol_initialize(bstate);
    if (Socket_initialize(bstate->listeners) != 0 || listener->socket < 0)
        fail("the mqtts listener did not open");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(listener->port));
    const int watcher = addSubscriber();

    char datagram[65536 + 4];
    size_t offset = 1;
    while (offset + 2 <= size) {
        const int step = data[offset];
        const int device = step & 3;
        const int kind = (step >> 2) & 7;
        size_t length = data[offset + 1];
        offset += 2;
        if (length > size - offset)
            length = size - offset;
        const uint8_t* bytes = data + offset;
        offset += length;
        if (kind <= 3 && length >= 1) {
            size_t total = length + 1; // the type and body, and a one-byte length field
            size_t at = 0;
            if (kind == 3 || total > 255) {
                total = length + 3;
                datagram[at++] = 0x01;
                datagram[at++] = static_cast<char>((total >> 8) & 0xFF);
                datagram[at++] = static_cast<char>(total & 0xFF);
            } else
                datagram[at++] = static_cast<char>(total);
            memcpy(datagram + at, bytes, length);
            sendAndServe(device, datagram, total, listener->socket, &to);
        } else if (kind == 4)
            sendAndServe(device, reinterpret_cast<const char*>(bytes), length, listener->socket, &to);
        else if (kind == 5)
            publishFromMQTT(bytes, length);
        else if (kind == 6)
            MQTTSProtocol_housekeeping();
        else if (kind == 7 && last_length > 0) {
            memcpy(datagram, last_datagram, last_length);
            sendAndServe(device, datagram, last_length, listener->socket, &to);
        }
        for (int s : devices)
            drain(s);
        drain(watcher);
    }

    Protocol_terminate();
    Socket_terminate();
    SubscriptionEngines_terminate(bstate->subscription_engines);
    Tree_free(bstate->clients);
    Tree_free(bstate->disconnected_clients);
    Tree_free(bstate->mqtts_clients);
    Tree_free(bstate->disconnected_mqtts_clients);
    Socket_free_listener(listener);
    LinkedList_freeNoContent(bstate->listeners);
    close(watcher);
    *bstate = saved;
    for (int s : devices)
        drain(s);
    last_length = 0;
    if (StackTrace_getDepth() != 0)
        fail("function entries and exits out of balance");
    if (Heap_get_info()->current_size != heapBefore) {
        fprintf(stderr, "heap %zu before, %zu after\n", heapBefore, Heap_get_info()->current_size);
        fail("heap not back to where it was: a leak");
    }
    return 0;
}
