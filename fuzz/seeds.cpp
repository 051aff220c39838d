/*
 * Builds named starting inputs for two fuzz targets and returns them as byte strings. Bit file
 * inputs come from a serialized mkbit::BitFile or from bytes laid out by hand, sometimes cut
 * short, behind an option byte that bit_input puts in front. System-call inputs are chains of
 * operations recorded in a Program, whose bytes the fuzzer decodes back into calls. Order within a
 * Program matters, because an operation meets the open files, loaded modules and pending faults
 * that earlier ones left. The two builders share no state, and a seed is added only once its input
 * is complete.
 */
#include "seeds.h"

#include "bitfile.h"
#include "syscall_ops.h"

#include "mivo/motor_ioctl.h"

namespace mivo::fuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The first byte of a bit file input: header-only mode and the buffer's room.
enum Room : std::uint8_t { kProgram = 0, kNone = 1, kByte = 2, kPage = 3 };
Bytes bit_input(Room room, bool header_only, const Bytes &file, std::uint8_t room_byte = 0) {
    Bytes out;
    out.reserve(2 + file.size());
    // Bit 0 is the header-only flag and the room starts at bit 1, so kByte without the flag gives
    // 4 and kPage gives 6.
    out.push_back(std::uint8_t((header_only ? 1 : 0) | room << 1));
    // The room byte is present only for kByte: there the file starts at offset 2, otherwise at
    // offset 1. A room of 16 without the flag begins 04 10.
    if (room == kByte)
        out.push_back(room_byte);
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

Bytes serialize(const mkbit::BitFile &f) {
    return mkbit::Serialize(f);
}

// Fields not set here keep BitFile's defaults; the fixed offsets used for the truncated seeds
// below depend on those and on the length of "design".
mkbit::BitFile plain(Bytes data = {1, 2, 3}) {
    mkbit::BitFile f;
    f.zero_terminated = false;
    f.design_name = "design";
    f.data = std::move(data);
    return f;
}

Bytes cut(Bytes b, std::size_t n) {
    // The minimum keeps resize from lengthening a short input with zero bytes.
    b.resize(std::min(n, b.size()));
    return b;
}

// A file whose text b (part name) has the length given, bytes as written.
Bytes with_part_length(std::uint16_t length) {
    // The leading length is 0 and key 'a' follows at once with the one-character text x. Text
    // lengths are two bytes, high byte first, so a length of 17 is written 00 11.
    Bytes b = {0, 0, 'a', 0, 1, 'x', 'b', std::uint8_t(length >> 8), std::uint8_t(length)};
    for (unsigned i = 0; i < length; ++i)
        b.push_back(std::uint8_t('p' + i % 3));
    for (char key : {'c', 'd'}) {
        b.push_back(std::uint8_t(key));
        b.push_back(0);
        b.push_back(1);
        b.push_back('t');
    }
    // The data length after 'e' takes four bytes, unlike the two of the texts; here it is 2, for
    // the bytes 7 and 8.
    b.insert(b.end(), {'e', 0, 0, 0, 2, 7, 8});
    return b;
}

} // namespace

