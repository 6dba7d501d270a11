/*
 * Tests the host-side object managers directly, without the DSP-manager bundle: the slot-list
 * allocator, the first-fit block allocator behind memoryCreate, handle checks, the shared name
 * space and scatter-gather buffers. The Managers fixture creates a HAL, a contiguous block and a
 * name-space and memory manager over the station's shared data, and tears them down in reverse
 * order. Model restates the allocator's rules in plain code, and a seeded random run compares
 * every piece after every step. DspReader and sim::TmmanDsp read the same shared tables the way
 * the DSP program does, in either byte order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "memory.h"
#include "sim/tmman_dsp.h"
#include "station.h"

namespace varnholt::test {
namespace {

// Sets up a name space with `nameCount` entries and a memory manager with `memoryCount` objects
// over a fresh `size`-byte contiguous block. The memory table is placed right after the name
// entries in the station's shared data. Creation results are EXPECTed rather than ASSERTed,
// because a constructor cannot return from the test.
struct Managers {
    explicit Managers(std::uint32_t size = 0x40000, std::uint32_t nameCount = 64, std::uint32_t memoryCount = 32)
        : memorySize(size) {
        HalParameters p = s.parameters();
        EXPECT_EQ(halCreate(p, &hal), statusSuccess);
        block = static_cast<std::uint8_t*>(k::allocateContiguous(memorySize, 0x0EFFFFFF));
        sharedNames = s.sharedData + 268;
        sharedMemory = sharedNames + kNameSpaceEntrySize * nameCount;
        EXPECT_EQ(namespaceManagerCreate(nameCount, sharedNames, hal, &names), statusSuccess);
        EXPECT_EQ(memoryManagerCreate(memoryCount, memorySize, block, sharedMemory, hal, names, &memory), statusSuccess);
    }
    // Destroys in the reverse order of creation. The memory manager uses the name space and the
    // block, so it goes first.
    ~Managers() {
        memoryManagerDestroy(memory);
        namespaceManagerDestroy(names);
        k::freeContiguous(block);
        halDestroy(hal);
    }
    // The pieces as {header offset, length, allocated}.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> pieces() {
        std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> out;
        // Walks the allocator's piece list from `head` in address order. Headers are offsets into
        // the block, so tests can compare them with the Model's numbers.
        for (MemoryPiece* p = memory->head; p; p = p->next) out.emplace_back(p->header, p->length, p->allocated);
        return out;
    }
    Station s;
    std::uint32_t memorySize;
    HalObject* hal = nullptr;
    std::uint8_t* block = nullptr;
    std::uint8_t* sharedNames = nullptr;
    std::uint8_t* sharedMemory = nullptr;
    NameSpaceManager* names = nullptr;
    MemoryManager* memory = nullptr;
    k::Process client{40}, other{41};
};

// A slot table's size is worked out and traced in 64 bits: a count near 2^32
// asks for 32 GiB (a 16-byte head and 8 bytes a slot), never for a size cut
// to its low 32 bits.
TEST(ObjectList, ASizePast32BitsIsAskedForAndTracedWhole) {
    Station s;
    // The armed fault makes the pool allocation fail. The trace must show the full 64-bit request,
    // 16 + 8 * 0xFFFFFFFF = 0x800000008. The next create still succeeds, so the fault was spent on
    // this one.
    s.machine.armFault("poolAllocate");
    EXPECT_EQ(objectlistCreate(0xFFFFFFFF), nullptr);
    EXPECT_TRUE(s.traced("tmman:objectlistCreate:memAllocate:Size[800000008]:FAIL\n"));
    ObjectList* list = objectlistCreate(3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 3u);
    // With 3 slots, the insert at index 2 succeeds and returns 1; index 3 is past the end and
    // returns 0. The list itself serves only as a non-null object pointer.
    EXPECT_EQ(objectlistInsert(list, list, 2), 1);
    EXPECT_EQ(objectlistInsert(list, list, 3), 0) << "past the last slot";
    objectlistDestroy(list);
}

TEST(Memory, EdgeCases) {
    {
        Managers m;
        void* a;
        std::uint32_t h1, h2;
        // A name conflict must be found before any block space is taken. Available stays at
        // 0x40000 minus the first header, 64 data bytes, and the split-off rest's 16-byte header.
        EXPECT_EQ(memoryCreate(m.memory, &m.client, "frames", 64, &a, &h1), statusSuccess);
        EXPECT_EQ(memoryCreate(m.memory, &m.client, "frames", 64, &a, &h2), statusNameSpaceConflict);
        EXPECT_EQ(m.memory->available, 0x40000u - 16 - 64 - 16) << "the first stays intact";
        void* kernel;
        EXPECT_EQ(memoryGetAddress(h1, &m.client, &kernel), statusSuccess);
        // The first piece's header sits at offset 0, so its data starts 16 bytes into the block.
        EXPECT_EQ(kernel, m.block + 16);
    }
    {
        Managers m;
        void* a;
        std::uint32_t h;
        // Available starts at 0x40000 - 16 = 0x3FFF0. A request of 0x3FFF0 needs 16 more for a
        // header, so it fails. 0x3FFE0 fits, and 0x3FFF0 is not more than 0x3FFE0 + 32, so the
        // piece is taken whole and available drops to 0.
        EXPECT_EQ(memoryCreate(m.memory, &m.client, "all", 0x3FFF0, &a, &h), statusOutOfMemory);
        EXPECT_EQ(memoryCreate(m.memory, &m.client, "all", 0x3FFE0, &a, &h), statusSuccess);
        EXPECT_EQ(m.memory->available, 0u);
        EXPECT_EQ(m.pieces().size(), 1u) << "taken whole, no split";
        // Rounding 0xFFFFFFFF up to a multiple of 4 wraps to 0 in 32 bits, which would fit. The
        // request must be refused before that.
        EXPECT_EQ(memoryCreate(m.memory, &m.client, "huge", 0xFFFFFFFF, &a, &h), statusOutOfMemory)
            << "refused before rounding";
    }
    {
        Managers m;
        void* a;
        std::uint32_t h1, h2, h3;
        // Three 8-byte pieces sit at headers 0, 24 and 48. Freeing the second and then the first
        // merges them into one free piece at 0 of length 8 + 16 + 8 = 32, leaving the third
        // untouched at 48.
        ASSERT_EQ(memoryCreate(m.memory, &m.client, "one", 8, &a, &h1), statusSuccess);
        ASSERT_EQ(memoryCreate(m.memory, &m.client, "two", 8, &a, &h2), statusSuccess);
        ASSERT_EQ(memoryCreate(m.memory, &m.client, "three", 8, &a, &h3), statusSuccess);
        ASSERT_EQ(memoryDestroy(h2, &m.client), statusSuccess);
        ASSERT_EQ(memoryDestroy(h1, &m.client), statusSuccess);
        auto pieces = m.pieces();
        ASSERT_GE(pieces.size(), 2u);
        EXPECT_EQ(pieces[0], std::make_tuple(0u, 8u + 16u + 8u, false));
        EXPECT_EQ(pieces[1], std::make_tuple(48u, 8u, true));
    }
    {
        Managers m;
        void* a;
        std::uint32_t h;
        const char* fifteen = "abcdefghijklmno";
        // A 15-character name plus its NUL fills the 16 name bytes of the first entry, which start
        // after the 8-byte type and index words. A 16-character name leaves no room for the NUL
        // and is refused.
        ASSERT_EQ(memoryCreate(m.memory, &m.client, fifteen, 16, &a, &h), statusSuccess);
        EXPECT_EQ(std::memcmp(m.sharedNames + 8, fifteen, 16), 0) << "stored whole with its NUL";
        std::uint32_t length, offset, opened;
        ASSERT_EQ(memoryOpen(m.memory, &m.other, fifteen, &length, &offset, &opened), statusSuccess);
        EXPECT_EQ(length, 16u);
        // The offset is the data offset within the block, 16 for the first piece. Another client
        // may open the memory by name.
        EXPECT_EQ(offset, 16u);
        EXPECT_EQ(memoryCreate(m.memory, &m.client, "abcdefghijklmnop", 16, &a, &h), statusNameSpaceNameInvalid);
        // Another type under the same name is no conflict.
        std::uint32_t index;
        NameSpaceObject* event;
        // Name lookup is per type, and the index is counted per type. The first event entry gets
        // index 0 even though a memory already uses the name.
        EXPECT_EQ(namespaceCreate(m.names, constNameSpaceEvent, fifteen, &index, &event), statusSuccess);
        EXPECT_EQ(index, 0u);
        namespaceDestroy(event);
    }
}

TEST(Memory, HandlesFindOnlyWhatTheirClientMayUse) {
    Managers m;
    void* a;
    std::uint32_t h;
    ASSERT_EQ(memoryCreate(m.memory, &m.client, "mine", 32, &a, &h), statusSuccess);
    std::uint32_t length, offset, opened;
    ASSERT_EQ(memoryOpen(m.memory, &m.other, "mine", &length, &offset, &opened), statusSuccess);
    void* kernel;
    HalObject* hal;
    struct Row {
        const char* what;
        std::uint32_t handle;
        Client caller;
    };
    // Each row must fail on destroy. A forged or zero handle finds no object, and the creator's
    // handle is refused to another client. The handle from memoryOpen may read but not destroy.
    const Row rows[] = {
        {"forged", 0x00012345, &m.client},
        {"zero", 0, &m.client},
        {"other client", h, &m.other},
        {"opened by another: reads but cannot destroy", opened, &m.other},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(memoryDestroy(r.handle, r.caller), statusInvalidHandle);
    }
    EXPECT_EQ(memoryGetAddress(opened, &m.other, &kernel), statusSuccess);
    EXPECT_EQ(memoryGetHal(h, &m.client, &hal), statusSuccess);
    EXPECT_EQ(hal, m.hal);
    // Another kind: a handle of a memory is not a name-space object's.
    EXPECT_EQ(handleLookup(h, kNameSpaceObjectTag, &m.client), nullptr);
    // Stale: destroyed, and its slot reused by a new object.
    ASSERT_EQ(memoryDestroy(h, &m.client), statusSuccess);
    // Destroying the memory also ends the other client's open handle.
    EXPECT_EQ(memoryGetAddress(opened, &m.other, &kernel), statusInvalidHandle) << "the open went with it";
    std::uint32_t h2;
    ASSERT_EQ(memoryCreate(m.memory, &m.client, "next", 32, &a, &h2), statusSuccess);
    // The new memory reuses the freed slot, which is seen in the equal low 16 bits. The old handle
    // still fails, so the rest of the handle must differ between the two objects.
    EXPECT_EQ(h2 & 0xFFFF, h & 0xFFFF) << "same slot";
    EXPECT_EQ(memoryGetAddress(h, &m.client, &kernel), statusInvalidHandle);
    EXPECT_EQ(memoryDestroy(h, &m.client), statusInvalidHandle);
    EXPECT_EQ(memoryGetAddress(h2, &m.client, &kernel), statusSuccess) << "the new one is untouched";
}

TEST(Memory, DestroyByClientLeavesOtherClientsMemories) {
    Managers m;
    void* a;
    std::uint32_t h1, h2;
    ASSERT_EQ(memoryCreate(m.memory, &m.client, "c1", 32, &a, &h1), statusSuccess);
    ASSERT_EQ(memoryCreate(m.memory, &m.other, "o1", 32, &a, &h2), statusSuccess);
    // Only the memories created by `client` go. Other's memory in the same manager keeps a working
    // handle.
    ASSERT_EQ(memoryManagerDestroyMemoryByClient(m.memory, &m.client), statusSuccess);
    void* kernel;
    EXPECT_EQ(memoryGetAddress(h1, &m.client, &kernel), statusInvalidHandle);
    EXPECT_EQ(memoryGetAddress(h2, &m.other, &kernel), statusSuccess);
}

TEST(NameSpace, EntriesTheDspWroteAreBoundedBeforeUse) {
    Managers m;
    // Entries as the DSP program writes them, through the core: type, index,
    // 16 name bytes as given (with or without a NUL).
    sim::DspCore core(m.s.board);
    sim::TmmanLayout layout;
    layout.nameSpace = static_cast<std::uint32_t>(k::physicalAddressOf(m.sharedNames));
    layout.nameCount = 64;
    sim::TmmanDsp dsp(core, layout);
    auto dspEntry = [&](std::uint32_t slot, std::uint32_t type, std::uint32_t index, const char* name16) {
        std::uint8_t name[16];
        std::memcpy(name, name16, 16);
        dsp.writeEntry(slot, type, index, name);
    };
    // The 16-byte name has no NUL, and a lookup by that 16-character name is refused as invalid.
    dspEntry(10, constNameSpaceMemory, 1000, "dsp-memory-xxxxx");
    std::uint32_t index;
    NameSpaceObject* object;
    EXPECT_EQ(namespaceOpen(m.names, constNameSpaceMemory, "dsp-memory-xxxxx", 32, &index, &object),
              statusNameSpaceNameInvalid);
    dspEntry(10, constNameSpaceMemory, 1000, "dsp-mem\0xxxxxxxx");
    // Index 1000 is past the 32 memory objects, so the entry is treated as not there rather than
    // read out of range.
    EXPECT_EQ(namespaceOpen(m.names, constNameSpaceMemory, "dsp-mem", 32, &index, &object), statusNameSpaceNotFound)
        << "index beyond the list";
    dspEntry(10, constNameSpaceMemory, 3, "dsp-mem\0xxxxxxxx");
    ASSERT_EQ(namespaceOpen(m.names, constNameSpaceMemory, "dsp-mem", 32, &index, &object), statusSuccess);
    EXPECT_EQ(index, 3u);
    // An in-range index written by the DSP is found, but no host object stands behind it.
    // memoryOpen then fails on the handle rather than using a null object.
    EXPECT_EQ(object, nullptr) << "the DSP program's entry has no host object";
    std::uint32_t length, offset, h;
    EXPECT_EQ(memoryOpen(m.memory, &m.client, "dsp-mem", &length, &offset, &h), statusInvalidHandle);
}

TEST(NameSpace, ResetWritesTheHostObjectsBack) {
    Managers m;
    void* a;
    std::uint32_t h;
    ASSERT_EQ(memoryCreate(m.memory, &m.client, "kept", 40, &a, &h), statusSuccess);
    // Scribbles over the first four name entries and four 8-byte memory entries. The resets must
    // rewrite the live object's entries and zero the rest.
    std::memset(m.sharedNames, 0xEE, kNameSpaceEntrySize * 4);
    std::memset(m.sharedMemory, 0xEE, 8 * 4);
    ASSERT_EQ(namespaceManagerReset(m.names), statusSuccess);
    ASSERT_EQ(memoryManagerReset(m.memory), statusSuccess);
    std::uint32_t words[2];
    std::memcpy(words, m.sharedNames, 8);
    // Entry 0 again holds type memory, index 0 and "kept"; entry 1's type word is zeroed. The
    // memory entry holds data offset 16 and length 40, and entry 1 is cleared.
    EXPECT_EQ(words[0], constNameSpaceMemory);
    EXPECT_EQ(words[1], 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.sharedNames + 8), "kept");
    std::memcpy(words, m.sharedNames + kNameSpaceEntrySize, 8);
    EXPECT_EQ(words[0], 0u);
    std::memcpy(words, m.sharedMemory, 8);
    EXPECT_EQ(words[0], 16u);
    EXPECT_EQ(words[1], 40u);
    std::memcpy(words, m.sharedMemory + 8, 8);
    EXPECT_EQ(words[0], 0u);
}

// The allocator's rules, written out on their own: one free piece at first;
// first fit; split when longer than the length + 32; merges on free.
struct ModelPiece {
    std::uint32_t header, length;
    bool allocated;
};
struct Model {
    std::vector<ModelPiece> pieces;
    std::uint32_t available;
    // The whole block starts as one free piece at header 0, with `size - 16` bytes left after its
    // header.
    explicit Model(std::uint32_t size) : pieces{{0, size - 16, false}}, available(size - 16) {}
    // The data offset, or none.
    std::optional<std::uint32_t> create(std::uint32_t length) {
        // The length is rounded up to a multiple of 4, for example 10 becomes 12. The total free
        // count is checked first, so an obviously too large request fails without a search.
        std::uint32_t size = (length + 3) & ~3u;
        if (available < size + 16) return std::nullopt;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            ModelPiece& p = pieces[i];
            if (p.allocated || p.length < size) continue;
            // A split happens only if more than 32 bytes would be left. The rest piece then starts
            // after this header and data. In a fresh 0x4000 block, create(10) leaves a free piece
            // at 28 of length 0x3FF0 - 28 = 0x3FD4, and create returns 16.
            if (p.length > size + 32) {
                ModelPiece rest{p.header + 16 + size, p.length - size - 16, false};
                p.length = size;
                available -= size + 16;
                p.allocated = true;
                pieces.insert(pieces.begin() + static_cast<long>(i) + 1, rest);
                return pieces[i].header + 16;
            }
            // Without a split the whole piece is taken, so the 32 or fewer spare bytes count as
            // used until it is freed.
            available -= p.length;
            p.allocated = true;
            return p.header + 16;
        }
        return std::nullopt;
    }
    void destroy(std::uint32_t data) {
        std::size_t i = 0;
        while (pieces[i].header + 16 != data) ++i;
        pieces[i].allocated = false;
        available += pieces[i].length;
        // Merging with a free neighbour on either side also frees that neighbour's 16-byte header.
        // Adjacent free pieces never remain.
        if (i > 0 && !pieces[i - 1].allocated) {
            pieces[i - 1].length += pieces[i].length + 16;
            available += 16;
            pieces.erase(pieces.begin() + static_cast<long>(i));
            --i;
        }
        if (i + 1 < pieces.size() && !pieces[i + 1].allocated) {
            pieces[i].length += pieces[i + 1].length + 16;
            available += 16;
            pieces.erase(pieces.begin() + static_cast<long>(i) + 1);
        }
    }
};

TEST(Memory, RandomCreatesAndDestroysFollowTheModel) {
    Managers m(0x4000, 64, 32);
    Model model(0x4000);
    // A fixed seed makes any failing step reproducible.
    std::mt19937 rng(20261214);
    struct Live {
        std::uint32_t handle, offset;
        std::string name;
    };
    std::vector<Live> live;
    int serial = 0;
    for (int step = 0; step < 10000; ++step) {
        // At most 32 live memories, matching the manager's 32 objects, so failures come only from
        // block space, never from running out of slots.
        const bool create = live.empty() || (live.size() < 32 && rng() % 2 == 0);
        if (create) {
            // A quarter of the requests are up to 2047 bytes and the rest under 200. This mix both
            // fills the 0x4000 block and fragments it.
            const auto length = static_cast<std::uint32_t>(rng() % 4 == 0 ? rng() % 2048 : rng() % 200);
            // Names are unique in the run and at most 6 characters, so creates never fail on a
            // name conflict or an invalid name.
            std::string name = "m" + std::to_string(serial++ % 100000);
            void* kernel;
            std::uint32_t handle;
            TMStatus st = memoryCreate(m.memory, &m.client, name.c_str(), length, &kernel, &handle);
            auto expected = model.create(length);
            // Allocator and model must agree on success or failure. On success the data offset
            // must match; on failure the status must be statusOutOfMemory.
            ASSERT_EQ(st == statusSuccess, expected.has_value()) << "step " << step << " length " << length;
            if (expected) {
                ASSERT_EQ(static_cast<std::uint8_t*>(kernel) - m.block, *expected) << "step " << step;
                live.push_back({handle, *expected, name});
            } else {
                ASSERT_EQ(st, statusOutOfMemory);
            }
        } else {
            std::size_t i = rng() % live.size();
            ASSERT_EQ(memoryDestroy(live[i].handle, &m.client), statusSuccess);
            model.destroy(live[i].offset);
            live.erase(live.begin() + static_cast<long>(i));
        }
        // After every step the free count and the whole piece list, with headers, lengths and
        // flags, must match the model exactly.
        ASSERT_EQ(m.memory->available, model.available) << "step " << step;
        auto pieces = m.pieces();
        ASSERT_EQ(pieces.size(), model.pieces.size()) << "step " << step;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            ASSERT_EQ(pieces[i], std::make_tuple(model.pieces[i].header, model.pieces[i].length,
                                                 model.pieces[i].allocated))
                << "step " << step << " piece " << i;
    }
}

}  // namespace
}  // namespace varnholt::test

#include "sgbuffer.h"

namespace varnholt::test {
namespace {

// The DSP program's way to a host object: scan the name space for the name,
// take its per-type index, then the MemoryShared entry.
struct DspReader {
    // `core` reads physical memory; the other fields are the physical addresses of the name
    // entries, the memory table and the block, and the number of name entries to scan.
    sim::DspCore core;
    std::uint32_t namesDsp, memoryDsp, blockDsp, nameCount;
    // Returns the memory's (offset in block, length) from its table entry at 8 * index, or nothing
    // if no memory entry has that name.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> findMemory(const char* name) {
        for (std::uint32_t i = 0; i < nameCount; ++i) {
            const std::uint32_t e = namesDsp + kNameSpaceEntrySize * i;
            if (core.load32(e) != constNameSpaceMemory) continue;
            const char* text = reinterpret_cast<const char*>(core.at(e + 8, 16));
            // An entry whose 16 name bytes hold no NUL is skipped before strcmp, so the compare
            // never reads past the name.
            if (::strnlen(text, 16) == 16 || std::strcmp(text, name) != 0) continue;
            const std::uint32_t index = core.load32(e + 4);
            return std::make_pair(core.load32(memoryDsp + 8 * index), core.load32(memoryDsp + 8 * index + 4));
        }
        return std::nullopt;
    }
};

TEST(SGBuffer, TheDspFindsTheTableAndWritesThroughItsRunsInBothByteOrders) {
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "native");
        Managers m;
        // With the HAL swapping, the host writes shared words in the other byte order. Setting
        // bigEndian on the reader makes its loads decode them again.
        if (swapped) halSwapEndianess(m.hal, 1);
        SGBufferManager* sg;
        ASSERT_EQ(sgbufferManagerCreate(16, m.hal, m.memory, m.names, &sg), statusSuccess);
        k::ProcessScope scope(&m.client);
        auto* buffer = static_cast<std::uint8_t*>(m.client.allocate(4 * k::kPageSize));
        // The buffer starts 0x80 into a page and is 3 pages + 0x100 long, so it ends at 0x3180 and
        // spans four pages. The table must split it into runs that add up to the size.
        const std::uint32_t size = 3 * k::kPageSize + 0x100;
        std::uint32_t handle;
        ASSERT_EQ(sgbufferCreate(sg, &m.client, "frames", reinterpret_cast<std::uintptr_t>(buffer) + 0x80, size, 0,
                                 &handle),
                  statusSuccess);
        DspReader dsp{sim::DspCore(m.s.board), static_cast<std::uint32_t>(k::physicalAddressOf(m.sharedNames)),
                      static_cast<std::uint32_t>(k::physicalAddressOf(m.sharedMemory)),
                      static_cast<std::uint32_t>(k::physicalAddressOf(m.block)), 64};
        dsp.core.bigEndian = swapped;
        auto table = dsp.findMemory("5\\frames");
        ASSERT_TRUE(table.has_value());
        const std::uint32_t at = dsp.blockDsp + table->first;
        const std::uint32_t count = dsp.core.load32(at);
        EXPECT_EQ(dsp.core.load32(at + 4), size);
        // The table's memory length is its 8-byte head plus 8 bytes per run.
        EXPECT_EQ(table->second, 8 * count + 8);
        std::uint32_t total = 0;
        // Writes a byte pattern through each run's physical address. Reading the host buffer back
        // proves the runs cover the buffer in order, with no gap or overlap.
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t physical = dsp.core.load32(at + 8 + 8 * i);
            const std::uint32_t run = dsp.core.load32(at + 12 + 8 * i);
            std::uint8_t* bytes = dsp.core.at(physical, run);
            ASSERT_NE(bytes, nullptr);
            for (std::uint32_t b = 0; b < run; ++b) bytes[b] = static_cast<std::uint8_t>((total + b) * 7);
            total += run;
        }
        EXPECT_EQ(total, size);
        for (std::uint32_t b = 0; b < size; b += 97)
            ASSERT_EQ(buffer[0x80 + b], static_cast<std::uint8_t>(b * 7)) << b;
        // Only the creator destroys it; its table memory goes with it.
        EXPECT_EQ(sgbufferDestroy(handle, &m.other), statusInvalidHandle);
        EXPECT_EQ(sgbufferDestroy(handle, &m.client), statusSuccess);
        EXPECT_FALSE(dsp.findMemory("5\\frames").has_value());
        EXPECT_EQ(sgbufferManagerDestroy(sg), statusSuccess);
    }
}

TEST(SGBuffer, RefusalsUndoEverything) {
    Managers m;
    SGBufferManager* sg;
    ASSERT_EQ(sgbufferManagerCreate(16, m.hal, m.memory, m.names, &sg), statusSuccess);
    k::ProcessScope scope(&m.client);
    auto* buffer = static_cast<std::uint8_t*>(m.client.allocate(k::kPageSize));
    const auto address = reinterpret_cast<std::uintptr_t>(buffer);
    const std::size_t pool = m.s.machine.poolBytes(kPoolTag);
    const std::uint32_t available = m.memory->available;
    std::uint32_t handle;
    struct Row {
        const char* what;
        const char* name;
        std::uintptr_t address;
        std::uint32_t size;
        TMStatus status;
    };
    // The composed name is "5\" plus the given name, so 14 characters become 16, one past the 15
    // allowed. A zero size and a range that wraps the address space fail the size check. An
    // address outside the client's memory fails while building the page table.
    const Row rows[] = {
        {"composed name over 15 characters", "fourteen-chars", address, 16, statusNameSpaceNameInvalid},
        {"no bytes", "empty", address, 0, statusSGBufferSizeFail},
        {"wrapping range", "wrap", ~std::uintptr_t(0) - 8, 64, statusSGBufferSizeFail},
        {"outside the client's memory", "far", 0x10000, 64, statusSGBufferPageTableFail},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(sgbufferCreate(sg, &m.client, r.name, r.address, r.size, 0, &handle), r.status);
        // A refusal must leave neither pool bytes nor block space behind.
        EXPECT_EQ(m.s.machine.poolBytes(kPoolTag), pool);
        EXPECT_EQ(m.memory->available, available);
    }
    // With 13 characters the composed name is 15 long, the most that fits.
    EXPECT_EQ(sgbufferCreate(sg, &m.client, "thirteen-char", address, 16, 0, &handle), statusSuccess)
        << "\"5\\\" and 13 characters fit";
    // Destroying by client frees the table memory, so available is back to its starting value.
    ASSERT_EQ(sgbufferManagerDestroySGBufferByClient(sg, &m.client), statusSuccess);
    EXPECT_EQ(m.memory->available, available);
    EXPECT_EQ(sgbufferManagerDestroy(sg), statusSuccess);
}

}  // namespace
}  // namespace varnholt::test
