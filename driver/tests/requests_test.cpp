/*
 * Drives the driver's device control requests end to end on a simulated machine: each test builds
 * a Rig, brings up board 0 with bringUp, and makes clients as Proc objects whose construction
 * opens the device, with the result kept in openStatus. Requests go out through call, which passes
 * a list of 32-bit words in the client's one buffer, or through direct, which hands over a
 * separate data buffer; replies are read back with word. Word 0 of a reply holds the driver's own
 * status, while the returned k::Status is the transport result, so a refused handle often shows as
 * kSuccess with statusInvalidHandle in word 0. rig.machine.armFault makes a named kernel call fail
 * so the tests can check clean-up, and clearFaults follows before later steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rig.h"

namespace varnholt::test {
namespace {

// Lays out a create or open request: word 0 stays zero for the status, word 1 holds the DSP
// handle, words 2 to 5 take the name, and rest follows from word 6 on. For "amsg" with rest {e,
// kSyncUserEvent} the result is 8 words, with 5 name bytes copied, terminator included.
std::vector<std::uint32_t> named(std::uint32_t handle, const char* name, std::vector<std::uint32_t> rest = {}) {
    std::vector<std::uint32_t> w(6, 0);
    w[1] = handle;
    // At most 16 bytes are copied, so a name of 16 or more characters fills words 2 to 5 with no
    // terminator; a shorter name keeps the zeros the vector started with.
    std::memcpy(&w[2], name, std::min<std::size_t>(std::strlen(name) + 1, 16));
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
}

// Every code: a buffer one byte short of its input or reply is refused; a
// buffer that fits gets the fixed reply length; an unknown code is not
// supported.
TEST(DeviceControl, EveryCodeHasItsShapeAndUnknownCodesAreRefused) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100);
    const std::uint32_t h = a.openDsp(0);
    ASSERT_NE(h, 0u);
    // seen counts every code that has a shape, whatever its method, and is checked against
    // kRequestCodeCount at the end.
    std::size_t seen = 0;
    // requestShape gives null for codes in this range that the driver does not serve, and those
    // are skipped.
    for (std::uint32_t code = 0x222000; code < 0x222400; ++code) {
        const RequestShape* s = requestShape(code);
        if (!s) continue;
        ++seen;
        SCOPED_TRACE(testing::Message() << std::hex << code);
        // The low two bits of a control code name its transfer method; only method 0, where input
        // and output share one system buffer, is checked here.
        const std::uint32_t method = code & 3;
        if (method != 0) continue;   // the direct data requests have their own tests
        // The fitting size is the larger of input and reply length and never less than 8 bytes, so
        // the status word and handle word always fit.
        const std::uint32_t fits = std::max({s->input, s->reply, 8u});
        std::uint32_t returned = 0;
        // An exact shape accepts only its reply length: 4 bytes less and 4 bytes more are both
        // refused.
        if (s->exact) {
            EXPECT_EQ(a.call(code, {0, h}, s->reply - 4, &returned), k::kInvalidUserBuffer);
            EXPECT_EQ(a.call(code, {0, h}, s->reply + 4, &returned), k::kInvalidUserBuffer);
        } else if (std::max(s->input, s->reply) > 0) {
            k::ProcessScope scope(&a.process);
            // Passing fits - 1 as both lengths leaves the buffer one byte short of whichever
            // length is larger.
            EXPECT_EQ(k::deviceIoControl(a.handle, code, a.buffer, fits - 1, a.buffer, fits - 1, &returned),
                      k::kInvalidUserBuffer);
        }
        // Each refusal must report zero bytes returned; for exact shapes this checks the later of
        // the two calls.
        EXPECT_EQ(returned, 0u);
        // Close, stop and reset are kept out of the success check, since close ends h for the
        // codes still to come and stop and reset change the DSP's state.
        if (code == kIoctlDSPClose || code == kIoctlDSPStop || code == kIoctlDSPReset) continue;
        // Word 1 carries h and the rest is zero; the request must pass at the transport level and
        // report exactly the shape's reply length, even if word 0 holds a driver error.
        const k::Status st = a.call(code, {0, h, 0, 0, 0, 0, 0, 0, 0, 0}, fits, &returned);
        EXPECT_EQ(st, k::kSuccess);
        EXPECT_EQ(returned, s->reply);
    }
    // A shape outside the scanned range, or a mismatched count, would make this differ.
    EXPECT_EQ(seen, kRequestCodeCount);
    // These codes, 0 among them, must be answered kNotSupported; returned starts at 99 so the
    // check shows it written back as 0.
    for (std::uint32_t code : {0x222000u, 0x222008u, 0x222398u, 0x22231Du, 0u}) {
        std::uint32_t returned = 99;
        EXPECT_EQ(a.call(code, {0, h}, 64, &returned), k::kNotSupported);
        EXPECT_EQ(returned, 0u);
    }
}

// A caller may pass one buffer both ways or two: every code answers the same
// status and reply length either way, and the words reach the output buffer.
TEST(DeviceControl, OneBufferOrTwoAnswerAlike) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100);
    const std::uint32_t h = a.openDsp(0);
    ASSERT_NE(h, 0u);
    for (std::uint32_t code = 0x222000; code < 0x222400; ++code) {
        const RequestShape* s = requestShape(code);
        // The same filter as the test above: method 0 codes that have a shape, except close, stop
        // and reset.
        if (!s || (code & 3) != 0) continue;
        if (code == kIoctlDSPClose || code == kIoctlDSPStop || code == kIoctlDSPReset) continue;
        SCOPED_TRACE(testing::Message() << std::hex << code);
        const std::uint32_t fits = std::max({s->input, s->reply, 8u});
        std::uint32_t one = 0, two = 0;
        // The answer through call, with one buffer passed both ways, is the reference for the
        // two-buffer call below.
        const k::Status st1 = a.call(code, {0, h, 0, 0, 0, 0, 0, 0, 0, 0}, fits, &one);
        // A separate output buffer of the same size, filled with 0xAB so bytes the driver never
        // writes stay recognisable.
        auto* out = static_cast<std::uint32_t*>(a.allocate(fits));
        k::ProcessScope scope(&a.process);
        std::uint32_t* in = a.buffer;
        std::memset(in, 0, fits);
        in[1] = h;
        std::memset(out, 0xAB, fits);
        // The input always holds at least the status and handle words, even for shapes that take
        // no input.
        const std::uint32_t inLength = std::max(s->input, 8u);
        const k::Status st2 = k::deviceIoControl(a.handle, code, in, inLength, out, fits, &two);
        EXPECT_EQ(st2, st1);
        EXPECT_EQ(two, one);
        // Bytes past the reply are left as they were.
        if (two < fits) {
            // Index two is the first byte past the reply; with a 12-byte reply in a 44-byte
            // buffer, out[12] must still read 0xAB.
            EXPECT_EQ(reinterpret_cast<std::uint8_t*>(out)[two], 0xAB);
        }
    }
}

TEST(DeviceControl, NegotiateVersionAndDspOpenAnswers) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100);
    // Each row gives a client's major and minor version and the status expected in word 0; only
    // 6.2 gets 0, while 5.2 and 6.3 get two different nonzero statuses.
    const struct {
        std::uint32_t major, minor, status;
    } versions[] = {{6, 2, 0}, {5, 2, 8}, {6, 3, 9}};
    for (const auto& v : versions) {
        // Whatever the client asks for, words 2 to 4 come back as the driver's own 6, 2 and 4.
        a.call(kIoctlNegotiateVersion, {0, 0, v.major, v.minor});
        EXPECT_EQ(a.word(0), v.status);
        EXPECT_EQ(a.word(2), 6u);
        EXPECT_EQ(a.word(3), 2u);
        EXPECT_EQ(a.word(4), 4u);
    }
    // Only board 0 is brought up, so the DSP count in word 1 is 1.
    a.call(kIoctlDSPGetNum, {});
    EXPECT_EQ(a.word(1), 1u);
    // With only DSP 0 up, the numbers 1, 32 and 0xFFFFFFFF all answer statusNoDevice.
    for (std::uint32_t n : {32u, 1u, 0xFFFFFFFFu}) {
        a.call(kIoctlDSPOpen, {0, n});
        EXPECT_EQ(a.word(0), statusNoDevice) << n;
    }
    // A close of handle 0 is answered with statusDeviceGoing, not statusInvalidHandle.
    a.call(kIoctlDSPClose, {0, 0});
    EXPECT_EQ(a.word(0), statusDeviceGoing);
    const std::uint32_t h = a.openDsp(0);
    // A second open by the same client returns the same handle but still adds to openCount, so two
    // opens need two closes.
    EXPECT_EQ(a.openDsp(0), h) << "one handle per client and DSP";
    EXPECT_EQ(rig.device(0)->openCount.load(), 2u);
    a.call(kIoctlDSPClose, {0, h});
    a.call(kIoctlDSPClose, {0, h});
    // The second close brings the count to 0, and that signals noClient.
    EXPECT_EQ(rig.device(0)->openCount.load(), 0u);
    EXPECT_TRUE(rig.device(0)->noClient.signalled());
    // Once the count is 0 the handle is gone, so a third close is refused and the count stays at
    // 0.
    a.call(kIoctlDSPClose, {0, h});
    EXPECT_EQ(a.word(0), statusInvalidHandle) << "the count never drops below 0";
    EXPECT_EQ(rig.device(0)->openCount.load(), 0u);
}

TEST(DeviceControl, DspOpenDuringAStopAnswers20) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    ASSERT_EQ(rig.send(0, k::kMnQueryStopDevice), k::kSuccess);
    Proc a(100), b(101);
    ASSERT_NE(a.openDsp(0), 0u);
    TMManDevice* d = rig.device(0);
    // The stop runs on its own thread so the test can act while it is under way; the loop below
    // waits until the driver has set stopFlag.
    std::jthread stopper([&] { rig.send(0, k::kMnStopDevice); });
    while (!d->stopFlag.load()) std::this_thread::yield();
    // While the stop is pending, a new open by another client answers statusDeviceGoing.
    b.call(kIoctlDSPOpen, {0, 0});
    EXPECT_EQ(b.word(0), statusDeviceGoing);
    a.close();
    stopper.join();
    // Once the stop has finished the core is released, so the same open now answers
    // statusNoDevice.
    EXPECT_FALSE(d->coreHeld);
    b.call(kIoctlDSPOpen, {0, 0});
    EXPECT_EQ(b.word(0), statusNoDevice) << "no core after the stop";
}

TEST(DeviceControl, EachProcessHasItsOwnSlotAndViewsAndTheTwentyFirstOpenFails) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    std::vector<std::unique_ptr<Proc>> procs;
    // Twenty clients fill every client slot, and each of their opens must succeed.
    for (std::uint32_t i = 0; i < 20; ++i) {
        procs.push_back(std::make_unique<Proc>(200 + i));
        ASSERT_EQ(procs.back()->openStatus, k::kSuccess) << i;
    }
    Proc late(300);
    // The twenty-first client is refused with kStatusOpenFail, and the trace names the cause.
    EXPECT_EQ(late.openStatus, kStatusOpenFail);
    EXPECT_TRUE(rig.traced("tmman:tmmanOpen:NoMoreClientsFree\n"));
    // A refused open maps nothing into the process, which keeps only the request buffer Proc
    // allocated itself.
    EXPECT_EQ(late.process.mappingCount(), 1u) << "only its own buffer";
    // MMIO, SDRAM and MemoryBlock views and the request buffer.
    EXPECT_EQ(procs[0]->process.mappingCount(), 4u);
    // Word 5 of the DSPInfo reply is the MMIO view's user address; it differs between clients and
    // is mapped only in its own process.
    const std::uint32_t h0 = procs[0]->openDsp(0), h1 = procs[1]->openDsp(0);
    procs[0]->call(kIoctlDSPInfo, {0, h0});
    const std::uint32_t mmio0 = procs[0]->word(5);
    procs[1]->call(kIoctlDSPInfo, {0, h1});
    EXPECT_NE(mmio0, procs[1]->word(5));
    EXPECT_TRUE(procs[0]->process.mapped(mmio0, 4));
    EXPECT_FALSE(procs[1]->process.mapped(mmio0, 4));
    // The view is the board's MMIO.
    rig.boards[0]->mmio()[0x100] = 0x5A;
    EXPECT_EQ(reinterpret_cast<volatile std::uint8_t*>(std::uintptr_t(mmio0))[0x100], 0x5A);
    // Destroying a Proc closes its client, so its slot is free for the next open.
    procs[5].reset();
    Proc again(301);
    EXPECT_EQ(again.openStatus, k::kSuccess) << "a freed slot is taken again";
}

TEST(DeviceControl, OpenFailuresLeaveNoClientAndNoView) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    // The pool total is taken once, and each failed open must bring it back to exactly this value.
    const std::size_t pool = rig.machine.poolBytes(kPoolTag);
    for (std::uint32_t nth : {1u, 2u, 3u}) {
        SCOPED_TRACE(nth);
        // The nth mapping made at open fails: 1 is the MMIO view, 2 the SDRAM view and 3 the
        // memory block, matching the trace names below.
        rig.machine.armFault("mapLockedPagesToUser", nth);
        Proc a(100);
        rig.machine.clearFaults();
        EXPECT_EQ(a.openStatus, kStatusOpenFail);
        // Views mapped before the failure are undone, leaving only the client's own buffer.
        EXPECT_EQ(a.process.mappingCount(), 1u);
        EXPECT_EQ(rig.machine.poolBytes(kPoolTag), pool);
        // Index 0 is never read, since nth starts at 1.
        const char* what[] = {"", "MMIO", "SDRAM", "MEMORY"};
        EXPECT_TRUE(rig.traced(std::string("tmman:tmmanOpen:sectionMapPhysicalAddress:") + what[nth] + ":FAIL\n"));
    }
}

TEST(DeviceControl, DspInformationRequests) {
    const std::string key = std::string(kParameters) + "\\Device0";
    // The registry sets a DRAM offset of 0x1000 and a length of 0x100000, and the SDRAM window
    // follows both.
    Rig rig({boardNumber(0)}, {{key, "TM32DramOffset", 0x1000, {}}, {key, "TM32DramLen", 0x100000, {}}});
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100);
    const std::uint32_t h = a.openDsp(0);
    const sim::BoardDesc& b = rig.boards[0]->desc();
    a.call(kIoctlDSPInfo, {0, h}, 92);
    EXPECT_EQ(a.word(0), 0u);
    const std::uint32_t sdramUser = a.word(2);
    // Word 3 is the window's physical start, the board's SDRAM base plus 0x1000, and word 4 is its
    // length.
    EXPECT_EQ(a.word(3), b.sdramPhysical + 0x1000);
    EXPECT_EQ(a.word(4), 0x100000u);
    EXPECT_EQ(a.word(6), b.mmioPhysical);
    EXPECT_EQ(a.word(7), b.mmioBytes);
    EXPECT_EQ(a.word(8), b.classRevision);
    EXPECT_EQ(a.word(9), b.subsystem);
    EXPECT_EQ(a.word(10), 0u);
    EXPECT_EQ(a.word(11), 0x54051131u);
    // Board byte 0x1010 lies 0x10 into a window that starts at 0x1000, so the user view shows it
    // at offset 0x10.
    rig.boards[0]->sdram()[0x1010] = 0x77;
    EXPECT_EQ(reinterpret_cast<volatile std::uint8_t*>(std::uintptr_t(sdramUser))[0x10], 0x77)
        << "the SDRAM window's user address";

    a.call(kIoctlDSPSetInternalInfo, {0, h, 0x11, 0x22}, 44);
    // The load's words 2 to 5 are 2, 3, 7 and the start address 0x1234; the hal keeps the start, 3
    // and 7 come back in internal info words 5 and 6, and 2 becomes the endianness read below.
    a.call(kIoctlDSPLoad, {0, h, 2, 3, 7, 0x1234}, 24);
    EXPECT_EQ(rig.device(0)->hal->startAddress, 0x1234u);
    a.call(kIoctlDSPGetInternalInfo, {0, h}, 44);
    // Words 2 and 3 echo the SetInternalInfo values 0x11 and 0x22.
    EXPECT_EQ(a.word(2), 0x11u);
    EXPECT_EQ(a.word(3), 0x22u);
    EXPECT_EQ(a.word(5), 3u);
    EXPECT_EQ(a.word(6), 7u);
    EXPECT_EQ(a.word(7), rig.device(0)->sharedAddress);
    EXPECT_TRUE(a.process.mapped(a.word(8), rig.device(0)->memoryBlockSize));
    EXPECT_EQ(a.word(9), rig.device(0)->memoryBlockDsp);
    EXPECT_EQ(a.word(10), rig.device(0)->memoryBlockSize);
    a.call(kIoctlDSPGetEndianess, {0, h});
    EXPECT_EQ(a.word(2), 2u);
    // Load2 with 1 in word 2 sets the endianness to 1.
    a.call(kIoctlDSPLoad2, {0, h, 1, 3, 7, 0x1234}, 24);
    a.call(kIoctlDSPGetEndianess, {0, h});
    EXPECT_EQ(a.word(2), 1u);

    a.call(kIoctlDSPGetAdapterInfo, {0, h}, 116);
    // Adapter info words 6 and 7 echo the registry's offset and length.
    EXPECT_EQ(a.word(4), b.sdramBytes);
    EXPECT_EQ(a.word(6), 0x1000u);
    EXPECT_EQ(a.word(7), 0x100000u);
    EXPECT_EQ(a.word(8), 0xF0000u);

    a.call(kIoctlGetRegistryPath, {0, h}, 520);
    const char* bytes = reinterpret_cast<const char*>(a.buffer);
    EXPECT_STREQ(bytes + 8, "System\\CurrentControlSet\\Services\\Varnholt\\Parameters\\Device0");
    EXPECT_STREQ(bytes + 264, bytes + 8);

    a.call(kIoctlXIOInfo, {0, h}, 20);
    EXPECT_EQ(a.word(2), 0u) << "no XIO";
    EXPECT_EQ(a.word(4), 0u);

    a.call(kIoctlDSPStatus, {0, h});
    // Status word 2 reads 1 before the start, 2 after it and 1 again after the stop.
    EXPECT_EQ(a.word(2), 1u);
    a.call(kIoctlDSPStart, {0, h});
    EXPECT_EQ(a.word(0), 0u);
    a.call(kIoctlDSPStatus, {0, h});
    EXPECT_EQ(a.word(2), 2u);
    a.call(kIoctlDSPStop, {0, h});
    a.call(kIoctlDSPStatus, {0, h});
    EXPECT_EQ(a.word(2), 1u);
}

TEST(DeviceControl, SdramReadAndWriteStayInsideTheWindow) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100);
    const std::uint32_t h = a.openDsp(0);
    // The SDRAM size sets the edges tried in the rows below.
    const std::uint32_t length = static_cast<std::uint32_t>(rig.boards[0]->desc().sdramBytes);
    auto* data = static_cast<std::uint8_t*>(a.allocate(0x3000));
    for (int i = 0; i < 0x3000; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    std::uint32_t returned = 99;
    // Spans pages that are rarely consecutive in physical memory.
    EXPECT_EQ(a.direct(kIoctlWriteSDRAM, {h, 0x2004}, data + 4, 0x2ff8, &returned), k::kSuccess);
    // A write reports no bytes returned, while the read below reports its full length of 0x2ff0.
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(std::memcmp(rig.boards[0]->sdram() + 0x2004, data + 4, 0x2ff8), 0);
    // Zeroing first makes sure the compared bytes come from the read.
    std::memset(data, 0, 0x3000);
    EXPECT_EQ(a.direct(kIoctlReadSDRAM, {h, 0x2004}, data + 8, 0x2ff0, &returned), k::kSuccess);
    EXPECT_EQ(returned, 0x2ff0u);
    EXPECT_EQ(std::memcmp(rig.boards[0]->sdram() + 0x2004, data + 8, 0x2ff0), 0);
    // Each row is an offset and length against the SDRAM size: length - 4 with 8 bytes runs 4 past
    // the end, length - 8 with 8 ends exactly at it, 0xFFFFFFFC plus 8 wraps past 2^32 to 4, and
    // an offset equal to the length starts past the end.
    const struct {
        std::uint32_t offset, length;
        k::Status status;
    } rows[] = {
        {length - 4, 8, k::kInvalidUserBuffer},
        {length - 8, 8, k::kSuccess},
        {0xFFFFFFFC, 8, k::kInvalidUserBuffer},
        {length, 4, k::kInvalidUserBuffer},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.offset);
        for (std::uint32_t code : {kIoctlReadSDRAM, kIoctlWriteSDRAM})
            EXPECT_EQ(a.direct(code, {h, r.offset}, data, r.length), r.status);
    }
    // Flipping bit 5 of the handle gives a value the driver does not know.
    EXPECT_EQ(a.direct(kIoctlReadSDRAM, {h ^ 0x20, 0}, data, 8), k::kInvalidHandle);
    // When mapIoSpace fails, the whole transfer fails with kUnsuccessful.
    rig.machine.armFault("mapIoSpace");
    EXPECT_EQ(a.direct(kIoctlReadSDRAM, {h, 0}, data, 8), k::kUnsuccessful) << "the data buffer cannot be mapped";
    rig.machine.clearFaults();
}

TEST(DeviceControl, DebugRequests) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100);
    const std::uint32_t h = a.openDsp(0);
    // Until the DSP program leaves a descriptor, the first target buffer request answers
    // statusDebugBufferNotFound.
    a.call(kIoctlDebugTargetBuffer1, {0, h});
    EXPECT_EQ(a.word(0), statusDebugBufferNotFound);
    // A descriptor the DSP program left in SDRAM.
    std::uint8_t* sdram = rig.boards[0]->sdram();
    // The descriptor sits at SDRAM 0x400: its name first, then from byte 64 five words, where word
    // 3 (0x20) comes back in reply word 5 and word 4 holds a DSP address.
    std::memcpy(sdram + 0x400, kTargetBuffer2Name, sizeof kTargetBuffer2Name);
    // DSP addresses for SDRAM start at the hal's sdramPhysical, so dspBase + 0x800 is reported as
    // offset 0x800.
    const std::uint32_t dspBase = static_cast<std::uint32_t>(rig.device(0)->hal->sdramPhysical);
    const std::uint32_t words[] = {0, 0, 0x100, 0x20, dspBase + 0x800};
    std::memcpy(sdram + 0x400 + 64, words, sizeof words);
    a.call(kIoctlDebugTargetBuffer2, {0, h});
    EXPECT_EQ(a.word(0), 0u);
    EXPECT_EQ(a.word(2), 0u) << "not wrapped";
    EXPECT_EQ(a.word(4), 0x800u);
    EXPECT_EQ(a.word(5), 0x20u);

    // The text holds format specifiers, which show whether the driver prints it as plain data or
    // as a format.
    const char text[] = "%s%n%x from the client\n";
    k::ProcessScope scope(&a.process);
    auto* buffer = reinterpret_cast<char*>(a.buffer);
    std::memcpy(buffer, text, sizeof text);
    std::uint32_t returned = 99;
    // An input length of 10 covers only "%s%n%x fro", and the request has no output buffer.
    EXPECT_EQ(k::deviceIoControl(a.handle, kIoctlDebugPrintf, buffer, 10, nullptr, 0, &returned), k::kSuccess);
    EXPECT_EQ(returned, 0u);
    // The 32784 bytes are an 8-byte header, the 32768-byte ring from byte 8, and two words after
    // it: word 8194, the length of the older wrapped part, and word 8195, the length of the newest
    // text from the ring's start.
    a.call(kIoctlDebugHostBuffer, {}, 32784);
    const std::string ring(reinterpret_cast<const char*>(a.buffer) + 8, a.word(8195));
    EXPECT_NE(ring.find("%s%n%x fro"), std::string::npos) << "printed as data, cut at its length";
    EXPECT_EQ(ring.find("%s%n%x from"), std::string::npos);
    // Word 8194 is 0, so the ring has not wrapped yet.
    EXPECT_EQ(a.word(8194), 0u);
}

TEST(DeviceControl, HostBufferIsCopiedWholeWhileTracesAreWritten) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100);
    // Every line is 32 bytes of one letter and a line end; a copy taken while
    // another line is written would show a line of mixed letters.
    std::atomic<bool> stop{false};
    // The writer runs until stop is set, and each line is 31 copies of the next letter plus a
    // newline.
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            const std::string line(31, static_cast<char>('a' + i % 26));
            tracePrintf("%s\n", line.c_str());
        }
    });
    for (int round = 0; round < 200; ++round) {
        a.call(kIoctlDebugHostBuffer, {}, 32784);
        ASSERT_EQ(a.word(0), 0u);
        const auto* text = reinterpret_cast<const char*>(a.buffer) + 8;
        // The newest text starts at the ring's beginning and runs for word 8195 bytes.
        std::string ring(text, a.word(8195));
        ring.insert(0, text + a.word(8195), a.word(8194));  // older part first
        // Text before the first newline may be the tail of a line cut by the wrap, so checking
        // starts after it; the break leaves out a line with no newline after it.
        std::size_t from = ring.find('\n');
        while (from != std::string::npos) {
            const std::size_t end = ring.find('\n', from + 1);
            if (end == std::string::npos) break;
            const std::string line = ring.substr(from + 1, end - from - 1);
            // The driver's own lines (start-up, requests) are left aside.
            const bool letters = !line.empty() && line.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
            if (letters) {
                // Any line made only of letters must be one letter 31 times; a torn copy would
                // show a mix or a wrong length.
                ASSERT_EQ(line, std::string(31, line.front())) << "round " << round;
            }
            from = end;
        }
    }
    stop = true;
    writer.join();
}

TEST(DeviceControl, PhysicalBufferStaysLockedUntilReplacedOrItsClientCloses) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100), b(101);
    auto* data = static_cast<std::uint8_t*>(a.allocate(0x2000));
    std::uint32_t returned = 0;
    // The driver locks all 0x2000 bytes and reports that length as returned.
    EXPECT_EQ(a.direct(kIoctlSetPhysicalBuffer, {}, data, 0x2000, &returned), k::kSuccess);
    EXPECT_EQ(returned, 0x2000u);
    // The locked buffer lives in the driver's global state, not in one client, so client b can ask
    // for it.
    TMManGlobal* g = tmmanGlobal();
    ASSERT_NE(g->physicalMdl, nullptr);
    EXPECT_TRUE(g->physicalMdl->locked);
    b.call(kIoctlGetPhysicalBuffer, {});
    // Word 1 of GetPhysicalBuffer is the physical address of the buffer's first page.
    EXPECT_EQ(b.word(1), g->physicalMdl->pages[0]);
    // The DSP writes there: the client sees it.
    *rig.machine.physicalView(b.word(1), 4) = 0xAB;
    EXPECT_EQ(data[0], 0xAB);
    // Closing the client that set the buffer unlocks and drops it, so word 1 reads 0.
    a.close();
    b.call(kIoctlGetPhysicalBuffer, {});
    EXPECT_EQ(b.word(1), 0u);
    EXPECT_EQ(g->physicalMdl, nullptr);
}

TEST(DeviceControl, FrameMemoryWindows) {
    Rig rig;
    Proc early(99);
    // A client made before bringUp finds no reservation, so VideoPrevMemory leaves 0 in word 0.
    early.call(kIoctlVideoPrevMemory, {});
    EXPECT_EQ(early.word(0), 0u) << "no reservation yet";
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100), b(101);
    const std::uint32_t ha = a.openDsp(0), hb = b.openDsp(0);
    TMManGlobal* g = tmmanGlobal();
    TMManDevice* d = rig.device(0);
    // Counting mappings here shows that each window adds exactly one.
    const std::size_t before = a.process.mappingCount();
    // P can be mapped without mapping Vd first; word 0 is the user address and word 1 the window's
    // bus address.
    EXPECT_EQ(a.call(kIoctlPMemory, {0, ha}, 8), k::kSuccess) << "P without Vd";
    const std::uint32_t pUser = a.word(0);
    EXPECT_EQ(a.word(1), static_cast<std::uint32_t>(d->windowBBus));
    EXPECT_EQ(a.call(kIoctlVdMemory, {0, ha}, 8), k::kSuccess);
    const std::uint32_t vdUser = a.word(0);
    EXPECT_EQ(a.word(1), static_cast<std::uint32_t>(d->windowABus));
    EXPECT_EQ(a.call(kIoctlVideoPrevMemory, {}, 8), k::kSuccess);
    const std::uint32_t vpUser = a.word(0);
    EXPECT_EQ(a.word(1), static_cast<std::uint32_t>(g->reservationBus));
    auto* p = reinterpret_cast<volatile std::uint8_t*>(std::uintptr_t(pUser));
    auto* vd = reinterpret_cast<volatile std::uint8_t*>(std::uintptr_t(vdUser));
    auto* vp = reinterpret_cast<volatile std::uint8_t*>(std::uintptr_t(vpUser));
    // The offsets show the layout: P starts at Vd's byte 0xE0000, Vd's byte 0 is the reservation's
    // byte 0x400000, and the VideoPrev view covers the reservation from byte 0 up to at least
    // 0x3FFFFF.
    p[0] = 0x42;
    EXPECT_EQ(vd[0xE0000], 0x42) << "P lies inside Vd from its byte 0xE0000 on";
    vd[0] = 0x17;
    EXPECT_EQ(g->reservation[0x400000], 0x17);
    vp[0x3FFFFF] = 0x99;
    EXPECT_EQ(g->reservation[0x3FFFFF], 0x99);
    EXPECT_EQ(a.process.mappingCount(), before + 3);

    EXPECT_EQ(b.call(kIoctlVdMemory, {0, hb}, 8), k::kSuccess);
    const std::uint32_t vdB = b.word(0);
    // With the mapping failing, P answers kUnsuccessful and both reply words are cleared.
    rig.machine.armFault("mapLockedPagesToUser");
    EXPECT_EQ(b.call(kIoctlPMemory, {0, hb}, 8), k::kUnsuccessful);
    EXPECT_EQ(b.word(0), 0u);
    EXPECT_EQ(b.word(1), 0u);
    rig.machine.clearFaults();
    // B presenting A's DSP handle gets kUnsuccessful as the transport status.
    EXPECT_EQ(b.call(kIoctlVdMemory, {0, ha}, 8), k::kUnsuccessful) << "A's handle";

    // A's close unmaps all three windows; B's Vd view still maps the same reservation bytes, so it
    // reads the 0x17 that A wrote through vd[0].
    a.close();
    EXPECT_FALSE(a.process.mapped(vdUser, 1)) << "close undoes the windows";
    EXPECT_FALSE(a.process.mapped(pUser, 1));
    EXPECT_FALSE(a.process.mapped(vpUser, 1));
    EXPECT_EQ(a.process.mappingCount(), 1u);
    EXPECT_TRUE(b.process.mapped(vdB, kVdBytes)) << "B's mapping is B's";
    EXPECT_EQ(reinterpret_cast<volatile std::uint8_t*>(std::uintptr_t(vdB))[0], 0x17);
}

TEST(DeviceControl, MapSdramOnRequest) {
    // With MapSDRAM set to 0, the SDRAM is left out of the views made at open.
    Rig rig({boardNumber(0)}, {parameter("MapSDRAM", 0)});
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100);
    EXPECT_EQ(a.process.mappingCount(), 3u) << "no SDRAM view at open";
    const std::uint32_t h = a.openDsp(0);
    // The map request adds a view and maps the window's user address from DSPInfo word 2 for word
    // 4 bytes.
    a.call(kIoctlMapSDRAM, {0, h});
    EXPECT_EQ(a.word(0), 0u);
    EXPECT_EQ(a.process.mappingCount(), 4u);
    a.call(kIoctlDSPInfo, {0, h}, 92);
    EXPECT_TRUE(a.process.mapped(a.word(2), a.word(4)));
    // Unmapping removes the view and the hal's kernel mapping.
    a.call(kIoctlUnmapSDRAM, {0, h});
    EXPECT_EQ(a.process.mappingCount(), 3u);
    EXPECT_EQ(rig.device(0)->hal->sdramKernel, nullptr);
    rig.machine.armFault("mapLockedPagesToUser");
    // When the user mapping fails, the kernel mapping made for it is undone too, and word 0
    // reports statusSectionMapFail.
    a.call(kIoctlMapSDRAM, {0, h});
    rig.machine.clearFaults();
    EXPECT_EQ(a.word(0), statusSectionMapFail);
    EXPECT_EQ(rig.device(0)->hal->sdramKernel, nullptr) << "the layer's mapping undone";
    // A retry after the failure maps as usual, and the close then removes both the view and the
    // kernel mapping.
    a.call(kIoctlMapSDRAM, {0, h});
    EXPECT_EQ(a.process.mappingCount(), 4u);
    a.close();
    EXPECT_EQ(a.process.mappingCount(), 1u);
    EXPECT_EQ(rig.device(0)->hal->sdramKernel, nullptr);
}

TEST(DeviceControl, SdramTransfersHoldTheSdramAgainstAnotherClientsUnmap) {
    // With the SDRAM mapped on request, A reads through the mapping B made;
    // B's unmap must not pull it away in the middle of A's transfer.
    Rig rig({boardNumber(0)}, {parameter("MapSDRAM", 0)});
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100), b(101);
    const std::uint32_t ha = a.openDsp(0), hb = b.openDsp(0);
    ASSERT_NE(ha, 0u);
    ASSERT_NE(hb, 0u);
    auto* data = static_cast<std::uint8_t*>(a.allocate(0x1000));
    std::atomic<bool> done{false};
    // B maps and unmaps 200 times, and A keeps transferring until done is set.
    std::jthread mapper([&] {
        for (int i = 0; i < 200; ++i) {
            b.call(kIoctlMapSDRAM, {0, hb});
            b.call(kIoctlUnmapSDRAM, {0, hb});
        }
        done = true;
    });
    int served = 0;
    while (!done) {
        for (std::uint32_t code : {kIoctlReadSDRAM, kIoctlWriteSDRAM, kIoctlDebugTargetBuffer1}) {
            // Each request either succeeds on a live mapping or fails whole with kUnsuccessful;
            // any other status would mean the unmap cut into a transfer.
            const k::Status st = code == kIoctlDebugTargetBuffer1 ? a.call(code, {0, ha})
                                                                  : a.direct(code, {ha, 0}, data, 0x1000);
            EXPECT_TRUE(st == k::kSuccess || st == k::kUnsuccessful) << std::hex << st;
            served += st == k::kSuccess;
        }
    }
    mapper.join();
    // At least one request must have found the SDRAM mapped.
    EXPECT_GT(served, 0);
}

// The objects client A made, by their handles.
struct Objects {
    // Zero marks a handle not yet obtained.
    std::uint32_t dsp = 0, message = 0, event = 0, memory = 0, sgbuffer = 0;
};

// Opens DSP 0 and makes one object of each kind on it, named prefix plus msg, evt, mem or sgb,
// checking word 0 after each create.
Objects makeObjects(Proc& a, const char* prefix) {
    Objects o;
    o.dsp = a.openDsp(0);
    const std::uint32_t e1 = a.process.createEvent(false, false), e2 = a.process.createEvent(false, false);
    std::string n = prefix;
    a.call(kIoctlMessageCreate, named(o.dsp, (n + "msg").c_str(), {e1, kSyncUserEvent}));
    EXPECT_EQ(a.word(0), 0u);
    // Message and event creates return the new handle in word 8; memory and scatter-gather buffer
    // creates return it in word 9.
    o.message = a.word(8);
    a.call(kIoctlEventCreate, named(o.dsp, (n + "evt").c_str(), {e2, kSyncUserEvent}));
    EXPECT_EQ(a.word(0), 0u);
    o.event = a.word(8);
    a.call(kIoctlSharedMemoryCreate, named(o.dsp, (n + "mem").c_str(), {0x100}));
    EXPECT_EQ(a.word(0), 0u);
    o.memory = a.word(9);
    // The scatter-gather buffer covers 0x2000 bytes the client allocated itself, passed as a
    // 32-bit user address.
    auto* user = a.allocate(0x2000);
    a.call(kIoctlSGBufferCreate,
           named(o.dsp, (n + "sgb").c_str(), {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(user)), 0x2000, 0}));
    EXPECT_EQ(a.word(0), 0u);
    o.sgbuffer = a.word(9);
    return o;
}

TEST(Isolation, AnotherClientPresentingAsHandlesGets1AndChangesNothing) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100), b(101);
    const Objects o = makeObjects(a, "a");
    TMManDevice* d = rig.device(0);
    // Internal info is set to 5 and 6, so the check at the end shows that B's row setting 9 and 9
    // changed nothing.
    a.call(kIoctlDSPSetInternalInfo, {0, o.dsp, 5, 6}, 44);
    const struct {
        std::uint32_t code;
        std::vector<std::uint32_t> words;
    } rows[] = {
        {kIoctlDSPClose, {0, o.dsp}},
        {kIoctlDSPLoad, {0, o.dsp, 2, 1, 1, 0x40}},
        {kIoctlDSPLoad2, {0, o.dsp, 2, 1, 1, 0x40}},
        {kIoctlDSPStart, {0, o.dsp}},
        {kIoctlDSPStop, {0, o.dsp}},
        {kIoctlDSPReset, {0, o.dsp}},
        {kIoctlDSPInfo, {0, o.dsp}},
        {kIoctlDSPStatus, {0, o.dsp}},
        {kIoctlDSPGetInternalInfo, {0, o.dsp}},
        {kIoctlDSPSetInternalInfo, {0, o.dsp, 9, 9}},
        {kIoctlDSPGetEndianess, {0, o.dsp}},
        {kIoctlXIOInfo, {0, o.dsp}},
        {kIoctlDSPGetAdapterInfo, {0, o.dsp}},
        {kIoctlGetRegistryPath, {0, o.dsp}},
        {kIoctlMessageCreate, named(o.dsp, "bmsg", {1, kSyncUserEvent})},
        {kIoctlEventCreate, named(o.dsp, "bevt", {1, kSyncUserEvent})},
        {kIoctlSharedMemoryCreate, named(o.dsp, "bmem", {0x100})},
        {kIoctlSharedMemoryOpen, named(o.dsp, "amem")},
        {kIoctlSGBufferCreate, named(o.dsp, "bsgb", {0x1000, 0x1000, 0})},
        {kIoctlDebugTargetBuffer1, {0, o.dsp}},
        {kIoctlDebugTargetBuffer2, {0, o.dsp}},
        {kIoctlMapSDRAM, {0, o.dsp}},
        {kIoctlUnmapSDRAM, {0, o.dsp}},
        {kIoctlMessageDestroy, {0, o.message}},
        {kIoctlMessageSend, {0, o.message, 1, 2, 3, 4, 5, 6}},
        {kIoctlMessageReceive, {0, o.message}},
        {kIoctlEventDestroy, {0, o.event}},
        {kIoctlEventSignal, {0, o.event}},
        {kIoctlSharedMemoryDestroy, {0, o.memory}},
        {kIoctlSharedMemoryGetAddress, {0, o.memory}},
        {kIoctlSGBufferDestroy, {0, o.sgbuffer}},
    };
    const std::uint32_t state = d->dspState, opens = d->openCount.load();
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.code);
        const RequestShape* s = requestShape(row.code);
        // The buffer is at least 64 bytes so named rows fit; each row must pass the transport and
        // carry statusInvalidHandle, with the DSP state and open count unchanged.
        EXPECT_EQ(b.call(row.code, row.words, std::max({s->input, s->reply, 64u})), k::kSuccess);
        EXPECT_EQ(b.word(0), statusInvalidHandle);
        EXPECT_EQ(d->dspState, state);
        EXPECT_EQ(d->openCount.load(), opens);
    }
    // The window and direct SDRAM requests report the refusal as the transport status instead.
    for (std::uint32_t code : {kIoctlVdMemory, kIoctlPMemory})
        EXPECT_EQ(b.call(code, {0, o.dsp}, 8), k::kUnsuccessful);
    auto* data = b.allocate(0x1000);
    for (std::uint32_t code : {kIoctlReadSDRAM, kIoctlWriteSDRAM})
        EXPECT_EQ(b.direct(code, {o.dsp, 0}, data, 8), k::kInvalidHandle);
    // A's objects all still work for A.
    a.call(kIoctlDSPGetInternalInfo, {0, o.dsp}, 44);
    EXPECT_EQ(a.word(2), 5u);
    EXPECT_EQ(a.word(3), 6u);
    a.call(kIoctlSharedMemoryGetAddress, {0, o.memory});
    EXPECT_EQ(a.word(0), 0u);
    a.call(kIoctlEventSignal, {0, o.event});
    EXPECT_EQ(a.word(0), 0u);
    // The queue is empty because B's send never reached it.
    a.call(kIoctlMessageReceive, {0, o.message});
    EXPECT_EQ(a.word(0), statusMessageEmpty);
    // Destroys run in the reverse of creation order and each must succeed, which shows that B's
    // destroy requests left the objects in place.
    for (auto [code, handle] : {std::pair{kIoctlSGBufferDestroy, o.sgbuffer}, {kIoctlSharedMemoryDestroy, o.memory},
                                {kIoctlEventDestroy, o.event}, {kIoctlMessageDestroy, o.message}}) {
        a.call(code, {0, handle});
        EXPECT_EQ(a.word(0), 0u) << std::hex << code;
    }
}

TEST(Isolation, AfterAClosesNothingOfItRemainsAndBWorksOn) {
    Rig rig;
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc b(101);
    const Objects ob = makeObjects(b, "b");
    // The pool bytes and handle count are taken while only B's objects exist, so all of A's must
    // be gone afterwards.
    const std::size_t pool = rig.machine.poolBytes(kPoolTag);
    const std::size_t handles = handleCount();
    TMManDevice* d = rig.device(0);
    {
        Proc a(100);
        makeObjects(a, "a");
        // A opens DSP 0 a second time; with B's open that makes three.
        a.openDsp(0);
        EXPECT_EQ(d->openCount.load(), 3u);
        // A second thread of A is inside a request while A closes.
        std::atomic<bool> stop{false};
        // h keeps the device handle for the busy thread and for the close below.
        const std::uint32_t h = a.handle;
        a.handle = 0;
        std::jthread busy([&] {
            while (!stop) {
                std::uint32_t w[4] = {0, 0, 6, 2};
                k::ProcessScope scope(&a.process);
                std::memcpy(a.buffer + 64, w, sizeof w);
                // The loop ends once the closed device handle is refused.
                if (k::deviceIoControl(h, kIoctlNegotiateVersion, a.buffer + 64, 20, a.buffer + 64, 20,
                                       nullptr) == k::kInvalidHandle)
                    break;
            }
        });
        {
            k::ProcessScope scope(&a.process);
            EXPECT_EQ(k::closeDevice(h), k::kSuccess);
        }
        stop = true;
        busy.join();
        EXPECT_EQ(a.process.mappingCount(), 2u) << "views gone: its buffer and its scatter-gather memory stay";
    }
    // Only B's open remains.
    EXPECT_EQ(d->openCount.load(), 1u) << "A's opens dropped";
    EXPECT_EQ(rig.machine.poolBytes(kPoolTag), pool) << "ledger";
    EXPECT_EQ(handleCount(), handles);
    // A simulated DSP reads the shared name space at the addresses the device recorded, to check
    // that A's memory name is gone there as well.
    sim::DspCore core(*rig.boards[0]);
    sim::TmmanDsp dsp(core, {static_cast<std::uint32_t>(d->halSharedDsp), static_cast<std::uint32_t>(d->nameSpaceSharedDsp),
                             tmmanGlobal()->settings.nameSpaceCount, static_cast<std::uint32_t>(d->memorySharedDsp),
                             static_cast<std::uint32_t>(d->memoryBlockDsp)});
    EXPECT_FALSE(dsp.findMemory("amem")) << "name space";
    EXPECT_TRUE(dsp.findMemory("bmem"));
    b.call(kIoctlSharedMemoryGetAddress, {0, ob.memory});
    EXPECT_EQ(b.word(0), 0u);
    b.call(kIoctlDSPStatus, {0, ob.dsp});
    EXPECT_EQ(b.word(0), 0u);
}

}  // namespace
}  // namespace varnholt::test

namespace varnholt::test {
namespace {

TEST(DeviceControl, RegistryPathIsCutToItsHalvesAndKeepsItsRootWithoutWdm110) {
    struct Row {
        const char* what;
        std::string service;
        bool wdm110;
        std::string expected;   // empty: 255 characters of the full path
    };
    // The full registry root, which the first row expects to keep.
    const std::string root = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    // Without WDM 1.10 the path keeps its root; with it the root is stripped, and a 300-character
    // service name pushes the path past 255 characters.
    const Row rows[] = {
        {"without WDM 1.10", "Varnholt", false, root + "Varnholt\\Parameters\\Device0"},
        {"a path past 256 bytes", std::string(300, 'v'), true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig;
        // The rig's driver is unloaded and loaded again under the row's service name, with WDM
        // 1.10 availability set only for the load.
        rig.unload();
        setWdm110Available(row.wdm110);
        k::Status st;
        rig.driver = k::loadDriver(row.service, DriverEntry, &st);
        // Availability is put back right after the load so the rest of the run sees the default.
        setWdm110Available(true);
        ASSERT_EQ(st, k::kSuccess);
        ASSERT_EQ(rig.bringUp(0), k::kSuccess);
        Proc a(100);
        const std::uint32_t h = a.openDsp(0);
        EXPECT_EQ(a.call(kIoctlGetRegistryPath, {0, h}, 520), k::kSuccess);
        const char* bytes = reinterpret_cast<const char*>(a.buffer);
        const std::string got(bytes + 8);
        if (row.expected.empty()) {
            // Each half is 256 bytes, so the longest path kept is 255 characters plus a
            // terminator.
            EXPECT_EQ(got.size(), 255u);
            EXPECT_EQ(got, std::string("System\\CurrentControlSet\\Services\\" + row.service).substr(0, 255));
        } else {
            EXPECT_EQ(got, row.expected);
        }
        // Both halves must hold the same text.
        EXPECT_EQ(std::string(bytes + 264), got);
    }
}

}  // namespace
}  // namespace varnholt::test
