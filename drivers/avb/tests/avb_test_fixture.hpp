#pragma once
// The process-wide AVB runtime of the test program, on the fake audio host,
// emptied before and after every test.

#include <gtest/gtest.h>

#include <memory>

#include "drivers/avb/avb_runtime.hpp"
#include "test_support/avb/fake_audio_host.hpp"

namespace orvane::test {

class AvbRuntimeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = installFakeAudioHost();
        clear();
    }
    void TearDown() override { clear(); }

    static void clear() {
        avb::AvbRuntime::instance().shutdown();
        avb::setSelectedInterfaces({});
        avb::setHalfXyBanks({});
        installFakeAudioHost()->reset();
    }

    std::shared_ptr<FakeAudioHost> host_;
};

}  // namespace orvane::test
