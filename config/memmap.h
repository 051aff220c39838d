// A window onto one block of physical memory, mapped through /dev/mem.
#pragma once

#include <cstdint>

class CMemMap {
  public:
    // One 32-bit register of the window: reading it reads the device, assigning
    // to it writes the device, each time afresh.
    class Register {
      public:
        Register(void *base, std::uint32_t offset) : base_(base), offset_(offset) {}
        Register(const Register &) = default;
        operator std::uint32_t() const;
        Register &operator=(std::uint32_t value);
        // A register assigned from another copies the value, not the reference.
        Register &operator=(const Register &other) { return *this = static_cast<std::uint32_t>(other); }

      private:
        void *base_;
        std::uint32_t offset_;
    };

    // Opens /dev/mem and maps length bytes at phys. A failure is kept and told by
    // Check(); the window is then never accessed.
    CMemMap(std::uint32_t phys, std::uint32_t length);
    // Closes the descriptor; the mapping lasts until the process ends.
    ~CMemMap();
    CMemMap(const CMemMap &) = delete;
    CMemMap &operator=(const CMemMap &) = delete;

    // 0 when the window can be used; otherwise prints a line naming /dev/mem and
    // the reason on standard output and gives -1.
    int Check() const;

    Register Uint(std::uint32_t offset) const;

  private:
    int descriptor; // of /dev/mem, opened by this window for itself; -1 if the open failed
    void *base;     // the mapping; null if the open or the map failed
    std::uint32_t phys_;
    std::uint32_t length_;
    int open_error_ = 0; // errno of a failed open
    int map_error_ = 0;  // errno of a failed map
};
