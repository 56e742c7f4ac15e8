// Fuzz target of the MQTT packet codec: arbitrary bytes arrive in chunks on two sockets registered with the socket
// layer, and the packet factory reads them as the broker would; every record is checked, answered and released,
// and at the end the heap and the function-entry stack must be back where they were.
//
// Input: one control byte, then the bytes the peers send, chunk by chunk to the two connections in turn.
//   bits 0-3  chunk size - 1 (15: everything at once, to the first connection)
//   bit 4     the sockets were opened by the broker (outbound): any packet may come first
//   bit 5     the sockets are new and inbound: their first packet must be CONNECT
//   bit 6     a maximum packet size of 64 bytes instead of the default
//   bit 7     answer every packet read (the writers run too, against a peer that never reads)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "mqtt/MQTTPacketOut.h"
#include "net/Socket.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

constexpr int SMALL_MAX_PACKET_SIZE = 64;
// A factory that neither completes nor fails within this many calls per chunk is stuck.
constexpr int MAX_CALLS_PER_CHUNK = 100000;
// Where the sums of the bytes read go, so that the reads are not optimised away.
volatile unsigned sink = 0;

void fail(const char* what)
{
    fprintf(stderr, "MQTTPacket_fuzz: %s\n", what);
    abort();
}

// Reads every byte the record claims to hold, so that the sanitizers see any pointer past its buffer.
unsigned touch(const char* string)
{
    unsigned sum = 0;
    if (string != nullptr)
        for (const char* c = string; *c; ++c)
            sum += static_cast<unsigned char>(*c);
    return sum;
}

unsigned touchList(LinkedList* list, int strings)
{
    unsigned sum = 0;
    LinkedListItem* item = nullptr;
    while (LinkedList_next(list, &item) != nullptr)
        sum += strings ? touch(static_cast<char*>(item->content)) : static_cast<unsigned>(*static_cast<int*>(item->content));
    return sum;
}

void checkAndRelease(void* packet, int socket, int answer)
{
    MQTTHeader header = *static_cast<MQTTHeader*>(packet);
    unsigned sum = 0;

    switch (header.type()) {
    case CONNECT: {
        auto* connect = static_cast<Connect*>(packet);
        sum += touch(connect->Protocol) + touch(connect->clientID) + touch(connect->willTopic) +
               touch(connect->willMsg) + touch(connect->username) + touch(connect->password);
        if (MQTTPacket_checkVersion(connect) && connect->clientID == nullptr)
            fail("accepted CONNECT without a client identifier");
        if (connect->willTopic != nullptr && connect->flags.willQoS() == 3)
            fail("CONNECT with a will at QoS 3");
        if (answer && connect->version == 4)
            MQTTPacket_send_connack_flags(1, 0, socket, connect->clientID);
        else if (answer)
            MQTTPacket_send_connack(MQTTPacket_checkVersion(connect) ? 0 : 1, socket, connect->clientID);
        sink = sum;
        MQTTPacket_freeConnect(connect);
        return;
    }
    case PUBLISH: {
        auto* publish = static_cast<Publish*>(packet);
        if (publish->payloadlen < 0 || header.qos() == 3)
            fail("PUBLISH record out of range");
        sum += touch(publish->topicName);
        for (int i = 0; i < publish->payloadlen; ++i)
            sum += static_cast<unsigned char>(publish->payload[i]);
        if (answer) {
            MQTTPacket_send_publish(publish, header.dup(), header.qos(), header.retain(), socket, "fuzz");
            if (header.qos() == 1)
                MQTTPacket_send_puback(publish->msgId, socket, "fuzz");
            else if (header.qos() == 2)
                MQTTPacket_send_pubrec(publish->msgId, socket, "fuzz");
        }
        break;
    }
    case SUBSCRIBE: {
        auto* subscribe = static_cast<Subscribe*>(packet);
        if (subscribe->noTopics != subscribe->topics->count || subscribe->noTopics != subscribe->qoss->count)
            fail("SUBSCRIBE lists out of step");
        sum += touchList(subscribe->topics, 1);
        int granted[64];
        int count = 0;
        LinkedListItem* item = nullptr;
        while (LinkedList_next(subscribe->qoss, &item) != nullptr && count < 64) {
            int qos = *static_cast<int*>(item->content);
            if (qos < 0 || qos > 2)
                fail("SUBSCRIBE with a QoS outside 0 to 2");
            granted[count++] = qos;
        }
        if (answer)
            MQTTPacket_send_suback(subscribe->msgId, count, granted, socket, "fuzz");
        break;
    }
    case UNSUBSCRIBE: {
        auto* unsubscribe = static_cast<Unsubscribe*>(packet);
        sum += touchList(unsubscribe->topics, 1);
        if (answer) {
            MQTTPacket_send_unsubscribe(unsubscribe->topics, unsubscribe->msgId, 0, socket, "fuzz");
            MQTTPacket_send_unsuback(unsubscribe->msgId, socket, "fuzz");
        }
        break;
    }
    case SUBACK: {
        auto* suback = static_cast<Suback*>(packet);
        sum += touchList(suback->qoss, 0);
        break;
    }
    case PUBACK:
    case PUBREC:
    case PUBREL:
    case PUBCOMP:
    case UNSUBACK: {
        auto* ack = static_cast<Ack*>(packet);
        if (ack->msgId < 0 || ack->msgId > 65535)
            fail("message identifier out of range");
        if (answer && header.type() == PUBREC)
            MQTTPacket_send_pubrel(ack->msgId, header.dup(), socket, "fuzz");
        else if (answer && header.type() == PUBREL)
            MQTTPacket_send_pubcomp(ack->msgId, socket, "fuzz");
        else if (answer)
            MQTTPacket_send_ack(header.type(), ack->msgId, header.dup(), socket);
        break;
    }
    case PINGREQ:
        if (answer)
            MQTTPacket_send_pingresp(socket, "fuzz");
        break;
    case DISCONNECT:
        if (answer)
            MQTTPacket_send_disconnect(socket, "fuzz");
        break;
    default:
        break;
    }
    sink = sum;
    MQTTPacket_free_packet(packet);
}

