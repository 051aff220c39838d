// The configuration run in-process on a simulated board, checked against the
// trace of its bus accesses.

#include "bitfile.h"
#include "fpgac.h"
#include "regaccess_host.h"

#include "board/board.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each test runs in a process of its own, in parallel with the others, with
// its own scratch directory.
std::string UniqueTemp(const std::string &name) {
    return mivo_test::scratch_path(name);
}

constexpr sim::PhysAddr kGpio = 0x80840000;
constexpr sim::PhysAddr kPortA = kGpio + 0x00;
constexpr sim::PhysAddr kSsp = 0x808A0000;
constexpr sim::PhysAddr kSspData = kSsp + 0x08;
constexpr sim::PhysAddr kSspStatus = kSsp + 0x0C;
constexpr std::uint32_t kReady = 0x80;
constexpr std::uint32_t kDone = 0x04;
constexpr std::uint32_t kTxEmpty = 0x01;
constexpr int kTrailingBytes = 10;

std::string Hex(std::uint32_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << v;
    return s.str();
}

// Walks a bus trace and throws at the first access that is not the expected one.
class TraceWalker {
  public:
    explicit TraceWalker(const std::vector<sim::BusAccess> &trace) : trace_(trace) {}

    void Write(sim::PhysAddr address, std::uint32_t value) {
        const sim::BusAccess &a = Next("write of " + Hex(value) + " to " + Hex(address));
        if (!a.is_write || a.address != address || a.value != value || a.width != sim::Width::Word)
            Fail("write of " + Hex(value) + " to " + Hex(address), a);
    }
    std::uint32_t Read(sim::PhysAddr address) {
        const sim::BusAccess &a = Next("read of " + Hex(address));
        if (a.is_write || a.address != address || a.width != sim::Width::Word)
            Fail("read of " + Hex(address), a);
        return a.value;
    }
    // Reads of address until one has a bit of mask set; gives their number.
    std::size_t PollUntil(sim::PhysAddr address, std::uint32_t mask) {
        std::size_t reads = 0;
        for (;;) {
            ++reads;
            if (Read(address) & mask)
                return reads;
        }
    }
    // One byte: written, the FIFO polled until empty.
    void SendByte(std::uint8_t byte) {
        Write(kSspData, byte);
        PollUntil(kSspStatus, kTxEmpty);
    }
    sim::Nanoseconds LastTime() const { return trace_.at(next_ - 1).time; }
    void End() const {
        if (next_ != trace_.size())
            Fail("the end of the run", trace_[next_]);
    }

  private:
    const sim::BusAccess &Next(const std::string &expected) {
        if (next_ >= trace_.size())
            throw std::runtime_error("access " + std::to_string(next_) + ": expected " + expected +
                                     ", the trace has ended");
        return trace_[next_++];
    }
    [[noreturn]] void Fail(const std::string &expected, const sim::BusAccess &a) const {
        throw std::runtime_error("access " + std::to_string(&a - trace_.data()) + ": expected " + expected +
                                 ", got a " + (a.is_write ? "write of " : "read giving ") + Hex(a.value) +
                                 (a.is_write ? " to " : " at ") + Hex(a.address));
    }
    const std::vector<sim::BusAccess> &trace_;
    std::size_t next_ = 0;
};

// Line and serial set-up, start pulse and the wait for ready.
void WalkToReady(TraceWalker &w) {
    w.Write(kGpio + 0x10, 0x0A);
    w.Write(kGpio + 0x00, 0x08);
    w.Write(kGpio + 0x14, 0x03);
    w.Write(kGpio + 0x04, 0x03);
    w.Write(kSsp + 0x00, 0x07);
    w.Write(kSsp + 0x04, 0x10);
    w.Write(kSsp + 0x10, 0x02);
    w.Write(kSsp + 0x14, 0x00);
    w.Write(kPortA, 0x0A);
    sim::Nanoseconds pulse_start = w.LastTime();
    w.Write(kPortA, 0x08);
    if (w.LastTime() - pulse_start < sim::kMicrosecond)
        throw std::runtime_error("start pulse shorter than 1 us");
    w.PollUntil(kPortA, kReady);
}

std::string WriteBitFile(const std::string &name, const mkbit::Bytes &data) {
    mkbit::BitFile file;
    file.data = data;
    std::string path = UniqueTemp(name);
    mkbit::WriteFile(path, file);
    return path;
}

class Sequence : public testing::Test {
  protected:
    Sequence() { board.bus().set_tracing(true); }

