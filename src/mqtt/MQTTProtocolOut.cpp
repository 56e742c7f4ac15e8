// The broker's outbound MQTT client, used by bridges: connecting to another broker, and the answers that only an
// outbound client receives (SUBACK, UNSUBACK, PINGRESP). Knows the wire format through MQTTPacket.
#include "mqtt/MQTTProtocolOut.h"

#include "broker/Clients.h"
#include "log/Log.h"
#include "mqtt/MQTTPacket.h"
#include "util/StackTrace.h"

// Until bridges connect out, no client of the broker is outbound: these answers are released and otherwise
// ignored, as an inbound client has no business sending them.
int MQTTProtocol_handleSubacks(void* packet, int, ClientRecord*)
{
    FUNC_ENTRY;
    MQTTPacket_free_packet(packet);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handleUnsubacks(void* packet, int, ClientRecord*)
{
    FUNC_ENTRY;
    MQTTPacket_free_packet(packet);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}

int MQTTProtocol_handlePingresps(void* packet, int socket, ClientRecord* client)
{
    FUNC_ENTRY;
    Log_message(TRACE_PROTOCOL, 21, nullptr, socket, client ? client->clientID : "unknown");
    if (client != nullptr)
        client->ping_outstanding = 0;
    MQTTPacket_free_packet(packet);
    int rc = 0;
    FUNC_EXIT_RC(rc);
    return rc;
}
