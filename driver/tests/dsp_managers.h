// One DSP's object services built over SharedData and MemoryBlock in
// simulated physical memory, in the order the device start builds them:
// hardware layer, name space, memory, "TMManVIntr" and the virtual
// interrupts, "TMManChannel" and the channels, "TMManEvent" and the events,
// messages, scatter-gather buffers, then the hardware layer's post-init.
// Torn down in the reverse order.
#pragma once

#include "channel.h"
#include "sgbuffer.h"
#include "sim/tmman_dsp.h"
#include "station.h"
#include "vintr.h"

namespace varnholt::test {

struct DspCounts {
    std::uint32_t names = 32, memories = 16, memorySize = 0x10000;
    std::uint32_t vintrs = 4, channels = 16, mailboxes = 64, events = 8, messages = 8, sgbuffers = 8;
};

struct DspManagers {
    explicit DspManagers(DspCounts counts = {}) : n(counts) {
        HalParameters p = s.parameters();
        EXPECT_EQ(halCreate(p, &hal), statusSuccess);
        names = s.sharedData + 268;
        memoryShared = names + kNameSpaceEntrySize * n.names;
        EXPECT_EQ(namespaceManagerCreate(n.names, names, hal, &nameManager), statusSuccess);
        block = static_cast<std::uint8_t*>(k::allocateContiguous(n.memorySize, 0x0EFFFFFF));
        EXPECT_EQ(memoryManagerCreate(n.memories, n.memorySize, block, memoryShared, hal, nameManager, &memory),
                  statusSuccess);
        void* kernel = nullptr;
        EXPECT_EQ(memoryCreate(memory, nullptr, "TMManVIntr", 16 * n.vintrs, &kernel, &vintrMemory), statusSuccess);
        EXPECT_EQ(vintrManagerCreate(hal, n.vintrs, static_cast<std::uint8_t*>(kernel), &vintr), statusSuccess);
        EXPECT_EQ(memoryCreate(memory, nullptr, "TMManChannel", 2 * n.mailboxes * 32 + 24, &kernel, &channelMemory),
                  statusSuccess);
        channelShared = static_cast<std::uint8_t*>(kernel);
        EXPECT_EQ(channelManagerCreate(n.channels, n.mailboxes, 24, channelShared, hal, vintr, nameManager, &channels),
                  statusSuccess);
        EXPECT_EQ(memoryCreate(memory, nullptr, "TMManEvent", 16 * n.events, &kernel, &eventMemory), statusSuccess);
        eventShared = static_cast<std::uint8_t*>(kernel);
        EXPECT_EQ(eventManagerCreate(n.events, vintr, hal, eventShared, nameManager, &events), statusSuccess);
        EXPECT_EQ(messageManagerCreate(n.messages, hal, channels, nameManager, &messages), statusSuccess);
        EXPECT_EQ(sgbufferManagerCreate(n.sgbuffers, hal, memory, nameManager, &sgbuffers), statusSuccess);
        EXPECT_EQ(halPostInitialize(hal, s.sharedDsp(), 0x1000, k::physicalAddressOf(block), n.memorySize),
                  statusSuccess);
    }
    ~DspManagers() {
        s.board.setProgram(nullptr);
        k::writeRegister32(hal->mmioKernel + mmio::TM32_CTL, 0x40000000u);
        s.machine.settle();
        sgbufferManagerDestroy(sgbuffers);
        messageManagerDestroy(messages);
        eventManagerDestroy(events);
        memoryDestroy(eventMemory, nullptr);
        channelManagerDestroy(channels);
        memoryDestroy(channelMemory, nullptr);
        vintrManagerDestroy(vintr);
        memoryDestroy(vintrMemory, nullptr);
        memoryManagerDestroy(memory);
        k::freeContiguous(block);
        namespaceManagerDestroy(nameManager);
        halDestroy(hal);
    }

    // Where the DSP program finds the shared layouts.
    sim::TmmanLayout layout() {
        sim::TmmanLayout l;
        l.halShared = s.sharedDsp() + 220;
        l.nameSpace = static_cast<std::uint32_t>(k::physicalAddressOf(names));
        l.nameCount = n.names;
        l.memoryShared = static_cast<std::uint32_t>(k::physicalAddressOf(memoryShared));
        l.memoryBlock = static_cast<std::uint32_t>(k::physicalAddressOf(block));
        l.vintrCount = n.vintrs;
        l.eventCount = n.events;
        l.mailboxCount = n.mailboxes;
        return l;
    }
    // Runs the DSP program on the board's core thread.
    void run(sim::DspProgram program) {
        s.board.setProgram(std::move(program));
        k::writeRegister32(hal->mmioKernel + mmio::TM32_CTL, 0x80000000u);
    }

    DspCounts n;
    Station s;
    HalObject* hal = nullptr;
    std::uint8_t* names = nullptr;
    std::uint8_t* memoryShared = nullptr;
    std::uint8_t* block = nullptr;
    std::uint8_t* channelShared = nullptr;
    std::uint8_t* eventShared = nullptr;
    NameSpaceManager* nameManager = nullptr;
    MemoryManager* memory = nullptr;
    VIntrManager* vintr = nullptr;
    ChannelManager* channels = nullptr;
    EventManager* events = nullptr;
    MessageManager* messages = nullptr;
    SGBufferManager* sgbuffers = nullptr;
    std::uint32_t vintrMemory = 0, channelMemory = 0, eventMemory = 0;
};

}  // namespace varnholt::test