    int Run(const std::vector<std::string> &args) {
        std::vector<std::string> strings = {"config"};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &s : strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        int result;
        try {
            result = ConfigMain(int(strings.size()), argv.data());
        } catch (...) {
            out = testing::internal::GetCapturedStdout();
            throw;
        }
        out = testing::internal::GetCapturedStdout();
        return result;
    }

    static sim::BoardOptions Unconfigured() {
        sim::BoardOptions options;
        options.fpga_configured = false;
        return options;
    }

    sim::Board board{Unconfigured()};
    regaccess::host::Session session{board.bus()};
    std::string out;
};

// One 49-word frame: 80 bytes of packets before the frame data (dummy word, sync
// word, RCRC, FLR, COR, IDCODE, MASK, SWITCH, FAR, WCFG, the two FDRI headers),
// 196 bytes of frame data and the CRC word after them. The NOOPs after DESYNC are
// left off, so that the start-up clocks are config's trailing bytes.
mkbit::Bytes WithoutTheLastNoops(mkbit::Bytes stream) {
    stream.resize(stream.size() - 16);
    return stream;
}
const mkbit::Bytes kImage = WithoutTheLastNoops(mkbit::FpgaData(mkbit::GeneratePayload(40, 11)));
constexpr std::size_t kFrameDataAt = 80;
constexpr std::size_t kAutoCrcEnd = kFrameDataAt + 196 + 4;
constexpr std::size_t kIdcodeEnd = 40;

mkbit::Bytes Changed(mkbit::Bytes stream, std::size_t at, std::uint8_t flip) {
    stream.at(at) ^= flip;
    return stream;
}
mkbit::Bytes Spec(void (*change)(mkbit::StreamSpec &)) {
    mkbit::StreamSpec spec;
    spec.payload = mkbit::GeneratePayload(40, 11);
    change(spec);
    return mkbit::PacketStream(spec);
}
// Without DESYNC: config's trailing bytes are read as a packet header of type 7,
// which drops ready, unnoticed, after the data.
const mkbit::Bytes kTruncated(kImage.begin(), kImage.end() - 8);

sim::FpgaConfigKnobs ReadyFallsAfter(std::size_t byte) {
    sim::FpgaConfigKnobs knobs;
    knobs.ready_falls_after_byte = byte;
    return knobs;
}
sim::FpgaConfigKnobs DoneAlreadyHigh() {
    sim::FpgaConfigKnobs knobs;
    knobs.done_already_high = true;
    return knobs;
}
sim::FpgaConfigKnobs DoneNeverRises() {
    sim::FpgaConfigKnobs knobs;
    knobs.done_never_rises = true;
    return knobs;
}
sim::FpgaConfigKnobs ReadyNeverRises() {
    sim::FpgaConfigKnobs knobs;
    knobs.ready_never_rises = true;
    return knobs;
}

struct RunCase {
    const char *name;
    mkbit::Bytes data;
    sim::FpgaConfigKnobs knobs;
    const char *line;
    int result;
    // The byte after which config reads the ready line low and stops; 0: none.
    // config reads the line while the byte it has just handed over still shifts
    // out (the port's FIFO takes the next byte as soon as the shifter is free),
    // so it sees a fall one byte late, and a fall at the last data byte not at
    // all: the done line then decides.
    std::size_t error_after = 0;
    bool no_byte = false; // the run stops before the first data byte
};

std::size_t Trailing(std::size_t n) {
    return kImage.size() + n;
}

