// The client records of the control device: one per open handle, holding
// the DSPs it opened and the views it mapped, all released at its close.
// The requests (requests.cpp) read and extend them; open and close
// (clients.cpp) make and free them.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "driver.h"

namespace varnholt {

// A view of a kernel range mapped into the client's process.
struct View {
    void* user = nullptr;
    k::Mdl* mdl = nullptr;
};

struct ClientDsp {
    View sdram, mmio, xio, memory;       // made at open
    std::vector<View> sdramOnRequest;    // constIOCTLtmmanMapSDRAM
    HalObject* sdramHal = nullptr;       // the layer those were mapped through
    std::vector<View> vd, p;             // the frame-memory windows mapped for this client
    std::uint32_t dspHandle = 0;         // what constIOCTLtmmanDSPOpen answered
    std::uint32_t opens = 0;             // opens this client holds
};

// One record per open handle of the control device: the owner of its
// objects' and views' release at close.
struct TMManClient {
    k::FileObject* file = nullptr;
    k::Process* process = nullptr;
    std::uint32_t dspCountAtOpen = 0;
    std::mutex lock;                     // the threads of one handle share the record
    ClientDsp dsps[kDspSlotCount];
    std::vector<View> vp;
};

// The record of an open handle, or null. Only that handle's own requests
// and close use it, and the I/O manager runs the close after them.
TMManClient* findClient(k::FileObject* file);

// The device a DSP handle names, when this client holds that DSP open and
// its core exists; else null.
TMManDevice* dspOf(TMManClient* c, std::uint32_t handle);

// Drops one open of the DSP; the last sets both no-client events.
void dropOpen(TMManDevice* d);

void unmapView(View& v);

inline std::uint32_t low32(const void* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Completes a request with its status and the bytes it returns.
k::Status finish(k::Irp* irp, k::Status status, std::size_t information = 0);

}  // namespace varnholt
