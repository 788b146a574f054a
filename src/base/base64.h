// Standard base64 (RFC 4648, "+/" alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

std::string Base64Encode(std::span<const std::uint8_t> bytes);
// Padded, canonical text only (unused low bits zero, no white space);
// anything else gives nullopt.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace velmo
