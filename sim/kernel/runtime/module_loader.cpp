// Loading and unloading modules: insmod's symbol check, init and exit in
// process context, and the rules that keep a module mapped while it is used
// (the references of its open files among them).
#include "kernel/runtime/elf_symbols.h"
#include "kernel/runtime/kernel_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <link.h>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace sim {

namespace {

// Names the linker or the sanitizers put into every object; not exports.
bool is_tool_symbol(const std::string &name) {
    static const char *const exact[] = {"_init",
                                        "_fini",
                                        "_edata",
                                        "_end",
                                        "__bss_start",
                                        "_DYNAMIC",
                                        "_GLOBAL_OFFSET_TABLE_",
                                        "__sim_module_init",
                                        "__sim_module_exit",
                                        "__this_module"};
    for (const char *e : exact) {
        if (name == e)
            return true;
    }
    static const char *const prefixes[] = {"__asan",      "___asan", "__odr_asan", "__ubsan",
                                           "__sanitizer", "__lsan",  "__tsan",     "mivo_coverage"};
    for (const char *prefix : prefixes) {
        if (name.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// The coverage build's modules carry clang's profile run-time, which calls
// into the C library; and their counters are merged into the profile file
// before the object is unloaded.
#if defined(MIVO_MODULE_COVERAGE)
bool coverage_symbol(const std::string &name) {
    return dlsym(RTLD_DEFAULT, name.c_str()) != nullptr;
}
void write_coverage(void *handle) {
    if (auto write = reinterpret_cast<void (*)()>(dlsym(handle, "mivo_coverage_write")))
        write();
}
#else
bool coverage_symbol(const std::string &) {
    return false;
}
void write_coverage(void *) {}
#endif

std::string module_name(const std::string &path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    return base.substr(0, base.find('.'));
}

int log_printk(const std::string &line) {
    return k::printk("%s", line.c_str());
}

const void *object_base(const void *address) {
    Dl_info info{};
    return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

#if defined(__arm__)
// The compiler helpers that an ARM kernel exports to modules: 32-bit division,
// 64-bit shifts, multiply and compare. 64-bit division and floating point are
// not among them, so a module that needs them does not load, as on the board.
std::vector<std::string> with_arm_helpers(std::vector<std::string> names) {
    for (const char *helper :
         {"__aeabi_idiv", "__aeabi_idivmod", "__aeabi_uidiv", "__aeabi_uidivmod", "__aeabi_lasr",
          "__aeabi_llsl", "__aeabi_llsr", "__aeabi_lmul", "__aeabi_ulcmp", "__divsi3", "__modsi3",
          "__udivsi3", "__umodsi3", "__ashldi3", "__ashrdi3", "__lshrdi3", "__muldi3", "__ucmpdi2"})
        names.emplace_back(helper);
    return names;
}
#endif

// A module's writable memory as the dynamic linker leaves it (relocated, every
// symbol bound, before init), kept so that a module loaded again into an
// object that never left memory starts as a fresh mapping would. glibc's
// dlclose unmaps a module that nothing else holds; musl's unmaps nothing, and
// there a reload finds the last load's object, its variables as its exit left
// them, bound to the same addresses (the other modules' objects stay too).
struct WritableRange {
    unsigned char *start = nullptr;
    std::vector<unsigned char> pristine;
};
std::mutex pristine_guard;
std::map<std::string, std::vector<WritableRange>> pristine_objects; // by path

// The copies skip AddressSanitizer's checks: the range holds the redzones that
// it poisons between a module's variables.
__attribute__((no_sanitize("address"))) void copy_bytes(unsigned char *to, const unsigned char *from,
                                                        std::size_t n) {
    volatile unsigned char *out = to;
    const volatile unsigned char *in = from;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = in[i];
}

struct FindRanges {
    const std::string *path;
    std::vector<WritableRange> ranges;
};

// Each writable segment, less what the loader made read-only after
// relocation (the RELRO pages, whole pages only, as the loaders protect them).
int writable_ranges(dl_phdr_info *info, std::size_t, void *data) {
    auto *want = static_cast<FindRanges *>(data);
    if (!info->dlpi_name || *want->path != info->dlpi_name)
        return 0;
    std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    std::uintptr_t relro_start = 0, relro_end = 0;
    for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_GNU_RELRO) {
            relro_start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
            relro_end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
        }
    }
    auto add = [&](std::uintptr_t start, std::uintptr_t end) {
        if (start < end)
            want->ranges.push_back(
                {reinterpret_cast<unsigned char *>(start), std::vector<unsigned char>(end - start)});
    };
    for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W))
            continue;
        std::uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
        add(start, std::min(end, std::max(start, relro_start)));
        add(std::max(start, relro_end), end);
    }
    return 1;
}

