#pragma once
// A target that takes nothing: every submission is refused and counts
// nothing. For tests and benchmarks that need a host with targets but no
// device behind them.

#include <utility>

#include "virtual_controller/target_sink.hpp"

namespace orvane::test {

class NullTargetSink : public orvane_link::virtual_controller::TargetSink {
public:
    explicit NullTargetSink(orvane_link::virtual_controller::TargetInfo info) : info_(std::move(info)) {}
    const orvane_link::virtual_controller::TargetInfo& info() const override { return info_; }
    orvane_link::virtual_controller::SubmitResult submitContinuous(
        orvane_link::virtual_controller::PointChunk) override {
        return {};
    }
    orvane_link::virtual_controller::SubmitResult replaceFrame(
        orvane_link::virtual_controller::FrameSubmission) override {
        return {};
    }
    orvane_link::virtual_controller::SubmitResult submitFrame(
        orvane_link::virtual_controller::FrameSubmission) override {
        return {};
    }
    void applyScannerSync(std::int64_t, bool) override {}
    orvane_link::virtual_controller::TargetStats stats() const override { return {}; }
    void reset() override {}

private:
    orvane_link::virtual_controller::TargetInfo info_;
};

}  // namespace orvane::test
