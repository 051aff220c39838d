/*
 * Turns typed calls on one motor axis into open, close, read, write and ioctl calls on its device
 * file, made through the SystemCalls object given at construction. Setters and getters pack a
 * five-word argument block and go through one ioctl path, while set-point and sample streams go
 * through one transfer loop. Both paths refuse to run once the descriptor is -1, and both turn a
 * negative result into a thrown AxisError. The descriptor is the one resource owned: it is set by
 * a successful open, handed over by a move and given up by a close.
 */
#include "mivo/axis.hpp"

#include <cstring>
#include <utility>

namespace mivo {

namespace {

// Indexed directly by command number, so the order must follow the MIVO_MOTOR_ numbers from 0 to
// 25. An entry too few would still compile and leave a null pointer at the end, which the building
// of error messages cannot take.
const char *const kCommandNames[MIVO_MOTOR_COMMANDS] = {"set period",
                                                        "get frequency",
                                                        "get status",
                                                        "set mode",
                                                        "get position",
                                                        "get positions",
                                                        "set pwm",
                                                        "get pwm",
                                                        "set bemf offset",
                                                        "set position",
                                                        "get current",
                                                        "get currents",
                                                        "get velocity",
                                                        "get velocities",
                                                        "set bemf calibrate",
                                                        "set bemf timing",
                                                        "set gains",
                                                        "set max error",
                                                        "set max integral",
                                                        "get done",
                                                        "set hold",
                                                        "get bemf",
                                                        "flush write queue",
                                                        "set write queue size",
                                                        "stop",
                                                        "set read queue size"};

// Samples, set-points and results cross the boundary little-endian, whatever
// the host's order.
std::int32_t load_le32(const unsigned char *p) {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit. Bytes FE FF FF FF give 0xFFFFFFFE, which is -2.
    return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                        std::uint32_t(p[3]) << 24);
}

// The inverse of load_le32. Shifting the unsigned copy keeps the bit pattern of negative counts:
// -2 is stored as FE FF FF FF.
void store_le32(unsigned char *p, std::int32_t value) {
    std::uint32_t v = std::uint32_t(value);
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// Words not given are 0, as is the fifth, which no command uses. Getters pass the all-zero block
// because the ioctl call itself puts the result address into word 0.
mivo_motor_args block(std::uint32_t w0 = 0, std::uint32_t w1 = 0, std::uint32_t w2 = 0,
                      std::uint32_t w3 = 0) {
    return mivo_motor_args{{w0, w1, w2, w3, 0}};
}

} // namespace

// The generic category makes code().value() the errno itself. The call text is also kept apart,
// since what() adds the system's error message to it.
AxisError::AxisError(int error, const std::string &call)
    : std::system_error(error, std::generic_category(), call), call_(call) {}

const char *command_name(unsigned command) {
    return command < MIVO_MOTOR_COMMANDS ? kCommandNames[command] : "unknown command";
}

std::string axis_path(unsigned axis) {
    return "/dev/mivo_motor" + std::to_string(axis);
}

Axis::Axis(SystemCalls &calls, unsigned axis) : Axis(calls, axis, axis_path(axis)) {}

// Only the address of calls is kept, so that object must outlive the axis and any axis moved from
// it.
Axis::Axis(SystemCalls &calls, unsigned axis, const std::string &path)
    : calls_(&calls), axis_(axis), path_(path) {
    // Checked before the open, so a bad axis number touches no device file, even when the caller
    // supplies the path.
    if (axis >= kAxes)
        throw AxisError(EINVAL, "open of axis " + std::to_string(axis) + " (axes are 0 to 3)");
    // The result stays in a local until it is known to be good, so fd_ holds either -1 or an open
    // descriptor, never a negative errno.
    int fd = calls_->open(path_);
    if (fd < 0)
        fail(fd, "open");
    fd_ = fd;
}

// A destructor must not throw, so the result of the close is dropped. An axis already closed or
// moved from has -1 here and closes nothing.
Axis::~Axis() {
    if (fd_ >= 0)
        calls_->close(fd_);
}

// The source is left with -1, so the descriptor has one owner and is closed once. Commands on the
// source then throw EBADF.
Axis::Axis(Axis &&other) noexcept
    : calls_(other.calls_), axis_(other.axis_), path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)) {}

