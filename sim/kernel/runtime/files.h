// The kernel stand-in's character devices, device nodes and open files
// (files.cpp).
#pragma once

#include "kernel/runtime/kapi_types.h"
#include "kernel/runtime/kernel.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct DeviceNode {
    std::string path;
    unsigned major, minor;
    k::inode inode{};
};

// One open file: the kernel's struct file and what it hangs on.
struct OpenFile {
    k::file file{};
    k::dentry dentry{};
    std::shared_ptr<DeviceNode> node;
};

// The descriptors of a process, shared by its threads. A file lives while the
// table or a system call in progress holds it; the last one lets go through
// the driver's release, as 2.6's fput does.
struct FileTable {
    std::map<int, std::shared_ptr<OpenFile>> fds;
};

struct ChrdevRegion {
    std::uint32_t first;
    unsigned count;
    std::string name;
};

struct Devices {
    std::map<std::string, std::shared_ptr<DeviceNode>> nodes;
    std::vector<ChrdevRegion> regions;
    std::vector<k::cdev *> cdevs;
    std::map<k::fasync_struct *, std::unique_ptr<k::fasync_struct>> fasync_entries;
    std::size_t open_files = 0;
};

} // namespace sim
