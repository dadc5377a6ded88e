/*
 * Carries sample chunks from the network thread into the adapter's queue and frees their buffers
 * once the feeder has passed them. process stamps a buffer with its decoder, timing and mode and
 * pushes it; recycle later gives back the decoder reference and the packet chain. The state set by
 * open picks the stamp, and periodic finishes a close that found buffers still queued.
 */
#include "virtual_controller/idn_server/lapro_output.hpp"

#include "virtual_controller/idn_server/idn_lapro_decoder.hpp"

#include <new>

DecoderBase* RTLaproGraphicOutput::createDecoder(std::uint8_t mode, const std::uint8_t* descriptors,
                                                 std::uint32_t byteLength) {
    // The network thread must outlive an allocation failure: no decoder.
    auto* decoder = new (std::nothrow) IDNLaproDecoder;
    if (decoder == nullptr) return nullptr;
    int configured = -1;
    // An allocation failure inside configure becomes the same -1 as rejected descriptors, so both
    // release the decoder below and return null.
    try {
        configured = decoder->configure(mode, descriptors, byteLength);
    } catch (const std::bad_alloc&) {
        configured = -1;
    }
    if (configured < 0) {
        decoder->release();
        return nullptr;
    }
    return decoder;
}

void RTLaproGraphicOutput::releaseDecoder(DecoderBase* decoder) {
    if (decoder != nullptr) decoder->release();
}

int STDLaproGraphicOutput::getName(char* out, std::size_t size) {
    if (adapter_ == nullptr || out == nullptr || size == 0) return -1;
    adapter_->getName(out, size);
    return 0;
}

void STDLaproGraphicOutput::reportStatus(AdapterStatus& status) {
    if (adapter_ != nullptr) adapter_->reportStatus(status);
}

unsigned STDLaproGraphicOutput::recycle() {
    unsigned count = 0;
    while (Taxi* buffer = adapter_->popRecycled()) {
        // The reference taken in process goes back first, because the pointer to the decoder lives
        // in the buffer being freed.
        releaseDecoder(buffer->decoder);
        buffer->decoder = nullptr;
        TaxiSource::freeChain(buffer);
        ++count;
    }
    return count;
}

int STDLaproGraphicOutput::open(ODFEnvironment* env, int opMode) {
    if (state_ == Wave || state_ == Frame) {
        env->log(ODF_LOG_ERROR, "LaproGraphicOutput: Duplicate open opMode=%d", opMode);
        return -1;
    }
    if (opMode == Wave) {
        env->log(ODF_LOG_INFO, "LaproGraphicOutput: Open in wave mode");
    } else if (opMode == Frame) {
        env->log(ODF_LOG_INFO, "LaproGraphicOutput: Open in frame mode");
    } else {
        env->log(ODF_LOG_ERROR, "LaproGraphicOutput: Invalid open mode parameter %d", opMode);
        return -1;
    }
    // In Flushing the adapter is still open, as its graceful close was refused, so only Closed
    // needs this call.
    if (state_ == Closed) adapter_->open();
    state_ = opMode;
    // Also after a flushing close: what is still queued belongs to the
    // sender before.
    streamStart_ = true;
    return 0;
}

void STDLaproGraphicOutput::close(ODFEnvironment* env) {
    if (state_ == Closed || state_ == Flushing) {
        env->log(ODF_LOG_ERROR, "LaproGraphicOutput: Duplicate close");
        return;
    }
    const bool closed = adapter_->close(true) != 0;
    state_ = closed ? Closed : Flushing;
    const unsigned recycled = recycle();
    if (closed) {
        env->log(ODF_LOG_INFO, "LaproGraphicOutput: Closed (idle), recycleCnt=%u", recycled);
    } else {
        env->log(ODF_LOG_INFO, "LaproGraphicOutput: Closed (flushing), recycleCnt=%u", recycled);
    }
}

void STDLaproGraphicOutput::periodic(ODFEnvironment* /*env*/, bool shutdown) {
    // Once per tick: everything this batch pushed, in one wake-up.
    if (adapter_ != nullptr) adapter_->wakeConsumer();
    if (state_ == Closed) return;
    if (shutdown) {
        adapter_->close(false);
    } else if (state_ == Flushing) {
        // Does not return on success: recycle below must still free the last buffers the feeder
        // passed, since later ticks stop at the Closed check.
        if (adapter_->close(true) != 0) state_ = Closed;
    }
    recycle();
}

void STDLaproGraphicOutput::process(ODFEnvironment* env, const ChunkInfo& chunk, Taxi* buffer) {
    if (buffer == nullptr) return;
    // The queued buffer holds its own reference, so the decoder outlives a release by the inlet
    // until the buffer is freed.
    if (chunk.decoder != nullptr) chunk.decoder->addRef();
    buffer->decoder = chunk.decoder;
    buffer->durationUs = chunk.durationUs;
    buffer->sampleCount = chunk.sampleCount;
    if (state_ == Wave) {
        buffer->mode = 1;
        buffer->gap = (chunk.flags & kChunkFlagGap) ? 1 : 0;
    } else if (state_ == Frame) {
        // A frame chunk with flags 0x01 gets mode 3, without it mode 2; wave chunks get 1.
        buffer->mode = (chunk.flags & kChunkFlagOnce) ? 3 : 2;
        buffer->gap = 0;
    } else {
        env->log(ODF_LOG_ERROR, "LaproGraphicOutput: Invalid mode/type");
        releaseDecoder(buffer->decoder);
        buffer->decoder = nullptr;
        TaxiSource::freeChain(buffer);
        recycle();
        return;
    }
    buffer->streamStart = streamStart_ ? 1 : 0;
    const int result = adapter_->push(buffer);
    // Cleared only after a successful push: if the first chunk is refused with -2, the next one
    // still marks the stream start.
    if (result == 0) streamStart_ = false;
    if (result != 0) {
        env->log(ODF_LOG_ERROR, "LaproGraphicOutput: Adapter push error %d", result);
        // A refused buffer is not in the queue, so recycle would never meet it.
        releaseDecoder(buffer->decoder);
        buffer->decoder = nullptr;
        TaxiSource::freeChain(buffer);
    }
    recycle();
}
