#!/usr/bin/env python3
"""Reads a dump of one DSP's SharedData as the DSP program sees it.

Layout: HostParameters, 39 32-bit words at byte 0; HalShared, 48 bytes at
220; NameSpaceShared at 268, NameSpaceCount entries of 24 bytes (type,
per-type index, 16 name bytes); MemoryShared after it, MemoryCount entries
of {offset in MemoryBlock, length}. Every word is in the DSP's byte order.

Usage: shared_data.py DUMP little|big
Prints one "key value" line per HostParameters word, "name TYPE INDEX
TEXT" per used name-space entry and "memory INDEX OFFSET LENGTH" per used
MemoryShared entry.
"""
import struct
import sys

HOST_PARAMETERS = {
    0: "HostMajorVersion", 1: "HostMinorVersion", 4: "ChannelShared", 5: "VIntrShared",
    6: "EventShared", 7: "DebugShared", 8: "MemoryShared", 9: "MemoryBlock",
    10: "NameSpaceShared", 11: "SGBufferShared", 12: "HalShared",
    15: "TargetTraceBufferSize", 16: "TargetTraceLevelBitmap", 17: "TargetTraceType",
    18: "SystemTimeHigh", 19: "SystemTimeLow", 20: "MailboxCount", 21: "ChannelCount",
    22: "VIntrCount", 23: "MessageCount", 24: "EventCount", 25: "StreamCount",
    26: "NameSpaceCount", 27: "MemoryCount", 28: "MemorySize", 29: "SGBufferCount",
    30: "Reserved", 31: "PCIInterruptNumber", 32: "MMIOInterruptNumber",
    33: "DSPDeviceVendor", 34: "DSPSubsystem", 35: "DSPClassRevision",
    36: "BridgeDeviceVendor", 37: "BridgeSubsystem", 38: "BridgeClassRevision",
}
HAL_SHARED = 220
NAME_SPACE = 268
ENTRY = 24


def main():
    data = open(sys.argv[1], "rb").read()
    order = "<" if sys.argv[2] == "little" else ">"

    def word(offset):
        return struct.unpack_from(order + "I", data, offset)[0]

    params = {name: word(4 * i) for i, name in HOST_PARAMETERS.items()}
    for name, value in params.items():
        print(name, value)
    names = params["NameSpaceCount"]
    memories = params["MemoryCount"]
    expected = NAME_SPACE + ENTRY * names + 8 * memories
    if len(data) < expected:
        sys.exit("dump of %d bytes, the counts need %d" % (len(data), expected))
    for slot in range(names):
        at = NAME_SPACE + ENTRY * slot
        kind = word(at)
        if kind == 0:
            continue
        text = data[at + 8:at + 24].split(b"\0", 1)[0].decode("latin-1")
        print("name", kind, word(at + 4), text)
    memory_shared = NAME_SPACE + ENTRY * names
    for index in range(memories):
        offset, length = word(memory_shared + 8 * index), word(memory_shared + 8 * index + 4)
        if offset or length:
            print("memory", index, offset, length)


if __name__ == "__main__":
    main()
