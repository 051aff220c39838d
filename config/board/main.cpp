/*
 * Runs the configuration; its -1 on failure becomes exit status 255.
 */
#include "fpgac.h"

int main(int argc, char **argv) {
    return ConfigMain(argc, argv);
}
