// SPDX-License-Identifier: MIT
// RowEncoder on arbitrary images, beside the plain byte-at-a-time coder of
// tests/support/reference_codec.h: each codeRow and finishRows must put
// exactly the plain coder's bytes for it, and a sink that answers a status
// other than 1 must stop the encoder at once, the call in progress returning
// that status. Every input is coded through each of the encoder's kits that
// the processor runs (row_scan.h).
//
// Input: parameters, then a row program.
//   byte 0     bits 0-1 depth (1, 4, 8, 8); bit 2 complement every byte; bit 3
//              a sink that takes pairs and blocks in one step and lends room
//              to write in place; bits 4-7 slot padding
//   byte 1, 2  width; the height is cut so that the image stays within 1 MiB
//   byte 3, 4  height, modulo 1024 (repeat counts pass 255 and 510)
//   byte 5, 6  the put (from 1) that answers the stopping status; 0 for none
//   byte 7     the stopping status (signed; 1 becomes 0)
// then for each row one control byte: 0 repeats the previous row; 1 fills it
// with the next byte; 2 copies it from the bytes that follow; 3 builds it of
// runs, each a length byte (a run of 1 to 256) and a value; 4 is the previous
// row with one byte changed (the position, two bytes, and the new value); 5
// to 7 are half a run and half copied. Rows beyond the input repeat.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "reference_codec.h"
#include "row_encoder.h"

namespace {

constexpr int64_t MaxImageBytes = 1 << 20;  // bounds the work of one input

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "encode target: %s\n", what);
    std::abort();
}

struct Plan {
    int32_t depth = 8;
    int32_t width = 0;
    int32_t height = 0;
    bool invertBits = false;
    bool blockSink = false;
    int32_t padding = 0;
    int64_t stopAt = -1;  // index of the put that stops, -1 for none
    int32_t stopStatus = 0;
};

Plan readPlan(FuzzInput& in) {
    Plan plan;
    const uint8_t mode = in.byte();
    static const int32_t depths[] = {1, 4, 8, 8};
    plan.depth = depths[mode & 3];
    plan.invertBits = (mode & 4) != 0;
    plan.blockSink = (mode & 8) != 0;
    plan.padding = mode >> 4;
    plan.width = in.word();
    plan.height = in.word() % 1024;
    plan.stopAt = int64_t{in.word()} - 1;
    plan.stopStatus = static_cast<int8_t>(in.byte());
    if (plan.stopStatus == 1) plan.stopStatus = 0;
    const int32_t rowBytes = reference::rowBytes(plan.depth, plan.width);
    if (int64_t{rowBytes} * plan.height > MaxImageBytes) plan.height = static_cast<int32_t>(MaxImageBytes / rowBytes);
    return plan;
}

void fillRow(FuzzInput& in, uint8_t* row, size_t length) {
    if (length == 0) return;
    const uint8_t control = in.byte() & 7;
    switch (control) {
        case 0:
            break;  // the slot already holds the previous row
        case 1:
            std::memset(row, in.byte(), length);
            break;
        case 2:
            for (size_t i = 0; i < length; ++i) row[i] = in.byte();
            break;
        case 3:
            for (size_t i = 0; i < length;) {
                const size_t run = std::min<size_t>(length - i, size_t{in.byte()} + 1);
                std::memset(row + i, in.byte(), run);
                i += run;
            }
            break;
        case 4: {
            const size_t at = in.word() % length;
            row[at] = in.byte();
            break;
        }
        default:
            std::memset(row, in.byte(), length / 2);
            for (size_t i = length / 2; i < length; ++i) row[i] = in.byte();
            break;
    }
}

// Records every byte put; the put numbered stopAt (from 0) answers the
// stopping status, and any put after it is a fault.
class CheckingSink : public OutputSink {
public:
    CheckingSink(int64_t stopAt, int32_t stopStatus) : stopAt_(stopAt), stopStatus_(stopStatus) {}

    int32_t put(uint8_t byte) override {
        if (stopped_) fail("a byte put after the sink stopped the encoder");
        const int64_t index = static_cast<int64_t>(bytes.size());
        bytes.push_back(byte);
        if (index != stopAt_) return 1;
        stopped_ = true;
        return stopStatus_;
    }

    std::vector<uint8_t> bytes;

protected:
    bool stopped() const { return stopped_; }
    // Bytes that may still go by before the stopping put, or -1 for any number.
    int64_t beforeStop() const {
        return stopAt_ < 0 ? -1 : std::max<int64_t>(0, stopAt_ - static_cast<int64_t>(bytes.size()));
    }

private:
    int64_t stopAt_;
    int32_t stopStatus_;
    bool stopped_ = false;
};

