/*
 * Extracts symbol names and offsets from an ELF shared object by reading the file, without mapping
 * it. Both public functions go through with_class, which opens the file, checks the magic bytes
 * and picks the 64-bit or 32-bit instantiation that fits the host's pointer size. parse or
 * find_object then runs each_symbol over one type of symbol table and keeps what its callback
 * accepts. A malformed file ends in ElfFile::fail, which throws std::runtime_error with the path
 * in front.
 */
#include "elf_symbols.h"

#include <cstring>
#include <elf.h>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

// The parts of an ELF file that the symbols need, read one at a time: the
// stand-in's own library with its debugging information is megabytes, its
// section table and dynamic symbols a few kilobytes.
class ElfFile {
  public:
    // Opening at the end (ios::ate) lets tellg below report the file's size.
    explicit ElfFile(const std::string &path) : path_(path), in_(path, std::ios::binary | std::ios::ate) {
        if (!in_)
            throw std::runtime_error(path + ": cannot open");
        std::streamoff size = in_.tellg();
        // tellg gives -1 on failure; cast to unsigned, that would become a huge size that lets
        // every later bounds check pass.
        if (size < 0)
            throw std::runtime_error(path + ": cannot read");
        size_ = std::uint64_t(size);
    }
    std::uint64_t size() const { return size_; }
    [[noreturn]] void fail(const char *what) const { throw std::runtime_error(path_ + ": " + what); }
    // length bytes from offset, which the caller has checked lie in the file.
    std::vector<char> read(std::uint64_t offset, std::uint64_t length) {
        std::vector<char> bytes(static_cast<std::size_t>(length));
        in_.seekg(std::streamoff(offset));
        // A read that comes up short sets the stream's failbit, so a partly filled buffer is never
        // returned.
        if (!in_.read(bytes.data(), std::streamsize(length)))
            fail("cannot read");
        return bytes;
    }

  private:
    std::string path_;
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

// Calls fn(name, symbol) for each named symbol of the sections of one type
// (SHT_DYNSYM, SHT_SYMTAB).
template <typename Ehdr, typename Shdr, typename Sym, typename Fn>
void each_symbol(ElfFile &file, unsigned type, Fn fn) {
    if (file.size() < sizeof(Ehdr))
        file.fail("truncated ELF header");
    Ehdr eh;
    std::memcpy(&eh, file.read(0, sizeof eh).data(), sizeof eh);
    if (eh.e_type != ET_DYN)
        file.fail("not a shared object");
    // The order matters: e_shoff is known to be at most the size before it is subtracted, so the
    // difference cannot wrap. With a size of 1000 and e_shoff 900, two 64-byte headers need 128
    // bytes where 100 are left, and the file is refused.
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr) || eh.e_shoff > file.size() ||
        std::uint64_t(eh.e_shnum) * sizeof(Shdr) > file.size() - eh.e_shoff)
        file.fail("bad section table");
    const std::vector<char> table = file.read(eh.e_shoff, std::uint64_t(eh.e_shnum) * sizeof(Shdr));
    auto section = [&](unsigned i) {
        Shdr sh;
        // Copied out rather than read through a cast pointer, which the aliasing rules would not
        // allow on a char buffer.
        std::memcpy(&sh, table.data() + i * sizeof(Shdr), sizeof sh);
        // A SHT_NOBITS section (.bss) takes no room in the file, so its size may rightly go past
        // the end.
        if (sh.sh_type != SHT_NOBITS &&
            (sh.sh_offset > file.size() || sh.sh_size > file.size() - sh.sh_offset))
            file.fail("section beyond the end of the file");
        return sh;
    };
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Shdr sh = section(i);
        if (sh.sh_type != type)
            continue;
        // In a symbol table's header, sh_link is the index of the section that holds its names.
        if (sh.sh_link >= eh.e_shnum)
            file.fail("bad string table link");
        Shdr strtab = section(sh.sh_link);
        const std::vector<char> strings = file.read(strtab.sh_offset, strtab.sh_size);
        const std::vector<char> symbols = file.read(sh.sh_offset, sh.sh_size);
        std::size_t count = sh.sh_size / sizeof(Sym);
        // Entry 0 of an ELF symbol table is the reserved null symbol, so the walk starts at 1.
        for (std::size_t k = 1; k < count; ++k) {
            Sym sym;
            std::memcpy(&sym, symbols.data() + k * sizeof(Sym), sizeof sym);
            if (sym.st_name >= strtab.sh_size)
                file.fail("bad symbol name");
            // The length is bounded in case the last name has no terminator: at st_name 7 in a
            // 10-byte table, at most 3 bytes are looked at.
            std::string name(strings.data() + sym.st_name,
                             strnlen(strings.data() + sym.st_name, strtab.sh_size - sym.st_name));
            if (!name.empty())
                fn(name, sym);
        }
    }
}

template <typename Ehdr, typename Shdr, typename Sym> ElfSymbols parse(ElfFile &file) {
    ElfSymbols out;
    each_symbol<Ehdr, Shdr, Sym>(file, SHT_DYNSYM, [&](const std::string &name, const Sym &sym) {
        // st_info packs the binding in the high four bits and the type in the low four: 0x12 is a
        // global (1) function (2).
        unsigned bind = sym.st_info >> 4;
        unsigned visibility = sym.st_other & 3;
        if (bind == STB_LOCAL)
            return;
        if (sym.st_shndx == SHN_UNDEF) {
            // An unresolved weak reference is legal and simply stays null, so it must not count as
            // a missing symbol.
            if (bind != STB_WEAK)
                out.undefined.insert(name);
        } else if (visibility == STV_DEFAULT || visibility == STV_PROTECTED) {
            out.defined.insert(name);
        }
    });
    return out;
}

template <typename Ehdr, typename Shdr, typename Sym>
std::optional<std::uint64_t> find_object(ElfFile &file, const std::string &wanted) {
    std::optional<std::uint64_t> value;
    each_symbol<Ehdr, Shdr, Sym>(file, SHT_SYMTAB, [&](const std::string &name, const Sym &sym) {
        if (name == wanted && (sym.st_info & 0xf) == STT_OBJECT && sym.st_shndx != SHN_UNDEF)
            value = sym.st_value;
    });
    // Still empty for a stripped file, which has no SHT_SYMTAB section and so never reaches the
    // callback.
    return value;
}

// Opens path and calls what with the parser of its ELF class.
template <typename Result, typename Elf64, typename Elf32>
Result with_class(const std::string &path, Elf64 elf64, Elf32 elf32) {
    ElfFile file(path);
    if (file.size() < EI_NIDENT)
        file.fail("not an ELF file");
    const std::vector<char> ident = file.read(0, EI_NIDENT);
    if (std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0)
        file.fail("not an ELF file");
    bool host64 = sizeof(void *) == 8;
    if (ident[EI_CLASS] == ELFCLASS64 && host64)
        return elf64(file);
    if (ident[EI_CLASS] == ELFCLASS32 && !host64)
        return elf32(file);
    file.fail("ELF class does not match this host");
}

} // namespace

ElfSymbols read_elf_symbols(const std::string &path) {
    // Result is named explicitly because with_class cannot deduce it from its arguments.
    return with_class<ElfSymbols>(
        path, [](ElfFile &f) { return parse<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(f); },
        [](ElfFile &f) { return parse<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(f); });
}

std::optional<std::uint64_t> find_elf_object(const std::string &path, const std::string &name) {
    return with_class<std::optional<std::uint64_t>>(
        path, [&](ElfFile &f) { return find_object<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(f, name); },
        [&](ElfFile &f) { return find_object<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(f, name); });
}

} // namespace sim