// Called right after dlopen: keeps the fresh object's writable memory, or
// puts it back into an object mapped since an earlier load.
void start_fresh(const std::string &path, bool was_mapped) {
    std::lock_guard<std::mutex> lock(pristine_guard);
    auto known = pristine_objects.find(path);
    if (was_mapped && known != pristine_objects.end()) {
        for (const WritableRange &r : known->second)
            copy_bytes(r.start, r.pristine.data(), r.pristine.size());
        return;
    }
    FindRanges find{&path, {}};
    dl_iterate_phdr(writable_ranges, &find);
    for (WritableRange &r : find.ranges)
        copy_bytes(r.pristine.data(), r.start, r.pristine.size());
    pristine_objects[path] = std::move(find.ranges);
}

bool still_mapped(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace

// What a module may call: the C entry points of this library (its defined
// global symbols with C names), read from the library's own symbol table, so
// that the list is exactly the stand-in's module interface; and four names of
// the C library: GCC emits calls to memcpy, memset, memmove and memcmp for
// copies, clears and compares of whole records even in freestanding code (it
// requires them of every environment), and a 2.6 kernel exports its own.
const std::vector<std::string> &Kernel::kernel_exports() {
    static const std::vector<std::string> names = [] {
        Dl_info info{};
        if (!dladdr(reinterpret_cast<const void *>(&k::printk), &info) || !info.dli_fname)
            fatal("the kernel stand-in cannot find its own library");
        std::vector<std::string> exports;
        for (const std::string &sym : read_elf_symbols(info.dli_fname).defined) {
            if (sym.rfind("_Z", 0) != 0 && !is_tool_symbol(sym))
                exports.push_back(sym);
        }
        for (const char *name : {"memcpy", "memset", "memmove", "memcmp"})
            exports.emplace_back(name);
#if defined(__arm__)
        exports = with_arm_helpers(std::move(exports));
#endif
        return exports;
    }();
    return names;
}

ModuleRecord *KernelState::module_of(const k::module *m) {
    for (ModuleRecord &r : modules) {
        if (r.self == m)
            return &r;
    }
    return nullptr;
}

namespace {

bool in_kernel(const std::string &sym) {
    const std::vector<std::string> &kernel = Kernel::kernel_exports();
    return std::find(kernel.begin(), kernel.end(), sym) != kernel.end();
}

// The loaded module that exports sym, if one does.
const ModuleRecord *exporter_of(const std::list<ModuleRecord> &modules, const std::string &sym) {
    auto owner = std::find_if(modules.begin(), modules.end(),
                              [&](const ModuleRecord &m) { return m.exports.count(sym) != 0; });
    return owner == modules.end() ? nullptr : &*owner;
}

// insmod's check of what the module binds to: every undefined symbol the
// kernel's or a loaded module's (uses gets those modules). Each unknown one is
// named before the load fails.
int bind_symbols(const std::string &name, const ElfSymbols &symbols, const std::list<ModuleRecord> &modules,
                 std::set<std::string> &uses) {
    bool unknown = false;
    for (const std::string &sym : symbols.undefined) {
        if (is_tool_symbol(sym) || in_kernel(sym))
            continue;
        const ModuleRecord *owner = exporter_of(modules, sym);
        if (!owner && coverage_symbol(sym))
            continue;
        if (!owner) {
            log_printk("<4>" + name + ": Unknown symbol " + sym + "\n");
            unknown = true;
        } else {
            uses.insert(owner->name);
        }
    }
    return unknown ? -ENOENT : 0;
}

// What the module exports: its defined symbols, none of them already the
// kernel's or a loaded module's.
int claim_exports(const std::string &name, const ElfSymbols &symbols, const std::list<ModuleRecord> &modules,
                  std::set<std::string> &exports) {
    for (const std::string &sym : symbols.defined) {
        if (is_tool_symbol(sym))
            continue;
        bool kernel = in_kernel(sym);
        const ModuleRecord *owner = exporter_of(modules, sym);
        if (kernel || owner) {
            log_printk("<4>" + name + ": exports duplicate symbol " + sym + " (owned by " +
                       (kernel ? std::string("kernel") : owner->name) + ")\n");
            return -ENOEXEC;
        }
        exports.insert(sym);
    }
    return 0;
}

// Maps the object, as a fresh mapping would start it, and records it last
// among the modules; null (logged) when it does not map or has no module
// record.
ModuleRecord *map_module(std::list<ModuleRecord> &modules, const std::string &name, const std::string &path,
                         std::set<std::string> exports, std::set<std::string> uses) {
    bool was_mapped = still_mapped(path);
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        log_printk("<4>insmod: " + std::string(dlerror()) + "\n");
        return nullptr;
    }
    start_fresh(path, was_mapped);
    ModuleRecord &m = modules.emplace_back();
    m.name = name;
    m.path = path;
    m.handle = handle;
    m.exports = std::move(exports);
    m.uses = std::move(uses);
    m.init = reinterpret_cast<int (*)()>(dlsym(handle, "__sim_module_init"));
    m.exit = reinterpret_cast<void (*)()>(dlsym(handle, "__sim_module_exit"));
    m.self = static_cast<k::module *>(dlsym(handle, "__this_module"));
    if (!m.self) {
        log_printk("<4>" + name + ": no module record (module_init missing)\n");
        dlclose(handle);
        modules.pop_back();
        return nullptr;
    }
    m.self->name = m.name.c_str();
    m.base = object_base(m.self);
    remember_module_object(path);
    return &m;
}

// The module's init, the last record's; one that fails unloads the module.
int run_init(std::list<ModuleRecord> &modules) {
    ModuleRecord &m = modules.back();
    int result = m.init ? m.init() : 0;
    if (result != 0) {
        if (result > 0)
            log_printk("<4>sys_init_module: '" + m.name + "'->init suspiciously returned " +
                       std::to_string(result) + ", it should follow 0/-E convention\n");
        void *handle = m.handle;
        modules.pop_back();
        write_coverage(handle);
        dlclose(handle);
    }
    return result;
}

} // namespace