// Takes pairs and blocks in one call each, as the save's output buffer does,
// and lends room in a buffer of its own, short of the stopping put, of a size
// that changes from call to call: now and then too little for the encoder,
// which then codes into its staging area instead.
class BlockSink final : public CheckingSink {
public:
    using CheckingSink::CheckingSink;
    int32_t putPair(uint8_t first, uint8_t second) override {
        const int32_t status = put(first);
        return status == 1 ? put(second) : status;
    }
    int32_t putBytes(const uint8_t* from, uint32_t count, uint8_t mask) override {
        int32_t status = 1;
        for (uint32_t k = 0; k < count && status == 1; ++k) status = put(static_cast<uint8_t>(from[k] ^ mask));
        return status;
    }
    uint8_t* room(uint32_t& size) override {
        static constexpr uint32_t sizes[] = {70000, 100, 20000, 0, 12000, 40000};
        const int64_t left = beforeStop();
        size = sizes[lends_++ % 6];
        if (left >= 0 && left < size) size = static_cast<uint32_t>(left);
        lent_.assign(size, 0);
        return size > 0 ? lent_.data() : nullptr;
    }
    void took(uint32_t count) override {
        if (stopped()) fail("bytes taken after the sink stopped the encoder");
        if (count > lent_.size()) fail("more bytes taken than the room lent");
        bytes.insert(bytes.end(), lent_.begin(), lent_.begin() + count);
    }

private:
    std::vector<uint8_t> lent_;
    uint32_t lends_ = 0;
};

// The call just made put the bytes from `from` on: the plain coder's for
// it, or up to the stopping put when that came within them.
bool checkCall(const Plan& plan, int32_t status, const CheckingSink& sink, const std::vector<uint8_t>& expected,
               size_t from, const char* call, int32_t row) {
    const bool stops = plan.stopAt >= 0 && static_cast<uint64_t>(plan.stopAt) < expected.size();
    const size_t end = stops ? static_cast<size_t>(plan.stopAt) + 1 : expected.size();
    if (sink.bytes.size() != end ||
        !std::equal(sink.bytes.begin() + static_cast<long>(from), sink.bytes.end(), expected.begin() + static_cast<long>(from))) {
        size_t at = from;
        while (at < end && at < sink.bytes.size() && sink.bytes[at] == expected[at]) ++at;
        std::fprintf(stderr, "%s of row %d: %zu bytes put where the plain coder has %zu; they part at byte %zu\n",
                     call, row, sink.bytes.size(), end, at);
        fail("codes differ from the plain coder's");
    }
    if (status != (stops ? plan.stopStatus : 1)) {
        std::fprintf(stderr, "%s of row %d returned %d\n", call, row, status);
        fail("wrong status");
    }
    return !stops;
}

template <typename Sink>
void encodeImage(const Plan& plan, FuzzInput& in, RowScan scan) {
    Sink sink(plan.stopAt, plan.stopStatus);
    reference::RowCoder plain(plan.depth, plan.width, plan.invertBits);
    const size_t length = static_cast<size_t>(plain.rowBytes());
    const size_t stride = length + static_cast<size_t>(plan.padding);
    RowEncoder encoder(plan.depth, plan.width, static_cast<int32_t>(stride), plan.invertBits, sink, scan);
    if (static_cast<size_t>(encoder.packedRowBytes()) != length) fail("row lengths differ");
    std::vector<uint8_t> slots(2 * stride + 1, 0);
    std::vector<uint8_t> row(length + 1, 0);
    std::vector<uint8_t> expected;
    uint8_t scribble = 0;
    for (int32_t r = 0; r < plan.height; ++r) {
        fillRow(in, row.data(), length);  // row still holds the previous row
        // The bytes of the slot after the row are the host's; the encoder
        // must not look at them.
        uint8_t* slot = slots.data() + encoder.nextSlot();
        std::memcpy(slot, row.data(), length);
        for (size_t i = length; i < stride; ++i) slot[i] = scribble++;
        const size_t from = sink.bytes.size();
        plain.codeRow(row.data(), expected);
        if (!checkCall(plan, encoder.codeRow(slots.data()), sink, expected, from, "codeRow", r)) return;
    }
    const size_t from = sink.bytes.size();
    plain.finishRows(expected);
    checkCall(plan, encoder.finishRows(), sink, expected, from, "finishRows", plan.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (RowScan scan : {RowScan::Portable, RowScan::Sse2, RowScan::Avx2}) {
        if (!rowScanAvailable(scan)) continue;
        FuzzInput in(data, size);
        const Plan plan = readPlan(in);
        if (plan.blockSink) {
            encodeImage<BlockSink>(plan, in, scan);
        } else {
            encodeImage<CheckingSink>(plan, in, scan);
        }
    }
    return 0;
}
