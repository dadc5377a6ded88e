/*
 * Supplies the default audio host and the replaceable factory slot, a function-local static built
 * on first use.
 */
#include "drivers/avb/audio_host.hpp"

namespace orvane::avb::detail {

std::shared_ptr<AudioHost> createAudioHost() { return std::make_shared<NullAudioHost>(); }

AudioHostFactory& audioHostFactoryStorage() {
    static AudioHostFactory factory = createAudioHost;
    return factory;
}

}  // namespace orvane::avb::detail
