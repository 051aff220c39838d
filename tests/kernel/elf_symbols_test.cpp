// The loader's symbol reader: a module's references and definitions, the
// stand-in's own library read in parts, and damaged files refused with what is
// wrong with them.
#include "kernel/runtime/elf_symbols.h"
#include "kernel/runtime/kernel.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr bool kHost64 = sizeof(void *) == 8;
using Ehdr = std::conditional_t<kHost64, Elf64_Ehdr, Elf32_Ehdr>;
using Shdr = std::conditional_t<kHost64, Elf64_Shdr, Elf32_Shdr>;
using Sym = std::conditional_t<kHost64, Elf64_Sym, Elf32_Sym>;

const std::string kModule = std::string(TEST_MODULE_DIR) + "/tk_log.ko.so";

std::vector<char> bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

template <typename T> T at(const std::vector<char> &file, std::size_t offset) {
    T value;
    // Copied with memcpy because an offset into a char buffer need not be aligned for T. The
    // caller keeps offset + sizeof(T) within the file.
    std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

template <typename T> void put(std::vector<char> &file, std::size_t offset, const T &value) {
    std::memcpy(file.data() + offset, &value, sizeof value);
}

// The offset of the header of the dynamic symbol table's section.
std::size_t dynsym_header(const std::vector<char> &file) {
    Ehdr eh = at<Ehdr>(file, 0);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        // Section headers lie back to back from e_shoff, so header 3 of a 64-bit file is at
        // e_shoff + 192.
        std::size_t offset = eh.e_shoff + i * sizeof(Shdr);
        if (at<Shdr>(file, offset).sh_type == SHT_DYNSYM)
            return offset;
    }
    throw std::logic_error("no dynamic symbols");
}

// Without what a sanitizer or the instrumented build adds to every object (its own references).
std::set<std::string> without_sanitizers(std::set<std::string> names) {
    // The tests compare exact sets, so names that depend on the build have to go first.
    std::erase_if(names, [](const std::string &name) {
        for (const char *prefix :
             {"__asan", "___asan", "__odr_asan", "__ubsan", "__sanitizer", "__lsan", "__tsan"}) {
            if (name.starts_with(prefix))
                return true;
        }
        return false;
    });
    return names;
}

TEST(ElfSymbols, AModulesReferencesAndDefinitions) {
    sim::ElfSymbols symbols = sim::read_elf_symbols(kModule);
    EXPECT_EQ(without_sanitizers(symbols.undefined), (std::set<std::string>{"printk"}));
    EXPECT_EQ(without_sanitizers(symbols.defined),
              (std::set<std::string>{"__this_module", "__sim_module_exit", "__sim_module_init"}));
}

// The stand-in's library is read in parts (its section table and dynamic
// symbols, not its debugging information): what a module may call is there.
TEST(ElfSymbols, TheStandInsOwnLibraryGivesTheModuleInterface) {
    const std::vector<std::string> &exports = sim::Kernel::kernel_exports();
    for (const char *name : {"printk", "request_irq", "copy_to_user", "__raw_readw", "memcpy"})
        EXPECT_NE(std::find(exports.begin(), exports.end(), name), exports.end()) << name;
    // _Z opens a mangled C++ name under the Itanium ABI, so a count of 0 means that no such name
    // is exported.
    EXPECT_EQ(std::count_if(exports.begin(), exports.end(),
                            [](const std::string &s) { return s.starts_with("_Z"); }),
              0)
        << "no C++ names";
}

