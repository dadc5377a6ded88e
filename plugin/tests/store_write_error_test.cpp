// A state file that cannot be written: the message names the file and the
// system's reason, and the old file stays whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "plugin/store_layout.hpp"
#include "test_support/file_size_limit.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

TEST(StoreWriteError, AFullDiskNamesTheFileAndTheReason) {
    orvane::test::TempDir dir;
    const std::string store = dir.path().string();
    orvane::plugin::StoreState state;
    state.controllerDrivers["Helios"] = "com.example.helios";
    ASSERT_TRUE(orvane::plugin::writeStoreState(store, state, nullptr));
    const fs::path file = orvane::plugin::stateFilePath(store);
    const auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = read();

    // A file size limit makes the write itself fail, even for root.
    orvane::test::FileSizeLimit limit(16);
    ASSERT_TRUE(limit.set());
    state.controllerDrivers["LaserCube"] = "com.example.lasercube";
    std::string error;
    const bool written = orvane::plugin::writeStoreState(store, state, &error);
    limit.lift();

    EXPECT_FALSE(written);
    EXPECT_EQ(error.rfind("Failed to write plugin state: cannot write " + file.string() + ".", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(": File too large")) << error;
    EXPECT_EQ(read(), before);
}