const RunCase kRunCases[] = {
    {"valid image", kImage, {}, "Configuration successful\n", 0},
    {"done already high", kImage, DoneAlreadyHigh(), "Done has not been cleared\n", -1, 0, true},
    {"ready falls after the first byte", kImage, ReadyFallsAfter(1), "Configuration error\n", -1, 2},
    {"ready falls inside the data", kImage, ReadyFallsAfter(30), "Configuration error\n", -1, 31},
    {"ready falls after the last but one data byte", kImage, ReadyFallsAfter(kImage.size() - 1),
     "Configuration error\n", -1, kImage.size()},
    {"ready falls after the last data byte", kImage, ReadyFallsAfter(kImage.size()), "Configuration failed\n",
     -1},
    // Not noticed during the trailing bytes: the done line alone decides.
    {"ready falls during the trailing bytes, before done", kImage, ReadyFallsAfter(Trailing(3)),
     "Configuration failed\n", -1},
    {"ready falls at the last trailing byte, after done", kImage, ReadyFallsAfter(Trailing(kTrailingBytes)),
     "Configuration successful\n", 0},
    {"done never rises", kImage, DoneNeverRises(), "Configuration failed\n", -1},
    // The logic looks for its sync word in whatever comes first.
    {"data without a sync word", {0xFF, 0xFF, 0x12, 0x34, 0x56}, {}, "Configuration failed\n", -1},
    {"a flipped bit in the frame data",
     Changed(kImage, kFrameDataAt + 100, 0x10),
     {},
     "Configuration error\n",
     -1,
     kAutoCrcEnd + 1},
    {"a flipped bit in the CRC word",
     Changed(kImage, kAutoCrcEnd - 1, 0x01),
     {},
     "Configuration error\n",
     -1,
     kAutoCrcEnd + 1},
    // FLR announced with 2 words: COR's header becomes its second word, and COR's
    // value 0x00003FE5 is read as a header of type 0.
    {"a wrong word count", Changed(kImage, 19, 0x03), {}, "Configuration error\n", -1, 33},
    {"the stream cut before its end", kTruncated, {}, "Configuration failed\n", -1},
    {"no START command",
     Spec([](mkbit::StreamSpec &s) { s.start = false; }),
     {},
     "Configuration failed\n",
     -1},
    {"an ID code of another part",
     Spec([](mkbit::StreamSpec &s) { s.idcode = 0x01C1A093; }),
     {},
     "Configuration error\n",
     -1,
     kIdcodeEnd + 1},
    {"data length 0", {}, {}, "Configuration failed\n", -1},
};

// The whole run's accesses for a case of the table below.
void WalkRun(TraceWalker &w, const RunCase &c) {
    WalkToReady(w);
    std::uint32_t lines = w.Read(kPortA);
    if (((lines & kDone) != 0) != c.no_byte)
        throw std::runtime_error("done line " + Hex(lines & kDone) + " once ready has risen");
    if (c.no_byte)
        return w.End();
    for (std::size_t i = 0; i < c.data.size(); ++i) {
        w.SendByte(c.data[i]);
        bool ready = (w.Read(kPortA) & kReady) != 0;
        if (ready != (i + 1 != c.error_after))
            throw std::runtime_error("ready line " + std::to_string(ready) + " after byte " +
                                     std::to_string(i + 1));
        if (!ready)
            return w.End();
    }
    for (int i = 0; i < kTrailingBytes; ++i)
        w.SendByte(0xFF);
    sim::Nanoseconds last_byte = w.LastTime();
    w.Read(kPortA);
    if (w.LastTime() - last_byte < 100 * sim::kMillisecond)
        throw std::runtime_error("done line read before the 100 ms sleep was over");
    w.End();
}

class SequenceTable : public Sequence, public testing::WithParamInterface<RunCase> {};

void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.name;
}

TEST_P(SequenceTable, BusAccessesInOrderAndTheResultLine) {
    const RunCase &c = GetParam();
    board.fpga().set_knobs(c.knobs);
    EXPECT_EQ(Run({WriteBitFile("sequence.bit", c.data)}), c.result);
    EXPECT_EQ(out, c.line);

    TraceWalker w(board.bus().trace());
    EXPECT_NO_THROW(WalkRun(w, c));
}

