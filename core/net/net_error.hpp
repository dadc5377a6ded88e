#pragma once
// Result codes of the blocking network calls.
//
// Every blocking call returns a std::error_code in the system category that
// asio reports socket errors in (asio::system_category()), numbered the way
// the platform numbers socket errors: on Windows 10060 for a
// passed deadline, 995 for an aborted operation (or one that could not start),
// 10035 for "would block" (only the initial value of a pending result) and
// 10040 for a datagram larger than the receive buffer; elsewhere the matching
// errno values. A default (zero) code is success. Callers compare results with
// the helpers below, never with raw numbers.

#include <system_error>

namespace orvane::net {

std::error_code timed_out_error() noexcept;
std::error_code aborted_error() noexcept;
std::error_code would_block_error() noexcept;
std::error_code message_too_large_error() noexcept;

// These also accept the same condition from another category (a code taken
// from a std::system_error, for instance).
inline bool is_timeout(const std::error_code& ec) noexcept {
    return ec == timed_out_error() || ec == std::errc::timed_out;
}
inline bool is_aborted(const std::error_code& ec) noexcept {
    return ec == aborted_error() || ec == std::errc::operation_canceled;
}
inline bool is_message_too_large(const std::error_code& ec) noexcept {
    return ec == message_too_large_error() || ec == std::errc::message_size;
}

}  // namespace orvane::net
