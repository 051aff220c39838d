// Configures the FPGA from a bit file: the handshake lines on GPIO port A, the
// configuration bytes through the synchronous serial port.

#include "fpgac.h"

#include "bitstream.h"
#include "memmap.h"
#include "regaccess.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

// GPIO block.
constexpr std::uint32_t kGpioBase = 0x80840000u;
constexpr std::uint32_t kGpioLength = 204;
constexpr std::uint32_t kPortAData = 0x00;
constexpr std::uint32_t kPortBData = 0x04;
constexpr std::uint32_t kPortADirection = 0x10;
constexpr std::uint32_t kPortBDirection = 0x14;

// Port A lines.
constexpr std::uint32_t kStartLine = 1u << 1; // output, high during the start pulse
constexpr std::uint32_t kDoneLine = 1u << 2;  // input, high once configured
constexpr std::uint32_t kLine3 = 1u << 3;     // output, held high
constexpr std::uint32_t kReadyLine = 1u << 7; // input, high while the FPGA takes data
constexpr std::uint32_t kPortAOutputs = kStartLine | kLine3;
// Port B lines 0 and 1: outputs, held high.
constexpr std::uint32_t kPortBOutputs = 0x03;

// Serial port block.
constexpr std::uint32_t kSspBase = 0x808A0000u;
constexpr std::uint32_t kSspLength = 24;
constexpr std::uint32_t kSspControl0 = 0x00;
constexpr std::uint32_t kSspControl1 = 0x04;
constexpr std::uint32_t kSspData = 0x08;
constexpr std::uint32_t kSspStatus = 0x0C;
constexpr std::uint32_t kSspPrescale = 0x10;
constexpr std::uint32_t kSspInterruptClear = 0x14;
constexpr std::uint32_t kControl0Spi8Bit = 0x07; // 8-bit SPI frames, polarity 0, phase 0, rate factor 0
constexpr std::uint32_t kControl1Enable = 0x10;  // enabled as master, no loop-back, no interrupts
constexpr std::uint32_t kPrescaleDivide2 = 0x02; // serial clock at half the port clock
constexpr std::uint32_t kClearReceiveOverrun = 0x00;
constexpr std::uint32_t kStatusTransmitEmpty = 1u << 0;

constexpr int kTrailingBytes = 10; // clocks that let the FPGA finish its start-up
constexpr std::uint8_t kTrailingByte = 0xFF;
constexpr unsigned kStartPulseMicroseconds = 1;
constexpr unsigned kSettleMicroseconds = 100000; // before the done line is read for the result

// The run's one result line.
int Report(const char *message, int result) {
    std::fputs(message, stdout);
    return result;
}

int Fail(const char *message) {
    return Report(message, -1);
}

void SetUpLines(const CMemMap &gpio) {
    gpio.Uint(kPortADirection) = kPortAOutputs;
    gpio.Uint(kPortAData) = kLine3;
    gpio.Uint(kPortBDirection) = kPortBOutputs;
    gpio.Uint(kPortBData) = kPortBOutputs;
}

void SetUpSerial(const CMemMap &ssp) {
    ssp.Uint(kSspControl0) = kControl0Spi8Bit;
    ssp.Uint(kSspControl1) = kControl1Enable;
    ssp.Uint(kSspPrescale) = kPrescaleDivide2;
    ssp.Uint(kSspInterruptClear) = kClearReceiveOverrun;
}

void StartPulse(const CMemMap &gpio) {
    gpio.Uint(kPortAData) = kLine3 | kStartLine;
    regaccess::Usleep(kStartPulseMicroseconds);
    gpio.Uint(kPortAData) = kLine3;
}

// No time-out: the FPGA either answers or the program is stopped from outside.
void WaitForReady(const CMemMap &gpio) {
    while ((gpio.Uint(kPortAData) & kReadyLine) == 0) {
    }
}

// The transmit FIFO never holds more than this one byte.
void SendByte(const CMemMap &ssp, std::uint8_t byte) {
    ssp.Uint(kSspData) = byte;
    while ((ssp.Uint(kSspStatus) & kStatusTransmitEmpty) == 0) {
    }
}

int Configure(const CMemMap &gpio, const CMemMap &ssp, const std::uint8_t *data, std::uint32_t size) {
    SetUpLines(gpio);
    SetUpSerial(ssp);
    StartPulse(gpio);
    WaitForReady(gpio);
    if (gpio.Uint(kPortAData) & kDoneLine)
        return Fail("Done has not been cleared\n");

    for (std::uint32_t i = 0; i < size; ++i) {
        SendByte(ssp, data[i]);
        if ((gpio.Uint(kPortAData) & kReadyLine) == 0)
            return Fail("Configuration error\n");
    }
    for (int i = 0; i < kTrailingBytes; ++i)
        SendByte(ssp, kTrailingByte);

    regaccess::Usleep(kSettleMicroseconds);
    if (gpio.Uint(kPortAData) & kDoneLine)
        return Report("Configuration successful\n", 0);
    return Fail("Configuration failed\n");
}

} // namespace

int ConfigMain(int argc, char **argv) {
    std::vector<std::uint8_t> data(kConfigDataRoom); // lives for the whole run
    // Declared in this order so that the end of the run closes the file, then
    // the serial port window, then the GPIO window.
    CMemMap gpio(kGpioBase, kGpioLength);
    CMemMap ssp(kSspBase, kSspLength);

    if (argc < 2)
        return Fail("Usage: config <file.bit>\n");

    std::ifstream file(argv[1], std::ios::in | std::ios::binary);
    if (file.fail() || file.eof())
        return Fail("Cannot open file\n");

    std::uint32_t size = kConfigDataRoom;
    SBitstreamInfo info{};
    if (CBitstream::ParseBitstream(file, data.data(), &size, &info) < 0)
        return Fail("Cannot parse bitstream\n");

    // Reported only now, so that usage, open and parse errors need no right to /dev/mem.
    if (gpio.Check() < 0 || ssp.Check() < 0)
        return -1;

    return Configure(gpio, ssp, data.data(), size);
}
