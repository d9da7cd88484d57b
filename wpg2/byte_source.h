// SPDX-License-Identifier: MIT
// The bytes of a WPG file, read at any offset: an open file or a block of
// memory. A Window holds one block of a source, so that reading a record's
// fields a byte or a word at a time costs no call into the source each time;
// BoundedReader reads a stretch of the source front to back through a window
// and never past the stretch's end.
#ifndef WPG2_BYTE_SOURCE_H
#define WPG2_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace wpg2 {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Copies up to `count` bytes from `offset`; how many were there.
    virtual size_t readAt(uint64_t offset, uint8_t* out, size_t count) = 0;
    // The bytes from `offset` in place when the source holds them in memory;
    // nullptr when it does not, or when fewer than `count` remain.
    virtual const uint8_t* inPlace(uint64_t, size_t) const { return nullptr; }
};

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    uint64_t size() const override { return size_; }
    size_t readAt(uint64_t offset, uint8_t* out, size_t count) override;
    const uint8_t* inPlace(uint64_t offset, size_t count) const override;

private:
    const uint8_t* bytes_;
    size_t size_;
};

// An open file, read by position; its size is taken once, when opened.
class FileSource : public ByteSource {
public:
    explicit FileSource(std::FILE* file);
    uint64_t size() const override { return size_; }
    size_t readAt(uint64_t offset, uint8_t* out, size_t count) override;
    // Whether a read failed (rather than met the end of the file).
    bool failed() const { return failed_; }

private:
    std::FILE* file_;
    uint64_t size_ = 0;
    uint64_t position_ = UINT64_MAX;  // of the stream, when known
    bool failed_ = false;
};

// One block of a source, refilled where a read asks for bytes it does not
// hold. Readers over the same window share its block.
class Window {
public:
    static constexpr size_t DefaultBlockBytes = 64 * 1024;

    explicit Window(ByteSource& source, size_t blockBytes = DefaultBlockBytes);
    ByteSource& source() const { return source_; }
    uint64_t size() const { return source_.size(); }
    // Copies `count` bytes from `offset`; how many were there.
    size_t read(uint64_t offset, uint8_t* out, size_t count);
    // `count` bytes from `offset` in place, valid until the next read through
    // the window; nullptr when they are not all in the source or are more
    // than a block.
    const uint8_t* view(uint64_t offset, size_t count);
    size_t blockBytes() const { return blockBytes_; }

private:
    bool fill(uint64_t offset);

    ByteSource& source_;
    size_t blockBytes_;
    std::unique_ptr<uint8_t[]> block_;
    uint64_t start_ = 0;
    size_t filled_ = 0;
};

// Reads from `begin` up to `end`, front to back. A read that would pass the
// end, or the end of the source, takes nothing and fails, and so does every
// read after it: a record cut short is noticed once, where it ends.
class BoundedReader {
public:
    BoundedReader(Window& window, uint64_t begin, uint64_t end);

    bool u8(uint8_t& value);
    bool u16(uint16_t& value);
    bool u32(uint32_t& value);
    bool s16(int16_t& value);
    bool s32(int32_t& value);
    bool read(uint8_t* out, size_t count);
    bool skip(uint64_t count);
    // The next `count` bytes in place, passed over; valid until the next read
    // through the same window. False, taking nothing, when fewer remain or
    // they are more than the window's block.
    bool view(size_t count, const uint8_t*& bytes);

    // readByte and readWord, as wpg_records.h's readRecordLength reads.
    bool readByte(uint8_t& value) { return u8(value); }
    bool readWord(uint16_t& value) { return u16(value); }

    uint64_t position() const { return position_; }
    uint64_t end() const { return end_; }
    // Bytes between the position and the end that the source holds.
    uint64_t remaining() const;
    bool failed() const { return failed_; }

private:
    bool take(size_t count);

    Window* window_;
    uint64_t position_;
    uint64_t end_;
    bool failed_ = false;
};

}  // namespace wpg2

#endif
