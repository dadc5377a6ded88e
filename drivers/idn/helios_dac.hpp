#pragma once
// The device layer through which the IDN family reaches IDN network
// controllers: a list of devices by index (one per laser service found on the
// network), frame writes, status, and a raw scan of the IDN servers. The
// manager and the controllers program against this interface; IdnDacLayer
// (idn_dac_layer.hpp) speaks IDN-Hello and IDN-Stream over UDP, and tests may
// put a scripted fake in its place.
//
// Implementations are shared by the manager, the streaming workers and the
// health threads, so every operation is safe to call from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/helios_common/helios_points.hpp"

namespace orvane::idn {

using helios::HeliosFramePoint;

// Result codes (the Helios family's numbering; heliosErrorName names them).
inline constexpr int kHeliosSuccess = 1;
inline constexpr int kHeliosErrorInvalidDeviceIndex = -2;
inline constexpr int kHeliosErrorNullPoints = -3;
inline constexpr int kHeliosErrorTooManyPoints = -4;
inline constexpr int kHeliosErrorPpsTooHigh = -5;
inline constexpr int kHeliosErrorPpsTooLow = -6;
inline constexpr int kHeliosErrorDeviceClosed = -1000;
inline constexpr int kHeliosErrorSendFailed = -1002;
inline constexpr int kHeliosErrorFirmwareReply = -1006;
inline constexpr int kHeliosErrorFirmwareSend = -1007;
inline constexpr int kHeliosErrorTimeout = -5007;

inline constexpr unsigned kHeliosMaxPoints = 4095;
inline constexpr unsigned kHeliosMaxPointRate = 100000;
inline constexpr std::size_t kHeliosNameBytes = 32;

// One service of an IDN server, as its service map lists it.
struct IDNSL_SERVICE_INFO {
    std::uint8_t serviceID = 0;
    std::uint8_t serviceType = 0;
    std::string serviceName;
};

// One address an IDN server answered from.
struct IDNSL_ADDRESS_INFO {
    int errorFlag = 0;          // 0 = usable
    std::uint32_t address = 0;  // IPv4, host byte order
    std::uint16_t port = 0;     // the server's IDN-Hello port
};

// One IDN server found by the raw scan.
struct IDN_SERVER_INFO {
    std::array<std::uint8_t, 16> unitID{};
    std::string hostName;
    std::vector<IDNSL_ADDRESS_INFO> addressTable;
    std::vector<IDNSL_SERVICE_INFO> serviceTable;
};

class HeliosDac {
public:
    virtual ~HeliosDac() = default;

    // Scans for devices the first time it is called; the device count.
    virtual int OpenDevices() = 0;
    // Scans again: devices that answer keep their index (reopened when they
    // were closed), new ones are appended, missing ones are closed.
    virtual int RescanDevices() = 0;
    // 0 open; above 0 closed; -2 no such index.
    virtual int IsClosed(unsigned int devNum) = 0;
    // Non-zero for a USB device; 0 for a network device.
    virtual int IsUsb(unsigned int devNum) = 0;
    // 1 and a zero-terminated name of at most 31 characters in `name`
    // (kHeliosNameBytes bytes): "host - service", or "IDN: " and the address.
    virtual int GetName(unsigned int devNum, char* name) = 0;
    // x * 10000 + y * 100 + z; negative on failure.
    virtual int GetFirmwareVersion(unsigned int devNum) = 0;
    // 1 ready for a frame; 0 busy; negative error.
    virtual int GetStatus(unsigned int devNum) = 0;
    // Queues one frame for output; 0 or more on success, negative error.
    virtual int WriteFrameExtended(unsigned int devNum, unsigned int pps, unsigned int flags,
                                   const HeliosFramePoint* points, unsigned int numOfPoints) = 0;
    virtual int Stop(unsigned int devNum) = 0;
    // Closes and forgets every device.
    virtual int CloseDevices() = 0;
    // Raw scan of the IDN servers reachable now: 0 and the servers on
    // success, anything else on failure.
    virtual int getIDNServerList(std::vector<IDN_SERVER_INFO>& servers, int clientGroup, unsigned int scanTimeMs) = 0;
};

}  // namespace orvane::idn
