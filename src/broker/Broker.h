// The program's outermost control: the command line, start-up in a fixed order, the main loop, the stop, save
// and status signals, and shutdown in a fixed order. Owns the one broker state.
#pragma once

constexpr const char* BROKER_PRODUCT = "Quillmark";
constexpr const char* BROKER_VERSION = "1.3.0.2";
constexpr const char* BROKER_FEATURES = "bridge MQTTS ";

// What the command line asks for: run the broker, or stop at once after printing the usage or the version
// (status 0), or stop after a bad option with the usage on standard error (EXIT_USAGE).
enum : int { ARGS_RUN = 0, ARGS_DONE = 1, ARGS_BAD = -1 };
constexpr int EXIT_USAGE = 2;

int Broker_main(int argc, char** argv);
int Broker_processArgs(int argc, char** argv);
int Broker_startup();
void Broker_shutdown(int rc);
void Broker_stopHandler(int signal);
int Broker_stop();
void Broker_hupHandler(int signal); // SIGHUP and SIGUSR1: a save of the persistent state
void Broker_statusHandler(int signal); // SIGUSR2: one log line with the client counts and the heap size
void Broker_segvHandler(int signal);
int Broker_installSegvHandler();
