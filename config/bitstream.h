// Reader of FPGA configuration bit files.
//
// A bit file is a 2-byte leading length and a leading block, then four keyed
// texts (a: design name, b: part name, c: date, d: time), then key 'e', a
// 4-byte data length and the configuration data. All lengths are big-endian.
// The reader reads strictly forward, one byte per read apart from skipping the
// leading block, and allocates nothing: record and data buffer are the caller's.
#pragma once

#include <cstdint>
#include <istream>

struct SBitstreamInfo {
    char design_name[32];      // text a
    char part_name[16];        // text b
    char date[16];             // text c
    char time[16];             // text d
    std::uint32_t data_length; // as read after key 'e', stored before it is checked
    std::uint16_t data_sum;    // sum of (byte + 1) over the data, modulo 65536
    std::uint16_t magic;       // kMagic, stored at the start of every parse
};

class CBitstream {
  public:
    static constexpr std::uint16_t kMagic = 0xCAFE;
    // The longest gap before a key. Real files have at most two bytes there;
    // the bound makes a file that never ends (/dev/zero, a pipe) fail as an
    // over-long one does instead of being scanned for ever.
    static constexpr std::uint32_t kMaxGap = 65536;

    // What CopyField does with a text longer than its room.
    enum class Overlong { Refuse, Truncate };

    CBitstream() = delete;

    // Reads len (1 to 4) bytes and combines them most significant first.
    // The end of the file is reported through the stream: a short read leaves
    // the stream failed (failbit and eofbit set) and gives the bytes read so
    // far; callers test the stream after every call.
    static std::uint32_t GetInteger(std::istream &in, int len);

    // Drops bytes up to and including the first one equal to key: 0, or -1 at
    // the end of the file or when more than kMaxGap bytes come before the key.
    static int ScanForByte(std::istream &in, std::uint8_t key);

    // Reads a 2-byte length and that many text bytes into buffer[0..]. A length
    // above room gives -1 at once, or, with Overlong::Truncate, fills the room
    // and reads and drops the rest. The end of the file gives -1, leaving the
    // bytes copied so far in buffer.
    static int CopyField(std::istream &in, char *buffer, std::uint32_t room,
                         Overlong overlong = Overlong::Refuse);

    // Fills info and copies the data into data[0..*size). *size holds the room on
    // entry and the data length after success. With data or size null only the
    // texts are read (header-only mode). Gives 0 or -1; after a failure, info,
    // data and *size hold what the steps before the failure stored.
    static int ParseBitstream(std::istream &in, std::uint8_t *data, std::uint32_t *size,
                              SBitstreamInfo *info);
};