// One connection as the broker holds it: the registered socket and the peer end that sends the input.
struct Connection {
    int socket;
    int peer;
    int open;
    int ended;   // the peer has sent its last byte
    int version; // the protocol version of the client, which decides how text fields are checked
};

void Connection_open(Connection* connection, int outbound, int mustConnect, int answer, int version)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        fail("socketpair");
    *connection = Connection{pair[0], pair[1], 1, 0, version};
    fcntl(connection->peer, F_SETFL, O_NONBLOCK);
    Socket_addSocket(connection->socket, outbound);
    if (!outbound && !mustConnect)
        Socket_removeNew(connection->socket); // as after its CONNECT
    if (answer) {
        int smallest = 1; // the system's smallest send buffer: answers are written in part and left pending
        setsockopt(connection->socket, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest));
    }
}

void Connection_close(Connection* connection)
{
    Socket_close(connection->socket);
    close(connection->peer);
    connection->open = 0;
}

// Reads packets as the broker's loop would until the factory waits for more bytes; a socket error or a malformed
// packet closes the connection, as the session layer does.
void Connection_serve(Connection* connection, int answer)
{
    for (int calls = 0; connection->open; ++calls) {
        if (calls > MAX_CALLS_PER_CHUNK)
            fail("the factory makes no progress");
        int rc = 0;
        void* packet = MQTTPacket_Factory(connection->socket, connection->version, &rc);
        if (packet != nullptr) {
            if (rc != MQTTPACKET_OK)
                fail("a record with a failure result");
            checkAndRelease(packet, connection->socket, answer);
        }
        if (rc == MQTTPACKET_INCOMPLETE) {
            if (connection->ended)
                fail("the end of the stream was never reported");
            return;
        }
        if (rc == MQTTPACKET_SOCKET_ERROR || rc == MQTTPACKET_MALFORMED)
            Connection_close(connection);
        else if (rc != MQTTPACKET_OK)
            fail("an unknown factory result");
    }
}

void Connection_end(Connection* connection)
{
    if (connection->open && !connection->ended) {
        shutdown(connection->peer, SHUT_WR); // the end of the input is the end of the stream
        connection->ended = 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Heap_initialize();
    Log_initialize();
    // Only the fatal level is kept: a fatal stop (an inconsistency of the socket buffers) ends the run as a crash.
    Log_getSettings()->log_level = LOG_FATAL;
    Log_getSettings()->trace_level = LOG_FATAL;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int control = data[0];
    const int chunk = ((control & 0x0F) == 0x0F) ? static_cast<int>(size) : (control & 0x0F) + 1;
    const int outbound = (control & 0x10) != 0;
    const int mustConnect = !outbound && (control & 0x20) != 0;
    const int answer = (control & 0x80) != 0;
    const uint8_t* bytes = data + 1;
    const int length = static_cast<int>(size - 1);

    bstate->max_packet_size = (control & 0x40) ? SMALL_MAX_PACKET_SIZE : MQTT_DEFAULT_MAX_PACKET_SIZE;
    const size_t heapBefore = Heap_get_info()->current_size;
    const int depthBefore = StackTrace_getDepth();
    Socket_outInitialize();

    // Two connections take the chunks in turn, so that packets of both are parked half-read at the same time and
    // a refused packet on one must leave the other untouched. One reads text as 3.1 does, the other as 3.1.1.
    Connection connections[2];
    const int versions[2] = {3, 4};
    for (int i = 0; i < 2; ++i)
        Connection_open(&connections[i], outbound, mustConnect, answer, versions[i]);
    int offset = 0;
    for (int turn = 0; offset < length; ++turn) {
        Connection* connection = &connections[turn % 2];
        if (!connection->open)
            connection = &connections[(turn + 1) % 2];
        if (!connection->open)
            break; // both closed: the rest of the input is never read
        int count = (length - offset < chunk) ? length - offset : chunk;
        ssize_t sent = write(connection->peer, bytes + offset, count);
        if (sent <= 0)
            fail("the peer could not write");
        offset += static_cast<int>(sent);
        Connection_serve(connection, answer);
    }
    for (Connection& connection : connections) {
        Connection_end(&connection);
        Connection_serve(&connection, answer);
        if (connection.open)
            fail("the end of the stream did not end the connection");
    }

    Socket_outTerminate();
    if (StackTrace_getDepth() != depthBefore)
        fail("function entries and exits out of balance");
    if (Heap_get_info()->current_size != heapBefore)
        fail("heap not back to where it was: a leak");
    return 0;
}