INSTANTIATE_TEST_SUITE_P(Config, SequenceTable, testing::ValuesIn(kRunCases), [](const auto &info) {
    std::string name = info.param.name;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

TEST_F(Sequence, ConfiguresTheFpgaSoThatItsWindowsAnswer) {
    EXPECT_FALSE(board.fpga().configured());
    ASSERT_EQ(Run({WriteBitFile("good.bit", kImage)}), 0);
    EXPECT_TRUE(board.fpga().configured());
    EXPECT_EQ(board.fpga().stream().frame_words_written(), 49u);
    EXPECT_TRUE(board.fpga().stream().Complete());
}

TEST_F(Sequence, WindowsSleepsAndTheEndOfTheRunInOrder) {
    ASSERT_EQ(Run({WriteBitFile("good.bit", kImage)}), 0);
    EXPECT_EQ(regaccess::host::Calls(),
              (std::vector<std::string>{"open /dev/mem O_RDWR = 100", "map 0x80840000 204 = 100",
                                        "open /dev/mem O_RDWR = 101", "map 0x808A0000 24 = 101", "usleep 1",
                                        "usleep 100000", "close 101", "close 100"}));
}

struct EarlyCase {
    const char *name;
    std::vector<std::string> args;
    int open_error;
    int map_error;
    const char *line;
    std::uint64_t map_fails_at = regaccess::host::kEveryWindow;
};

TEST_F(Sequence, EarlyFailuresWriteNoRegister) {
    const std::string good = WriteBitFile("good.bit", kImage);
    const std::string largest = WriteBitFile("largest.bit", mkbit::Bytes(0x20001, 0xFF));
    const std::string empty = UniqueTemp("empty.bit");
    std::ofstream(empty, std::ios::binary | std::ios::trunc).close();
    const EarlyCase cases[] = {
        {"no argument", {}, 0, 0, "Usage: config <file.bit>\n"},
        {"missing file", {UniqueTemp("missing.bit")}, 0, 0, "Cannot open file\n"},
        {"empty file", {empty}, 0, 0, "Cannot parse bitstream\n"},
        {"data length 131073", {largest}, 0, 0, "Cannot parse bitstream\n"},
        {"usage needs no /dev/mem", {}, EACCES, 0, "Usage: config <file.bit>\n"},
        {"/dev/mem cannot be opened", {good}, EACCES, 0, "Cannot open /dev/mem: Permission denied\n"},
        {"/dev/mem cannot be mapped",
         {good},
         0,
         ENODEV,
         "Cannot map /dev/mem at 0x80840000 (204 bytes): No such device\n"},
        {"serial port window cannot be mapped",
         {good},
         0,
         ENODEV,
         "Cannot map /dev/mem at 0x808A0000 (24 bytes): No such device\n",
         kSsp},
    };
    for (const EarlyCase &c : cases) {
        SCOPED_TRACE(c.name);
        regaccess::host::Reset();
        regaccess::host::SetBus(&board.bus());
        regaccess::host::FailOpen(c.open_error);
        regaccess::host::FailMap(c.map_error, c.map_fails_at);
        board.bus().clear_trace();
        EXPECT_EQ(Run(c.args), -1);
        EXPECT_EQ(out, c.line);
        EXPECT_TRUE(board.bus().trace().empty());
        // Both windows are made before the arguments are looked at.
        const auto &calls = regaccess::host::Calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0].rfind("open /dev/mem", 0), 0u);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string &s) { return s.rfind("open ", 0) == 0; }),
                  2);
        EXPECT_EQ(regaccess::host::OpenDescriptors(), 0u);
    }
}

TEST_F(Sequence, LargestDataIsSentInFull) {
    board.bus().set_tracing(false); // millions of accesses; the serial port's record says enough
    const mkbit::Bytes data = mkbit::FpgaDataOfLength(0x20000, 3);
    ASSERT_EQ(data.size(), 0x20000u);
    EXPECT_EQ(Run({WriteBitFile("largest.bit", data)}), 0);
    EXPECT_EQ(out, "Configuration successful\n");
    const auto &sent = board.ssp().sent();
    ASSERT_EQ(sent.size(), data.size() + kTrailingBytes);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < data.size(); ++i)
        mismatches += sent[i].byte != data[i];
    EXPECT_EQ(mismatches, 0u);
    for (std::size_t i = data.size(); i < sent.size(); ++i)
        EXPECT_EQ(sent[i].byte, 0xFF);
}

TEST_F(Sequence, ReadyThatNeverRisesKeepsTheProgramPolling) {
    board.fpga().set_knobs(ReadyNeverRises());
    constexpr std::uint64_t kSetUpAccesses = 10; // line and serial set-up, start pulse
    constexpr std::uint64_t kPolls = 20000;      // far past the ready delay
    regaccess::host::StopAfter(kSetUpAccesses + kPolls);
    const std::string path = WriteBitFile("good.bit", kImage);
    EXPECT_THROW(Run({path}), regaccess::host::Stopped);

    EXPECT_EQ(out, "");
    EXPECT_EQ(board.fpga().port_a_reads_since_pulse(), kPolls);
    EXPECT_GT(board.clock().now(), 100 * sim::FpgaConfigLogic::kReadyDelay);
    const auto &trace = board.bus().trace();
    ASSERT_EQ(trace.size(), kSetUpAccesses + kPolls);
    for (std::size_t i = kSetUpAccesses; i < trace.size(); ++i) {
        ASSERT_FALSE(trace[i].is_write) << i;
        ASSERT_EQ(trace[i].address, kPortA) << i;
        ASSERT_EQ(trace[i].value & kReady, 0u) << i;
    }
    EXPECT_TRUE(board.ssp().sent().empty());
    EXPECT_EQ(regaccess::host::OpenDescriptors(), 0u); // the windows went with the stopped run
}

} // namespace
