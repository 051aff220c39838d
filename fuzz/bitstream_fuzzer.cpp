// Fuzzer of the bit file reader: CBitstream::ParseBitstream on arbitrary bytes.
//
// The first input byte chooses the call: bit 0 header-only mode (no data
// buffer), bits 1-2 the room of the data buffer (the program's 131072 bytes,
// none, the second input byte, or 4096); the rest is the file. The buffer and
// the record are allocated at exactly their size, so AddressSanitizer sees any
// access outside them. The result, every byte of the record and of the buffer,
// the size and how far the stream was read must equal what an independent
// walk over the layout gives (written here, on a byte array, without the
// reader's code): the layout as the reader takes it, including its one
// departure for vendor files, a design name longer than 32 bytes cut to its
// room. The same bytes then go to the FPGA configuration logic's decoder, as
// configuration data in each packet form: no crash, no hang, and a verdict
// that does not depend on how the bytes arrived.
#include "bitstream.h"
#include "packets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t kFill = 0x5A;     // what the record holds before the parse
constexpr std::uint8_t kDataFill = 0xA5; // what the buffer holds before the parse
constexpr std::uint32_t kProgramRoom = 131072;

// What a parse must leave: the oracle's side.
struct Expected {
    int result = -1;
    SBitstreamInfo info;
    std::vector<std::uint8_t> data;
    std::uint32_t size = 0;
    std::size_t consumed = 0; // bytes read, on success
};

class Walk {
  public:
    Walk(const std::uint8_t *bytes, std::size_t n) : bytes_(bytes), n_(n) {}
    bool at_end() const { return pos_ >= n_; }
    std::size_t pos() const { return pos_; }
    std::uint8_t next() { return bytes_[pos_++]; }
    // Big-endian of up to width bytes; false when the file ends first (value
    // then holds the bytes that were there, as the reader's does).
    bool number(int width, std::uint32_t &value) {
        value = 0;
        for (int i = 0; i < width; ++i) {
            if (at_end())
                return false;
            value = (value << 8) | next();
        }
        return true;
    }
    // The key within CBitstream::kMaxGap + 1 bytes.
    bool find(std::uint8_t key) {
        for (std::size_t dropped = 0; dropped <= CBitstream::kMaxGap && !at_end(); ++dropped) {
            if (next() == key)
                return true;
        }
        return false;
    }
    void skip(std::uint32_t count) { pos_ = count > n_ - pos_ ? n_ : pos_ + count; }

  private:
    const std::uint8_t *bytes_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// The text after key: its length, then its bytes into field (room bytes);
// a longer text is refused, or for the design name kept to the room.
bool text(Walk &w, std::uint8_t key, char *field, std::uint32_t room, bool cut) {
    std::uint32_t length = 0;
    if (!w.find(key) || !w.number(2, length))
        return false;
    if (length > room && !cut)
        return false;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (w.at_end())
            return false;
        std::uint8_t b = w.next();
        if (i < room)
            field[i] = char(b);
    }
    return true;
}

// The expectation is kept from one input to the next, like the buffers.
const Expected &oracle(const std::uint8_t *file, std::size_t n, bool header_only, std::uint32_t room) {
    static Expected e;
    std::vector<std::uint8_t> storage = std::move(e.data);
    e = Expected{};
    e.data = std::move(storage);
    std::memset(&e.info, kFill, sizeof e.info);
    e.data.assign(room, kDataFill);
    e.size = room;
    e.info.magic = 0xCAFE;
    Walk w(file, n);
    std::uint32_t leading = 0;
    if (!w.number(2, leading))
        return e;
    w.skip(leading);
    if (!text(w, 'a', e.info.design_name, 32, true) || !text(w, 'b', e.info.part_name, 16, false) ||
        !text(w, 'c', e.info.date, 16, false) || !text(w, 'd', e.info.time, 16, false))
        return e;
    if (header_only) {
        e.result = 0;
        e.consumed = w.pos();
        return e;
    }
    if (!w.find('e'))
        return e;
    std::uint32_t length = 0;
    bool whole = w.number(4, length);
    e.info.data_length = length;
    if (!whole || length > room)
        return e;
    std::uint16_t sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (w.at_end()) {
            e.info.data_sum = sum;
            return e;
        }
        std::uint8_t b = w.next();
        sum = std::uint16_t(sum + b + 1);
        e.data[i] = b;
    }
    e.info.data_sum = sum;
    e.size = length;
    e.result = 0;
    e.consumed = w.pos();
    return e;
}

