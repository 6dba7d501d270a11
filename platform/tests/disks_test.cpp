#include "platform/disks.h"

#include <gtest/gtest.h>

namespace pd = platform::disks;

TEST(Disks, AtaPassThrough16CarriesANonDataCommand) {
    pd::TaskFile in{0x11, 0x22, 0x33, 0x44, 0x55, 0x10, 0xE0};
    auto cdb = pd::ataPassThrough16(in);
    const std::array<std::uint8_t, 16> expected = {
        0x85,        // operation code
        0x06,        // protocol 3 (non-data) in bits 1-4, EXTEND 0
        0x20,        // CK_COND, T_LENGTH 0: no transfer
        0x00, 0x11,  // features
        0x00, 0x22,  // sector count
        0x00, 0x33,  // LBA low
        0x00, 0x44,  // LBA mid
        0x00, 0x55,  // LBA high
        0x10,        // device
        0xE0,        // command
        0x00,        // control
    };
    EXPECT_EQ(cdb, expected);
}

TEST(Disks, RegistersComeBackFromEitherSenseFormat) {
    // Descriptor format with the ATA Status Return descriptor after another.
    std::uint8_t descriptor[] = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 18,
                                 0x80, 0x02, 0xAA, 0xBB,  // an unrelated descriptor
                                 0x09, 0x0C, 0x00, 0x04, 0x00, 0xFF, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0xA0, 0x50};
    auto tf = pd::taskFileFromSense(descriptor, sizeof descriptor);
    ASSERT_TRUE(tf);
    EXPECT_EQ(*tf, (pd::TaskFile{0x04, 0xFF, 0x01, 0x02, 0x03, 0xA0, 0x50}));

    std::uint8_t fixed[18] = {0x70, 0, 0x01, 0x00, 0x50, 0xA0, 0x80, 10, 0, 0x07, 0x08, 0x09};
    tf = pd::taskFileFromSense(fixed, sizeof fixed);
    ASSERT_TRUE(tf);
    EXPECT_EQ(*tf, (pd::TaskFile{0x00, 0x80, 0x07, 0x08, 0x09, 0xA0, 0x50}));

    std::uint8_t none[] = {0x72, 0x05, 0x20, 0x00, 0, 0, 0, 0};
    EXPECT_FALSE(pd::taskFileFromSense(none, sizeof none));
    // A disk that does not speak ATA refuses the pass-through with ILLEGAL
    // REQUEST / INVALID COMMAND OPERATION CODE in fixed format: its
    // information bytes are no registers, so the command did not succeed.
    std::uint8_t refused[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00};
    EXPECT_FALSE(pd::taskFileFromSense(refused, sizeof refused));
    EXPECT_FALSE(pd::taskFileFromSense(descriptor, 4));
}

TEST(Disks, FakeDisksKeepPowerLogCommandsAndFailOnDemand) {
    pd::FakeDisks disks(2);
    EXPECT_EQ(disks.open(2), -1);
    int h = disks.open(1);
    ASSERT_GE(h, 0);
    EXPECT_TRUE(disks.command(h, {0, 0, 0, 0, 0, 0x10, pd::kStandbyImmediate}, 5));
    EXPECT_EQ(disks.power(1), pd::FakeDisks::Power::Standby);
    auto check = disks.command(h, {0, 0, 0, 0, 0, 0x10, pd::kCheckPowerMode}, 10);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->sectorCount, 0x00);
    EXPECT_FALSE(disks.command(h, {0, 0, 0, 0, 0, 0x10, 0x20}, 5));  // a data command is refused
    disks.failCommands(1, true);
    EXPECT_FALSE(disks.command(h, {0, 1, 0, 0, 0, 0x50, pd::kReadVerifySectors}, 5));
    EXPECT_EQ(disks.power(1), pd::FakeDisks::Power::Standby);
    EXPECT_EQ(disks.log().size(), 4u);
    disks.close(h);
    EXPECT_FALSE(disks.command(h, {0, 0, 0, 0, 0, 0x10, pd::kCheckPowerMode}, 10));
    EXPECT_EQ(disks.openHandles(), 0);
}