std::vector<Seed> bitstream_seeds() {
    std::vector<Seed> seeds;
    auto add = [&](const char *name, Bytes bytes) { seeds.push_back({name, std::move(bytes)}); };

    mkbit::BitFile vendor; // as the vendor tools write it, long design name included
    vendor.data = mkbit::GeneratePayload(64, 7);
    add("vendor-file", bit_input(kProgram, false, serialize(vendor)));
    add("vendor-file-header-only", bit_input(kProgram, true, serialize(vendor)));
    add("plain", bit_input(kProgram, false, serialize(plain())));

    mkbit::BitFile full = plain();
    // The four texts are set to 32, 16, 16 and 16 characters. The next seed lengthens only the
    // design name, to 33, so a different outcome can be put down to that one text.
    full.design_name = std::string(32, 'A');
    full.part_name = std::string(16, 'B');
    full.date = std::string(16, 'C');
    full.time = std::string(16, 'D');
    add("texts-fill-their-room", bit_input(kProgram, false, serialize(full)));
    full.design_name = std::string(33, 'A');
    add("design-name-one-over", bit_input(kProgram, false, serialize(full)));
    add("part-name-16", bit_input(kProgram, false, with_part_length(16)));
    add("part-name-17", bit_input(kProgram, false, with_part_length(17)));
    add("part-name-empty", bit_input(kProgram, false, with_part_length(0)));

    mkbit::BitFile leading = plain();
    leading.leading.clear();
    leading.gap_before_a.clear();
    add("leading-length-0", bit_input(kProgram, false, serialize(leading)));
    mkbit::BitFile gap = plain();
    // The gap holds the ASCII codes of b, c and e, which are keys of later fields, ahead of the
    // real key 'a'.
    gap.gap_before_a = {0x62, 0x00, 0x63, 0x65};
    add("gap-with-other-keys", bit_input(kProgram, false, serialize(gap)));

    // The room stays at 16 while the data grows from 16 bytes to 17, which puts the two seeds on
    // either side of the limit.
    add("data-fills-room", bit_input(kByte, false, serialize(plain(Bytes(16, 0x11))), 16));
    add("data-one-over-room", bit_input(kByte, false, serialize(plain(Bytes(17, 0x11))), 16));
    // The empty braces make an empty vector; they do not select plain's default of 1, 2, 3.
    add("data-empty", bit_input(kProgram, false, serialize(plain({}))));
    add("data-into-no-room", bit_input(kNone, false, serialize(plain({9}))));
    // The sums in these two names include the number of bytes: 0x00 + 0x01 + 0xFF is 0x100, plus 3
    // gives 0x0103. In the next seed 256 times 0xFF is 0xFF00, plus 0x100 gives 0x10000, one past
    // 16 bits.
    add("data-sum-0x0103", bit_input(kProgram, false, serialize(plain({0x00, 0x01, 0xFF}))));
    add("data-sum-wraps", bit_input(kPage, false, serialize(plain(Bytes(256, 0xFF)))));

    Bytes file = serialize(plain({5, 6, 7, 8}));
    // Counted from the end: four data bytes, four length bytes and the key. The offset therefore
    // holds whatever the texts before it are, but the first 4 must follow the size of the data
    // above.
    std::size_t d_end = file.size() - 4 - 4 - 1; // before key 'e'
    add("header-only-ends-after-d", bit_input(kProgram, true, cut(file, d_end)));
    // Only the file is empty; the input still has its option byte.
    add("empty", bit_input(kProgram, false, {}));
    add("ends-in-leading-length", bit_input(kProgram, false, cut(file, 1)));
    add("ends-in-leading-block", bit_input(kProgram, false, cut(serialize(vendor), 5)));
    // These two cuts count from the start, keeping 15 and 19 bytes, so a change to the default
    // leading block or gap would move them into another field.
    add("ends-in-text-length", bit_input(kProgram, false, cut(file, 3 + 9 + 2 + 1)));
    add("ends-in-text", bit_input(kProgram, false, cut(file, 3 + 9 + 2 + 3 + 2)));
    // Keeps the key 'e' and two of the four length bytes; the seed after it keeps two of the four
    // data bytes.
    add("ends-in-data-length", bit_input(kProgram, false, cut(file, d_end + 3)));
    add("ends-in-data", bit_input(kProgram, false, cut(file, file.size() - 2)));
    // The texts have length 0, and the data length claims 0xFFFFFFFF bytes where one follows.
    add("data-length-huge", bit_input(kProgram, false, {0, 0,   'a', 0, 0,   'b',  0,    0,    'c',  0,
                                                        0, 'd', 0,   0, 'e', 0xFF, 0xFF, 0xFF, 0xFF, 1}));

    // Configuration data the FPGA's decoder takes: a stream of each packet form,
    // and a later generation's 16-bit packets after AA 99 55 66.
    add("stream-32-bit", bit_input(kProgram, false, serialize(plain(mkbit::FpgaData({1, 2, 3})))));
    const mivo::fpga::Device &narrow = mivo::fpga::DeviceNamed("XC3S50AN");
    add("stream-16-bit",
        bit_input(kProgram, false, serialize(plain(mkbit::PacketStream(mkbit::ForPart(narrow, {1, 2, 3}))))));
    add("stream-of-a-later-generation",
        bit_input(kProgram, false,
                  serialize(plain({0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x30, 0xA1, 0x00,
                                   0x07, 0x20, 0x00, 0x31, 0xA1, 0x04, 0x30, 0x30, 0xA1, 0x00, 0x0D}))));
    return seeds;
}

