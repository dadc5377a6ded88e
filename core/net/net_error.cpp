/*
 * Builds the four result codes from asio's own error enumerators, so codes that asio's operations
 * report compare equal to them without any translation between categories.
 */
#include "core/net/net_error.hpp"

#include <asio/error.hpp>

namespace orvane::net {

std::error_code timed_out_error() noexcept { return asio::error::make_error_code(asio::error::timed_out); }
std::error_code aborted_error() noexcept { return asio::error::make_error_code(asio::error::operation_aborted); }
std::error_code would_block_error() noexcept { return asio::error::make_error_code(asio::error::would_block); }
std::error_code message_too_large_error() noexcept { return asio::error::make_error_code(asio::error::message_size); }

}  // namespace orvane::net