[[noreturn]] void mismatch(const std::string &what) {
    std::fprintf(stderr, "bitstream fuzzer: %s\n", what.c_str());
    std::abort();
}

void compare_bytes(const char *what, const void *expect, const void *got, std::size_t n) {
    if (n == 0 || std::memcmp(expect, got, n) == 0)
        return;
    auto a = static_cast<const std::uint8_t *>(expect), b = static_cast<const std::uint8_t *>(got);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            char line[160];
            std::snprintf(line, sizeof line, "%s differs at byte %zu: expected 0x%02x, got 0x%02x", what, i,
                          a[i], b[i]);
            mismatch(line);
        }
    }
}

} // namespace

namespace {

// The FPGA's decoder on the same bytes, as configuration data: it must end in a
// state that explains itself, the same whether fed at once or byte by byte.
void check_stream(const std::uint8_t *bytes, std::size_t length) {
    using mivo::fpga::StreamDecoder;
    for (std::optional<mivo::fpga::Form> form :
         {std::optional<mivo::fpga::Form>{}, std::optional(mivo::fpga::Form::Words32),
          std::optional(mivo::fpga::Form::Words16)}) {
        StreamDecoder::Options options;
        options.form = form;
        options.board_idcode = mivo::fpga::kSampleIdcode;
        StreamDecoder whole(options), bytewise(options);
        whole.Feed(std::span<const std::uint8_t>(bytes, length));
        for (std::size_t i = 0; i < length; ++i)
            bytewise.Feed(bytes[i]);
        const std::string verdict = whole.Incompleteness();
        if (whole.bytes_fed() != length || bytewise.bytes_fed() != length)
            mismatch("the decoder counted other than " + std::to_string(length) + " bytes");
        if (verdict != bytewise.Incompleteness() || whole.state() != bytewise.state() ||
            whole.packet_count() != bytewise.packet_count())
            mismatch("the decoder's verdict depends on how the bytes came: " + verdict + " / " +
                     bytewise.Incompleteness());
        if (whole.Complete() != (whole.state() == StreamDecoder::State::Desynced && verdict.empty()))
            mismatch("complete outside the desynchronised state");
        if (whole.state() == StreamDecoder::State::Failed && whole.failure().empty())
            mismatch("failed without a reason");
        if (!whole.Complete() && verdict.empty())
            mismatch("no verdict");
        if (whole.frame_words_written() > whole.frame_words_announced())
            mismatch("more frame data than announced");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t n) {
    if (n == 0)
        return 0;
    const bool header_only = input[0] & 1;
    std::uint32_t room = kProgramRoom;
    std::size_t skip = 1;
    switch ((input[0] >> 1) & 3) {
    case 0:
        break;
    case 1:
        room = 0;
        break;
    case 2:
        if (n < 2)
            return 0;
        room = input[1];
        skip = 2;
        break;
    case 3:
        room = 4096;
        break;
    }
    const std::uint8_t *file = input + skip;
    const std::size_t length = n - skip;

    const Expected &e = oracle(file, length, header_only, room);

    std::string bytes(reinterpret_cast<const char *>(file), length);
    std::istringstream in(bytes, std::ios::in | std::ios::binary);
    auto info = std::make_unique<SBitstreamInfo>();
    std::memset(info.get(), kFill, sizeof *info);
    // Exactly room bytes (one for none, so the pointer is not null), kept from
    // one input to the next: large blocks cost a mapping each under ASan.
    static std::map<std::uint32_t, std::unique_ptr<std::uint8_t[]>> buffers;
    std::unique_ptr<std::uint8_t[]> &data = buffers[room];
    if (!data)
        data = std::make_unique<std::uint8_t[]>(room ? room : 1);
    std::memset(data.get(), kDataFill, room ? room : 1);
    std::uint32_t size = room;
    int result = CBitstream::ParseBitstream(in, header_only ? nullptr : data.get(), &size, info.get());

    if (result != e.result)
        mismatch("result " + std::to_string(result) + ", expected " + std::to_string(e.result));
    compare_bytes("the record", &e.info, info.get(), sizeof e.info);
    compare_bytes("the data buffer", e.data.data(), data.get(), room);
    if (size != e.size)
        mismatch("size " + std::to_string(size) + ", expected " + std::to_string(e.size));
    if (result == 0) {
        std::streamoff at = in.tellg();
        if (at != std::streamoff(e.consumed))
            mismatch("the reader stopped at byte " + std::to_string(at) + ", expected " +
                     std::to_string(e.consumed));
    }
    check_stream(file, length);
    return 0;
}
