/*
 * Runs the motor module's servo core on a simulated board and kernel, and lets a test advance it
 * by whole servo periods. The constructor stops the timer, load() inserts the modules and fills
 * the table of function pointers, and start() sets the timer going; they must come in that order.
 * Operations on the module mostly run inside a simulated process, through call() or run(). State
 * is read from a fresh snapshot each time, so a value a test holds does not follow later periods.
 */
#include "core_fixture.h"

namespace mivo::test {

namespace {
constexpr sim::PhysAddr kTiming = sim::kMotorBlockBase + sim::MotorBlock::kTiming;
constexpr std::uint16_t kTimerStopped = 0; // a timing word without the run key
} // namespace

// For example, "mivointerrupt" becomes MIVO_MODULE_DIR/mivointerrupt.ko.so. The probe build lies
// in another directory, so load() spells out its path.
std::string module_path(const std::string &name) {
    return std::string(MIVO_MODULE_DIR) + "/" + name + ".ko.so";
}

// The kernel is built from parts of board_, so board_ must stay declared before kernel_ in the
// class.
CoreTest::CoreTest() : kernel_(board_.clock(), board_.bus(), board_.irq_lines()) {
    // The timer waits until start(), so that the first period is the test's.
    board_.bus().write(kTiming, sim::Width::Half, kTimerStopped);
}

// Runs while kernel_ and board_ still exist, as members are destroyed after this body. One
// snapshot decides which axes to close, and without records the loop does not run.
CoreTest::~CoreTest() {
    if (!core_.snapshot || !core_.close)
        return; // load() did not get that far
    motprobe_state s = probe();
    for (int k = 0; s.records && k < MOTPROBE_AXES; ++k)
        if (s.axis[k].open)
            run([&] { core_.close(k); });
}

// The interrupt module goes in first because the motor module is loaded on top of it.
void CoreTest::load() {
    ASSERT_EQ(kernel_.insmod(module_path("mivointerrupt")), 0);
    ASSERT_EQ(kernel_.insmod(std::string(MIVO_PROBE_MODULE_DIR) + "/mivomotor_probe.ko.so"), 0);
    // A failed ASSERT leaves only this lambda, so load() goes on and reports every missing export
    // in one run. The pointer then stays null, which the destructor checks for the two it needs.
    auto bind = [this](auto &fn, const char *module, const char *name) {
        void *address = kernel_.module_symbol(module, name);
        ASSERT_NE(address, nullptr) << module << " does not export " << name;
        // The pointer type comes from the Core member itself. Nothing compares it with the
        // export's real signature, so the two must be changed together.
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(address);
    };
    const char *probe = "mivomotor_probe";
    bind(core_.snapshot, probe, "motprobe_snapshot");
    bind(core_.set, probe, "motprobe_set");
    bind(core_.set_global, probe, "motprobe_set_global");
    bind(core_.take_source, probe, "motprobe_take_source");
    bind(core_.open, probe, "motprobe_open");
    bind(core_.close, probe, "motprobe_close");
    bind(core_.queue_put, probe, "motprobe_queue_put");
    bind(core_.queue_get, probe, "motprobe_queue_get");
    bind(core_.queue_len, probe, "motprobe_queue_len");
    bind(core_.sleep, probe, "motprobe_sleep");
    bind(core_.write, probe, "motprobe_write");
    bind(core_.read, probe, "motprobe_read");
    bind(core_.set_pwm, probe, "motprobe_set_pwm");
    bind(core_.command, probe, "motprobe_command");
    bind(core_.kfifo_put, probe, "motprobe_kfifo_put");
    bind(core_.kfifo_get, probe, "motprobe_kfifo_get");
    bind(core_.kfifo_len, probe, "motprobe_kfifo_len");
    bind(core_.kfifo_reset, probe, "motprobe_kfifo_reset");
    bind(core_.watch, probe, "motprobe_watch");
    bind(core_.watch_seen, probe, "motprobe_watch_seen");
    bind(core_.fifo_init, probe, "kfifo_init");
    bind(core_.fifo_alloc, probe, "kfifo_alloc");
    bind(core_.fifo_free, probe, "kfifo_free");
    bind(core_.fifo_lock, probe, "motprobe_fifo_lock");
    bind(core_.fifo_put_unlocked, probe, "__kfifo_put");
    bind(core_.fifo_get_unlocked, probe, "__kfifo_get");
    bind(core_.interrupt_time, "mivointerrupt", "mivo_interrupt_time");
}

// The module's start has made the records and given source 0 to the servo
// period; the timer has waited for this.
void CoreTest::start(int client) {
    // The watch takes over the source before the timer runs, so that it sees the very first edge.
    if (client == MOTPROBE_WATCH) {
        ASSERT_EQ(call([&] { return core_.take_source(); }), 0);
    }
    board_.bus().write(kTiming, sim::Width::Half, sim::MotorBlock::kTimingPowerOn);
}

motprobe_state CoreTest::probe() const {
    motprobe_state s{};
    core_.snapshot(&s);
    return s;
}

// Takes a whole snapshot for one value; to compare several fields of the same moment, use a single
// probe() result. The axis must be below MOTPROBE_AXES.
std::int32_t CoreTest::field(int axis, int which) const {
    const motprobe_axis a = probe().axis[axis];
    switch (which) {
    case MOTPROBE_MODE:
        return a.mode;
    case MOTPROBE_POSITION:
        return a.position;
    case MOTPROBE_BEMF_OFFSET:
        return a.bemf_offset;
    case MOTPROBE_MCURRENT:
        return a.mcurrent;
    case MOTPROBE_VELOCITY:
        return a.velocity;
    case MOTPROBE_BEMF_CALIBRATE:
        return a.bemf_calibrate;
    case MOTPROBE_PWM:
        return a.pwm;
    case MOTPROBE_SETPOINT:
        return a.setpoint;
    case MOTPROBE_PREV_ERROR:
        return a.prev_error;
    case MOTPROBE_INTEGRAL:
        return a.integral;
    case MOTPROBE_GAIN_P:
        return a.gain_p;
    case MOTPROBE_GAIN_I:
        return a.gain_i;
    case MOTPROBE_GAIN_D:
        return a.gain_d;
    case MOTPROBE_GAIN_V:
        return a.gain_v;
    case MOTPROBE_MAX_INTEGRAL:
        return a.max_integral;
    case MOTPROBE_MAX_ERROR:
        return a.max_error;
    case MOTPROBE_RUNNING:
        return std::int32_t(a.running);
    case MOTPROBE_HOLD:
        return std::int32_t(a.hold);
    case MOTPROBE_BEMF:
        return a.bemf;
    case MOTPROBE_FLUSH_PENDING:
        return std::int32_t(a.flush_pending);
    case MOTPROBE_OPEN:
        return std::int32_t(a.open);
    case MOTPROBE_IDLE_COUNT:
        return a.idle_count;
    }
    // Marks the test as failed but lets it continue, with 0 as the value.
    ADD_FAILURE() << "no field " << which;
    return 0;
}

// Joins the halves as unsigned, so no negative number is shifted. For example, high -1 and low
// 0xfffffffe give 0xfffffffffffffffe, which is -2.
std::int64_t CoreTest::accum(int axis) const {
    const motprobe_axis a = probe().axis[axis];
    return std::int64_t((std::uint64_t(std::uint32_t(a.accum_high)) << 32) | a.accum_low);
}

std::int32_t CoreTest::global(int which) const {
    const motprobe_state s = probe();
    switch (which) {
    case MOTPROBE_PERIOD_USEC:
        return s.period_usec;
    case MOTPROBE_TIME_USEC_PREV:
        return s.time_usec_prev;
    case MOTPROBE_WRITE_QUEUE_SIZE:
        return std::int32_t(s.write_queue_size);
    case MOTPROBE_READ_QUEUE_SIZE:
        return std::int32_t(s.read_queue_size);
    }
    ADD_FAILURE() << "no global " << which;
    return 0;
}

// Counts from the edges so far: after 10 edges, periods(3) waits for edge 13. It also waits for
// the interrupt line to drop, since at the edge itself the last interrupt is still to be served.
void CoreTest::periods(unsigned n) {
    std::uint64_t target = edges() + n;
    ASSERT_TRUE(kernel_.run_until([&] { return edges() >= target && !fpga().line(); }))
        << "the servo timer stopped after " << edges() << " edges";
}

// Each value takes 4 bytes, so three set-points must return 12. A smaller count means the queue
// did not take them all, and fails the test.
void CoreTest::queue_setpoints(int axis, const std::vector<std::int32_t> &values) {
    unsigned put = call([&] {
        return core_.queue_put(axis, MOTPROBE_WRITE_QUEUE, values.data(), unsigned(values.size() * 4));
    });
    ASSERT_EQ(put, values.size() * 4);
}

// Takes at most 64 values (256 bytes) in one call; anything beyond that stays queued. The result
// is cut to what arrived: 12 bytes give 3 values, an empty queue an empty vector.
std::vector<std::int32_t> CoreTest::read_queue(int axis) {
    std::vector<std::int32_t> values(64);
    unsigned got = call([&] {
        return core_.queue_get(axis, MOTPROBE_READ_QUEUE, values.data(), unsigned(values.size() * 4));
    });
    values.resize(got / 4);
    return values;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value.
TimeOfDay CoreTest::stamp() {
    TimeOfDay tv;
    EXPECT_EQ(call([&] { return core_.interrupt_time(0, &tv); }), 0);
    return tv;
}

// Only supplies the samples; periods() is what runs the servo that uses them.
void CoreTest::push_sums(const std::array<std::int32_t, 4> &bemf,
                         const std::array<std::int32_t, 4> &current) {
    block().script().push_sums(bemf, current);
}

} // namespace mivo::test
