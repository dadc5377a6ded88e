#pragma once
// A small valid plugin package for tests: a manifest naming a linux/x86_64 and
// a windows/x86_64 library, a readme and a license, each a few bytes. Tests
// start from it and change one thing.

#include "test_support/plugin_zip/zip_writer.hpp"

#include <string>

namespace orvane::test {

struct TestPackageOptions {
    std::string id = "com.example.laser";
    std::string version = "1.0.0";
    std::string name = "Example Laser";
    std::string controllerType = "ExampleLaser";
    std::string libraryBytes = "not really a library";  // content of every entrypoint
    std::string description = "Drives the example laser.";
    std::string vendor = "Example Vendor";
};

// The manifest text of the test package.
std::string testManifest(const TestPackageOptions& options = {});
// manifest.json, bin/linux/libexample.so, bin/x64/example.dll, docs/README.md,
// LICENSE.txt and a docs/ directory entry.
ZipLayout testPackage(const TestPackageOptions& options = {});
// `size` bytes that do not compress, the same on every call (as the bytes
// of a real library roughly are).
std::string incompressibleBytes(std::size_t size);
// Writes the test package to `path` and returns `path` as UTF-8 text.
std::string writeTestPackage(const std::filesystem::path& path, const TestPackageOptions& options = {});

}  // namespace orvane::test
