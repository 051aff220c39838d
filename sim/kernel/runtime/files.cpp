// Character devices and files: device-number regions, cdevs, the device
// nodes made outside the modules, asynchronous notification, and the system
// calls on files (the VFS between a process and a driver's operations).
#include "kernel/runtime/kernel_state.h"

#include <climits>
#include <cstring>

namespace sim {

namespace {
constexpr unsigned kFIONCLEX = 0x5450, kFIOCLEX = 0x5451, kFIONBIO = 0x5421, kFIOASYNC = 0x5452;
// The only flags that F_SETFL may change; the access mode given to open stays as it was.
constexpr unsigned kSettableFlags = kO_NONBLOCK | kO_ASYNC;
} // namespace

// --- device nodes and the kernel's records ---------------------------------------------

void Kernel::mknod(const std::string &path, unsigned major, unsigned minor) {
    auto node = std::make_shared<DeviceNode>();
    node->path = path;
    node->major = major;
    node->minor = minor;
    node->inode.i_rdev = MKDEV(major, minor);
    // Assigning replaces a node already at this path. Files open on the old one keep it alive
    // through their own shared_ptr, and the same holds after unlink.
    s_->devices.nodes[path] = std::move(node);
}

int Kernel::unlink(const std::string &path) {
    return s_->devices.nodes.erase(path) == 1 ? 0 : -ENOENT;
}

bool Kernel::chrdev_region_reserved(unsigned major, unsigned minor) const {
    std::uint32_t dev = MKDEV(major, minor);
    for (const ChrdevRegion &r : s_->devices.regions) {
        // Testing dev >= r.first first keeps the unsigned subtraction from wrapping. A region with
        // first 10 and count 3 covers 10 to 12: 12 - 10 = 2 passes, 13 - 10 = 3 does not.
        if (dev >= r.first && dev - r.first < r.count)
            return true;
    }
    return false;
}

bool Kernel::reserve_chrdev_region(unsigned major, unsigned minor, unsigned count, const std::string &name) {
    // Takes the same path as a module's own call, so the overlap check, the interrupt point and an
    // injected fault apply here too.
    return k::register_chrdev_region(MKDEV(major, minor), count, name.c_str()) == 0;
}

std::size_t Kernel::reserved_chrdev_regions() const {
    return s_->devices.regions.size();
}
std::size_t Kernel::live_cdevs() const {
    return s_->devices.cdevs.size();
}
std::size_t Kernel::fasync_entries() const {
    return s_->devices.fasync_entries.size();
}
std::size_t Kernel::open_files() const {
    return s_->devices.open_files;
}

// --- open files --------------------------------------------------------------------------

void KernelState::close_file(ProcessState &p, int fd) {
    auto it = p.files->fds.find(fd);
    if (it == p.files->fds.end())
        return;
    // The reference is moved out of the table, not copied, because fput judges by the use count
    // whether this is the last holder. Erasing the entry first also means that the descriptor is
    // gone by the time the driver's release runs.
    std::shared_ptr<OpenFile> of = std::move(it->second);
    p.files->fds.erase(it);
    fput(std::move(of));
}

void KernelState::fput(std::shared_ptr<OpenFile> of) {
    // The parameter itself counts as one holder. If one thread closes a descriptor while another
    // is inside read, close sees 2 and leaves; the reader's FileRef later sees 1 and does the
    // release.
    if (of.use_count() > 1)
        return; // a system call of another thread still uses it
    k::file *f = &of->file;
    if (f->f_op && f->f_op->release)
        f->f_op->release(&of->node->inode, f);
    // Checked after release, since that is where a driver can still take the file off its list. An
    // entry left behind would point to a freed file, which kill_fasync would then dereference.
    for (auto &[fa, entry] : devices.fasync_entries) {
        if (fa->fa_file == f)
            fatal("a file of %s was closed while still on an asynchronous notification list",
                  of->node->path.c_str());
    }
    // Dropped only after release has returned, so that the module stays pinned while its code
    // runs.
    if (f->f_op)
        k::module_put(f->f_op->owner);
    --devices.open_files;
}

long Process::open(const std::string &path, int flags) {
    return syscall([&]() -> long {
        KernelState &k = s_->kernel.state();
        auto node_it = k.devices.nodes.find(path);
        if (node_it == k.devices.nodes.end())
            return -ENOENT;
        std::shared_ptr<DeviceNode> node = node_it->second;
        // A node can exist with no driver behind it: a missing path gives -ENOENT, a node whose
        // number no cdev covers gives -ENXIO.
        k::cdev *cdev = k::__sim_cdev_of(&node->inode);
        if (!cdev)
            return -ENXIO;
        // Until it enters the table the file belongs to this pointer alone, so an early return
        // just frees it: no release is called for an open that failed.
        auto of = std::make_unique<OpenFile>();
        of->node = node;
        of->dentry.d_inode = &node->inode;
        of->file.f_dentry = &of->dentry;
        of->file.f_op = cdev->ops;
        of->file.f_flags = unsigned(flags);
        node->inode.i_cdev = cdev;
        // The module is pinned before its open runs; a failing open has to give this reference
        // back, a successful one leaves it for fput.
        if (!k::try_module_get(cdev->ops ? cdev->ops->owner : nullptr))
            return -ENXIO;
        if (cdev->ops && cdev->ops->open) {
            int err = cdev->ops->open(&node->inode, &of->file);
            if (err) {
                k::module_put(cdev->ops->owner);
                return err;
            }
        }
        // Lowest free number from 3 up, leaving out the usual standard streams: with 3 and 5 taken
        // the result is 4. It is picked after the driver's open has succeeded, so a failed open
        // uses up no number.
        int fd = 3;
        while (s_->files->fds.count(fd))
            ++fd;
        s_->files->fds[fd] = std::move(of);
        // Counts open files, not calls: fput takes it down again only when the last holder lets
        // go.
        ++k.devices.open_files;
        return fd;
    });
}

long Process::close(int fd) {
    return syscall([&]() -> long {
        // close_file ignores an unknown descriptor silently, so the error has to be raised here.
        if (!s_->files->fds.count(fd))
            return -EBADF;
        s_->kernel.state().close_file(*s_, fd);
        return 0;
    });
}

namespace {
// A descriptor's file, held for the length of one system call.
class FileRef {
  public:
    FileRef(ProcessState &p, int fd) {
        auto it = p.files->fds.find(fd);
        // Copying the shared_ptr raises the use count, which keeps the file alive if another
        // thread closes the descriptor during the call.
        if (it != p.files->fds.end())
            of_ = it->second;
    }
    ~FileRef() {
        if (of_)
            kstate().fput(std::move(of_));
    }
    FileRef(const FileRef &) = delete;
    FileRef &operator=(const FileRef &) = delete;
    k::file *get() const { return of_ ? &of_->file : nullptr; }

