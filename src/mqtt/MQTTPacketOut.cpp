// The client side of the MQTT wire format, used by the broker's outbound bridge connections: the CONNECT,
// PINGREQ, SUBSCRIBE and UNSUBSCRIBE writers and the CONNACK and SUBACK readers. Knows packets, not bridges.
#include "mqtt/MQTTPacketOut.h"

#include <cstring>

#include "bridge/Bridge.h"
#include "broker/Clients.h"
#include "log/Log.h"
#include "util/Heap.h"
#include "util/StackTrace.h"

namespace {

constexpr const char* CONNECT_PROTOCOL = "MQIsdp";
constexpr int CONNECT_VERSION = 3;
constexpr int CONNECT_VERSION_NO_LOCAL = 0x83; // tells a peer broker that we are a bridge

// Protocol trace numbers (level 4).
enum : int {
    TRACE_SEND_CONNECT = 0,
    TRACE_SEND_PINGREQ = 20,
    TRACE_SEND_SUBSCRIBE = 22,
    TRACE_SEND_UNSUBSCRIBE = 25,
};

inline int utfLength(const char* string)
{
    return 2 + static_cast<int>(strlen(string));
}

} // namespace

Connack* MQTTPacket_connack(uint8_t header, char* data, int datalen)
{
    FUNC_ENTRY;
    char* cursor = data;
    Connack* connack = nullptr;

    if (datalen >= 2 && (connack = static_cast<Connack*>(HEAP_ALLOC(sizeof(Connack)))) != nullptr) {
        connack->header.byte = header;
        readChar(&cursor); // the flags byte: nothing in it concerns a version 3 bridge
        connack->rc = readChar(&cursor);
    }
    FUNC_EXIT;
    return connack;
}

Suback* MQTTPacket_suback(uint8_t header, char* data, int datalen)
{
    FUNC_ENTRY;
    char* cursor = data;
    const char* end = data + datalen;
    Suback* suback = nullptr;

    if (datalen >= 2 && (suback = static_cast<Suback*>(HEAP_ALLOC(sizeof(Suback)))) != nullptr) {
        suback->header.byte = header;
        suback->msgId = readInt(&cursor);
        suback->qoss = LinkedList_create();
        while (cursor < end) {
            int* qos = static_cast<int*>(HEAP_ALLOC(sizeof(int)));
            *qos = static_cast<int8_t>(readChar(&cursor));
            LinkedList_append(suback->qoss, qos, sizeof(int));
        }
    }
    FUNC_EXIT;
    return suback;
}

