#include "core_fixture.h"

namespace mivo::test {

namespace {
constexpr sim::PhysAddr kTiming = sim::kMotorBlockBase + sim::MotorBlock::kTiming;
constexpr std::uint16_t kTimerStopped = 0; // a timing word without the run key
} // namespace

std::string module_path(const std::string &name) {
    return std::string(MIVO_MODULE_DIR) + "/" + name + ".ko.so";
}

CoreTest::CoreTest() : kernel_(board_.clock(), board_.bus(), board_.irq_lines()) {
    // The timer waits until start(), so that the first period is the test's.
    board_.bus().write(kTiming, sim::Width::Half, kTimerStopped);
}

CoreTest::~CoreTest() = default;

void CoreTest::load() {
    ASSERT_EQ(kernel_.insmod(module_path("mivointerrupt")), 0);
    ASSERT_EQ(kernel_.insmod(std::string(MOTCORE_DIR) + "/motcore.ko.so"), 0);
    auto bind = [this](auto &fn, const char *module, const char *name) {
        void *address = kernel_.module_symbol(module, name);
        ASSERT_NE(address, nullptr) << module << " does not export " << name;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(address);
    };
    bind(core_.start, "motcore", "motcore_start");
    bind(core_.stop, "motcore", "motcore_stop");
    bind(core_.has_records, "motcore", "motcore_has_records");
    bind(core_.get, "motcore", "motcore_get");
    bind(core_.set, "motcore", "motcore_set");
    bind(core_.accum, "motcore", "motcore_accum");
    bind(core_.global, "motcore", "motcore_global");
    bind(core_.set_global, "motcore", "motcore_set_global");
    bind(core_.open, "motcore", "motcore_open");
    bind(core_.close, "motcore", "motcore_close");
    bind(core_.queue_put, "motcore", "motcore_queue_put");
    bind(core_.queue_get, "motcore", "motcore_queue_get");
    bind(core_.queue_len, "motcore", "motcore_queue_len");
    bind(core_.sleep, "motcore", "motcore_sleep");
    bind(core_.write, "motcore", "motcore_write");
    bind(core_.read, "motcore", "motcore_read");
    bind(core_.set_pwm, "motcore", "motcore_set_pwm");
    bind(core_.command, "motcore", "motcore_command");
    bind(core_.kfifo_put, "motcore", "motcore_kfifo_put");
    bind(core_.kfifo_get, "motcore", "motcore_kfifo_get");
    bind(core_.kfifo_len, "motcore", "motcore_kfifo_len");
    bind(core_.kfifo_reset, "motcore", "motcore_kfifo_reset");
    bind(core_.watch, "motcore", "motcore_watch");
    bind(core_.probe_seen, "motcore", "motcore_probe_seen");
    bind(core_.fifo_init, "motcore", "kfifo_init");
    bind(core_.fifo_alloc, "motcore", "kfifo_alloc");
    bind(core_.fifo_free, "motcore", "kfifo_free");
    bind(core_.fifo_put_unlocked, "motcore", "__kfifo_put");
    bind(core_.fifo_get_unlocked, "motcore", "__kfifo_get");
    bind(core_.interrupt_time, "mivointerrupt", "mivo_interrupt_time");
}

void CoreTest::start(int client) {
    ASSERT_EQ(call([&] { return core_.start(client); }), 0);
    board_.bus().write(kTiming, sim::Width::Half, sim::MotorBlock::kTimingPowerOn);
}

void CoreTest::periods(unsigned n) {
    std::uint64_t target = edges() + n;
    ASSERT_TRUE(kernel_.run_until([&] { return edges() >= target && !fpga().line(); }))
        << "the servo timer stopped after " << edges() << " edges";
}

void CoreTest::queue_setpoints(int axis, const std::vector<std::int32_t> &values) {
    unsigned put = call([&] {
        return core_.queue_put(axis, MOTCORE_WRITE_QUEUE, values.data(), unsigned(values.size() * 4));
    });
    ASSERT_EQ(put, values.size() * 4);
}

std::vector<std::int32_t> CoreTest::read_queue(int axis) {
    std::vector<std::int32_t> values(64);
    unsigned got = call([&] {
        return core_.queue_get(axis, MOTCORE_READ_QUEUE, values.data(), unsigned(values.size() * 4));
    });
    values.resize(got / 4);
    return values;
}

TimeOfDay CoreTest::stamp() {
    TimeOfDay tv;
    EXPECT_EQ(call([&] { return core_.interrupt_time(0, &tv); }), 0);
    return tv;
}

void CoreTest::push_sums(const std::array<std::int32_t, 4> &bemf,
                         const std::array<std::int32_t, 4> &current) {
    block().script().push_sums(bemf, current);
}

} // namespace mivo::test
