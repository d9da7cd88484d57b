// SPDX-License-Identifier: MIT
// The row encoder's wide steps, once for each instruction set it can use:
// marking a row's equal neighbours 64 bytes to a word, and copying a literal's
// bytes as fixed blocks. Each kit is a struct of static functions; the
// encoder is compiled once per kit and picks one when it is made (RowScan).
//
// The AVX2 kit is compiled through target attributes, whatever the build's
// flags, and used only where the processor reports AVX2 (with BMI1 and
// POPCNT, which every such processor has); it is left out on Windows, whose
// compilers do not keep the stack aligned for 32-byte spills, and on 32-bit
// builds, whose 64-bit words take two registers each.
#ifndef WPG_ROW_SCAN_H
#define WPG_ROW_SCAN_H

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#define WPG_ROW_SCAN_AVX2 1
#include <immintrin.h>
// What the AVX2 kit and the encoder compiled with it may use.
#define WPG_AVX2_TARGET __attribute__((target("avx2,bmi,popcnt")))
#else
#define WPG_ROW_SCAN_AVX2 0
#endif

// The kits, slowest first. Tests force each in turn; a save takes the fastest.
enum class RowScan : int32_t { Portable, Sse2, Avx2 };

// Whether this build has the kit and this processor can run it.
inline bool rowScanAvailable(RowScan scan) {
    switch (scan) {
        case RowScan::Portable: return true;
        case RowScan::Sse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case RowScan::Avx2:
#if WPG_ROW_SCAN_AVX2
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                   __builtin_cpu_supports("popcnt");
#else
            return false;
#endif
    }
    return false;
}

inline RowScan fastestRowScan() {
    for (RowScan scan : {RowScan::Avx2, RowScan::Sse2}) {
        if (rowScanAvailable(scan)) return scan;
    }
    return RowScan::Portable;
}

namespace rowscan {

// A literal's bytes are copied as LiteralCopyBytes whatever their number,
// where the row holds that many: a fixed copy costs less than a branch on the
// length.
constexpr int32_t LiteralCopyBytes = 128;

inline uint64_t load8(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Plain C++ for any processor: words of eight bytes where the byte order is
// known, else a byte at a time.
struct Portable {
    // Whether __builtin_popcountll is one instruction.
    static constexpr bool CountsBits = false;

    // The place of the lowest set bit, or 63 for none.
    static uint32_t lowestBit(uint64_t bits) {
        return static_cast<uint32_t>(__builtin_ctzll(bits | uint64_t{1} << 63));
    }

    // Bit k: p[k] == p[k + 1], for the 64 bytes from p (reads 65).
    static uint64_t equalNeighbours64(const uint8_t* p) {
        uint64_t bits = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // A word's zero bytes flagged in their high bits (no carries between
        // bytes), then the eight flags gathered into one byte by a multiply.
        constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const uint64_t difference = load8(p + 8 * k) ^ load8(p + 8 * k + 1);
            const uint64_t zero = ~(((difference & low7) + low7) | difference | low7);
            bits |= (((zero >> 7) * 0x0102040810204080ull) >> 56) << (8 * k);
        }
#else
        for (int k = 0; k < 64; ++k) bits |= static_cast<uint64_t>(p[k] == p[k + 1]) << k;
#endif
        return bits;
    }

    // LiteralCopyBytes from `from`, each XORed with mask.
    static void copyCodedBlocks(uint8_t* to, const uint8_t* from, uint8_t mask) {
        const uint64_t coded = 0x0101010101010101ull * mask;
#pragma GCC unroll 16
        for (int32_t k = 0; k < LiteralCopyBytes; k += 8) {
            const uint64_t word = load8(from + k) ^ coded;
            std::memcpy(to + k, &word, sizeof word);
        }
    }
};

#if defined(__SSE2__)
struct Sse2 {
    static constexpr bool CountsBits = false;
    static uint32_t lowestBit(uint64_t bits) { return Portable::lowestBit(bits); }

    static uint64_t equalNeighbours64(const uint8_t* p) {
        uint64_t bits = 0;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 1));
            const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, next)));
            bits |= static_cast<uint64_t>(mask) << (16 * k);
        }
        return bits;
    }

    static void copyCodedBlocks(uint8_t* to, const uint8_t* from, uint8_t mask) {
        const __m128i coded = _mm_set1_epi8(static_cast<char>(mask));
#pragma GCC unroll 8
        for (int32_t k = 0; k < LiteralCopyBytes; k += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), _mm_xor_si128(bytes, coded));
        }
    }
};
#endif

#if WPG_ROW_SCAN_AVX2
struct Avx2 {
    static constexpr bool CountsBits = true;
    // 64 for none.
    WPG_AVX2_TARGET static uint32_t lowestBit(uint64_t bits) { return static_cast<uint32_t>(_tzcnt_u64(bits)); }

    WPG_AVX2_TARGET static uint64_t equalNeighbours64(const uint8_t* p) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i lowNext = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i highNext = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 33));
        const auto lowMarks = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, lowNext)));
        const auto highMarks = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, highNext)));
        return lowMarks | static_cast<uint64_t>(highMarks) << 32;
    }

    WPG_AVX2_TARGET static void copyCodedBlocks(uint8_t* to, const uint8_t* from, uint8_t mask) {
        const __m256i coded = _mm256_set1_epi8(static_cast<char>(mask));
#pragma GCC unroll 4
        for (int32_t k = 0; k < LiteralCopyBytes; k += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + k));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + k), _mm256_xor_si256(bytes, coded));
        }
    }
};
#endif

}  // namespace rowscan

#endif
