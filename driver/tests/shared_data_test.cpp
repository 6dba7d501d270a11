/*
 * Checks that a simulated DSP program booted by DSPStart reads host parameters from SharedData
 * that match the driver's device state and registry settings, in little and big byte order. A
 * process brings up board 0, opens the DSP and creates a client shared memory. The test then
 * installs a DSP program that reports what it found through a promise, and loads and starts the
 * DSP. Once the promise is fulfilled, a dump of SharedData is written to a temporary file and
 * parsed by a separate Python reader. Its fields, names and memory offsets must agree with the
 * driver.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <unistd.h>

#include "rig.h"

namespace varnholt::test {
namespace {

struct Reading {
    // These are keyed by the reader's first word on each line, so a repeated key keeps only its
    // last value.
    std::map<std::string, std::uint64_t> values;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> names;      // text -> {type, index}
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> memories;  // index -> {offset, length}
};

// Runs the Python reader, written from the layouts alone, over a dump.
Reading readDump(const std::uint8_t* bytes, std::size_t length, bool big) {
    char path[] = "/tmp/shared_data_XXXXXX";
    // mkstemp replaces the trailing XXXXXX in place, so path then names the file that was created.
    // A failure to create or write is only an expectation failure.
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes, length), static_cast<ssize_t>(length));
    close(fd);
    // The byte order is passed as the last argument, either "big" or "little".
    const std::string command = std::string("python3 ") + DVR_DRIVER_TEST_DIR + "/shared_data.py " + path +
                                (big ? " big" : " little");
    Reading r;
    FILE* out = popen(command.c_str(), "r");
    EXPECT_NE(out, nullptr);
    char line[256];
    while (out && std::fgets(line, sizeof line, out)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        // "name" lines carry type, index and text, and "memory" lines carry index, offset and
        // size. Every other first word is read as the name of one number.
        if (key == "name") {
            std::uint32_t type, index;
            std::string text;
            in >> type >> index >> text;
            r.names[text] = {type, index};
        } else if (key == "memory") {
            std::uint32_t index, offset, size;
            in >> index >> offset >> size;
            r.memories[index] = {offset, size};
        } else {
            std::uint64_t v;
            in >> v;
            r.values[key] = v;
        }
    }
    // The reader must exit with status 0. A pipe that failed to open counts as -1, so the check
    // fails.
    EXPECT_EQ(out ? pclose(out) : -1, 0);
    // The temporary file is removed even if parsing went wrong.
    std::remove(path);
    return r;
}

// The parameter selects the byte order: true means big-endian.
class SharedDataAtStart : public testing::TestWithParam<bool> {};

// The DSP side boots from what DSPStart left in SharedData, in either byte
// order, and an independent reader of a dump agrees with the driver.
TEST_P(SharedDataAtStart, TheDspBootsFromHostParametersAndTheDumpReadsBack) {
    const bool big = GetParam();
    // These two registry values must come back unchanged through SharedData, as checked by the
    // streamCount, mmioInterruptNumber and StreamCount expectations below.
    Rig rig({boardNumber(0)}, {parameter("StreamCount", 9), parameter("MMIOInterruptNumber", 27)});
    ASSERT_EQ(rig.bringUp(0), k::kSuccess);
    Proc a(100);
    const std::uint32_t h = a.openDsp(0);
    a.call(kIoctlSharedMemoryCreate, {0, h, 0x6E65696C, 0x6D6D, 0, 0, 0x100});   // "lienmm"
    ASSERT_EQ(a.word(0), 0u);
    // Word 7 of the reply is kept. The DSP must find this memory at memoryBlockDsp plus this
    // offset, and the dump must list it at this offset.
    const std::uint32_t clientOffset = a.word(7);
    TMManDevice* d = rig.device(0);
    // The shared address is cut to 32 bits, as the DSP core reads it.
    const auto shared = static_cast<std::uint32_t>(d->sharedAddress);

    struct Booted {
        sim::HostParameters p;
        std::optional<std::uint32_t> channel, client;
    };
    // Each path of the program sets the promise exactly once. An unreadable parameter block gives
    // nullopt, so the test fails at ASSERT_TRUE instead of waiting for the timeout.
    std::promise<std::optional<Booted>> booted;
    rig.boards[0]->setProgram([&, shared, big](sim::DspCore& core, std::stop_token) {
        // The byte order is set on the core before anything is read from SharedData.
        core.bigEndian = big;
        auto p = sim::readHostParameters(core, shared);
        if (!p) {
            booted.set_value(std::nullopt);
            return;
        }
        // The layout of the DSP-side view is derived from the parameters just read, and the memory
        // lookups go through it.
        sim::TmmanDsp dsp(core, sim::layoutFrom(*p));
        booted.set_value(Booted{*p, dsp.findMemory("TMManChannel"), dsp.findMemory("lienmm")});
    });
    // The third request word selects the byte order: 2 for big and 1 for little, matching the
    // core's setting.
    a.call(kIoctlDSPLoad, {0, h, big ? 2u : 1u, 3, 0, 0});
    a.call(kIoctlDSPStart, {0, h});
    ASSERT_EQ(a.word(0), 0u);
    auto future = booted.get_future();
    // The 60-second cap turns a program that never runs into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto b = future.get();
    ASSERT_TRUE(b);
    const Settings& s = tmmanGlobal()->settings;
    EXPECT_EQ(b->p.hostMajor, 6u);
    EXPECT_EQ(b->p.hostMinor, 2u);
    EXPECT_EQ(b->p.channelShared, d->channelSharedDsp);
    EXPECT_EQ(b->p.halShared, d->halSharedDsp);
    EXPECT_EQ(b->p.streamCount, 9u);
    EXPECT_EQ(b->p.mmioInterruptNumber, 27u);
    EXPECT_EQ(b->p.nameSpaceCount, s.nameSpaceCount);
    EXPECT_EQ(b->p.tmDeviceVendor, 0x54051131u);
    EXPECT_NE(b->p.systemTime, 0u);
    // The DSP's lookup by name must land on the same DSP addresses that the driver recorded.
    EXPECT_EQ(b->channel, d->channelSharedDsp) << "the program finds the host's shared memories";
    EXPECT_EQ(b->client, d->memoryBlockDsp + clientOffset);

    // The whole SharedData area is dumped in the order under test, so the Python reader must
    // handle both orders.
    const Reading r = readDump(d->sharedData, d->sharedDataSize, big);
    EXPECT_EQ(r.values.at("HostMajorVersion"), 6u);
    EXPECT_EQ(r.values.at("HostMinorVersion"), 2u);
    EXPECT_EQ(r.values.at("ChannelShared"), d->channelSharedDsp);
    EXPECT_EQ(r.values.at("VIntrShared"), d->vintrSharedDsp);
    EXPECT_EQ(r.values.at("EventShared"), d->eventSharedDsp);
    EXPECT_EQ(r.values.at("MemoryShared"), d->memorySharedDsp);
    EXPECT_EQ(r.values.at("MemoryBlock"), d->memoryBlockDsp);
    EXPECT_EQ(r.values.at("NameSpaceShared"), d->nameSpaceSharedDsp);
    EXPECT_EQ(r.values.at("HalShared"), d->halSharedDsp);
    EXPECT_EQ(r.values.at("DebugShared"), 0u);
    EXPECT_EQ(r.values.at("MailboxCount"), s.mailboxCount);
    EXPECT_EQ(r.values.at("MemorySize"), s.memorySize);
    EXPECT_EQ(r.values.at("StreamCount"), 9u);
    EXPECT_EQ(r.values.at("TargetTraceBufferSize"), s.targetTraceBufferSize);
    EXPECT_EQ(r.values.at("DSPSubsystem"), rig.boards[0]->desc().subsystem);
    for (const char* name : {"TMManVIntr", "TMManChannel", "TMManEvent", "lienmm"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(r.names.count(name));
        EXPECT_EQ(r.names.at(name).first, 4u) << "a shared memory";
        ASSERT_TRUE(r.memories.count(r.names.at(name).second));
    }
    // Offsets in the dump are relative to the memory block, so the channel's DSP address minus
    // memoryBlockDsp must equal its listed offset.
    EXPECT_EQ(r.memories.at(r.names.at("TMManChannel").second).first, d->channelSharedDsp - d->memoryBlockDsp);
    EXPECT_EQ(r.memories.at(r.names.at("lienmm").second).first, clientOffset);
}

// The instances are named Big and Little after the parameter.
INSTANTIATE_TEST_SUITE_P(ByteOrders, SharedDataAtStart, testing::Values(false, true),
                         [](const auto& order) { return order.param ? "Big" : "Little"; });

}  // namespace
}  // namespace varnholt::test