int Kernel::load_module(const std::string &path) {
    KernelState &s = *s_;
    std::string name = module_name(path);
    if (module_loaded(name))
        return -EEXIST;
    ElfSymbols symbols;
    try {
        symbols = read_elf_symbols(path);
    } catch (const std::exception &e) {
        log_printk("<4>insmod: " + std::string(e.what()) + "\n");
        return -ENOEXEC;
    }
    std::set<std::string> uses, exports;
    if (int err = bind_symbols(name, symbols, s.modules, uses))
        return err;
    if (int err = claim_exports(name, symbols, s.modules, exports))
        return err;
    if (!map_module(s.modules, name, path, std::move(exports), std::move(uses)))
        return -ENOEXEC;
    return run_init(s.modules);
}

int Kernel::unload_module(const std::string &name) {
    KernelState &s = *s_;
    auto it = std::find_if(s.modules.begin(), s.modules.end(),
                           [&](const ModuleRecord &m) { return m.name == name; });
    if (it == s.modules.end())
        return -ENOENT;
    for (const ModuleRecord &other : s.modules) {
        if (other.uses.count(name))
            return -EWOULDBLOCK;
    }
    if (it->references > 0)
        return -EWOULDBLOCK;
    if (it->init && !it->exit)
        return -EBUSY;
    if (it->exit)
        it->exit();
    // What a module leaves behind would run freed code: stop the run.
    for (const k::cdev *c : s.devices.cdevs) {
        if (c->owner == it->self || object_base(c->ops) == it->base)
            fatal("module %s was unloaded with device %u:%u still added", name.c_str(), MAJOR(c->dev),
                  MINOR(c->dev));
    }
    for (unsigned irq = 0; irq < IrqLines::kCount; ++irq) {
        if (s.irq.requested(irq) &&
            object_base(reinterpret_cast<const void *>(s.irq.actions[irq].handler)) == it->base)
            fatal("module %s was unloaded with IRQ %u still requested", name.c_str(), irq);
    }
    void *handle = it->handle;
    s.modules.erase(it);
    write_coverage(handle);
    dlclose(handle);
    return 0;
}

