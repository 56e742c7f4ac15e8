// Fuzz target of the MQTT-S datagram codec: arbitrary datagrams arrive on a real UDP socket and the datagram
// factory reads them as the gateway would; every record is checked, answered by the writers, and released.
//
// Input: one control byte, then the datagrams, each as a length byte (255: two more bytes, big-endian) and its bytes.
//   bits 0-1  the receive buffer: 65535 bytes, 64, 300 or 2 (the smallest)
//   bit 2     answer every record read: the writers send to the peer, which decodes each answer again
// Every datagram the writers send must decode into a record of the type written; the factory must agree with a
// decode of the same bytes; and at the end the heap and the function-entry stack are back where they were.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtts/MQTTSPacket.h"
#include "mqtts/MQTTSProtocol.h"
#include "util/Heap.h"
#include "util/LinkedList.h"
#include "util/StackTrace.h"

namespace {

constexpr int BUFFER_SIZES[4] = {0, 64, 300, 2}; // 0: the default of 65535
constexpr int WAIT_MS = 2000;                    // a datagram sent on loopback is there long before this
volatile unsigned sink = 0;                      // the sums of the bytes read, so that the reads stay

int broker_socket = -1; // the gateway's end
int peer_socket = -1;   // the device's end, which sends the input and receives the answers
sockaddr_in broker_address{};
char peer_text[64];

void fail(const char* what)
{
    fprintf(stderr, "MQTTSPacket_fuzz: %s\n", what);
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
    int big = 4 * 1024 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    fcntl(s, F_SETFL, O_NONBLOCK);
    return s;
}

unsigned touch(const char* text)
{
    unsigned sum = 0;
    if (text != nullptr)
        for (const char* c = text; *c; ++c)
            sum += static_cast<unsigned char>(*c);
    return sum;
}

// The gateway's answers as the device sees them: each must decode into a record of the type written.
void drainPeer(int expectAnswers)
{
    static char answer[65536];
    for (;;) {
        ssize_t received = recv(peer_socket, answer, sizeof answer, 0);
        if (received < 0)
            return;
        if (!expectAnswers)
            fail("the peer received a datagram nobody sent");
        int outcome = 0;
        void* packet = MQTTSPacket_decode(answer, static_cast<int>(received), &outcome);
        if (packet == nullptr) {
            fprintf(stderr, "answer of %zd bytes, type 0x%02x, outcome %d\n", received,
                    received > 1 ? static_cast<unsigned char>(answer[1]) : 0, outcome);
            fail("a datagram the writers sent does not decode");
        }
        MQTTSPacket_free_packet(packet);
    }
}

// Checks the record and answers it with the writers the gateway would use for it.
void checkAndAnswer(void* packet, int received, ClientRecord* client, int answer)
{
    auto* header = static_cast<MQTTSHeader*>(packet);
    if (header->len != received || header->type >= MQTTS_TYPES)
        fail("the record's header disagrees with the datagram");
    unsigned sum = 0;
    switch (header->type) {
    case MQTTS_ADVERTISE: {
        auto* advertise = static_cast<MQTTS_Advertise*>(packet);
        if (answer)
            MQTTSPacket_send_advertise(client->socket, client->addr, advertise->gwId, advertise->duration);
        break;
    }
    case MQTTS_GWINFO:
        sum += touch(static_cast<MQTTS_GWInfo*>(packet)->gwAdd);
        break;
    case MQTTS_CONNECT: {
        auto* connect = static_cast<MQTTS_Connect*>(packet);
        sum += touch(connect->clientID);
        if (connect->clientID == nullptr)
            fail("CONNECT without a client identifier text");
        if (answer) {
            MQTTSPacket_send_willTopicReq(client);
            MQTTSPacket_send_willMsgReq(client);
            MQTTSPacket_send_connack(client, MQTTS_RC_ACCEPTED);
            client->keepAliveInterval = connect->duration;
            client->cleansession = MQTTSFlags_cleansession(connect->flags);
            MQTTSPacket_send_connect(client);
        }
        break;
    }
    case MQTTS_WILLTOPIC:
    case MQTTS_WILLTOPICUPD: {
        auto* willTopic = static_cast<MQTTS_WillTopic*>(packet);
        sum += touch(willTopic->willTopic);
        if (answer) {
            WillRecord will{willTopic->willTopic, nullptr, MQTTSFlags_retain(willTopic->flags),
                            MQTTSFlags_qos(willTopic->flags)};
            client->will = &will;
            MQTTSPacket_send_willTopic(client);
            MQTTSPacket_send_willTopicResp(client);
            client->will = nullptr;
        }
        break;
    }
    case MQTTS_WILLMSG:
    case MQTTS_WILLMSGUPD: {
        auto* willMsg = static_cast<MQTTS_WillMsg*>(packet);
        sum += touch(willMsg->willMsg);
        if (answer) {
            WillRecord will{nullptr, willMsg->willMsg, 0, 0};
            client->will = &will;
            MQTTSPacket_send_willMsg(client);
            MQTTSPacket_send_willMsgResp(client);
            client->will = nullptr;
        }
        break;
    }
    case MQTTS_REGISTER: {
        auto* registration = static_cast<MQTTS_Register*>(packet);
        sum += touch(registration->topicName);
        if (registration->topicName == nullptr)
            fail("REGISTER without a topic name text");
        if (answer) {
            MQTTSPacket_send_register(client, registration->topicId, registration->topicName, registration->msgId);
            MQTTSPacket_send_regAck(client, registration->msgId, registration->topicId, MQTTS_RC_ACCEPTED);
        }
        break;
    }
    case MQTTS_PUBLISH: {
        auto* publish = static_cast<MQTTS_Publish*>(packet);
        if (publish->dataLen < 0 || (publish->dataLen > 0 && publish->data == nullptr))
            fail("PUBLISH data out of range");
        sum += touch(publish->topicName);
        for (int i = 0; i < publish->dataLen; ++i)
            sum += static_cast<unsigned char>(publish->data[i]);
        if (answer) {
            MQTTSPacket_send_publish(client, publish);
            MQTTSPacket_send_puback(client, publish->topicName, publish->msgId, MQTTS_RC_ACCEPTED);
            MQTTSPacket_send_pubrec(client, publish->msgId);
        }
        break;
    }
    case MQTTS_SUBSCRIBE:
    case MQTTS_UNSUBSCRIBE: {
        auto* subscribe = static_cast<MQTTS_Subscribe*>(packet);
        sum += touch(subscribe->topicName);
        if (MQTTSFlags_topicIdType(subscribe->flags) != MQTTS_TOPIC_PREDEFINED && subscribe->topicName == nullptr)
            fail("SUBSCRIBE by name without a topic name text");
        if (answer && header->type == MQTTS_SUBSCRIBE) {
            MQTTSPacket_send_subAck(client, subscribe, subscribe->topicId, MQTTSFlags_qos(subscribe->flags),
                                    MQTTS_RC_ACCEPTED);
            if (subscribe->topicName != nullptr)
                MQTTSPacket_send_subscribe(client, subscribe->topicName, MQTTSFlags_qos(subscribe->flags),
                                           subscribe->msgId);
        } else if (answer)
            MQTTSPacket_send_unsubAck(client, subscribe->msgId);
        break;
    }
    case MQTTS_REGACK:
    case MQTTS_PUBACK: {
        auto* ack = static_cast<MQTTS_Ack*>(packet);
        if (ack->msgId < 0 || ack->msgId > 65535)
            fail("message identifier out of range");
        break;
    }
    case MQTTS_PUBREC:
    case MQTTS_PUBREL:
    case MQTTS_PUBCOMP:
    case MQTTS_UNSUBACK: {
        auto* ack = static_cast<MQTTS_MsgId*>(packet);
        if (ack->msgId < 0 || ack->msgId > 65535)
            fail("message identifier out of range");
        if (answer && header->type == MQTTS_PUBREC)
            MQTTSPacket_send_pubrel(client, ack->msgId);
        else if (answer && header->type == MQTTS_PUBREL)
            MQTTSPacket_send_pubcomp(client, ack->msgId);
        break;
    }
    case MQTTS_PINGREQ:
        sum += touch(static_cast<MQTTS_Pingreq*>(packet)->clientID);
        if (answer) {
            MQTTSPacket_send_pingresp(client);
            MQTTSPacket_send_pingreq(client);
        }
        break;
    case MQTTS_DISCONNECT:
        if (answer)
            MQTTSPacket_send_disconnect(client);
        break;
    default:
        break;
    }
    sink = sum;
    MQTTSPacket_free_packet(packet);
}

// One datagram through the socket, read by the factory, and the same bytes through the decoder alone.
void serveOne(const uint8_t* bytes, int length, int bufferSize, ClientRecord* client, int answer)
{
    if (sendto(peer_socket, bytes, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&broker_address),
               sizeof broker_address) != length)
        return; // larger than the system sends in one datagram: nothing arrives
    pollfd ready{broker_socket, POLLIN, 0};
    if (poll(&ready, 1, WAIT_MS) != 1)
        fail("a datagram sent on loopback never arrived");
    char* address = nullptr;
    sockaddr_in6 from{};
    int outcome = 99;
    void* packet = MQTTSPacket_Factory(broker_socket, &address, &from, &outcome);

