#include "bitstream.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::uint8_t kKeyData = 'e';

struct TextField {
    std::uint8_t key;
    char *field;
    std::uint32_t room;
    CBitstream::Overlong overlong;
};

// One byte, or -1 at the end of the file.
int ReadByte(std::istream &in) {
    std::istream::int_type c = in.get();
    return std::istream::traits_type::eq_int_type(c, std::istream::traits_type::eof())
               ? -1
               : static_cast<std::uint8_t>(c);
}

} // namespace

std::uint32_t CBitstream::GetInteger(std::istream &in, int len) {
    // A wider count is the caller's bug; stop it in every build, not only with asserts on.
    if (len < 1 || len > 4) {
        std::fprintf(stderr, "CBitstream::GetInteger: len %d outside 1 to 4\n", len);
        std::abort();
    }
    // Big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300. A short read returns the partial value,
    // so callers must test the stream afterwards.
    std::uint32_t value = 0;
    for (int i = 0; i < len; ++i) {
        int c = ReadByte(in);
        if (c < 0)
            break;
        value = value * 256u + static_cast<std::uint32_t>(c);
    }
    return value;
}

int CBitstream::ScanForByte(std::istream &in, std::uint8_t key) {
    for (std::uint32_t dropped = 0; dropped <= kMaxGap; ++dropped) {
        int c = ReadByte(in);
        if (c < 0)
            return -1;
        if (c == key)
            return 0;
    }
    return -1;
}

int CBitstream::CopyField(std::istream &in, char *buffer, std::uint32_t room, Overlong overlong) {
    std::uint32_t length = GetInteger(in, 2);
    if (!in)
        return -1;
    if (length > room && overlong == Overlong::Refuse)
        return -1;
    // Bytes beyond room are still read, so that the next key scan starts after this field and not
    // inside it. No terminator is added.
    for (std::uint32_t i = 0; i < length; ++i) {
        int c = ReadByte(in);
        if (c < 0)
            return -1;
        // Vendor tools append ";UserID=..." to the design name; keep what fits.
        if (i < room)
            buffer[i] = static_cast<char>(c);
    }
    return 0;
}

int CBitstream::ParseBitstream(std::istream &in, std::uint8_t *data, std::uint32_t *size,
                               SBitstreamInfo *info) {
    assert(info != nullptr);
    info->magic = kMagic;

    std::uint32_t leading = GetInteger(in, 2);
    if (!in)
        return -1;
    // Ending inside the leading block is noticed by the scan for key 'a'.
    in.ignore(leading);

    const TextField texts[] = {
        {'a', info->design_name, sizeof info->design_name, Overlong::Truncate},
        {'b', info->part_name, sizeof info->part_name, Overlong::Refuse},
        {'c', info->date, sizeof info->date, Overlong::Refuse},
        {'d', info->time, sizeof info->time, Overlong::Refuse},
    };
    for (const TextField &text : texts) {
        if (ScanForByte(in, text.key) < 0 || CopyField(in, text.field, text.room, text.overlong) < 0)
            return -1;
    }

    // Without a buffer or size this is a header-only read, which succeeds before looking for key
    // 'e'.
    if (data == nullptr || size == nullptr)
        return 0;

    if (ScanForByte(in, kKeyData) < 0)
        return -1;
    std::uint32_t length = GetInteger(in, 4);
    // Stored before the capacity check, so it is set even when the data does not fit; *size
    // changes only on success.
    info->data_length = length;
    if (!in || length > *size)
        return -1;

    info->data_sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        int c = ReadByte(in);
        if (c < 0)
            return -1;
        // Each byte adds its value plus one, modulo 65536: 0xFF then 0x01 gives 256, then 258.
        info->data_sum = static_cast<std::uint16_t>(info->data_sum + c + 1);
        data[i] = static_cast<std::uint8_t>(c);
    }
    *size = length;
    return 0;
}
