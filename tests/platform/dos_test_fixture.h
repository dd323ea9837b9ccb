/*
 * Gives each test its own machine and an empty host directory, so that a test can act through DOS
 * calls on D: and prepare or check the result from the host side. The file helpers take names
 * relative to that directory and go straight to the host file system, past the DOS layer. They
 * need SetUp to have run, so a derived fixture with its own SetUp calls this one first.
 */
#pragma once
// DOS tests: a fresh machine and a host temporary directory mapped as drive D:.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"
#include "tests/support/machine_fixture.h"

class DosTest : public testing::Test {
  protected:
    void SetUp() override {
        fresh_ = std::make_unique<qvtest::FreshMachine>();
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/qv-dos-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_TRUE(dos::map_drive('D', root_.string()));
    }
    void TearDown() override {
        fresh_.reset(); // closes what a test left open
        std::error_code ignored;
        // A test may have taken the owner's rights from the directory, which would keep remove_all
        // from emptying it.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path host(const std::string& relative) const { return root_ / relative; }
    void write_host(const std::string& relative, const std::string& contents) const {
        std::filesystem::create_directories(host(relative).parent_path());
        // An existing file is truncated in place and so keeps its inode and extended attributes.
        std::ofstream(host(relative), std::ios::binary) << contents;
    }
    std::string read_host(const std::string& relative) const {
        std::ifstream in(host(relative), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void make_read_only(const std::string& relative) const {
        ASSERT_EQ(::chmod(host(relative).c_str(), 0444), 0);
    }

    // False where the temporary directory's file system keeps no extended attributes.
    bool extended_attributes_work() const {
        write_host("probe", "");
        // The probe file stays behind and is visible on D: afterwards.
        return ::setxattr(host("probe").c_str(), "user.probe", "1", 1, 0) == 0;
    }
    // The text of a host file's user.DOSATTRIB, empty when it has none.
    std::string stored_attribute_text(const std::string& relative) const {
        char text[dos::detail::StoredText::Bytes] = {};
        const ssize_t length =
            ::getxattr(host(relative).c_str(), "user.DOSATTRIB", text, sizeof text);
        // An attribute longer than the buffer makes getxattr fail, and so also reads as empty.
        return length < 0 ? "" : std::string(text, static_cast<size_t>(length));
    }

    pc::Machine& machine() { return fresh_->machine(); }
    qvtest::FreshMachine& fresh() { return *fresh_; }

    std::unique_ptr<qvtest::FreshMachine> fresh_;
    std::filesystem::path root_;
};