    // What the factory made of it must be what the decoder makes of the same bytes, when they fit the buffer.
    int decodedOutcome = 99;
    void* decoded = (length <= bufferSize) ? MQTTSPacket_decode(reinterpret_cast<const char*>(bytes), length,
                                                                &decodedOutcome) : nullptr;
    if (length <= bufferSize) {
        if ((packet == nullptr) != (decoded == nullptr) || (packet == nullptr && outcome != decodedOutcome))
            fail("the factory and the decoder disagree");
        if (packet != nullptr && static_cast<MQTTSHeader*>(packet)->type != static_cast<MQTTSHeader*>(decoded)->type)
            fail("the factory and the decoder disagree on the type");
        MQTTSPacket_free_packet(decoded);
        if (address == nullptr || strcmp(address, peer_text) != 0)
            fail("the sender's address text is not the peer's");
    }
    if (packet != nullptr) {
        if (outcome != 99 && outcome != MQTTS_READ_FAILED && outcome != MQTTS_LENGTH_MISMATCH &&
            outcome != MQTTS_REFUSED)
            fail("an unknown outcome beside a record");
        checkAndAnswer(packet, length, client, answer);
    } else if (outcome != MQTTS_READ_FAILED && outcome != MQTTS_LENGTH_MISMATCH && outcome != MQTTS_REFUSED)
        fail("an unknown factory outcome");
    drainPeer(answer);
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
    sockaddr_in peer{};
    broker_socket = boundSocket(&broker_address);
    peer_socket = boundSocket(&peer);
    snprintf(peer_text, sizeof peer_text, "127.0.0.1:%d", ntohs(peer.sin_port));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int control = data[0];
    const int bufferSize = BUFFER_SIZES[control & 3];
    const int answer = (control & 4) != 0;

