#pragma once
// The values that the writer stores and the test checks: each is fully
// determined by its pasteboard and generation, so a value read back is
// either exactly one generation's or torn.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace storefaults {

inline constexpr int kBoards = 4;
inline constexpr const char* kTextType = "public.utf8-plain-text";
inline constexpr const char* kOtherType = "com.example.storefaults.other";

inline std::string boardName(int board) { return "com.example.storefaults.board" + std::to_string(board); }
// The last board alternates between two item types.
inline bool alternatesTypes(int board) { return board == kBoards - 1; }
inline const char* typeFor(int board, long generation) {
    return alternatesTypes(board) && generation % 2 ? kOtherType : kTextType;
}

// Even generations are large (about 1 MiB), odd ones small.
inline std::string makeValue(int board, long generation) {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(board + 1) ^
                          static_cast<std::uint64_t>(generation) * 0xBF58476D1CE4E5B9ULL;
    auto next = [&state] {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    const std::size_t length = generation % 2 ? 16 + next() % 200 : (1u << 20) + next() % 65536;
    std::string value = "gen=" + std::to_string(generation) + " board=" + std::to_string(board) + "\n";
    value.reserve(value.size() + length + 8);
    for (std::size_t i = 0; i < length; ++i) value.push_back(static_cast<char>('a' + next() % 26));
    value += "\nend";
    return value;
}

// The generation a value claims to be (from its first line).
inline std::optional<long> generationOf(const std::string& value) {
    if (value.rfind("gen=", 0) != 0) return std::nullopt;
    char* end = nullptr;
    const long generation = std::strtol(value.c_str() + 4, &end, 10);
    if (end == value.c_str() + 4 || *end != ' ') return std::nullopt;
    return generation;
}

}  // namespace storefaults
