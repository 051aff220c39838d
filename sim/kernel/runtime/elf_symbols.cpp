#include "elf_symbols.h"

#include <cstring>
#include <elf.h>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

template <typename Ehdr, typename Shdr, typename Sym>
ElfSymbols parse(const std::vector<char> &image, const std::string &path) {
    auto fail = [&](const char *what) { throw std::runtime_error(path + ": " + what); };
    if (image.size() < sizeof(Ehdr))
        fail("truncated ELF header");
    Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (eh.e_type != ET_DYN)
        fail("not a shared object");
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr) ||
        eh.e_shoff + std::uint64_t(eh.e_shnum) * sizeof(Shdr) > image.size())
        fail("bad section table");
    auto section = [&](unsigned i) {
        Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * sizeof(Shdr), sizeof sh);
        if (sh.sh_type != SHT_NOBITS && sh.sh_offset + sh.sh_size > image.size())
            fail("section beyond the end of the file");
        return sh;
    };
    ElfSymbols out;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM)
            continue;
        if (sh.sh_link >= eh.e_shnum)
            fail("bad string table link");
        Shdr strtab = section(sh.sh_link);
        const char *strings = image.data() + strtab.sh_offset;
        std::size_t count = sh.sh_size / sizeof(Sym);
        for (std::size_t k = 1; k < count; ++k) {
            Sym sym;
            std::memcpy(&sym, image.data() + sh.sh_offset + k * sizeof(Sym), sizeof sym);
            if (sym.st_name >= strtab.sh_size)
                fail("bad symbol name");
            std::string name(strings + sym.st_name,
                             strnlen(strings + sym.st_name, strtab.sh_size - sym.st_name));
            unsigned bind = sym.st_info >> 4;
            unsigned visibility = sym.st_other & 3;
            if (name.empty() || bind == STB_LOCAL)
                continue;
            if (sym.st_shndx == SHN_UNDEF) {
                if (bind != STB_WEAK)
                    out.undefined.insert(name);
            } else if (visibility == STV_DEFAULT || visibility == STV_PROTECTED) {
                out.defined.insert(name);
            }
        }
    }
    return out;
}

} // namespace

ElfSymbols read_elf_symbols(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error(path + ": cannot open");
    // One read of the whole file: the sweeps load modules thousands of times.
    std::streamoff size = in.tellg();
    if (size < 0)
        throw std::runtime_error(path + ": cannot read");
    std::vector<char> image(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(image.data(), size))
        throw std::runtime_error(path + ": cannot read");
    if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0)
        throw std::runtime_error(path + ": not an ELF file");
    bool host64 = sizeof(void *) == 8;
    if (image[EI_CLASS] == ELFCLASS64 && host64)
        return parse<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image, path);
    if (image[EI_CLASS] == ELFCLASS32 && !host64)
        return parse<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image, path);
    throw std::runtime_error(path + ": ELF class does not match this host");
}

} // namespace sim