  private:
    std::shared_ptr<OpenFile> of_;
};

void *user_pointer(std::uint32_t address) {
    return reinterpret_cast<void *>(std::uintptr_t(address));
}

// read and write: the checks of the VFS, then the driver's operation (op) on
// count bytes at buffer. A file opened only for the other direction
// (refused_mode) is a bad descriptor; verify is access_ok's direction.
template <typename Operation>
long transfer(ProcessState &p, int fd, std::uint32_t buffer, std::uint32_t count,
              Operation k::file_operations::*op, unsigned refused_mode, int verify) {
    FileRef ref(p, fd);
    k::file *f = ref.get();
    // For read, refused_mode is O_WRONLY, so a write-only file gives -EBADF while O_RDWR passes
    // for both directions.
    if (!f || (f->f_flags & O_ACCMODE) == refused_mode)
        return -EBADF;
    if (!f->f_op || !(f->f_op->*op))
        return -EINVAL;
    if (count > unsigned(INT_MAX)) // a negative ssize_t on the board
        return -EINVAL;
    if (!k::__sim_access_ok(verify, user_pointer(buffer), count))
        return -EFAULT;
    // The driver gets the address of the file's position and is the one to advance it; nothing
    // here moves it.
    return (f->f_op->*op)(f, static_cast<char *>(user_pointer(buffer)), count, &f->f_pos);
}
} // namespace

long Process::read(int fd, std::uint32_t buffer, std::uint32_t count) {
    // A read verifies for writing, because the driver stores into the process's buffer; for write
    // it is the reverse.
    return syscall(
        [&] { return transfer(*s_, fd, buffer, count, &k::file_operations::read, O_WRONLY, VERIFY_WRITE); });
}

long Process::write(int fd, std::uint32_t buffer, std::uint32_t count) {
    return syscall(
        [&] { return transfer(*s_, fd, buffer, count, &k::file_operations::write, O_RDONLY, VERIFY_READ); });
}

namespace {
long set_async(k::file *f, int fd, bool on) {
    // The driver is called only when the setting really changes. One without a fasync operation
    // still gets the flag set.
    if (bool(f->f_flags & FASYNC) != on && f->f_op && f->f_op->fasync) {
        int err = f->f_op->fasync(fd, f, on);
        // Only a negative answer is a failure: fasync_helper returns 1 when it changed the list.
        // On failure the flag keeps its old value.
        if (err < 0)
            return err;
    }
    f->f_flags = on ? (f->f_flags | FASYNC) : (f->f_flags & ~unsigned(FASYNC));
    return 0;
}
} // namespace

long Process::ioctl(int fd, unsigned int command, std::uint32_t argument) {
    return syscall([&]() -> long {
        FileRef ref(*s_, fd);
        k::file *f = ref.get();
        if (!f)
            return -EBADF;
        switch (command) { // the commands that the VFS answers itself
        case kFIOCLEX:
        case kFIONCLEX:
            // Accepted with success, but no state is kept for it.
            return 0;
        case kFIONBIO:
        case kFIOASYNC: {
            int on = 0;
            // For these two commands the argument is the address of an int in the process's
            // memory, not the value itself.
            if (s_->memory->copy_from(&on, argument, sizeof on))
                return -EFAULT;
            if (command == kFIOASYNC)
                return set_async(f, fd, on != 0);
            f->f_flags = on ? (f->f_flags | O_NONBLOCK) : (f->f_flags & ~unsigned(O_NONBLOCK));
            return 0;
        }
        default:
            break;
        }
        if (!f->f_op || !f->f_op->ioctl)
            return -ENOTTY;
        return f->f_op->ioctl(f->f_dentry->d_inode, f, command, argument);
    });
}

long Process::fcntl(int fd, int command, long argument) {
    return syscall([&]() -> long {
        FileRef ref(*s_, fd);
        k::file *f = ref.get();
        if (!f)
            return -EBADF;
        switch (command) {
        case kF_GETFL:
            return long(f->f_flags);
        case kF_SETFL: {
            // Comes before the other flags are stored, so if the driver refuses, O_NONBLOCK stays
            // unchanged as well.
            long err = set_async(f, fd, (argument & kO_ASYNC) != 0);
            if (err)
                return err;
            f->f_flags = (f->f_flags & ~kSettableFlags) | (unsigned(argument) & kSettableFlags);
            return 0;
        }
        case kF_SETOWN:
            // kill_fasync reads this: 0 means that no one is signalled, a negative value names a
            // process group.
            f->f_owner.pid = k::pid_t(argument);
            return 0;
        case kF_GETOWN:
            return f->f_owner.pid;
        default:
            return -EINVAL;
        }
    });
}

} // namespace sim

