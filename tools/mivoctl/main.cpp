// mivoctl on the board: the C library's system calls on /dev/mivo_motor0..3.
#include "mivoctl.h"
#include "posix_environment.h"

#include <iostream>

int main(int argc, char **argv) {
    std::vector<std::string> args(argv, argv + argc);
    mivo::PosixSystemCalls calls;
    mivo::ctl::PosixEnvironment env;
    return mivo::ctl::run(args, calls, env, std::cout, std::cerr);
}