int MQTTPacket_send_connect(ClientRecord* client)
{
    FUNC_ENTRY;
    int rc = MQTTPACKET_SEND_ERROR;
    WillRecord* will = client->will;
    // A bridge whose state is notified on this broker only keeps its notification will to itself.
    if (client->bridge_context != nullptr && !client->bridge_context->remote_notifications)
        will = nullptr;
    int buflen = utfLength(CONNECT_PROTOCOL) + 1 + 1 + 2 + utfLength(client->clientID);
    char* body = nullptr;
    char* cursor = nullptr;
    MQTTConnectFlags flags{0};

    if (will != nullptr)
        buflen += utfLength(will->topic) + utfLength(will->msg);
    if (client->username != nullptr)
        buflen += utfLength(client->username);
    if (client->password != nullptr)
        buflen += utfLength(client->password);
    // Holds the bridge password: a secret block, wiped when released.
    if ((body = static_cast<char*>(HEAP_ALLOC_SECRET(buflen))) == nullptr)
        goto exit;

    flags.byte = static_cast<uint8_t>((client->cleansession ? 0x02 : 0) |
                                      (will != nullptr ? 0x04 | ((will->qos & 3) << 3) | (will->retained ? 0x20 : 0) : 0) |
                                      (client->username != nullptr ? 0x80 : 0) |
                                      (client->password != nullptr ? 0x40 : 0));
    cursor = body;
    writeUTF(&cursor, CONNECT_PROTOCOL);
    writeChar(&cursor, static_cast<uint8_t>(client->noLocal ? CONNECT_VERSION_NO_LOCAL : CONNECT_VERSION));
    writeChar(&cursor, flags.byte);
    writeInt(&cursor, client->keepAliveInterval);
    writeUTF(&cursor, client->clientID);
    if (will != nullptr) {
        writeUTF(&cursor, will->topic);
        writeUTF(&cursor, will->msg);
    }
    if (client->username != nullptr)
        writeUTF(&cursor, client->username);
    if (client->password != nullptr)
        writeUTF(&cursor, client->password);

    rc = MQTTPacket_send(client->socket, MQTTHeader_make(CONNECT, 0, 0, 0), body, buflen);
    HEAP_FREE(body); // lent for the call: a partial write keeps a copy
    Log_message(TRACE_PROTOCOL, TRACE_SEND_CONNECT, nullptr, client->socket, client->clientID,
                static_cast<int>(client->cleansession), static_cast<int>(client->noLocal), rc);
exit:
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_pingreq(int socket, const char* clientID)
{
    FUNC_ENTRY;
    // An empty body buffer: a pending write always has a header and at least one more buffer.
    int rc = MQTTPacket_send(socket, MQTTHeader_make(PINGREQ, 0, 0, 0), nullptr, 0);
    Log_message(TRACE_PROTOCOL, TRACE_SEND_PINGREQ, nullptr, socket, clientID, rc);
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_subscribe(LinkedList* topics, LinkedList* qoss, int msgid, int dup, int socket,
                              const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPACKET_SEND_ERROR;
    int buflen = 2;
    char* body = nullptr;
    char* cursor = nullptr;
    LinkedListItem* topic = nullptr;
    LinkedListItem* qos = nullptr;

    while (LinkedList_next(topics, &topic))
        buflen += utfLength(static_cast<char*>(topic->content)) + 1;
    if ((body = static_cast<char*>(HEAP_ALLOC(buflen))) == nullptr)
        goto exit;
    cursor = body;
    writeInt(&cursor, msgid);
    topic = nullptr;
    while (LinkedList_next(topics, &topic)) {
        // A topic without a QoS of its own (a shorter QoS list) asks for QoS 0.
        int requested = LinkedList_next(qoss, &qos) ? *static_cast<int*>(qos->content) : 0;
        writeUTF(&cursor, static_cast<char*>(topic->content));
        writeChar(&cursor, static_cast<uint8_t>(requested));
    }
    rc = MQTTPacket_send(socket, MQTTHeader_make(SUBSCRIBE, dup, 1, 0), body, buflen);
    HEAP_FREE(body); // lent for the call: a partial write keeps a copy
    Log_message(TRACE_PROTOCOL, TRACE_SEND_SUBSCRIBE, nullptr, socket, clientID, msgid, rc);
exit:
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTPacket_send_unsubscribe(LinkedList* topics, int msgid, int dup, int socket, const char* clientID)
{
    FUNC_ENTRY;
    int rc = MQTTPACKET_SEND_ERROR;
    int buflen = 2;
    char* body = nullptr;
    char* cursor = nullptr;
    LinkedListItem* topic = nullptr;

    while (LinkedList_next(topics, &topic))
        buflen += utfLength(static_cast<char*>(topic->content));
    if ((body = static_cast<char*>(HEAP_ALLOC(buflen))) == nullptr)
        goto exit;
    cursor = body;
    writeInt(&cursor, msgid);
    topic = nullptr;
    while (LinkedList_next(topics, &topic))
        writeUTF(&cursor, static_cast<char*>(topic->content));
    rc = MQTTPacket_send(socket, MQTTHeader_make(UNSUBSCRIBE, dup, 1, 0), body, buflen);
    HEAP_FREE(body); // lent for the call: a partial write keeps a copy
    Log_message(TRACE_PROTOCOL, TRACE_SEND_UNSUBSCRIBE, nullptr, socket, clientID, msgid, rc);
exit:
    FUNC_EXIT_RC(rc);
    return rc;
}
