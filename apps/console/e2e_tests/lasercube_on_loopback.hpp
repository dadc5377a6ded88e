#pragma once
// An emulated network LaserCube that the console program discovers inside a
// private network namespace.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "drivers/lasercubenet/lasercube_net_protocol.hpp"
#include "test_support/lasercubenet/lasercube_net_emulator.hpp"
#include "test_support/lasercubenet/udp_peer.hpp"

namespace orvane::test {

// An emulated LaserCube on 127.0.0.1 (data on the default port) whose info
// replies reach the program's discovery port. The program asks by broadcast,
// which a namespace with only loopback cannot route, and the unit cannot
// share the program's port: a thread asks the unit every 100 ms in its place
// and hands the reply on from 127.0.0.1.
class LaserCubeOnLoopback {
public:
    LaserCubeOnLoopback() : unit_(options()) {
        started_ = unit_.start(&error_);
        if (started_) relay_ = std::thread([this] { relay(); });
    }
    ~LaserCubeOnLoopback() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (relay_.joinable()) relay_.join();
    }
    LaserCubeOnLoopback(const LaserCubeOnLoopback&) = delete;
    LaserCubeOnLoopback& operator=(const LaserCubeOnLoopback&) = delete;

    // Empty once it serves; else why not.
    std::string error() const { return started_ ? std::string() : error_.empty() ? "not started" : error_; }
    std::string serial() const { return orvane::lasercubenet::serialText(unit_.options().identity.serial); }
    LaserCubeNetEmulator& unit() { return unit_; }

private:
    static LaserCubeNetEmulator::Options options() {
        LaserCubeNetEmulator::Options o;
        o.dataPort = orvane::lasercubenet::kDefaultDataPort;
        return o;
    }
    void relay() {
        UdpPeer peer;
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            try {
                peer.sendTo({orvane::lasercubenet::kDiscoveryRequest}, unit_.commandPort());
                if (const auto reply = peer.receive(std::chrono::milliseconds(200))) {
                    peer.sendTo(reply->bytes, orvane::lasercubenet::kDefaultCommandPort);
                }
            } catch (const std::exception&) {
                // The program's port not bound yet: the next round tries again.
            }
            lock.lock();
            wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
        }
    }

    LaserCubeNetEmulator unit_;
    std::string error_;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread relay_;
};

}  // namespace orvane::test
