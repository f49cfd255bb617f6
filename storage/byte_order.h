#pragma once
// The little-endian integers and the checksum of the files this program frames itself
// (the change file and the turn journal; their layouts are documented at their encoders).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace duvo {

// 64-bit FNV-1a of `bytes`.
inline std::uint64_t framing_checksum(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037u;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211u;
    }
    return hash;
}

// Appends the low `bytes` bytes of `value`, low byte first.
inline void put_little_endian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The `bytes` bytes at `at` of `text` (which holds them), low byte first.
inline std::uint64_t take_little_endian(std::string_view text, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
    return value;
}

}  // namespace duvo
