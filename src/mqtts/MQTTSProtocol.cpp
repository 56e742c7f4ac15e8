// The MQTT-S gateway as the rest of the broker calls it. Placeholders until the gateway is built: no MQTT-S
// client record exists yet, so nothing here is reached for a client; datagrams that arrive are read and dropped.
#include "mqtts/MQTTSProtocol.h"

#include <sys/socket.h>

#include "util/StackTrace.h"

int MQTTSProtocol_initialize(BrokerState*)
{
    FUNC_ENTRY;
    int rc = 0; // placeholder until the MQTT-S gateway is built
    FUNC_EXIT_RC(rc);
    return rc;
}

void MQTTSProtocol_timeslice(int socket)
{
    FUNC_ENTRY;
    // Placeholder until the MQTT-S gateway is built: the datagram is read and dropped, so that the listener's
    // socket does not stay readable for ever.
    char datagram[64];
    recv(socket, datagram, sizeof(datagram), MSG_DONTWAIT);
    FUNC_EXIT;
}

void MQTTSProtocol_housekeeping()
{
    // Placeholder until the MQTT-S gateway is built.
}

void MQTTSProtocol_terminate()
{
    FUNC_ENTRY;
    // Placeholder until the MQTT-S gateway is built.
    FUNC_EXIT;
}

int MQTTSProtocol_getRegisteredTopicId(ClientRecord*, const char*)
{
    return 0; // placeholder until the MQTT-S gateway is built
}

int MQTTSProtocol_startRegistration(ClientRecord*, const char*)
{
    return 0; // placeholder until the MQTT-S gateway is built
}

void MQTTSProtocol_emptyRegistrationList(LinkedList*)
{
    // Placeholder until the MQTT-S gateway is built.
}

void MQTTSProtocol_freeRegistrationList(LinkedList*)
{
    // Placeholder until the MQTT-S gateway is built.
}

void MQTTSProtocol_freePendingExchanges(ClientRecord*)
{
    // Placeholder until the MQTT-S gateway is built.
}

int MQTTSProtocol_resendPending(ClientRecord*, int64_t)
{
    return 0; // placeholder until the MQTT-S gateway is built
}

int MQTTSProtocol_startPublishCommon(ClientRecord*, Publish*, int, int, int)
{
    return 0; // placeholder until the MQTT-S gateway is built
}

int MQTTSProtocol_findTopicId(ClientRecord*, const char*)
{
    return 0; // placeholder until the MQTT-S gateway is built
}