    const size_t heapBefore = Heap_get_info()->current_size;
    const int depthBefore = StackTrace_getDepth();
    BrokerState state{};
    state.max_mqtts_packet_size = (bufferSize == 0) ? 65535 : bufferSize;
    MQTTSPacket_initialize(&state);

    ClientRecord client{};
    client.protocol = PROTOCOL_MQTTS;
    client.socket = broker_socket;
    client.addr = peer_text;
    client.clientID = const_cast<char*>("fuzz");
    client.registrations = LinkedList_create();

    size_t offset = 1;
    while (offset < size) {
        size_t length = data[offset++];
        if (length == 255 && offset + 2 <= size) {
            length = (static_cast<size_t>(data[offset]) << 8) | data[offset + 1];
            offset += 2;
        }
        if (length > size - offset)
            length = size - offset;
        serveOne(data + offset, static_cast<int>(length), (bufferSize == 0) ? 65535 : bufferSize, &client, answer);
        offset += length;
    }

    MQTTSProtocol_freeRegistrationList(client.registrations);
    MQTTSPacket_terminate();
    if (StackTrace_getDepth() != depthBefore)
        fail("function entries and exits out of balance");
    if (Heap_get_info()->current_size != heapBefore)
        fail("heap not back to where it was: a leak");
    return 0;
}
