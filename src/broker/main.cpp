// The executable's entry point; all of the work is the Broker module's.
// Kept apart so that the tests link the same library without a second main.
#include "broker/Broker.h"

int main(int argc, char** argv)
{
    return Broker_main(argc, argv);
}
