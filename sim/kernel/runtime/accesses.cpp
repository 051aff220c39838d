// The memory accesses of module code, kept for the race report, and the names
// of code addresses (module, function, source line) that findings give.
#include "kernel/runtime/kernel_state.h"

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace sim {

bool Kernel::instrumented_modules() {
#ifdef MIVO_INSTRUMENT_MODULES
    return true;
#else
    return false;
#endif
}

// Appends one entry without testing the recording flag itself. An access counts as held off when
// interrupts are masked or when the callback given to record_accesses says so; with no current
// task the pid is 0.
void KernelState::record_access(const void *address, std::size_t size, bool write, const void *code) {
    MemoryAccess a;
    a.address = reinterpret_cast<std::uintptr_t>(address);
    a.size = std::uint32_t(size);
    a.write = write;
    a.in_irq = irq.depth() > 0;
    // Between this frame and the handler's entry: the handler's own frames.
    a.handler_local = a.in_irq && a.address < irq.frame &&
                      a.address >= reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    a.held_off = !irq.enabled() || (recorder.held_off && recorder.held_off());
    a.pid = sched.current ? sched.current->pid : 0;
    a.point = irq.points;
    a.code = code;
    recorder.accesses.push_back(a);
}

// Clears the previous list first, so indices and order belong to one recording. An empty callback
// is allowed: record_access tests it before the call.
void Kernel::record_accesses(std::function<bool()> held_off) {
    s_->recorder.accesses.clear();
    s_->recorder.held_off = std::move(held_off);
    s_->recorder.recording = true;
}

bool Kernel::at_memory_access() const {
    return s_->recorder.at_access;
}

// Hands the list over by move and drops the callback with whatever it captured. The recorder's
// list is usable again after the clear in record_accesses.
std::vector<MemoryAccess> Kernel::stop_recording() {
    s_->recorder.recording = false;
    s_->recorder.held_off = nullptr;
    return std::move(s_->recorder.accesses);
}

namespace {

// Without a slash, npos + 1 wraps to 0 and the whole path comes back.
std::string base_name(const std::string &path) {
    return path.substr(path.find_last_of('/') + 1);
}

std::string trimmed(const char *text) {
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// addr2line -f -i: pairs of lines, function then file:line, innermost first.
CodeLocation look_up(const std::string &object, std::uintptr_t offset) {
    CodeLocation where;
    where.module = base_name(object);
    where.module = where.module.substr(0, where.module.find('.'));
    char command[1024];
    std::snprintf(command, sizeof command, "addr2line -f -i -e '%s' 0x%zx 2>/dev/null", object.c_str(),
                  std::size_t(offset));
    // If the tool cannot be started, the result carries the module's name alone.
    FILE *out = popen(command, "r");
    if (!out)
        return where;
    char line[1024];
    std::vector<std::string> lines;
    while (std::fgets(line, sizeof line, out))
        lines.push_back(trimmed(line));
    pclose(out);
    // With fewer than two lines the function stays empty, which code_location then replaces by the
    // symbol from dladdr or "?".
    if (lines.size() >= 2) {
        where.function = lines[0];
        std::string place = lines[1];
        std::size_t colon = place.rfind(':');
        where.file = base_name(place.substr(0, colon));
        if (colon != std::string::npos)
            where.line = unsigned(std::strtoul(place.c_str() + colon + 1, nullptr, 10));
        // The last pair names the outermost function. For the lines f, a.c:10, g, a.c:30 the
        // access is in f, inlined into g, so lines[2] becomes the outer function.
        if (lines.size() >= 4 && lines[lines.size() - 2] != where.function)
            where.outer_function = lines[lines.size() - 2];
    }
    return where;
}

} // namespace

namespace {

// The modules mapped lately, newest last: a finding about code of a module
// that has been unloaded since (its exit, say) still gets its name.
struct MappedObject {
    std::uintptr_t start = 0, end = 0;
    std::string path;
};
// Guards objects alone. code_location releases it before it locks its cache, so the two mutexes
// are never held together.
std::mutex objects_guard;
std::vector<MappedObject> objects;

// Callback of dl_iterate_phdr: returning 0 goes on to the next object, 1 ends the walk and becomes
// its result, which tells remember_module_object that the path was found.
int add_object(dl_phdr_info *info, std::size_t, void *data) {
    auto *want = static_cast<MappedObject *>(data);
    if (!info->dlpi_name || want->path != info->dlpi_name)
        return 0;
    // Highest end of a loaded segment, relative to the load address until that is added below.
    std::uintptr_t end = 0;
    for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD)
            end = std::max<std::uintptr_t>(end, info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz);
    }
    want->start = info->dlpi_addr;
    want->end = info->dlpi_addr + end;
    return 1;
}

} // namespace

// Has to run while the object is still mapped, since the range comes from the loader's list; a
// path that is not found there leaves the memory unchanged.
void remember_module_object(const std::string &path) {
    MappedObject object;
    object.path = path;
    if (!dl_iterate_phdr(add_object, &object))
        return;
    std::lock_guard<std::mutex> lock(objects_guard);
    if (objects.size() >= 64)
        objects.erase(objects.begin());
    objects.push_back(object);
}

