/*
 * Drives the motor device files from inside simulated processes while the test controls the servo
 * timer and simulated time from outside. A Program wraps one process: it places arguments in that
 * process's user memory, makes the call, and copies results back out of the same memory.
 * DeviceTest owns the system, starts with the timer stopped, and hands each control program its
 * own Program. A test therefore loads the modules, starts the timer if it needs periods, and then
 * runs or spawns bodies.
 */
#include "device_fixture.h"

#include <cstring>
#include <ostream>

namespace mivo::test {

namespace {
constexpr sim::PhysAddr kTiming = sim::kMotorBlockBase + sim::MotorBlock::kTiming;
}

Program::Program(sim::Process &p) : p_(p) {
    block_ = p_.memory().allocate(sizeof(mivo_motor_args));
    // Sixteen bytes hold the largest getter result, the four 32-bit values of get_vector; the
    // narrower getters share this area.
    result_ = p_.memory().allocate(16);
}

int Program::open(unsigned axis) {
    return int(p_.open(sim::motor_node(axis), sim::kO_RDWR));
}

long Program::command(int fd, unsigned command, std::array<std::uint32_t, 5> words) {
    mivo_motor_args args{};
    std::memcpy(args.word, words.data(), sizeof args.word);
    p_.memory().store(block_, args);
    return p_.ioctl(fd, command, block_);
}

std::int32_t Program::get32(int fd, unsigned command) {
    // The pattern replaces the previous getter's result, so a command that succeeds without
    // storing anything cannot pass off an old value as new.
    memory().store<std::int32_t>(result_, 0x5A5A5A5A);
    EXPECT_EQ(this->command(fd, command, {result_}), 0) << "command " << command;
    return memory().load<std::int32_t>(result_);
}

std::uint16_t Program::get16(int fd, unsigned command) {
    memory().store<std::uint32_t>(result_, 0x5A5A5A5A);
    EXPECT_EQ(this->command(fd, command, {result_}), 0) << "command " << command;
    // A 16-bit getter must leave the upper half alone: a 32-bit store of 1 would change the bytes
    // at result_ + 2 and fail here.
    EXPECT_EQ(memory().load<std::uint16_t>(result_ + 2), 0x5A5A)
        << "command " << command << " wrote past 2 bytes";
    return memory().load<std::uint16_t>(result_);
}

std::array<std::int32_t, 4> Program::get_vector(int fd, unsigned command) {
    EXPECT_EQ(this->command(fd, command, {result_}), 0) << "command " << command;
    std::array<std::int32_t, 4> out;
    for (unsigned k = 0; k < 4; ++k)
        out[k] = memory().load<std::int32_t>(result_ + 4 * k);
    return out;
}

long Program::write_setpoints(int fd, const std::vector<std::int32_t> &values) {
    std::uint32_t n = std::uint32_t(values.size() * 4);
    // An empty vector still gets a valid address, so the write with count 0 reaches the driver.
    std::uint32_t at = memory().allocate(n ? n : 1);
    if (n)
        memory().poke(at, values.data(), n);
    return p_.write(fd, at, n);
}

long Program::read_bytes(int fd, std::uint32_t count) {
    buffer_ = memory().allocate(count ? count : 1);
    std::vector<std::uint8_t> marker(count, 0xEE);
    if (count)
        memory().poke(buffer_, marker.data(), count);
    long result = p_.read(fd, buffer_, count);
    // Keeps count bytes whatever the call returned: a read of 60 that returns 40 leaves 20 marker
    // bytes at the end, which callers must trim by the result.
    last_read_ = memory().bytes(buffer_, count);
    return result;
}

std::vector<std::int32_t> Program::last_samples() const {
    // Rounds down to whole samples: 11 bytes give 2, and the last 3 are left out.
    std::vector<std::int32_t> out(last_read_.size() / 4);
    std::memcpy(out.data(), last_read_.data(), out.size() * 4);
    return out;
}

DeviceTest::DeviceTest() {
    stop_timer();
}

void DeviceTest::stop_timer() {
    sys_.board.bus().write(kTiming, sim::Width::Half, 0);
}
void DeviceTest::start_timer() {
    sys_.board.bus().write(kTiming, sim::Width::Half, sim::MotorBlock::kTimingPowerOn);
}

void DeviceTest::load_both() {
    // A failed ASSERT returns from this helper only, so the motor module is not loaded but the
    // calling test continues.
    ASSERT_EQ(load_interrupt(), 0);
    ASSERT_EQ(load_motor(), 0);
}

void DeviceTest::run(const std::function<void(Program &)> &body) {
    kernel().run_process("control", [&](sim::Process &p) {
        Program program(p);
        body(program);
    });
}

sim::Pid DeviceTest::spawn(const std::string &name, const std::function<void(Program &)> &body) {
    // Captures body by copy because the process can run after spawn returns; whatever body itself
    // captured by reference must outlive the process.
    return kernel().spawn(name, [body](sim::Process &p) {
        Program program(p);
        body(program);
    });
}

void DeviceTest::periods(unsigned n) {
    std::uint64_t target = edges() + n;
    // Waiting for the line to drop as well keeps the test from resuming with the last edge's
    // interrupt still pending.
    ASSERT_TRUE(kernel().run_until([&] { return edges() >= target && !fpga().line(); }))
        << "the servo timer stopped after " << edges() << " edges";
}

void DeviceTest::push_sums(const std::array<std::int32_t, 4> &bemf,
                           const std::array<std::int32_t, 4> &current) {
    block().script().push_sums(bemf, current);
}

std::vector<std::string> DeviceTest::motor_log() const {
    std::vector<std::string> out;
    for (const std::string &line : sys_.kernel.dmesg()) {
        // Matches both tags, "mivo_motor:" and "mivo_motor(motor):", and keeps the log order.
        if (line.find("mivo_motor") != std::string::npos)
            out.push_back(line);
    }
    return out;
}

DeviceTest::Footprint DeviceTest::footprint() {
    // Values are matched to members by position, and the adjacent counts share a type, so a
    // swapped pair would still compile.
    return {kernel().claimed_regions(),
            kernel().mappings(),
            kernel().kmalloc_blocks(),
            kernel().kmalloc_bytes(),
            kernel().reserved_chrdev_regions(),
            kernel().live_cdevs(),
            kernel().open_files(),
            kernel().loaded_modules()};
}

std::ostream &operator<<(std::ostream &out, const DeviceTest::Footprint &f) {
    out << "{regions:";
    for (const std::string &r : f.regions)
        out << " [" << r << "]";
    out << " mappings " << f.mappings << ", blocks " << f.blocks << " (" << f.bytes
        << " bytes), chrdev regions " << f.chrdev_regions << ", cdevs " << f.cdevs << ", open files "
        << f.open_files << ", modules:";
    for (const std::string &m : f.modules)
        out << " " << m;
    return out << "}";
}

} // namespace mivo::test
