/*
 * Runs the r44 disk power calls against a platform::disks::FakeDisks that the fixture installs
 * before each test, checking return codes, the fake's power states, open handles and the log of
 * commands each disk received. InitDisks opens disks in order and stops at the first one that
 * fails to open. Numbers -1 and 16 are refused outright, while a number in range with no disk
 * reports an unknown state. A separate death test checks that a disk left in standby is spun up
 * again by the library's exit hook.
 */
#include "disk/disk_power.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/disks.h"
#include "platform/drives.h"

namespace pd = platform::disks;
using Power = pd::FakeDisks::Power;

namespace {

class DiskPower : public ::testing::Test {
protected:
    void SetUp() override { pd::install(&disks); }
    // DeInitDisks runs while the fake is still installed, so any wake-up it sends reaches the fake
    // and not a cleared provider; only then are the fake and the drive map removed.
    void TearDown() override {
        r44::DeInitDisks();
        pd::install(nullptr);
        platform::drives::reset();
    }
    // Three fake disks, so a full scan finds disks 0 to 2 and leaves 5 without a disk.
    pd::FakeDisks disks{3};
};

}  // namespace

TEST_F(DiskPower, ThreeDisksOpenAndTheRestStayEmpty) {
    int count = -1;
    ASSERT_EQ(r44::InitDisks(&count), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(disks.openHandles(), 3);
    int again = -1;
    EXPECT_EQ(r44::InitDisks(&again), 1);
    EXPECT_EQ(again, -1);  // already initialised: count not written

    int state = -1;
    EXPECT_EQ(r44::GetDiskStateByNumber(5, &state), 1);
    EXPECT_EQ(state, r44::kPowerUnknown);
    EXPECT_EQ(r44::GetDiskStateByNumber(1, &state), 1);
    EXPECT_EQ(state, r44::kPowerActiveOrIdle);
    // Out-of-range numbers fail all three calls, whereas 5 is accepted for the state query but
    // refused for power changes because no disk is open there.
    for (int n : {-1, 16}) {
        EXPECT_EQ(r44::GetDiskStateByNumber(n, &state), 0);
        EXPECT_EQ(r44::TurnOnDiskByNumber(n), 0);
        EXPECT_EQ(r44::TurnOffDiskByNumber(n), 0);
    }
    // A number without a disk does nothing and says so.
    EXPECT_EQ(r44::TurnOffDiskByNumber(5), 0);
    EXPECT_EQ(r44::TurnOnDiskByNumber(5), 0);
}

TEST_F(DiskPower, NothingWorksBeforeInitialisation) {
    int state = -1;
    EXPECT_EQ(r44::TurnOnDiskByNumber(0), 0);
    EXPECT_EQ(r44::TurnOffDiskByNumber(0), 0);
    EXPECT_EQ(r44::GetDiskStateByNumber(0, &state), 0);
    // A failed call leaves the caller's state untouched, and the empty log shows no command
    // reached any disk.
    EXPECT_EQ(state, -1);
    EXPECT_TRUE(disks.log().empty());
}

TEST_F(DiskPower, ScanStopsAtTheFirstDiskThatCannotBeOpened) {
    // Disk 1 refusing to open ends the scan, so only disk 0 is counted and disk 2 is treated like
    // a number without a disk.
    disks.failOpen(1, true);
    int count = -1;
    ASSERT_EQ(r44::InitDisks(&count), 1);
    EXPECT_EQ(count, 1);
    int state = -1;
    EXPECT_EQ(r44::GetDiskStateByNumber(2, &state), 1);
    EXPECT_EQ(state, r44::kPowerUnknown);
}

TEST_F(DiskPower, StandbyThenDeInitSpinsTheDiskUpAndClosesAll) {
    int count = 0;
    ASSERT_EQ(r44::InitDisks(&count), 1);
    ASSERT_EQ(r44::TurnOffDiskByNumber(2), 1);
    EXPECT_EQ(disks.power(2), Power::Standby);
    int state = -1;
    EXPECT_EQ(r44::GetDiskStateByNumber(2, &state), 1);
    EXPECT_EQ(state, r44::kPowerStandby);

    EXPECT_EQ(r44::DeInitDisks(), 1);
    // De-initialisation wakes the disk left in standby before closing every handle.
    EXPECT_EQ(disks.power(2), Power::Active);
    EXPECT_EQ(disks.openHandles(), 0);

    // The commands as the disk saw them: standby, check, then the wake-up.
    auto log = disks.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].in, (pd::TaskFile{0, 0, 0, 0, 0, 0x10, 0xE0}));
    EXPECT_EQ(log[0].timeoutSeconds, 5u);
    EXPECT_EQ(log[1].in, (pd::TaskFile{0, 0, 0, 0, 0, 0x10, 0xE5}));
    EXPECT_EQ(log[1].timeoutSeconds, 10u);
    EXPECT_EQ(log[2].in, (pd::TaskFile{0, 1, 0, 0, 0, 0x50, 0x40}));  // READ VERIFY, one sector at LBA 0
    EXPECT_EQ(log[2].disk, 2);

    // Not initialised any more.
    EXPECT_EQ(r44::TurnOnDiskByNumber(2), 0);
}

TEST_F(DiskPower, FailedCommandsReportFailureAndKeepTheOnBit) {
    int count = 0;
    ASSERT_EQ(r44::InitDisks(&count), 1);
    // Every command sent to disk 0 fails from here on, both the standby and the later state check.
    disks.failCommands(0, true);
    EXPECT_EQ(r44::TurnOffDiskByNumber(0), 0);
    EXPECT_EQ(disks.power(0), Power::Active);
    int state = -1;
    EXPECT_EQ(r44::GetDiskStateByNumber(0, &state), 1);
    EXPECT_EQ(state, r44::kPowerUnknown);
    // The disk still counts as on: de-initialisation sends nothing more.
    auto before = disks.log().size();
    r44::DeInitDisks();
    EXPECT_EQ(disks.log().size(), before);
}

TEST_F(DiskPower, DriveLettersMapToTheirDisk) {
    platform::drives::DriveMap map;
    map.set('C', "/srv/c");
    map.set('D', "/srv/d");
    platform::drives::install(map);
    // Only /srv/d is tied to a disk; drive letters are matched without regard to case.
    disks.mapFolder("/srv/d", 2);
    EXPECT_EQ(r44::GetDiskNumberOfDrive('D'), 2);
    EXPECT_EQ(r44::GetDiskNumberOfDrive('d'), 2);
    EXPECT_EQ(r44::GetDiskNumberOfDrive('C'), -1);  // a folder on no known disk
    EXPECT_EQ(r44::GetDiskNumberOfDrive('Q'), -1);  // no volume at all
}

TEST(DiskPowerExit, ADiskLeftInStandbyIsSpunUpAtProcessExit) {
    // A fresh child process: the library's exit hook must not exist yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit(3) runs the exit handlers in reverse order of registration, so the test's handler
    // runs after the library's own hook. It then ends the child with 0 only if disk 1 is active
    // again, and with 7 otherwise.
    EXPECT_EXIT(
        {
            static auto* fake = new pd::FakeDisks(2);
            pd::install(fake);
            // Registered before the library's own hook, so it runs after it.
            std::atexit([] { std::_Exit(fake->power(1) == Power::Active ? 0 : 7); });
            int count = 0;
            r44::InitDisks(&count);
            r44::TurnOffDiskByNumber(1);
            if (fake->power(1) != Power::Standby) std::_Exit(8);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}
