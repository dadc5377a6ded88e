/*
 * Turns a continuous run of points into separate frames, cut where the figure seems to have come
 * round. nextFrame drives it: fillReady pulls points through the callback into buffer_,
 * cutOneFrame takes the cut findCut proposes or else a fixed length, and finished frames wait in
 * readyFrames_. One search scores dark points by their nearness to the anchor, the buffer's first
 * point; the other scores dark runs by their nearness to the first lit point. fallbackCuts_ counts
 * fixed-length cuts in a row and, once high enough, narrows both the pull window and the search
 * range. The runs in bufferFill_ are offsets into buffer_ and must move with it.
 */
#include "core/frame_segmenter.hpp"

#include <algorithm>
#include <cmath>

#include "core/laser_controller_streaming.hpp"

namespace orvane::core {

namespace {

constexpr std::size_t kReadyFramesWanted = 2;
constexpr std::uint64_t kFallbackCutsBeforeTightSearch = 3;
constexpr float kReturnRadius = 0.3f;
constexpr float kCloseRadius = 0.03f;
constexpr float kMinCloseJump = 0.15f;
constexpr std::uint64_t kMinDarkRun = 4;
constexpr double kMinReturnScore = 0.3;
constexpr double kMinCloseScore = 0.55;
constexpr double kCloseScoreSlack = 0.15;

float distanceTo(const LaserPoint& p, float x, float y) {
    const float dx = p.x - x;
    const float dy = p.y - y;
    return std::sqrt(dx * dx + dy * dy);
}

float distance(const LaserPoint& a, const LaserPoint& b) { return distanceTo(a, b.x, b.y); }

double unit(double v) { return std::clamp(v, 0.0, 1.0); }

// A natural cut (the frame's point count, 0 for none) and its score.
struct CutCandidate {
    std::uint64_t cut = 0;
    double score = -1.0;
};

// Return to start: a dark point back near where this frame began.
CutCandidate bestReturnCut(const std::vector<LaserPoint>& buffer, float anchorX, float anchorY, double T,
                           std::uint64_t start, std::uint64_t end) {
    const std::uint64_t n = buffer.size();
    CutCandidate best;
    for (std::uint64_t j = start; j < end; ++j) {
        const LaserPoint& p = buffer[j];
        if (!FrameSegmenter::isDark(p)) continue;
        const float d = distanceTo(p, anchorX, anchorY);
        if (!(d < kReturnRadius)) continue;
        const double q = 1.0 - std::min(1.0, static_cast<double>(d) / kReturnRadius);
        if (q <= 0.0) continue;
        const bool nextLit = j + 1 < n && !FrameSegmenter::isDark(buffer[j + 1]);
        // The length term turns negative beyond twice the target, which holds back late cuts. With
        // T = 300, a dark point at j = 300, 0.03 from the anchor and followed by a lit one, has q
        // = 0.9 and scores 0.3 + 0.54 + 0.1 = 0.94. The same point at j = 1199 scores about -0.6 +
        // 0.64 = 0.04, below kMinReturnScore.
        const double score = 0.3 * (1.0 - std::abs(static_cast<double>(j) / T - 1.0)) + 0.6 * q + (nextLit ? 0.1 : 0.0);
        if (score > best.score) {
            best.score = score;
            // The cut is a count, so the dark point at j is the last one of this frame.
            best.cut = j + 1;
        }
    }
    return best;
}

// The dark run [i, k) as a closed-figure cut: its point nearest the first lit
// position L, widened to the run's points within kCloseRadius of L, with a
// jump away from L at the run's end. No cut (score -1) when the run does not
// qualify.
CutCandidate closeCutInRun(const std::vector<LaserPoint>& buffer, const LaserPoint& L, std::uint64_t i, std::uint64_t k,
                           double T, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t n = buffer.size();
    const std::uint64_t runLength = k - i;
    // k < n asks for a lit point after the run: it makes buffer[k] readable below and leaves out a
    // run that may still grow with the next pull.
    if (!(k > start && k < n && runLength >= kMinDarkRun)) return {};
    std::uint64_t w = i;
    float dmin = distance(buffer[i], L);
    for (std::uint64_t m = i + 1; m < k; ++m) {
        const float d = distance(buffer[m], L);
        // On equal distance the later point wins, which puts the cut as late in the passage as
        // possible.
        if (d <= dmin) {
            dmin = d;
            w = m;
        }
    }
    if (!(dmin <= kCloseRadius)) return {};
    std::uint64_t s = w;
    while (s > i && distance(buffer[s - 1], L) <= kCloseRadius) --s;
    std::uint64_t e = w;
    while (e + 1 < k && distance(buffer[e + 1], L) <= kCloseRadius) ++e;
    const float jump = std::max(distance(buffer[k], L), distance(buffer[k - 1], L));
    // e must be above 0 because a cut of 0 means none, and e + 1 < k leaves at least one more dark
    // point after e, so the next frame starts blanked.
    if (!(start <= e && e < end && e > 0 && e + 1 < k && jump >= kMinCloseJump)) return {};
    // The weights add up to 1. At e = T, a run of 4 with a single point near L, not reached from
    // an earlier one, scores 0.2 + 0.25 + 0.2 + 0.006 + 0.019 = 0.675 if that point lies on L. At
    // distance 0.03 the second term is gone and 0.425 misses kMinCloseScore.
    const double score = 0.2 * unit(std::min(1.0, static_cast<double>(jump) / kMinCloseJump)) +
                         0.25 * unit(1.0 - std::min(1.0, static_cast<double>(dmin) / kCloseRadius)) +
                         0.2 * unit(1.0 - std::min(1.0, std::abs(static_cast<double>(e) / T - 1.0) * 0.35)) +
                         0.1 * unit(std::min(1.0, static_cast<double>(runLength) / 64.0)) +
                         0.15 * unit(std::min(1.0, static_cast<double>(e - s + 1) / 8.0)) + 0.1 * (s > i ? 1.0 : 0.0);
    // Unlike the return cut, the count is e itself, so the point at e opens the next frame.
    return {e, score};
}

// Closed figure: a dark passage through the first lit position, followed by a
// jump away and more drawing.
CutCandidate bestCloseCut(const std::vector<LaserPoint>& buffer, double T, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t n = buffer.size();
    CutCandidate best;
    std::uint64_t firstLit = end;
    for (std::uint64_t k = 0; k < end; ++k) {
        if (!FrameSegmenter::isDark(buffer[k])) {
            firstLit = k;
            break;
        }
    }
    if (firstLit >= end) return best;
    const LaserPoint& L = buffer[firstLit];
    std::uint64_t i = 0;
    while (i < end) {
        if (!FrameSegmenter::isDark(buffer[i])) {
            ++i;
            continue;
        }
        std::uint64_t k = i;
        while (k < n && FrameSegmenter::isDark(buffer[k])) ++k;
        const CutCandidate run = closeCutInRun(buffer, L, i, k, T, start, end);
        if (run.score >= kMinCloseScore && run.score > best.score) best = run;
        i = k;
    }
    return best;
}

}  // namespace

// At least 1, since the scores divide by this length and a fallback cut of 0 points would never
// shorten the buffer.
void FrameSegmenter::setTargetFrameLength(std::uint64_t n) { targetFrameLength_ = n == 0 ? 1 : n; }

void FrameSegmenter::setMaxFrameLength(std::uint64_t n) { maxFrameLength_ = n == 0 ? 1 : n; }

// Both frame lengths stay as set; the buffer target and device fill go back to 0 until they are
// set again.
void FrameSegmenter::reset() {
    buffer_.clear();
    bufferFill_.clear();
    readyFrames_.clear();
    readyPoints_ = 0;
    anchorX_ = 0.0f;
    anchorY_ = 0.0f;
    anchorSet_ = false;
    bufferTarget_ = 0;
    deviceFill_ = 0;
    fallbackCuts_ = 0;
    pulledTotal_ = 0;
}

bool FrameSegmenter::nextFrame(const PointCallback& callback, const PointFillRequest& request, LaserFrame& out) {
    if (!callback) return false;
    fillReady(kReadyFramesWanted, callback, request);
    if (readyFrames_.empty()) return false;
    out = std::move(readyFrames_.front());
    readyFrames_.pop_front();
    readyPoints_ -= std::min<std::uint64_t>(readyPoints_, out.points.size());
    return !out.points.empty();
}

void FrameSegmenter::fillReady(std::size_t wanted, const PointCallback& callback, const PointFillRequest& request) {
    // A unit's return is news to the source once, at the first pull.
    PointFillRequest next = request;
    while (readyFrames_.size() < wanted) {
        // With a target of 300 the window is 1200 points, room for a figure well over the target.
        // After three fallback cuts in a row it is 330, so a source without natural cuts is no
        // longer pulled that far ahead for the search.
        std::uint64_t window = fallbackCuts_ < kFallbackCutsBeforeTightSearch
                                   ? 4 * targetFrameLength_
                                   : static_cast<std::uint64_t>(static_cast<float>(targetFrameLength_) * 1.1f);
        window = std::min(window, maxFrameLength_);
        const std::uint64_t have = buffer_.size();
        const std::uint64_t need1 = window > have ? window - have : 0;
        const std::uint64_t downstream = readyPoints_ + have + deviceFill_;
        const std::uint64_t goal = std::max(bufferTarget_, window);
        const std::uint64_t need2 = goal > downstream ? goal - downstream : 0;
        // The larger need wins. With window 1200, 100 points buffered, 250 ready, 200 in the
        // device and a buffer target of 2000, the search needs 1100 and the downstream goal 2000 -
        // 550 = 1450, so 1450 are pulled.
        const std::uint64_t need = std::max(need1, need2);
        if (need > 0) {
            pull(need, callback, next);
            next.unitReturned = false;
        }
        // A short read is still cut from what is there; only an empty buffer ends the loop early.
        if (buffer_.empty()) return;
        LaserFrame frame = cutOneFrame();
        if (frame.points.empty()) return;
        readyPoints_ += frame.points.size();
        readyFrames_.push_back(std::move(frame));
    }
}

void FrameSegmenter::pull(std::uint64_t n, const PointCallback& callback, const PointFillRequest& request) {
    PointFillRequest pullRequest = request;
    pullRequest.needMin = n;
    pullRequest.needMax = n;
    pullRequest.allowShortRead = true;
    // pulledTotal_ moves the position on, so a second pull within one nextFrame call continues
    // where the first ended.
    pullRequest.streamPosition = request.streamPosition + pulledTotal_;
    PointBatch batch;
    batch.reserve(n);
    callback(pullRequest, batch);
    sanitizePoints(batch.data(), batch.size());
    // Taken before the insert, as fill offsets count from the buffer's start: 100 buffered points
    // and a batch of 50 whose fill starts at 30 give the run [130, 150). Runs that touch are
    // merged.
    const std::size_t at = buffer_.size();
    if (batch.fillFrom() < batch.size()) {
        const FillRun fill{at + batch.fillFrom(), at + batch.size()};
        if (!bufferFill_.empty() && bufferFill_.back().end == fill.begin) {
            bufferFill_.back().end = fill.end;
        } else {
            bufferFill_.push_back(fill);
        }
    }
    buffer_.insert(buffer_.end(), batch.begin(), batch.end());
    pulledTotal_ += batch.size();
}

LaserFrame FrameSegmenter::cutOneFrame() {
    if (buffer_.empty()) return {};
    if (!anchorSet_) {
        anchorX_ = buffer_.front().x;
        anchorY_ = buffer_.front().y;
        anchorSet_ = true;
    }
    std::uint64_t count = findCut();
    if (count > 0) {
        fallbackCuts_ = 0;
    } else {
        // The device's maximum holds for fallback cuts too.
        count = std::min<std::uint64_t>({buffer_.size(), targetFrameLength_, maxFrameLength_});
        ++fallbackCuts_;
    }
    const auto cutAt = buffer_.begin() + static_cast<std::ptrdiff_t>(count);
    LaserFrame frame;
    frame.points.assign(buffer_.begin(), cutAt);
    buffer_.erase(buffer_.begin(), cutAt);
    // The fill goes with its points: what lies in the frame to the frame,
    // the rest moves up.
    std::size_t kept = 0;
    for (const FillRun& run : bufferFill_) {
        if (run.begin < count) frame.fill.push_back({run.begin, std::min<std::size_t>(run.end, count)});
        // A run across the cut is split: with count 300, [280, 320) gives the frame [280, 300) and
        // leaves [0, 20). Writing in place works because kept never passes the run being read.
        if (run.end > count) bufferFill_[kept++] = {run.begin > count ? run.begin - count : 0, run.end - count};
    }
    bufferFill_.resize(kept);
    if (!buffer_.empty()) {
        anchorX_ = buffer_.front().x;
        anchorY_ = buffer_.front().y;
    } else {
        // With nothing left, the next pulled point becomes the anchor.
        anchorSet_ = false;
    }
    return frame;
}

std::uint64_t FrameSegmenter::findCut() const {
    const std::uint64_t n = buffer_.size();
    if (n < 2) return 0;
    const double T = static_cast<double>(static_cast<float>(targetFrameLength_));
    // For a target of 300 the search starts at 150, or at 270 after three fallback cuts in a row.
    const auto start = static_cast<std::uint64_t>(fallbackCuts_ >= kFallbackCutsBeforeTightSearch ? T * 0.9 : T * 0.5);
    const std::uint64_t end = std::min(n, maxFrameLength_);
    if (start >= end) return 0;

    const CutCandidate back = bestReturnCut(buffer_, anchorX_, anchorY_, T, start, end);
    const CutCandidate closed = bestCloseCut(buffer_, T, start, end);
    if (back.cut > 0 && back.score >= kMinReturnScore) {
        // An earlier closed cut wins even with a slightly lower score: a return cut at 310 with
        // 0.80 loses to a closed one at 290 with 0.66, but not with 0.64.
        if (closed.cut > 0 && closed.cut < back.cut && closed.score >= back.score - kCloseScoreSlack) return closed.cut;
        return back.cut;
    }
    return closed.cut;
}

}  // namespace orvane::core