// insmod and rmmod run in process context: the caller's, or from the
// scheduler a process of their own, named for the command.
int Kernel::in_process_context(const char *command, const std::function<int()> &call) {
    if (s_->sched.current)
        return call();
    int result = 0;
    run_process(command, [&](Process &) { result = call(); });
    return result;
}

int Kernel::insmod(const std::string &path) {
    return in_process_context("insmod", [&] { return load_module(path); });
}

int Kernel::rmmod(const std::string &name) {
    return in_process_context("rmmod", [&] { return unload_module(name); });
}

void Kernel::unload_all_modules() {
    // Newest first, so that users go before the modules they use.
    while (!s_->modules.empty()) {
        std::string name = s_->modules.back().name;
        if (rmmod(name) != 0) {
            std::fprintf(stderr, "sim: module %s could not be unloaded at shutdown\n", name.c_str());
            return;
        }
    }
}

bool Kernel::module_loaded(const std::string &name) const {
    return std::any_of(s_->modules.begin(), s_->modules.end(),
                       [&](const ModuleRecord &m) { return m.name == name; });
}

std::vector<std::string> Kernel::loaded_modules() const {
    std::vector<std::string> out;
    for (const ModuleRecord &m : s_->modules)
        out.push_back(m.name);
    return out;
}

void *Kernel::module_symbol(const std::string &module, const std::string &symbol) const {
    for (const ModuleRecord &m : s_->modules) {
        if (m.name == module && m.exports.count(symbol))
            return dlsym(m.handle, symbol.c_str());
    }
    return nullptr;
}

void *Kernel::module_variable(const std::string &module, const std::string &name) const {
    for (const ModuleRecord &m : s_->modules) {
        if (m.name != module)
            continue;
        // The object's symbol table is read once per name.
        static std::map<std::pair<std::string, std::string>, std::optional<std::uint64_t>> known;
        auto key = std::make_pair(m.path, name);
        auto it = known.find(key);
        if (it == known.end())
            it = known.emplace(key, find_elf_object(m.path, name)).first;
        const std::optional<std::uint64_t> &offset = it->second;
        if (!offset)
            return nullptr;
        return const_cast<char *>(static_cast<const char *>(m.base)) + *offset;
    }
    return nullptr;
}

} // namespace sim

namespace k {
extern "C" {

int try_module_get(struct module *module) {
    if (!module)
        return 1;
    sim::ModuleRecord *m = sim::kstate().module_of(module);
    if (!m)
        sim::fatal("try_module_get of a module that is not loaded");
    ++m->references;
    return 1;
}

void module_put(struct module *module) {
    if (!module)
        return;
    sim::ModuleRecord *m = sim::kstate().module_of(module);
    if (!m || m->references == 0)
        sim::fatal("module_put without a matching try_module_get");
    --m->references;
}

} // extern "C"
} // namespace k
