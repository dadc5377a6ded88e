/*
 * Allocates, counts and frees packet buffers whose header and payload share one malloc block, so a
 * single free releases both. The live count goes up and down with them.
 */
#include "virtual_controller/idn_server/taxi.hpp"

#include <cstdlib>
#include <cstring>

std::size_t taxiChainLength(const Taxi* taxi) {
    std::size_t total = 0;
    for (; taxi != nullptr; taxi = taxi->next) total += taxi->length;
    return total;
}

Taxi* TaxiSource::allocTaxi(std::uint16_t length) {
    void* block = std::malloc(kTaxiHeaderBytes + length);
    if (block == nullptr) return nullptr;
    // Only the header is cleared; the payload stays uninitialised until the caller fills it.
    std::memset(block, 0, kTaxiHeaderBytes);
    auto* taxi = static_cast<Taxi*>(block);
    taxi->source = this;
    taxi->length = length;
    taxi->data = static_cast<std::uint8_t*>(block) + kTaxiHeaderBytes;
    live_.fetch_add(1, std::memory_order_relaxed);
    return taxi;
}

void TaxiSource::freeTaxi(Taxi* taxi) {
    if (taxi == nullptr) return;
    live_.fetch_sub(1, std::memory_order_relaxed);
    std::free(taxi);
}

void TaxiSource::freeChain(Taxi* taxi) {
    if (taxi == nullptr) return;
    Taxi* sequel = taxi->next;
    while (sequel != nullptr) {
        // The link is read before the free, which destroys it.
        Taxi* after = sequel->next;
        sequel->source->freeTaxi(sequel);
        sequel = after;
    }
    taxi->source->freeTaxi(taxi);
}
