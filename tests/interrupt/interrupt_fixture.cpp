/*
 * Sets up a simulated board and kernel for each test and links the test to the client module's
 * callback. The interrupt module is loaded first, then the client, whose exported functions are
 * stored as pointers in client_. Sources are raised on the simulated FPGA, the kernel runs until
 * the interrupt line drops, and callbacks come back through a static function to the current
 * fixture. The remaining helpers filter the kernel log and bus trace or snapshot kernel resources
 * for comparison.
 */
#include "interrupt_fixture.h"

#include <ostream>

namespace mivo::test {

namespace {
// The motor block's servo timer raises source 0 every period; these tests drive
// the sources themselves, so the timer is stopped (a timing word without its key).
constexpr sim::PhysAddr kServoTiming = sim::kMotorBlockBase + sim::MotorBlock::kTiming;
} // namespace

// The observer is a plain function pointer with no context argument, so the live fixture is found
// through this static; it allows one fixture at a time.
InterruptTest *InterruptTest::current_ = nullptr;

InterruptTest::InterruptTest() : board_(system_.board), kernel_(system_.kernel) {
    current_ = this;
    board_.bus().write(kServoTiming, sim::Width::Half, 0);
}

InterruptTest::~InterruptTest() {
    current_ = nullptr;
}

int InterruptTest::load() {
    return system_.load_interrupt_module();
}

// A failed insmod returns its code before any symbol is looked up, so client_ keeps its earlier
// contents.
int InterruptTest::load_client() {
    int result = kernel_.insmod(sim::System::module_path("irqclient"));
    if (result != 0)
        return result;
    auto symbol = [this](const char *name) {
        void *address = kernel_.module_symbol("irqclient", name);
        if (!address)
            ADD_FAILURE() << "irqclient does not export " << name;
        return address;
    };
    client_.register_source =
        reinterpret_cast<decltype(client_.register_source)>(symbol("irqclient_register"));
    client_.unregister_source =
        reinterpret_cast<decltype(client_.unregister_source)>(symbol("irqclient_unregister"));
    client_.enable = reinterpret_cast<decltype(client_.enable)>(symbol("irqclient_enable"));
    client_.disable = reinterpret_cast<decltype(client_.disable)>(symbol("irqclient_disable"));
    client_.time = reinterpret_cast<decltype(client_.time)>(symbol("irqclient_time"));
    client_.observe = reinterpret_cast<decltype(client_.observe)>(symbol("irqclient_observe"));
    call([&] {
        client_.observe(&InterruptTest::trampoline);
        return 0;
    });
    return 0;
}

void InterruptTest::load_both() {
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(load_client(), 0);
}

void InterruptTest::trampoline(unsigned char source) {
    // Recorded before on_callback runs, so a hook that reads callbacks.size() already counts the
    // current call.
    current_->callbacks.push_back(source);
    if (current_->on_callback)
        current_->on_callback(source);
}

// All bits are set before the kernel runs, so raise({2, 9}) can present both sources to one
// handler pass.
void InterruptTest::raise(std::initializer_list<unsigned> sources) {
    for (unsigned source : sources)
        fpga().raise(source);
    settle();
}

void InterruptTest::settle() {
    // The wait is on the line, not the status register: a disabled source may still be pending on
    // return. The one second of simulated time bounds a line that never drops.
    kernel_.run_until([this] { return !fpga().line(); }, board_.clock().now() + sim::kSecond);
}

std::vector<std::string> InterruptTest::lines_containing(const std::string &text) const {
    std::vector<std::string> out;
    for (const std::string &line : kernel_.dmesg()) {
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    }
    return out;
}

std::vector<sim::BusAccess> InterruptTest::accesses(sim::PhysAddr address) {
    std::vector<sim::BusAccess> out;
    for (const sim::BusAccess &access : board_.bus().trace()) {
        if (access.address == address)
            out.push_back(access);
    }
    return out;
}

InterruptTest::Footprint InterruptTest::footprint() const {
    // Values are matched to Footprint's members by position, so both orders must change together.
    return {kernel_.claimed_regions(),         kernel_.mappings(),
            kernel_.kmalloc_blocks(),          kernel_.kmalloc_bytes(),
            kernel_.reserved_chrdev_regions(), kernel_.live_cdevs(),
            kernel_.fasync_entries(),          kernel_.open_files(),
            kernel_.requested_irqs()};
}

std::ostream &operator<<(std::ostream &out, const InterruptTest::Footprint &f) {
    out << "{regions:";
    for (const std::string &r : f.regions)
        out << " [" << r << "]";
    out << " mappings " << f.mappings << ", blocks " << f.blocks << " (" << f.bytes
        << " bytes), chrdev regions " << f.chrdev_regions << ", cdevs " << f.cdevs << ", fasync "
        << f.fasync_entries << ", open files " << f.open_files << ", irqs:";
    for (unsigned irq : f.irqs)
        out << " " << irq;
    return out << "}";
}

} // namespace mivo::test
