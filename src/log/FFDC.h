// First-failure data capture: the FFDC report (header, stack, trace dump, heap dump) and the heap dump of the
// broker's main state records. The broker tells it, once, where its settings and state records live.
#pragma once

constexpr int FFDC_NAME_SIZE = 160;

struct FFDCRegion {
    const void* address;
    int size;
};

enum FFDCRegionId { FFDC_BROKER_STATE = 0, FFDC_SOCKET_STATE = 1, FFDC_PROTOCOL_STATE = 2, FFDC_REGIONS = 3 };

// Live fields of the broker state, read afresh at every report.
struct FFDCContext {
    const char* product;
    const char* version;
    const char* timestamp;
    const char* features;
    char* const* ffdc_output;
    char* const* persistence_location;
    int* ffdc_count;
    const char* const* config_name;
};

void FFDC_setContext(const FFDCContext* context);
void FFDC_setRegion(FFDCRegionId which, const void* address, int size);
void FFDC_setInSignalHandler(int flag);

const char* Broker_recordFFDC(const char* reason);
int Broker_dumpHeap(const char* destination);
