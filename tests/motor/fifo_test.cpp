// The byte FIFO: its exported functions and the locked operations that the
// motor module uses from process context and from the servo interrupt.
#include "core_fixture.h"

#include <numeric>
#include <optional>

namespace mivo::test {
namespace {

class FifoTest : public CoreTest {
  protected:
    void SetUp() override { load(); }

    Fifo *alloc(unsigned size) {
        return call([&] { return core_.fifo_alloc(size, kGfpKernel, core_.fifo_lock()); });
    }
    void free_fifo(Fifo *fifo) {
        run([&] { core_.fifo_free(fifo); });
    }
    unsigned put(Fifo *fifo, const std::vector<unsigned char> &bytes) {
        return call([&] { return core_.kfifo_put(fifo, bytes.data(), unsigned(bytes.size())); });
    }
    std::vector<unsigned char> get(Fifo *fifo, unsigned len) {
        std::vector<unsigned char> out(len);
        unsigned n = call([&] { return core_.kfifo_get(fifo, out.data(), len); });
        out.resize(n);
        return out;
    }
    static std::vector<unsigned char> bytes(unsigned n, unsigned char first = 1) {
        std::vector<unsigned char> out(n);
        std::iota(out.begin(), out.end(), first);
        return out;
    }
};

TEST_F(FifoTest, AllocRoundsUpToAPowerOfTwo) {
    struct Case {
        unsigned asked, size;
    } cases[] = {{256, 256}, {100, 128}, {257, 512}, {1, 1}, {3, 4}, {4097, 8192}};
    for (const Case &c : cases) {
        std::size_t bytes_before = kernel_.kmalloc_bytes();
        Fifo *fifo = alloc(c.asked);
        ASSERT_FALSE(is_err(fifo)) << c.asked;
        EXPECT_EQ(fifo->size, c.size) << c.asked;
        EXPECT_EQ(fifo->in, 0u);
        EXPECT_EQ(fifo->out, 0u);
        EXPECT_EQ(kernel_.kmalloc_bytes() - bytes_before, c.size + sizeof(Fifo)) << c.asked;
        free_fifo(fifo);
        EXPECT_EQ(kernel_.kmalloc_bytes(), bytes_before) << c.asked;
    }
}

TEST_F(FifoTest, RefusedSizesAllocateNothing) {
    std::uint64_t calls = kernel_.kmalloc_calls();
    for (unsigned size : {0u, 0x80000001u, 0xFFFFFFFFu}) {
        Fifo *fifo = alloc(size);
        ASSERT_TRUE(is_err(fifo)) << size;
        EXPECT_EQ(ptr_err(fifo), kEINVAL) << size;
    }
    unsigned char buffer[16];
    for (unsigned size : {0u, 3u, 12u, 100u}) {
        Fifo *fifo = call([&] { return core_.fifo_init(buffer, size, kGfpKernel, core_.fifo_lock()); });
        ASSERT_TRUE(is_err(fifo)) << size;
        EXPECT_EQ(ptr_err(fifo), kEINVAL) << size;
    }
    EXPECT_EQ(kernel_.kmalloc_calls(), calls);
}

TEST_F(FifoTest, AllocationFailureAtEitherAllocationLeavesNothing) {
    // the first allocation is the buffer, the second the record
    for (std::uint64_t nth : {1u, 2u}) {
        std::size_t blocks = kernel_.kmalloc_blocks();
        kernel_.fail_at(sim::KernelFault::Kmalloc, nth);
        Fifo *fifo = call([&] { return core_.fifo_alloc(256, kGfpKernel, core_.fifo_lock()); });
        ASSERT_TRUE(is_err(fifo)) << nth;
        EXPECT_EQ(ptr_err(fifo), kENOMEM) << nth;
        EXPECT_EQ(kernel_.kmalloc_blocks(), blocks) << nth;
    }
}

TEST_F(FifoTest, InitKeepsTheCallersBufferAndFreeReleasesIt) {
    // a kmalloc'd buffer to hand over, taken from a FIFO of its own
    Fifo *fifo = alloc(8);
    unsigned char *buffer = fifo->buffer;
    fifo->buffer = nullptr;
    ASSERT_FALSE(is_err(fifo));
    std::size_t blocks = kernel_.kmalloc_blocks();
    kernel_.fail_at(sim::KernelFault::Kmalloc, 1);
    Fifo *refused = call([&] { return core_.fifo_init(buffer, 8, kGfpKernel, core_.fifo_lock()); });
    EXPECT_EQ(ptr_err(refused), kENOMEM);
    EXPECT_EQ(kernel_.kmalloc_blocks(), blocks) << "a failed init must not free the caller's buffer";

    Fifo *made = call([&] { return core_.fifo_init(buffer, 8, kGfpKernel, core_.fifo_lock()); });
    ASSERT_FALSE(is_err(made));
    EXPECT_EQ(made->buffer, buffer);
    EXPECT_EQ(made->size, 8u);
    free_fifo(made); // frees the buffer and the record
    EXPECT_EQ(kernel_.kmalloc_blocks(), blocks - 1);
    free_fifo(fifo); // its buffer pointer is null now: kfree(NULL)
}

TEST_F(FifoTest, PartialPutsAndGets) {
    Fifo *fifo = alloc(16);
    ASSERT_EQ(put(fifo, bytes(10)), 10u);
    EXPECT_EQ(put(fifo, bytes(10, 11)), 6u) << "only the free room is copied";
    EXPECT_EQ(put(fifo, bytes(1)), 0u) << "a full FIFO takes nothing";
    std::vector<unsigned char> all = get(fifo, 12);
    EXPECT_EQ(all, bytes(12));
    EXPECT_EQ(get(fifo, 10), bytes(4, 13)) << "only what is held comes out";
    EXPECT_TRUE(get(fifo, 4).empty());
    free_fifo(fifo);
}

TEST_F(FifoTest, WrapsAtTheEndOfTheBuffer) {
    Fifo *fifo = alloc(8);
    fifo->in = fifo->out = 6;
    ASSERT_EQ(put(fifo, {0xA1, 0xA2, 0xA3, 0xA4}), 4u);
    EXPECT_EQ(fifo->in, 10u);
    EXPECT_EQ(fifo->buffer[6], 0xA1);
    EXPECT_EQ(fifo->buffer[7], 0xA2);
    EXPECT_EQ(fifo->buffer[0], 0xA3);
    EXPECT_EQ(fifo->buffer[1], 0xA4);
    std::vector<unsigned char> out(4);
    // the unlocked get, which keeps the counters where they are
    EXPECT_EQ(call([&] { return core_.fifo_get_unlocked(fifo, out.data(), 4); }), 4u);
    EXPECT_EQ(out, (std::vector<unsigned char>{0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(fifo->out, 10u);
    EXPECT_EQ(fifo->in, 10u);
    free_fifo(fifo);
}

TEST_F(FifoTest, CountersGoOnWorkingAcrossTwoToThe32) {
    Fifo *fifo = alloc(8);
    fifo->in = 0xFFFFFFFEu;
    fifo->out = 0xFFFFFFFCu;
    fifo->buffer[4] = 0x11; // logical positions 2^32-4 and 2^32-3
    fifo->buffer[5] = 0x22;
    EXPECT_EQ(call([&] { return core_.kfifo_len(fifo); }), 2u);
    EXPECT_EQ(put(fifo, {1, 2, 3, 4}), 4u);
    EXPECT_EQ(fifo->in, 2u);
    EXPECT_EQ(call([&] { return core_.kfifo_len(fifo); }), 6u);
    EXPECT_EQ(put(fifo, {5, 6, 7}), 2u) << "room is size - in + out, also across the wrap";
    std::vector<unsigned char> out(3);
    EXPECT_EQ(call([&] { return core_.fifo_get_unlocked(fifo, out.data(), 3); }), 3u);
    EXPECT_EQ(out, (std::vector<unsigned char>{0x11, 0x22, 1}));
    EXPECT_EQ(fifo->out, 0xFFFFFFFFu);
    // the rest, which the puts wrapped to the start of the buffer
    out.resize(5);
    EXPECT_EQ(call([&] { return core_.fifo_get_unlocked(fifo, out.data(), 5); }), 5u);
    EXPECT_EQ(out, (std::vector<unsigned char>{2, 3, 4, 5, 6})) << "every byte put comes back, in order";
    EXPECT_EQ(fifo->out, 4u);
    free_fifo(fifo);
}

TEST_F(FifoTest, OnlyTheLockedGetRewindsAnEmptiedFifo) {
    Fifo *fifo = alloc(8);
    ASSERT_EQ(put(fifo, bytes(5)), 5u);
    std::vector<unsigned char> out(5);
    EXPECT_EQ(call([&] { return core_.fifo_get_unlocked(fifo, out.data(), 5); }), 5u);
    EXPECT_EQ(fifo->in, 5u);
    EXPECT_EQ(fifo->out, 5u);

    ASSERT_EQ(put(fifo, bytes(3)), 3u);
    EXPECT_EQ(get(fifo, 2).size(), 2u);
    EXPECT_EQ(fifo->in, 8u) << "a get that leaves bytes does not rewind";
    EXPECT_EQ(get(fifo, 2).size(), 1u);
    EXPECT_EQ(fifo->in, 0u);
    EXPECT_EQ(fifo->out, 0u);

    ASSERT_EQ(put(fifo, bytes(3)), 3u);
    run([&] { core_.kfifo_reset(fifo); });
    EXPECT_EQ(fifo->in, 0u);
    EXPECT_EQ(fifo->out, 0u);
    free_fifo(fifo);
}

// The locked put and get of one 4-byte record move it as one word where it
// lies whole at an aligned place, from or to an aligned buffer, with room for
// it or all of it held; everything else goes the general way. Either way the
// same bytes land at the same places. A FIFO of 8 whose buffer holds 0x10 +
// index; the caller's record is at skew bytes from an aligned address.
class FifoRecordTest : public FifoTest {
  protected:
    using Bytes = std::vector<unsigned char>;

    Fifo *patterned(unsigned in, unsigned out) {
        Fifo *fifo = alloc(8);
        for (unsigned i = 0; i < 8; ++i)
            fifo->buffer[i] = static_cast<unsigned char>(0x10 + i);
        fifo->in = in;
        fifo->out = out;
        return fifo;
    }
    alignas(4) unsigned char record_[8] = {};
};

TEST_F(FifoRecordTest, PutAtEveryPlaceAndFill) {
    struct Case {
        const char *what;
        unsigned in, out, skew;
        unsigned put; // bytes taken
        Bytes buffer; // afterwards
    } cases[] = {
        {"aligned, counters past the size", 12, 12, 0, 4, {0x10, 0x11, 0x12, 0x13, 0xB1, 0xB2, 0xB3, 0xB4}},
        {"aligned, the source not", 12, 12, 1, 4, {0x10, 0x11, 0x12, 0x13, 0xB1, 0xB2, 0xB3, 0xB4}},
        {"room for two at an aligned place", 8, 2, 0, 2, {0xB1, 0xB2, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}},
        {"a record across the end", 6, 6, 0, 4, {0xB3, 0xB4, 0x12, 0x13, 0x14, 0x15, 0xB1, 0xB2}},
        {"full", 8, 0, 0, 0, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}},
    };
    for (const Case &c : cases) {
        Fifo *fifo = patterned(c.in, c.out);
        const Bytes record = {0xB1, 0xB2, 0xB3, 0xB4};
        std::copy(record.begin(), record.end(), record_ + c.skew);
        EXPECT_EQ(call([&] { return core_.kfifo_put(fifo, record_ + c.skew, 4); }), c.put) << c.what;
        EXPECT_EQ(fifo->in, c.in + c.put) << c.what;
        EXPECT_EQ(fifo->out, c.out) << c.what;
        EXPECT_EQ(Bytes(fifo->buffer, fifo->buffer + 8), c.buffer) << c.what;
        free_fifo(fifo);
    }
}

TEST_F(FifoRecordTest, GetAtEveryPlaceAndFill) {
    struct Case {
        const char *what;
        unsigned in, out, skew;
        Bytes got;
        unsigned out_after; // 0 with in, when the get empties the FIFO
    } cases[] = {
        {"aligned, counters past the size", 20, 12, 0, {0x14, 0x15, 0x16, 0x17}, 16},
        {"aligned, the destination not", 20, 12, 1, {0x14, 0x15, 0x16, 0x17}, 16},
        {"the last record, aligned", 16, 12, 0, {0x14, 0x15, 0x16, 0x17}, 0},
        {"three held at an aligned place", 7, 4, 0, {0x14, 0x15, 0x16}, 0},
        {"a record across the end", 12, 6, 0, {0x16, 0x17, 0x10, 0x11}, 10},
    };
    for (const Case &c : cases) {
        Fifo *fifo = patterned(c.in, c.out);
        std::fill(std::begin(record_), std::end(record_), 0);
        unsigned n = call([&] { return core_.kfifo_get(fifo, record_ + c.skew, 4); });
        EXPECT_EQ(Bytes(record_ + c.skew, record_ + c.skew + n), c.got) << c.what;
        EXPECT_EQ(fifo->out, c.out_after) << c.what;
        EXPECT_EQ(fifo->in, c.out_after == 0 ? 0u : c.in) << c.what;
        EXPECT_EQ(record_[c.skew + n], 0) << c.what << ": nothing written past what was taken";
        free_fifo(fifo);
    }
}

// A servo interrupt raised at each interrupt point inside an operation: the
// locked operations hold it off until they are done, so the interrupt sees
// the finished state; the unlocked put lets it in half-way.
class FifoMaskingTest : public FifoTest {
  protected:
    void SetUp() override {
        FifoTest::SetUp();
        start(MOTPROBE_WATCH);
        // source 0 only from the test from here on
        board_.bus().write(sim::kMotorBlockBase + sim::MotorBlock::kTiming, sim::Width::Half, 0);
    }

    // Runs op in a process with source 0 raised at its nth interrupt point;
    // returns the counters the interrupt saw, or nullopt if it was not taken.
    std::optional<std::pair<unsigned, unsigned>> seen_with_interrupt_at(Fifo *fifo, unsigned nth,
                                                                        const std::function<void()> &op) {
        run([&] {
            core_.watch(fifo);
            kernel_.inject_at_point(nth, [this] { fpga().raise(0); });
            op();
        });
        unsigned calls, in, out;
        core_.watch_seen(&calls, &in, &out);
        if (calls != 1)
            return std::nullopt;
        return std::make_pair(in, out);
    }
};

TEST_F(FifoMaskingTest, LockedPutAndGetHoldOffTheInterrupt) {
    Fifo *fifo = alloc(8);
    std::vector<unsigned char> data = bytes(6);
    std::vector<unsigned char> out(6);
    // a put and a get that both wrap: two copies each, every point inside them tried
    for (unsigned nth = 1; nth <= 3; ++nth) { // two copies and the restore
        fifo->in = fifo->out = 5;
        auto seen = seen_with_interrupt_at(fifo, nth, [&] { core_.kfifo_put(fifo, data.data(), 6); });
        ASSERT_TRUE(seen) << nth;
        EXPECT_EQ(seen->first, 11u) << "put, interrupt at point " << nth;

        seen = seen_with_interrupt_at(fifo, nth, [&] { core_.kfifo_get(fifo, out.data(), 6); });
        ASSERT_TRUE(seen) << nth;
        EXPECT_EQ(*seen, std::make_pair(0u, 0u)) << "get, interrupt at point " << nth;
    }

    bool seen_half_way = false;
    for (unsigned nth = 1; nth <= 2; ++nth) { // its two copies
        fifo->in = fifo->out = 5;
        auto seen = seen_with_interrupt_at(fifo, nth, [&] { core_.fifo_put_unlocked(fifo, data.data(), 6); });
        ASSERT_TRUE(seen) << nth;
        seen_half_way |= seen->first == 5u;
    }
    EXPECT_TRUE(seen_half_way) << "the probe must be able to see an operation half done";
    free_fifo(fifo);
}

} // namespace
} // namespace mivo::test
