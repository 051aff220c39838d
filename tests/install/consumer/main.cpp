// Opens an axis through the control library with the C library's system calls.
// The device file named does not exist here: the library must report the
// open's ENOENT as an AxisError naming the call.
#include <mivo/axis.hpp>

#include <cerrno>
#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    mivo::PosixSystemCalls calls;
    try {
        mivo::Axis axis(calls, 0, argv[1]);
    } catch (const mivo::AxisError &e) {
        std::printf("%s\n", e.what());
        return e.error() == ENOENT ? 0 : 1;
    }
    return 1;
}