CodeLocation code_location(const void *code, bool return_address) {
    auto address = reinterpret_cast<std::uintptr_t>(code);
    std::string path;
    std::uintptr_t base = 0;
    {
        std::lock_guard<std::mutex> lock(objects_guard);
        // Newest first: a later module may have been mapped where an unloaded one was, and the
        // latest owner of the address wins.
        for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
            if (address >= it->start && address < it->end) {
                path = it->path, base = it->start;
                break;
            }
        }
    }
    // Zeroed because dladdr is skipped when a remembered module matches; dli_sname is then null
    // and the fallback name is "?".
    Dl_info info{};
    if (path.empty() && code && dladdr(code, &info) && info.dli_fname)
        path = info.dli_fname, base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    if (path.empty())
        return {"?", "?", "", "", 0};
    // A return address: the call just before it is the access's own line.
    std::uintptr_t offset = address - (return_address ? 1 : 0) - base;
    // Each look-up starts a process, so results are kept by path and offset; a module loaded again
    // at another base finds its old entries. The lock is held during the look-up, so other callers
    // wait.
    static std::mutex guard;
    static std::map<std::pair<std::string, std::uintptr_t>, CodeLocation> known;
    std::lock_guard<std::mutex> lock(guard);
    auto key = std::make_pair(path, offset);
    auto it = known.find(key);
    if (it != known.end())
        return it->second;
    CodeLocation where = look_up(path, offset);
    if (where.function.empty() || where.function == "??")
        where.function = info.dli_sname ? info.dli_sname : "?";
    return known[key] = where;
}

// Gives, for example, "mod: f (a.c:10) in g"; the parts for file and outer function are left out
// when empty.
std::string CodeLocation::text() const {
    std::string out = (module.empty() ? "?" : module) + ": " + function;
    if (!file.empty())
        out += " (" + file + ":" + std::to_string(line) + ")";
    if (!outer_function.empty())
        out += " in " + outer_function;
    return out;
}

namespace {

// Ranges are half open: 4 bytes at 100 overlap 2 bytes at 102, but not 2 bytes at 104.
bool overlap(const MemoryAccess &a, const MemoryAccess &b) {
    return a.address < b.address + b.size && b.address < a.address + a.size;
}

} // namespace

// Relies on the list being in the order of execution: for each run of handler accesses it compares
// what the process pid did before the run with what it did after.
std::vector<Race> find_races(const std::vector<MemoryAccess> &accesses, Pid pid) {
    std::vector<Race> races;
    std::set<std::tuple<int, const void *, const void *>> seen;
    auto report = [&](Race::Kind kind, const MemoryAccess &handler, const MemoryAccess &process) {
        // One report for each kind and pair of code addresses; the first pair of accesses found
        // stands for the repeats.
        if (seen.insert({int(kind), handler.code, process.code}).second)
            races.push_back({kind, handler, process});
    };
    auto own = [pid](const MemoryAccess &a) { return !a.in_irq && a.pid == pid; };
    // Each run of handler accesses that interrupted the process, in turn.
    for (std::size_t start = 0; start < accesses.size();) {
        if (!(accesses[start].in_irq && accesses[start].pid == pid)) {
            ++start;
            continue;
        }
        std::size_t end = start;
        // Only an access outside a handler ends the run, so handlers that follow each other
        // without one in between count as a single run.
        while (end < accesses.size() && accesses[end].in_irq)
            ++end;
        // The handler's reads of what the process wrote before it, for the
        // torn groups; a run repeats its accesses (a long run, pass after
        // pass), so each one is looked at once.
        bool read_written_before = false;
        std::set<std::tuple<std::uintptr_t, std::uint32_t, bool, const void *>> looked_at;
        std::vector<std::size_t> distinct;
        for (std::size_t h = start; h < end; ++h) {
            const MemoryAccess &a = accesses[h];
            if (!a.handler_local && looked_at.insert({a.address, a.size, a.write, a.code}).second)
                distinct.push_back(h);
        }
        // One flag for the whole run: it is enough that any of its reads overlaps an earlier write
        // of the process that was not held off.
        for (std::size_t h : distinct) {
            const MemoryAccess &handler = accesses[h];
            for (std::size_t before = 0; before < start && !handler.write && !read_written_before; ++before) {
                const MemoryAccess &process = accesses[before];
                read_written_before =
                    own(process) && process.write && !process.held_off && overlap(handler, process);
            }
        }
        for (std::size_t h : distinct) {
            const MemoryAccess &handler = accesses[h];
            bool written_before = false; // by the process in this call, not held off
            for (std::size_t before = 0; before < start && !handler.write && !written_before; ++before) {
                const MemoryAccess &process = accesses[before];
                written_before =
                    own(process) && process.write && !process.held_off && overlap(handler, process);
            }
            // Goes to the end of the recording, past later runs too, since the process may touch
            // the word much later.
            for (std::size_t after = end; after < accesses.size(); ++after) {
                const MemoryAccess &process = accesses[after];
                if (!own(process) || process.held_off || !overlap(handler, process))
                    continue;
                // After a handler's write, a later read or write of the process counts; after a
                // read, only a write. Process writes A, handler reads A, process writes A: Torn.
                // Process writes A, handler reads A and B, process writes B: B has no earlier
                // write, but A sets the run's flag, so B is TornGroup.
                if (handler.write)
                    report(Race::Kind::Written, handler, process);
                else if (process.write && written_before)
                    report(Race::Kind::Torn, handler, process);
                else if (process.write && read_written_before)
                    report(Race::Kind::TornGroup, handler, process);
            }
        }
        start = end;
    }
    return races;
}

// The address printed is the process's; the handler's may differ where the two only partly
// overlap.
std::string Race::text() const {
    std::string what = kind == Kind::Written ? "written by the handler, then touched by the interrupted code"
                       : kind == Kind::Torn
                           ? "read by the handler between two writes of the interrupted code"
                           : "read by the handler with others of a group the interrupted code wrote part of "
                             "before and part after";
    char address[32];
    std::snprintf(address, sizeof address, "0x%zx", std::size_t(process.address));
    return "race on " + std::string(address) + " (" + what + "): handler " +
           (handler.write ? "write" : "read") + " at " + code_location(handler.code).text() + "; process " +
           (process.write ? "write" : "read") + " at " + code_location(process.code).text();
}

} // namespace sim
