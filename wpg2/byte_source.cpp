// SPDX-License-Identifier: MIT
#include "byte_source.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>

#include "wpg_format.h"

namespace wpg2 {

// An offset at or past the end returns first, so `size_ - offset` cannot wrap. With 10 bytes held,
// a request for 8 at offset 7 copies 3.
size_t MemorySource::readAt(uint64_t offset, uint8_t* out, size_t count) {
    if (offset >= size_) return 0;
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
    std::memcpy(out, bytes_ + offset, taken);
    return taken;
}

// Comparing `size_ - offset` with `count`, rather than adding the two, keeps a huge offset from
// wrapping past the check.
const uint8_t* MemorySource::inPlace(uint64_t offset, size_t count) const {
    if (offset > size_ || size_ - offset < count) return nullptr;
    return bytes_ + offset;
}

// If the seek or the tell fails, `size_` stays 0 and readAt() gives nothing. The caller keeps
// ownership of `file`, which must stay open while this source is used.
FileSource::FileSource(std::FILE* file) : file_(file) {
    if (::fseeko(file_, 0, SEEK_END) == 0) {
        const off_t end = ::ftello(file_);
        if (end > 0) size_ = static_cast<uint64_t>(end);
    }
}

size_t FileSource::readAt(uint64_t offset, uint8_t* out, size_t count) {
    if (offset >= size_ || count == 0) return 0;
    // Reads that follow on from one another need no seek. This holds only while nothing else moves
    // the stream.
    if (position_ != offset) {
        if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
            failed_ = true;
            position_ = UINT64_MAX;
            return 0;
        }
    }
    const size_t got = std::fread(out, 1, count, file_);
    if (got < count && std::ferror(file_)) failed_ = true;
    // After a short read the stream's place is treated as unknown, which makes the next read seek.
    position_ = got == count ? offset + got : UINT64_MAX;
    return got;
}

Window::Window(ByteSource& source, size_t blockBytes)
    : source_(source), blockBytes_(std::max<size_t>(blockBytes, 16)), block_(new uint8_t[blockBytes_]) {}

// Replaces the whole block, so pointers view() gave into it no longer show their bytes. When
// nothing is read, `filled_` is 0 and the block matches no offset.
bool Window::fill(uint64_t offset) {
    start_ = offset;
    filled_ = source_.readAt(offset, block_.get(), blockBytes_);
    return filled_ > 0;
}

// Takes what the block holds, then refills from the first byte it lacks. With a 16-byte block
// holding offsets 0 to 15, 10 bytes from 12 come as 4, then 6 after a fill at 16.
size_t Window::read(uint64_t offset, uint8_t* out, size_t count) {
    size_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        if (at < start_ || at >= start_ + filled_) {
            // A read larger than the block goes straight to the source.
            if (count - done >= blockBytes_) {
                // The block is left as it was and still serves its own range.
                const size_t got = source_.readAt(at, out + done, count - done);
                return done + got;
            }
            if (!fill(at)) return done;
        }
        const size_t inBlock = static_cast<size_t>(at - start_);
        const size_t piece = std::min(count - done, filled_ - inBlock);
        std::memcpy(out + done, block_.get() + inBlock, piece);
        done += piece;
    }
    return done;
}

const uint8_t* Window::view(uint64_t offset, size_t count) {
    if (const uint8_t* direct = source_.inPlace(offset, count)) return direct;
    if (count > blockBytes_) return nullptr;
    if (offset < start_ || offset + count > start_ + filled_) {
        // Refilling from `offset` itself makes the bytes contiguous even where they straddled the
        // old block's end.
        if (!fill(offset) || filled_ < count) return nullptr;
    }
    return block_.get() + (offset - start_);
}

BoundedReader::BoundedReader(Window& window, uint64_t begin, uint64_t end)
    : window_(&window), position_(begin), end_(std::max(begin, end)) {}

// A record's declared end may lie past the file, so the nearer of the two ends counts.
uint64_t BoundedReader::remaining() const {
    const uint64_t stop = std::min(end_, window_->size());
    return stop > position_ ? stop - position_ : 0;
}

bool BoundedReader::take(size_t count) {
    if (failed_ || remaining() < count) {
        failed_ = true;
        return false;
    }
    return true;
}

bool BoundedReader::read(uint8_t* out, size_t count) {
    if (!take(count)) return false;
    // The source can still give fewer bytes than its size promised, as when a file read fails; the
    // position then stays put.
    if (window_->read(position_, out, count) != count) {
        failed_ = true;
        return false;
    }
    position_ += count;
    return true;
}

bool BoundedReader::u8(uint8_t& value) { return read(&value, 1); }

bool BoundedReader::u16(uint16_t& value) {
    uint8_t bytes[2];
    if (!read(bytes, sizeof bytes)) return false;
    value = wpg::readLe16(bytes);
    return true;
}

bool BoundedReader::u32(uint32_t& value) {
    uint8_t bytes[4];
    if (!read(bytes, sizeof bytes)) return false;
    value = static_cast<uint32_t>(wpg::readLe16(bytes)) | (static_cast<uint32_t>(wpg::readLe16(bytes + 2)) << 16);
    return true;
}

bool BoundedReader::s16(int16_t& value) {
    uint16_t word;
    if (!u16(word)) return false;
    value = static_cast<int16_t>(word);
    return true;
}

bool BoundedReader::s32(int32_t& value) {
    uint32_t word;
    if (!u32(word)) return false;
    value = static_cast<int32_t>(word);
    return true;
}

bool BoundedReader::skip(uint64_t count) {
    if (failed_ || remaining() < count) {
        failed_ = true;
        return false;
    }
    position_ += count;
    return true;
}

bool BoundedReader::view(size_t count, const uint8_t*& bytes) {
    // Unlike read(), a refusal here leaves `failed_` unset, so the caller can still copy the same
    // bytes with read().
    if (failed_ || remaining() < count) return false;
    const uint8_t* here = window_->view(position_, count);
    if (here == nullptr) return false;
    bytes = here;
    position_ += count;
    return true;
}

}  // namespace wpg2
