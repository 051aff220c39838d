// Errors as the kernel stand-in's calls and the simulated system calls return
// them: negative errno values. The board's numbers are Linux's, which the
// host's <cerrno> has too; ERESTARTSYS never reaches user space and has none.
#pragma once

#include <cerrno>

namespace mivo::test {

constexpr int kENOENT = -ENOENT, kEINTR = -EINTR, kENXIO = -ENXIO, kEBADF = -EBADF,
              kEWOULDBLOCK = -EWOULDBLOCK, kENOMEM = -ENOMEM, kEACCES = -EACCES, kEFAULT = -EFAULT,
              kEBUSY = -EBUSY, kEEXIST = -EEXIST, kEINVAL = -EINVAL, kENOTTY = -ENOTTY;
constexpr int kERESTARTSYS = -512;

} // namespace mivo::test