namespace k {
extern "C" {

int register_chrdev_region(dev_t from, unsigned count, const char *name) {
    sim::KernelState &s = sim::kstate();
    s.interrupt_point();
    if (s.faults.fail_now(sim::KernelFault::ChrdevRegion))
        return -ENOMEM;
    if (count == 0)
        return -EINVAL;
    for (const sim::ChrdevRegion &r : s.devices.regions) {
        // Two half-open ranges overlap when each starts before the other ends. Against a region
        // with first 10 and count 4, a request from 13 for 2 is busy (13 < 14 and 10 < 15), while
        // one from 14 is free.
        if (from < r.first + r.count && r.first < from + count)
            return -EBUSY;
    }
    s.devices.regions.push_back({from, count, name ? name : ""});
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count) {
    sim::KernelState &s = sim::kstate();
    // Both the start and the count must match the registration; asking for part of a region
    // removes nothing and reports nothing.
    std::erase_if(s.devices.regions,
                  [&](const sim::ChrdevRegion &r) { return r.first == from && r.count == count; });
    s.interrupt_point();
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops) {
    // Also clears __sim_added, so this belongs before cdev_add. Run on a device already added, it
    // would make the later cdev_del fatal.
    std::memset(cdev, 0, sizeof *cdev);
    cdev->ops = fops;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned count) {
    sim::KernelState &s = sim::kstate();
    s.interrupt_point();
    if (s.faults.fail_now(sim::KernelFault::CdevAdd))
        return -ENOMEM;
    if (count == 0 || cdev->__sim_added)
        return -EINVAL;
    // Compared with other cdevs only; the reserved regions are not consulted.
    for (const struct cdev *c : s.devices.cdevs) {
        if (dev < c->dev + c->count && c->dev < dev + count)
            return -EBUSY;
    }
    cdev->dev = dev;
    cdev->count = count;
    cdev->__sim_added = 1;
    // The list holds the caller's own pointer, so the structure must stay in place until cdev_del.
    s.devices.cdevs.push_back(cdev);
    return 0;
}

void cdev_del(struct cdev *cdev) {
    sim::KernelState &s = sim::kstate();
    // 2.6 drops the kobject of whatever it is given: a device never added is a bug
    if (!cdev->__sim_added)
        sim::fatal("cdev_del of a device that cdev_add did not take");
    std::erase(s.devices.cdevs, cdev);
    cdev->__sim_added = 0;
    s.interrupt_point();
}

struct cdev *__sim_cdev_of(const struct inode *inode) {
    struct cdev *found = nullptr;
    for (struct cdev *c : sim::kstate().devices.cdevs) {
        if (inode->i_rdev >= c->dev && inode->i_rdev - c->dev < c->count)
            found = c;
    }
    return found;
}

// --- asynchronous notification -----------------------------------------------------------

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp) {
    sim::KernelState &s = sim::kstate();
    // fp walks the addresses of the links rather than the entries, so unlinking the head of the
    // list works the same as unlinking one in the middle.
    for (fasync_struct **fp = fapp; *fp; fp = &(*fp)->fa_next) {
        fasync_struct *fa = *fp;
        if (fa->fa_file != filp)
            continue;
        if (on) {
            // Already on the list: only the descriptor is refreshed, and 0 tells the caller that
            // nothing was added.
            fa->fa_fd = fd;
            return 0;
        }
        *fp = fa->fa_next;
        s.devices.fasync_entries.erase(fa); // frees it
        return 1;
    }
    if (!on)
        return 0;
    auto entry = std::make_unique<fasync_struct>();
    entry->magic = 0x4601;
    entry->fa_fd = fd;
    entry->fa_file = filp;
    entry->fa_next = *fapp;
    *fapp = entry.get();
    // The map owns the entry while the driver's list only links to it. std::move is merely a cast,
    // so get() still yields the pointer whichever argument is evaluated first.
    s.devices.fasync_entries.emplace(entry.get(), std::move(entry));
    return 1;
}

void kill_fasync(struct fasync_struct **fp, int sig, int band) {
    // A negative owner is a process group: here every process leads a group
    // of its own (with its threads), so the group -N is process N.
    for (fasync_struct *fa = *fp; fa; fa = fa->fa_next) {
        // Read when the signal is sent, not when the entry was made, so a later F_SETOWN takes
        // effect without registering again.
        k::pid_t owner = fa->fa_file->f_owner.pid;
        if (owner != 0)
            sim::kstate().kernel.send_signal(owner > 0 ? owner : -owner, sig, band);
    }
}

} // extern "C"
} // namespace k
