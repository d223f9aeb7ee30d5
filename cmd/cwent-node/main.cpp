/*
 * Hands the program's arguments to NodeMain and returns its exit code.
 */
#include "node_main.h"
#include "platform/system.h"

int main(int argc, char** argv) { return cwent::nodecmd::NodeMain(cwent::platform::ProgramArgs(argc, argv)); }
