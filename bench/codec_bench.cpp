// SPDX-License-Identifier: MIT
// Decode and encode throughput. Each filter benchmark reports memcpy_ratio:
// its time for the image's row bytes divided by memcpy's time for as many
// bytes, measured in the same run, so that the figure travels between
// machines better than a rate does. The memcpy benchmarks are listed too.
//
//   build/bench/wpg_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "filter_records.h"
#include "memory_kernel.h"
#include "memory_host.h"
#include "wpg_format.h"

namespace {

// Each filter benchmark builds one deterministic image with makeImage, then times the in-memory
// host loading or saving it under BenchPath. Besides the library's own timing, the decode and
// encode loops add up their seconds by hand, and reportRatio divides that sum by a memcpy timing
// taken in the same run. The benchmark arguments are a content kind and a depth, in that order,
// and contents supplies the pairs. Decoding needs a file, so BM_Decode resets the kernel and saves
// the image once before its timed loop.
constexpr char16_t BenchPath[] = u"bench.wpg";
constexpr int32_t Width = 4000;
constexpr int32_t Height = 2000;
constexpr uint32_t ReadBufferSize = 65536;

// Row content: noise codes as literals, runs as run codes, repeats as repeat codes.
enum Content { Noise, Runs, Mixed, Repeats };
// The names stand in the order of Content, which supplies the index, so a new enumerator needs its
// name at the same place. There is no range check.
const char* contentName(int content) {
    static const char* names[] = {"noise", "runs", "mixed", "repeats"};
    return names[content];
}

// The generator has a fixed seed, so the same content and depth give the same rows on every call,
// and decode and encode measure the same data.
memoryhost::Image makeImage(int content, int32_t depth) {
    memoryhost::Image image;
    image.depth = depth;
    image.width = Width;
    image.height = Height;
    image.colorCount = depth == 8 ? 256 : 1 << depth;
    image.xResolution = image.yResolution = 300;
    const size_t packed = static_cast<size_t>(wpg::packedRowBytes(depth, Width));
    image.rows.resize(packed * Height);
    std::mt19937 random(12345);
    for (int32_t r = 0; r < Height; ++r) {
        uint8_t* row = image.rows.data() + packed * r;
        // Repeats starts a fresh row at every 64th row and copies it into the 63 below; Mixed
        // copies only the last row of each four. A fresh row of Repeats is filled like Noise.
        const bool repeat = (content == Repeats && r % 64 != 0) || (content == Mixed && r % 4 == 3);
        if (r > 0 && repeat) {
            std::memcpy(row, row - packed, packed);
            continue;
        }
        for (size_t i = 0; i < packed;) {
            // Mixed decides by the 64-byte stretch in which a piece starts, and a run may pass the
            // stretch's end: one of 219 bytes from 0 ends in stretch 3, which is odd, so single
            // random bytes follow up to byte 256.
            const bool run = content == Runs || (content == Mixed && (i / 64) % 2 == 0);
            const size_t length = run ? 20 + random() % 200 : 1;
            const uint8_t value = static_cast<uint8_t>(random());
            // Runs are 20 to 219 bytes long, but the test on i cuts the last one at the row's end,
            // so no run spills into the next row.
            for (size_t k = 0; k < length && i < packed; ++k, ++i) row[i] = value;
        }
    }
    return image;
}

size_t rowBytes(const memoryhost::Image& image) { return image.rows.size(); }

// memcpy's seconds per byte for blocks of this size, from the fastest of several timings.
double memcpySecondsPerByte(size_t bytes) {
    // Both vectors are written when constructed, so their memory has been touched before the first
    // timing.
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    double best = 1e9;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        // Nothing reads the copy afterwards; these two calls keep the compiler from dropping it.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
    }
    return best / static_cast<double>(bytes);
}

void reportRatio(benchmark::State& state, size_t bytes, double seconds) {
    // Seconds per byte for one iteration: 0.08 s over 10 iterations of 8,000,000 bytes is 1e-9,
    // and against a memcpy of 1e-10 the ratio is 10, ten times as slow.
    const double ours = seconds / static_cast<double>(state.iterations()) / static_cast<double>(bytes);
    state.counters["memcpy_ratio"] = ours / memcpySecondsPerByte(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.SetLabel(contentName(static_cast<int>(state.range(0))));
}

void failed(benchmark::State& state, const char* what, int32_t result) {
    char message[80];
    std::snprintf(message, sizeof message, "%s gave %d", what, result);
    state.SkipWithError(message);
}

void BM_Decode(benchmark::State& state) {
    memorykernel::reset();
    const memoryhost::Image image = makeImage(static_cast<int>(state.range(0)), static_cast<int32_t>(state.range(1)));
    const memoryhost::SaveOutcome saved = memoryhost::saveImage(image, BenchPath);
    if (saved.result != ResultOk) return failed(state, "fltSave", saved.result);
    // The encoded size, to be set against the image's row bytes when judging how well a content
    // packs.
    state.counters["file_bytes"] = static_cast<double>(memorykernel::file(BenchPath).size());
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const memoryhost::LoadOutcome loaded = memoryhost::loadImage(BenchPath, ReadBufferSize, false);
        // The sum is taken before loaded is destroyed, so freeing the result counts in the
        // library's time but not in memcpy_ratio.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The row count is checked too, as a load that reports success with rows missing would
        // look fast. Returning from inside the loop is allowed once SkipWithError has been called.
        if (loaded.result != ResultOk || loaded.rowCount != Height) return failed(state, "fltLoad", loaded.result);
    }
    reportRatio(state, rowBytes(image), seconds);
}

void BM_Encode(benchmark::State& state) {
    memorykernel::reset();
    const memoryhost::Image image = makeImage(static_cast<int>(state.range(0)), static_cast<int32_t>(state.range(1)));
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const memoryhost::SaveOutcome saved = memoryhost::saveImage(image, BenchPath);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (saved.result != ResultOk) return failed(state, "fltSave", saved.result);
    }
    // Read after the loop, because the file exists only once an iteration has saved it.
    state.counters["file_bytes"] = static_cast<double>(memorykernel::file(BenchPath).size());
    reportRatio(state, rowBytes(image), seconds);
}

// The baseline, as a benchmark of its own: memcpy of one image's row bytes.
void BM_Memcpy(benchmark::State& state) {
    // Here the first argument is the depth, not a content kind as in the other benchmarks.
    const size_t bytes = static_cast<size_t>(wpg::packedRowBytes(static_cast<int32_t>(state.range(0)), Width)) * Height;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void contents(benchmark::internal::Benchmark* b) {
    for (int depth : {8, 1}) {
        // The order matters: range(0) is read as the content and range(1) as the depth.
        for (int content : {Noise, Runs, Mixed, Repeats}) b->Args({content, depth});
    }
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(8)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Apply(contents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Apply(contents)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