Axis &Axis::operator=(Axis &&other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its stale
    // number.
    if (this != &other) {
        if (fd_ >= 0)
            calls_->close(fd_);
        calls_ = other.calls_;
        axis_ = other.axis_;
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Axis::close() {
    if (fd_ < 0)
        return;
    // fd_ becomes -1 before the close is attempted, so even when this throws, neither the
    // destructor nor a second close() uses the descriptor again.
    int result = calls_->close(std::exchange(fd_, -1));
    if (result < 0)
        fail(result, "close");
}

// Takes the negative result as SystemCalls returns it: -22 becomes errno 22. Callers must pass
// only values below 0.
void Axis::fail(long result, const std::string &what) const {
    throw AxisError(int(-result), what + " on " + path_);
}

long Axis::command(unsigned number, const mivo_motor_args &args, void *result, std::size_t result_bytes) {
    if (fd_ < 0)
        throw AxisError(EBADF, "ioctl " + std::to_string(number) + " (" + command_name(number) + ") on " +
                                   path_ + " after close");
    long r = calls_->ioctl(fd_, number, args, result, result_bytes);
    if (r < 0)
        fail(r, "ioctl " + std::to_string(number) + " (" + command_name(number) + ")");
    return r;
}

void Axis::set(unsigned number, std::uint32_t value) {
    command(number, block(value));
}

std::int32_t Axis::get32(unsigned number) {
    unsigned char bytes[4] = {};
    command(number, block(), bytes, sizeof bytes);
    return load_le32(bytes);
}

// The result holds four bytes for each axis, axis 0 first, so the value of axis 2 starts at byte
// 8.
std::array<std::int32_t, kAxes> Axis::get_vector(unsigned number) {
    unsigned char bytes[4 * kAxes] = {};
    command(number, block(), bytes, sizeof bytes);
    std::array<std::int32_t, kAxes> values{};
    for (unsigned k = 0; k < kAxes; ++k)
        values[k] = load_le32(bytes + 4 * k);
    return values;
}

// For the two-byte results of status and done; bytes 34 12 (hex) give 0x1234.
std::uint16_t Axis::get16(unsigned number) {
    unsigned char bytes[2] = {};
    command(number, block(), bytes, sizeof bytes);
    return std::uint16_t(bytes[0] | bytes[1] << 8);
}

void Axis::set_period(unsigned setting) {
    set(MIVO_MOTOR_SET_PERIOD, setting);
}
std::int32_t Axis::frequency() {
    return get32(MIVO_MOTOR_GET_FREQUENCY);
}
std::uint16_t Axis::status() {
    return get16(MIVO_MOTOR_GET_STATUS);
}
void Axis::set_mode(std::uint16_t mode) {
    set(MIVO_MOTOR_SET_MODE, mode);
}
std::int32_t Axis::position() {
    return get32(MIVO_MOTOR_GET_POSITION);
}
std::array<std::int32_t, kAxes> Axis::positions() {
    return get_vector(MIVO_MOTOR_GET_POSITION_VECTOR);
}
// A negative drive travels as its two's complement word: -255 goes out as 0xFFFFFF01. The value is
// passed on without a range check here.
void Axis::set_pwm(std::int32_t drive) {
    set(MIVO_MOTOR_SET_PWM, std::uint32_t(drive));
}
std::int32_t Axis::pwm() {
    return get32(MIVO_MOTOR_GET_PWM);
}
void Axis::set_bemf_offset(std::int16_t offset) {
    set(MIVO_MOTOR_SET_BEMF_OFFSET, std::uint32_t(std::int32_t(offset)));
}
void Axis::set_position(std::int32_t counts) {
    set(MIVO_MOTOR_SET_POSITION, std::uint32_t(counts));
}
std::int32_t Axis::current() {
    return get32(MIVO_MOTOR_GET_MCURRENT);
}
std::array<std::int32_t, kAxes> Axis::currents() {
    return get_vector(MIVO_MOTOR_GET_MCURRENT_VECTOR);
}
std::int32_t Axis::velocity() {
    return get32(MIVO_MOTOR_GET_VELOCITY);
}
std::array<std::int32_t, kAxes> Axis::velocities() {
    return get_vector(MIVO_MOTOR_GET_VELOCITY_VECTOR);
}
void Axis::set_bemf_calibrate(std::uint16_t scale) {
    set(MIVO_MOTOR_SET_BEMF_CALIBRATE, scale);
}
void Axis::set_bemf_timing(unsigned wait) {
    set(MIVO_MOTOR_SET_BEMF_TIMING, wait);
}
// Bypasses set(), which fills word 0 alone: this command takes P, I, D and V from words 0 to 3.
void Axis::set_gains(const Gains &g) {
    command(MIVO_MOTOR_SET_PIDV_GAINS,
            block(std::uint32_t(g.p), std::uint32_t(g.i), std::uint32_t(g.d), std::uint32_t(g.v)));
}
void Axis::set_max_error(std::int32_t value) {
    set(MIVO_MOTOR_SET_MAX_ERROR, std::uint32_t(value));
}
void Axis::set_max_integral(std::int32_t value) {
    set(MIVO_MOTOR_SET_MAX_INTEGRAL, std::uint32_t(value));
}
bool Axis::done() {
    return get16(MIVO_MOTOR_GET_DONE) != 0;
}
void Axis::set_hold(bool hold) {
    set(MIVO_MOTOR_SET_HOLD, hold ? 1 : 0);
}
std::int32_t Axis::bemf() {
    return get32(MIVO_MOTOR_GET_BEMF);
}
void Axis::flush() {
    command(MIVO_MOTOR_FLUSH_WRITE_QUEUE, block());
}
void Axis::set_write_queue_size(unsigned bytes) {
    set(MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, bytes);
}
void Axis::stop() {
    command(MIVO_MOTOR_STOP, block());
}
void Axis::set_read_queue_size(unsigned bytes) {
    set(MIVO_MOTOR_SET_READ_QUEUE_SIZE, bytes);
}

// Progress is counted in bytes, not records, so a call that ends inside a record is continued
// correctly. For 3 set-points, 12 bytes, a first write of 8 leaves 4 to send from offset 8. An
// error names the count of the whole request, not how much had moved.
void Axis::transfer(std::span<unsigned char> bytes, bool write, std::size_t count, const char *noun) {
    const std::string verb = write ? "write" : "read";
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0)
            throw AxisError(EBADF, verb + " on " + path_ + " after close");
        long r = write ? calls_->write(fd_, bytes.data() + done, bytes.size() - done)
                       : calls_->read(fd_, bytes.data() + done, bytes.size() - done);
        if (r < 0)
            fail(r, verb + " of " + std::to_string(count) + " " + noun);
        // A result of 0 makes no progress, and without this throw the loop could repeat forever.
        if (r == 0)
            throw AxisError(EIO, verb + " of " + std::to_string(count) + " " + noun + " on " + path_ +
                                     (write ? " queued nothing" : " delivered nothing"));
        done += std::size_t(r);
    }
}

void Axis::write_setpoints(std::span<const std::int32_t> setpoints) {
    if (setpoints.empty())
        return;
    std::vector<unsigned char> bytes(4 * setpoints.size());
    for (std::size_t k = 0; k < setpoints.size(); ++k)
        store_le32(bytes.data() + 4 * k, setpoints[k]);
    transfer(bytes, true, setpoints.size(), "set-points");
}

void Axis::read_samples(std::span<std::int32_t> samples) {
    if (samples.empty())
        return;
    std::vector<unsigned char> bytes(4 * samples.size());
    // Decoding starts only after every byte has arrived, so when this throws the caller's samples
    // are unchanged.
    transfer(bytes, false, samples.size(), "samples");
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = load_le32(bytes.data() + 4 * k);
}

std::vector<std::int32_t> Axis::read_samples(std::size_t count) {
    std::vector<std::int32_t> samples(count);
    // The explicit span selects the overload that fills a buffer. A count of 0 returns an empty
    // vector without touching the device.
    read_samples(std::span<std::int32_t>(samples));
    return samples;
}

} // namespace mivo
