/*
 * Runs the command line and flushes standard output before returning its code.
 */
#include <iostream>

#include "platform/system.h"
#include "shell.h"

int main(int argc, char** argv) {
  int code = cwent::cli::Main(cwent::platform::ProgramArgs(argc, argv));
  std::cout.flush();
  return code;
}
