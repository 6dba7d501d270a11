/*
 * Tests a registry of keys under roots, each key holding typed values. It runs against an
 * in-memory store and against a database file. Names match without case but keep the spelling
 * first written, and key paths take either slash. Transactions roll back on false, on a throw, or
 * on a failed write inside them. failNextWrites injects such failures. Two forked processes
 * incrementing one counter show that file transactions do not lose updates.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

using namespace platform::registry;

namespace {

constexpr auto LM = Root::LocalMachine;

class RegistryTest : public ::testing::Test {
protected:
    // Google Test builds a new fixture for every test, so each test starts from an empty in-memory
    // registry.
    std::shared_ptr<Registry> reg_ = Registry::inMemory();
};

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirSpelling) {
    // setBinary creates the missing keys along the path, as the keyExists checks that follow rely
    // on.
    ASSERT_TRUE(reg_->setBinary(LM, "SOFTWARE\\CNKPE\\CLIENT", "ChannelInfo", "\x01\x02", 2));
    EXPECT_TRUE(reg_->keyExists(LM, "software\\cnkpe\\client"));
    // Forward slashes and a trailing separator name the same key.
    EXPECT_TRUE(reg_->keyExists(LM, "Software/CNKPE/"));
    // Each root is its own tree: the key exists only under LocalMachine.
    EXPECT_FALSE(reg_->keyExists(Root::ClassesRoot, "SOFTWARE\\CNKPE"));
    auto v = reg_->readBinary(LM, "software\\CnKpE\\client", "CHANNELINFO");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<std::uint8_t>{1, 2}));
    // Listing gives back the spelling the key was created with, whatever spelling the query used.
    EXPECT_EQ(reg_->subKeys(LM, "software"), std::vector<std::string>{"CNKPE"});
    EXPECT_EQ(reg_->valueNames(LM, "SOFTWARE\\CNKPE\\CLIENT"), std::vector<std::string>{"ChannelInfo"});
    // Writing under another spelling replaces the value, not adds one.
    ASSERT_TRUE(reg_->setBinary(LM, "SOFTWARE\\CNKPE\\CLIENT", "channelinfo", "\x07", 1));
    EXPECT_EQ(reg_->valueNames(LM, "SOFTWARE\\CNKPE\\CLIENT").size(), 1u);
    // One byte of data shows the second write's contents replaced the first.
    EXPECT_EQ(reg_->value(LM, "SOFTWARE\\CNKPE\\CLIENT", "ChannelInfo")->data.size(), 1u);
}

TEST_F(RegistryTest, TypedReadsTellTypesApart) {
    ASSERT_TRUE(reg_->setString(LM, "SoftWare\\QLD", "Console", "1"));
    // The same name in another case replaces the string, type and all.
    ASSERT_TRUE(reg_->setDword(LM, "SOFTWARE\\QLD", "console", 0x01020304));
    ASSERT_TRUE(reg_->setBinary(LM, "SOFTWARE\\QLD", "blob", nullptr, 0));
    // Console and console are one name: the Dword replaced the string.
    EXPECT_FALSE(reg_->readString(LM, "SOFTWARE\\QLD", "Console"));
    EXPECT_EQ(reg_->readDword(LM, "SOFTWARE\\QLD", "Console"), 0x01020304u);
    auto raw = reg_->value(LM, "SOFTWARE\\QLD", "console");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, ValueType::Dword);
    // A Dword is stored as four little-endian bytes: 0x01020304 becomes 04 03 02 01.
    EXPECT_EQ(raw->data, (std::vector<std::uint8_t>{4, 3, 2, 1}));
    // A zero-length binary reads as present and empty, not as missing.
    EXPECT_EQ(reg_->readBinary(LM, "SOFTWARE\\QLD", "blob"), std::vector<std::uint8_t>{});
    EXPECT_FALSE(reg_->readDword(LM, "SOFTWARE\\QLD", "blob"));
    EXPECT_FALSE(reg_->readString(LM, "SOFTWARE\\QLD", "missing"));
    // A 4-byte binary is not a Dword.
    ASSERT_TRUE(reg_->setBinary(LM, "SOFTWARE\\QLD", "four", "abcd", 4));
    // Typed reads go by the stored type, not by the data length.
    EXPECT_FALSE(reg_->readDword(LM, "SOFTWARE\\QLD", "four"));
    ASSERT_TRUE(reg_->setString(LM, "SOFTWARE\\QLD", "text", "\xb5\xda\x31"));
    // String bytes come back as written, with no conversion of the non-ASCII bytes.
    EXPECT_EQ(reg_->readString(LM, "SOFTWARE\\QLD", "text"), "\xb5\xda\x31");
}

TEST_F(RegistryTest, DeletesRemoveValuesAndWholeTrees) {
    ASSERT_TRUE(reg_->setDword(LM, "A\\B\\C", "x", 1));
    ASSERT_TRUE(reg_->setDword(LM, "A\\B", "y", 2));
    ASSERT_TRUE(reg_->setDword(LM, "A\\D", "z", 3));
    EXPECT_EQ(reg_->subKeys(LM, "a"), (std::vector<std::string>{"B", "D"}));
    EXPECT_TRUE(reg_->deleteValue(LM, "a\\d", "Z"));
    // The second delete finds nothing and reports false; the key itself stays.
    EXPECT_FALSE(reg_->deleteValue(LM, "a\\d", "Z"));
    EXPECT_TRUE(reg_->keyExists(LM, "A\\D"));
    // Deleting a key removes its values and its whole subtree.
    EXPECT_TRUE(reg_->deleteKey(LM, "a\\b"));
    EXPECT_FALSE(reg_->keyExists(LM, "A\\B\\C"));
    EXPECT_FALSE(reg_->readDword(LM, "A\\B", "y"));
    EXPECT_EQ(reg_->subKeys(LM, "A"), std::vector<std::string>{"D"});
    EXPECT_FALSE(reg_->deleteKey(LM, "A\\B"));
    // An empty path names the root itself, which cannot be deleted.
    EXPECT_FALSE(reg_->deleteKey(LM, ""));  // a root stays
    // A recreated key starts empty.
    ASSERT_TRUE(reg_->createKey(LM, "A\\B\\C"));
    EXPECT_TRUE(reg_->valueNames(LM, "A\\B\\C").empty());
}

TEST_F(RegistryTest, TransactionsCommitWholeOrNothing) {
    // A body that returns true commits, and transaction returns true.
    EXPECT_TRUE(reg_->transaction([&] {
        return reg_->setDword(LM, "K", "a", 1) && reg_->setDword(LM, "K", "b", 2);
    }));
    EXPECT_EQ(reg_->readDword(LM, "K", "b"), 2u);

    // Returning false undoes both writes, including the key the second one created.
    EXPECT_FALSE(reg_->transaction([&] {
        reg_->setDword(LM, "K", "a", 10);
        reg_->setDword(LM, "K\\New", "c", 3);
        return false;
    }));
    EXPECT_EQ(reg_->readDword(LM, "K", "a"), 1u);
    EXPECT_FALSE(reg_->keyExists(LM, "K\\New"));

    // The exception passes through transaction, and the write before it is undone.
    EXPECT_THROW(reg_->transaction([&]() -> bool {
        reg_->setDword(LM, "K", "a", 11);
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(reg_->readDword(LM, "K", "a"), 1u);

    // A failed write inside undoes the whole, even if the body goes on.
    reg_->failNextWrites(1);
    // The first write inside fails. The transaction reports false and undoes the later write to b
    // as well, though the body returns true.
    EXPECT_FALSE(reg_->transaction([&] {
        reg_->setDword(LM, "K", "a", 12);  // fails
        reg_->setDword(LM, "K", "b", 13);
        return true;
    }));
    EXPECT_EQ(reg_->readDword(LM, "K", "a"), 1u);
    EXPECT_EQ(reg_->readDword(LM, "K", "b"), 2u);
    // The one injected failure is used up, so writes succeed again.
    EXPECT_TRUE(reg_->setDword(LM, "K", "a", 14));
}

TEST_F(RegistryTest, FailedWritesReportFalse) {
    reg_->failNextWrites(1);
    EXPECT_FALSE(reg_->setBinary(LM, "SOFTWARE\\CNKPE\\CLIENT", "GroupInfo", "\0", 1));
    // The failed write left no key behind.
    EXPECT_FALSE(reg_->keyExists(LM, "SOFTWARE\\CNKPE\\CLIENT"));
    EXPECT_TRUE(reg_->setBinary(LM, "SOFTWARE\\CNKPE\\CLIENT", "GroupInfo", "\0", 1));
}

// Two processes add to one counter in read-modify-write transactions on one
// database file: no update is lost.
TEST(RegistryFile, TwoProcessesShareOneDatabase) {
    // The folder name carries the process id, and removing it first clears anything left from an
    // earlier run.
    const auto dir = std::filesystem::temp_directory_path() / ("dvr-registry-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string path = (dir / "reg.sqlite").string();
    // openFile must succeed with the folder gone. The handle is dropped at once; only the file it
    // leaves matters.
    ASSERT_TRUE(Registry::openFile(path));
    constexpr int kRounds = 200;
    pid_t children[2];
    for (auto& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each child opens its own handle after the fork rather than using one from the
            // parent.
            auto reg = Registry::openFile(path);
            // Counts a failed open as well as each failed transaction, so any failure gives a
            // nonzero exit.
            int failures = reg ? 0 : 1;
            for (int i = 0; reg && i < kRounds; ++i) {
                const bool ok = reg->transaction([&] {
                    const auto v = reg->readDword(LM, "SOFTWARE\\Count", "n").value_or(0);
                    return reg->setDword(LM, "SOFTWARE\\Count", "n", v + 1);
                });
                if (!ok) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    for (auto child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto reg = Registry::openFile(path);
    ASSERT_TRUE(reg);
    // 2 × 200 = 400 only if no increment was lost between the processes; the names are read in
    // another case.
    EXPECT_EQ(reg->readDword(LM, "software\\count", "N"), 2u * kRounds);
    reg.reset();
    std::filesystem::remove_all(dir);
}

TEST(RegistryFile, UnopenableFileIsReported) {
    std::string error;
    // A folder cannot be created under /proc, so the open fails and fills in the error text.
    EXPECT_FALSE(Registry::openFile("/proc/no-such-dir/reg.sqlite", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
