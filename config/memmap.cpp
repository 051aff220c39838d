/*
 * Maps one block of /dev/mem on construction, keeps the errno of the step that failed for Check(),
 * and turns each register read or assignment into one regaccess call. Check() must succeed before
 * the first access, because a Register takes the base as it is, even null.
 */
#include "memmap.h"

#include "regaccess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

CMemMap::CMemMap(std::uint32_t phys, std::uint32_t length)
    : descriptor(regaccess::Open("/dev/mem", O_RDWR)), base(nullptr), phys_(phys), length_(length) {
    if (descriptor < 0) {
        // Saved at once, since later library calls may change errno before Check() prints it.
        open_error_ = errno;
        return;
    }
    base = regaccess::Map(length, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, phys);
    if (base == nullptr)
        map_error_ = errno;
}

CMemMap::~CMemMap() {
    if (descriptor >= 0)
        regaccess::Close(descriptor);
}

int CMemMap::Check() const {
    if (descriptor < 0) {
        std::printf("Cannot open /dev/mem: %s\n", std::strerror(open_error_));
        return -1;
    }
    if (base == nullptr) {
        std::printf("Cannot map /dev/mem at 0x%08X (%u bytes): %s\n", unsigned(phys_), unsigned(length_),
                    std::strerror(map_error_));
        return -1;
    }
    return 0;
}

CMemMap::Register CMemMap::Uint(std::uint32_t offset) const {
    // Touches no hardware; the access happens when the Register is converted or assigned.
    return Register(base, offset);
}

CMemMap::Register::operator std::uint32_t() const {
    return regaccess::Read32(base_, offset_);
}

CMemMap::Register &CMemMap::Register::operator=(std::uint32_t value) {
    regaccess::Write32(base_, offset_, value);
    return *this;
}
