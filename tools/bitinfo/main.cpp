/*
 * Passes the arguments to run and returns its exit status.
 */
#include "bitinfo.h"

#include <iostream>

int main(int argc, char **argv) {
    return mivo::bitinfo::run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
