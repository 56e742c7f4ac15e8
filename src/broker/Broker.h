// The program's outermost control: start-up in a fixed order, the main loop, the stop and hang-up signals,
// and shutdown in a fixed order. Owns the one broker state.
#pragma once

constexpr const char* BROKER_PRODUCT = "Quillmark";
constexpr const char* BROKER_VERSION = "1.3.0.2";
constexpr const char* BROKER_FEATURES = "bridge MQTTS ";

int Broker_main(int argc, char** argv);
void Broker_processArgs(int argc, char** argv);
int Broker_startup();
void Broker_shutdown(int rc);
void Broker_stopHandler(int signal);
int Broker_stop();
void Broker_hupHandler(int signal);
void Broker_segvHandler(int signal);
int Broker_installSegvHandler();