TEST(ElfSymbols, DamagedFilesAreRefusedWithWhatIsWrong) {
    const std::vector<char> good = bytes_of(kModule);
    // An unreadable module gives an empty vector; without this stop the header read below would
    // run past the buffer.
    ASSERT_GT(good.size(), sizeof(Ehdr));
    const Ehdr eh = at<Ehdr>(good, 0);
    const std::size_t dynsym = dynsym_header(good);
    const Shdr symbols = at<Shdr>(good, dynsym);
    // For a dynamic symbol table, sh_link is the section index of the string table that holds its
    // names.
    const Shdr strings = at<Shdr>(good, eh.e_shoff + symbols.sh_link * sizeof(Shdr));
    // Each entry spoils one thing in a fresh copy of the good file, so the expected reason can
    // only come from that damage.
    const struct {
        const char *name;
        std::function<void(std::vector<char> &)> damage;
        const char *reason;
    } cases[] = {
        {"empty", [](auto &f) { f.clear(); }, "not an ELF file"},
        {"no_magic", [](auto &f) { f[1] = 'X'; }, "not an ELF file"},
        {"other_class", [](auto &f) { f[EI_CLASS] = kHost64 ? ELFCLASS32 : ELFCLASS64; },
         "ELF class does not match this host"},
        {"header_cut", [](auto &f) { f.resize(sizeof(Ehdr) - 1); }, "truncated ELF header"},
        {"executable",
         [](auto &f) {
             Ehdr h = at<Ehdr>(f, 0);
             h.e_type = ET_EXEC;
             put(f, 0, h);
         },
         "not a shared object"},
        {"table_cut", [&](auto &f) { f.resize(eh.e_shoff + sizeof(Shdr)); }, "bad section table"},
        {"table_far_beyond",
         [](auto &f) {
             Ehdr h = at<Ehdr>(f, 0);
             // With 64-byte headers the offset is 2^64 - 64; a table of 30 headers would then seem
             // to end at 1856, so a check of the end alone could pass.
             h.e_shoff = decltype(h.e_shoff)(-sizeof(Shdr)); // wraps when added to its size
             put(f, 0, h);
         },
         "bad section table"},
        {"symbols_beyond",
         [&](auto &f) {
             Shdr s = symbols;
             // Only 8 bytes remain from here, less than one symbol (24 bytes in the 64-bit format,
             // 16 in the 32-bit), so the section's end lies outside.
             s.sh_offset = f.size() - 8;
             put(f, dynsym, s);
         },
         "section beyond the end of the file"},
        {"string_link",
         [&](auto &f) {
             Shdr s = symbols;
             // Valid indexes run from 0 to e_shnum - 1, so this is the first one past the table.
             s.sh_link = eh.e_shnum;
             put(f, dynsym, s);
         },
         "bad string table link"},
        {"symbol_name",
         [&](auto &f) {
             // Entry 0 of a symbol table is the reserved null symbol, so entry 1 is the first with
             // a name to spoil.
             Sym sym = at<Sym>(f, symbols.sh_offset + sizeof(Sym));
             // Names start at offsets 0 to sh_size - 1; sh_size itself is the first offset outside
             // the string table.
             sym.st_name = decltype(sym.st_name)(strings.sh_size);
             put(f, symbols.sh_offset + sizeof(Sym), sym);
         },
         "bad symbol name"},
    };
    const std::string path = mivo_test::scratch_path("damaged.ko.so");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> file = good;
        c.damage(file);
        // The temporary stream closes at the end of the statement, before the file is read. The
        // cases share one path, so truncation keeps a shorter file from ending in the previous
        // one's bytes.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(file.data(), std::streamsize(file.size()));
        try {
            sim::read_elf_symbols(path);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), path + ": " + c.reason);
        }
    }
    // The loader refuses such a file as insmod does, with the reason in the log.
    std::vector<char> file = good;
    file[1] = 'X';
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(file.data(), std::streamsize(file.size()));
    sim::Clock clock;
    sim::Bus bus{clock};
    sim::IrqLines lines;
    sim::Kernel kernel(clock, bus, lines);
    std::string log;
    kernel.set_log_listener([&](const std::string &line) { log += line; });
    EXPECT_EQ(kernel.insmod(path), -ENOEXEC);
    EXPECT_NE(log.find("<4>insmod: " + path + ": not an ELF file"), std::string::npos) << log;
    // Locals are destroyed in reverse order, so log goes before kernel; a line logged while the
    // kernel is destroyed must not reach the listener's reference to it.
    kernel.set_log_listener(nullptr);
}

} // namespace