std::vector<Seed> syscall_seeds() {
    std::vector<Seed> seeds;
    // Takes the program's bytes at the time of the call, so steps chained on afterwards would not
    // reach the seed.
    auto add = [&](const char *name, const Program &p) { seeds.push_back({name, p.bytes()}); };

    // The road of one trajectory on axis 2.
    Program road;
    // kRawWord0 leaves word 0 as the value a setter takes; a lower kind replaces it with a buffer
    // address, where a getter stores its answer. The write of 40 bytes carries ten four-byte
    // set-points and the read asks for five samples.
    road.open_motor(0, 2)
        .ioctl(0, 0, MIVO_MOTOR_SET_PIDV_GAINS, kValid, kRawWord0, 256, 0, 0, 0)
        .ioctl(0, 0, MIVO_MOTOR_SET_MAX_INTEGRAL, kValid, kRawWord0, 100)
        .ioctl(0, 0, MIVO_MOTOR_SET_POSITION, kValid, kRawWord0, 10)
        .write(0, 0, kValid, 40)
        .wait(3)
        .read(0, 0, kValid, 20)
        .ioctl(0, 0, MIVO_MOTOR_GET_DONE, kValid, kValid)
        .wait(60)
        .ioctl(0, 0, MIVO_MOTOR_GET_DONE, kValid, kValid)
        .close(0, 0);
    add("trajectory-on-axis-2", road);

    Program exclusive;
    // While process 0 holds axis 2, process 1 is refused it with -EBUSY but may open the other
    // three axes. After the close the same open is tried again on the freed axis.
    exclusive.open_motor(0, 2)
        .open_motor(1, 2)
        .open_motor(1, 0)
        .open_motor(1, 1)
        .open_motor(1, 3)
        .close(0, 0)
        .open_motor(1, 2);
    add("exclusive-open", exclusive);

    Program addresses;
    addresses.open_motor(0, 1);
    for (std::uint8_t w = 0; w < kWheres; ++w)
        addresses.read(0, 0, Where(w), 8).write(0, 0, Where(w), 8).write(0, 0, Where(w), 3);
    // Lengths that are no multiple of four: a read of 6 bytes moves one sample of 4 bytes, yet the
    // expected result is 6.
    addresses.read(0, 0, kValid, 0).write(0, 0, kValid, 0).read(0, 0, kValid, 6).write(0, 0, kValid, 6);
    add("buffers-everywhere", addresses);

    Program commands;
    commands.open_motor(0, 3);
    for (std::uint32_t c = 0; c < MIVO_MOTOR_COMMANDS; ++c)
        commands.ioctl(0, 0, c, kValid, kValid)
            .ioctl(0, 0, c, kNull, kValid)
            .ioctl(0, 0, c, kValid, kPageEnd)
            .ioctl(0, 0, c, kPageEnd, kValid)
            .ioctl(0, 0, c, kReadOnly, kReadOnly);
    // The ioctl operation folds a command with bit 31 clear and bit 30 set into 0 to 26, so
    // 0x7FFFFFFF becomes 0xFF % 27 = 12; the others pass unchanged. The kernel's own ioctl layer
    // answers the last four without asking the driver.
    for (std::uint32_t c :
         {26u, 27u, 0x100u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x5450u, 0x5451u, 0x5421u, 0x5452u})
        commands.ioctl(0, 0, c, kValid, kValid).ioctl(0, 0, c, kUnmapped, kValid);
    add("every-command-and-block", commands);

    Program thresholds;
    thresholds.open_motor(0, 0);
    // The size is rounded down to a multiple of four and must then lie from 4 to 256. So 7 counts
    // as 4, 22 as 20 and 257 as 256, all accepted, while 0, 3, 260 and 0xFFFFFFFF give -EINVAL.
    for (std::uint32_t v : {0u, 3u, 4u, 7u, 22u, 256u, 257u, 260u, 0xFFFFFFFFu}) {
        thresholds.ioctl(0, 0, MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, kValid, kRawWord0, v)
            .ioctl(0, 0, MIVO_MOTOR_SET_READ_QUEUE_SIZE, kValid, kRawWord0, v)
            .write(0, 0, kValid, 64)
            .read(0, 0, kValid, 40);
    }
    add("thresholds", thresholds);

    // Process 2 is a thread of process 0: a flush and a close while the
    // other waits.
    Program flush;
    flush.open_motor(0, 2)
        .ioctl(0, 0, MIVO_MOTOR_SET_WRITE_QUEUE_SIZE, kValid, kRawWord0, 8)
        .write(0, 0, kValid, 200)
        .ioctl(2, 0, MIVO_MOTOR_FLUSH_WRITE_QUEUE, kNull, kNull)
        .ioctl(2, 0, MIVO_MOTOR_STOP, kNull, kNull)
        .read(0, 0, kValid, 400)
        .close(2, 0)
        .open_motor(1, 2)
        .wait(20);
    add("flush-and-close-from-a-thread", flush);

    for (bool restart : {false, true}) {
        Program signals(restart);
        // The last argument of fcntl selects F_SETOWN (0), O_ASYNC on (1) or O_ASYNC off (2). The
        // owner is set first, so that a raise after arming has a process to signal. Source 7 is
        // raised with no file of this program on it.
        signals.open_motor(0, 1)
            .read(0, 0, kValid, 200)
            .signal(0, 0)
            .write(0, 0, kValid, 600)
            .signal(0, 0)
            .open_interrupt(1, 3)
            .fcntl(1, 0, 0)
            .fcntl(1, 0, 1)
            .raise(3)
            .raise(7)
            .fcntl(1, 0, 2)
            .raise(3)
            .close(1, 0);
        add(restart ? "signals-restart" : "signals", signals);
    }

    Program interrupt_files;
    // Sources whose number leaves 2 on division by 3 go to process 1 as well, so process 2, the
    // thread of process 0, opens none.
    for (unsigned s = 0; s < 16; ++s)
        interrupt_files.open_interrupt(s % 3 == 2 ? 1 : s % 3, s);
    // A read and an ordinary command on an interrupt file both give 0 and move nothing. The
    // address of the write is checked before the module sees the call.
    interrupt_files.read(0, 0, kValid, 16)
        .write(0, 0, kKernel, 16)
        .ioctl(0, 0, 9, kNull, kNull)
        .fcntl(0, 1, 1)
        .fcntl(0, 1, 0)
        .raise(1);
    add("interrupt-files", interrupt_files);

    Program modules(false, 1);
    // Walks through the refusals between the modules. An open axis keeps the motor module in, and
    // the motor module keeps the interrupt module in. A file on source 0 makes the motor module's
    // load fail with -EBUSY, a load without the interrupt module gives -ENOENT, and a second load
    // gives -EEXIST.
    modules.open_motor(0, 0)
        .motor_module(false)
        .interrupt_module(false)
        .close(0, 0)
        .motor_module(false)
        .open_interrupt(1, 0)
        .fcntl(1, 0, 0)
        .fcntl(1, 0, 1)
        .wait(5)
        .motor_module(true)
        .close(1, 0)
        .motor_module(true)
        .motor_module(true)
        .open_motor(0, 1)
        .interrupt_module(false)
        .close(0, 0)
        .motor_module(false)
        .interrupt_module(false)
        .motor_module(true)
        .interrupt_module(true)
        .interrupt_module(true)
        .motor_module(true)
        .open_motor(0, 2)
        .read(0, 0, kValid, 8);
    add("modules-out-and-in", modules);

    // The servo source held by an armed file with the motor module out (every
    // edge raises it), closed after waits of 0 to 255 us in a 0.1 ms period:
    // edges meet the closes at many points, before and after the release
    // frees the source.
    Program closes(false, 1);
    // A loaded motor module holds source 0, so without this unload the opens below would be
    // refused with -EBUSY.
    closes.motor_module(false);
    // Waits of 0 to 255 us cover a little over two and a half periods of 100 us, and fill the
    // one-byte microsecond field.
    for (unsigned wait = 0; wait < 256; ++wait)
        closes.open_interrupt(1, 0).fcntl(1, 0, 0).fcntl(1, 0, 1).wait(0, wait).close(1, 0);
    add("armed-servo-source-closed-at-edges", closes);

    Program memory(false, 2);
    memory.fail_kmalloc(1)
        .open_motor(0, 0)
        .fail_kmalloc(3)
        .open_motor(0, 0)
        .open_motor(0, 1)
        .fail_kmalloc(1)
        .motor_module(false);
    // Both axes are closed first, since an open file would have the unload refused before the
    // failing allocation is reached. The motor module is then loaded twice: the second load is a
    // retry if the first ran out of memory, and otherwise gives -EEXIST.
    memory.close(0, 0)
        .close(0, 1)
        .motor_module(false)
        .fail_kmalloc(2)
        .motor_module(true)
        .motor_module(true)
        .open_motor(1, 3)
        .read(1, 0, kValid, 8);
    add("no-memory", memory);

    // Every getter after set-ups the model follows: position, offset and calibration.
    Program getters(false, 1);
    // Two of the values are negative: the offset 0xFFF0 is taken as a signed 16-bit number, -16,
    // and 0xFFFFFF00 is -256 as a signed 32-bit one.
    getters.open_motor(0, 2)
        .ioctl(0, 0, MIVO_MOTOR_SET_POSITION, kValid, kRawWord0, 1000)
        .ioctl(0, 0, MIVO_MOTOR_SET_BEMF_OFFSET, kValid, kRawWord0, 0xFFF0)
        .ioctl(0, 0, MIVO_MOTOR_SET_BEMF_CALIBRATE, kValid, kRawWord0, 3000)
        .ioctl(0, 0, MIVO_MOTOR_SET_PWM, kValid, kRawWord0, 0xFFFFFF00)
        .wait(5);
    // Commands from 20 upward are replaced by GET_BEMF. The extra 30 us on top of a whole period
    // moves the next command to a different point of the period.
    for (std::uint32_t c = 0; c < MIVO_MOTOR_COMMANDS; ++c)
        getters.ioctl(0, 0, c < 20 ? c : MIVO_MOTOR_GET_BEMF, kValid, kValid).wait(1, 30);
    getters.read(0, 0, kValid, 40).write(0, 0, kValid, 40).wait(3).read(0, 0, kValid, 80);
    add("getters-and-samples", getters);

    // A source whose pending bit never clears: quarantined once armed and
    // pending, again after the holder closed and the next one armed it.
    Program stuck;
    // The bit is allowed to clear again before the second holder closes, so the third one arms a
    // source that is no longer stuck.
    stuck.open_interrupt(1, 3)
        .fcntl(1, 0, 0)
        .fcntl(1, 0, 1)
        .raise(3)
        .stick(3, true)
        .raise(3)
        .raise(3)
        .fcntl(1, 0, 2) // off and on again: the quarantine holds until the close
        .fcntl(1, 0, 1)
        .raise(3)
        .close(1, 0)
        .open_interrupt(0, 3)
        .fcntl(0, 0, 0)
        .fcntl(0, 0, 1)
        .stick(3, false)
        .raise(3)
        .close(0, 0)
        .open_interrupt(2, 3)
        .fcntl(2, 0, 0)
        .fcntl(2, 0, 1)
        .raise(3);
    add("stuck-source", stuck);

    Program unload;
    // Unloading the interrupt module this way also closes the motor files and unloads the motor
    // module. Both are therefore loaded again, the interrupt module first because the motor module
    // needs it.
    unload.open_motor(0, 1)
        .unload_open(true)
        .motor_module(true)
        .open_motor(1, 0)
        .open_interrupt(0, 4)
        .unload_open(false)
        .interrupt_module(true)
        .motor_module(true)
        .open_motor(0, 3)
        .read(0, 0, kValid, 8);
    add("unload-with-a-file-open", unload);

    for (bool restart : {false, true}) {
        Program wakeups(restart, 3);
        wakeups.open_motor(0, 1).open_interrupt(1, 6).fcntl(1, 0, 0).fcntl(1, 0, 1);
        // The signal is set up before the read it should hit, as it fires after the next servo
        // edge. Odd points send SIGIO and even ones SIGUSR1.
        for (unsigned point : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 32u})
            wakeups.signal_at_wakeup(0, point % 2, point).read(0, 0, kValid, 24).wait(2);
        wakeups.signal_at_wakeup(0, 0, 4).write(0, 0, kValid, 300).wait(10);
        add(restart ? "signals-at-wake-ups-restart" : "signals-at-wake-ups", wakeups);
    }

    // Module starts that meet a refused region or claim, and the kernel
    // client's calls with bad sources, free and held ones.
    Program regions(false, 1);
    // Kind 3 fails the device number region and kind 4 a claimed range. For the motor module a
    // refused first claim stops the load with -EBUSY and a refused second is skipped; for the
    // interrupt module it is the other way round. The client call in between finds no interrupt
    // module, so the client's own load gives -ENOENT.
    regions.motor_module(false)
        .load_with_fault(true, 3, 1)
        .load_with_fault(true, 4, 1)
        .load_with_fault(true, 4, 2)
        .motor_module(false)
        .interrupt_module(false)
        .client(0, 3)
        .fail_kmalloc(1)
        .interrupt_module(true)
        .load_with_fault(false, 3, 1)
        .load_with_fault(false, 4, 2)
        .load_with_fault(false, 4, 1)
        .motor_module(true)
        .open_interrupt(1, 6)
        .fcntl(1, 0, 2)
        .write(1, 0, kValid, 8);
    for (unsigned call = 0; call < 5; ++call) {
        // Source 0 belongs to the motor module and 6 to the file opened above, so only register is
        // tried on them, expecting -EBUSY. Source 9 is free: register succeeds and the other calls
        // give -EACCES. 16 and 255 are out of range and give -EINVAL; unregister and time see 255
        // as -1.
        for (std::uint8_t source :
             {std::uint8_t(0), std::uint8_t(6), std::uint8_t(9), std::uint8_t(16), std::uint8_t(255)})
            regions.client(call, source, std::uint8_t(call));
    }
    regions.open_motor(0, 1).read(0, 0, kValid, 8).wait(3);
    add("region-faults-and-client-calls", regions);

    Program faults(false, 1);
    // Kinds 0, 1 and 2 fail an ioremap, a cdev_add and a request_irq. A failed cdev_add leaves out
    // just one device: with the second one failing, axis 1 gives -ENXIO while axis 2 opens, and
    // with the fifth, source 4 is missing and source 5 works. Unmapping the buffer is a toggle, so
    // the second call of a pair maps the page again for the next read.
    faults.motor_module(false)
        .load_with_fault(true, 0, 1)
        .load_with_fault(true, 0, 2)
        .motor_module(false)
        .load_with_fault(true, 1, 2)
        .open_motor(0, 1)
        .open_motor(0, 2)
        .unload_open(true)
        .interrupt_module(false)
        .load_with_fault(false, 2, 1)
        .load_with_fault(false, 0, 2)
        .load_with_fault(false, 0, 1)
        .interrupt_module(false)
        .load_with_fault(false, 1, 5)
        .open_interrupt(1, 4)
        .open_interrupt(1, 5)
        .motor_module(true)
        .open_motor(0, 0)
        .read(0, 0, kValid, 400)
        .unmap_buffer(0)
        .wait(30)
        .unmap_buffer(0)
        .read(0, 0, kOdd, 400)
        .unmap_buffer(2)
        .wait(30)
        .unmap_buffer(2)
        .read(0, 0, kValid, 8);
    add("faults-at-load-and-buffers-unmapped", faults);
    return seeds;
}

} // namespace mivo::fuzz
