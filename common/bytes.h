// Bounds-checked reading and writing of byte images (card areas, saved
// operation states, PKCS#1 blocks). A reader or writer never steps past the
// end of its span: a request that does not fit fails and moves nothing.
#ifndef QV_COMMON_BYTES_H
#define QV_COMMON_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qv {

class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> in) noexcept : in_(in) {}

    // Bytes not yet read.
    std::size_t remaining() const noexcept { return in_.size() - pos_; }
    std::size_t position() const noexcept { return pos_; }
    bool empty() const noexcept { return remaining() == 0; }

    // Reads one byte. Returns false, reading nothing, at the end.
    bool u8(std::uint8_t &out) noexcept {
        if (remaining() < 1) return false;
        out = in_[pos_++];
        return true;
    }
    // Reads a little-endian 16-bit word. Returns false when fewer bytes remain.
    bool le16(std::uint16_t &out) noexcept {
        if (remaining() < 2) return false;
        out = static_cast<std::uint16_t>(in_[pos_] | (in_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    // Reads a little-endian 32-bit word. Returns false when fewer bytes remain.
    bool le32(std::uint32_t &out) noexcept {
        if (remaining() < 4) return false;
        out = static_cast<std::uint32_t>(in_[pos_]) |
              static_cast<std::uint32_t>(in_[pos_ + 1]) << 8 |
              static_cast<std::uint32_t>(in_[pos_ + 2]) << 16 |
              static_cast<std::uint32_t>(in_[pos_ + 3]) << 24;
        pos_ += 4;
        return true;
    }
    // Takes the next n bytes as a span. Returns false when fewer remain.
    bool bytes(std::size_t n, std::span<const std::uint8_t> &out) noexcept {
        if (remaining() < n) return false;
        out = in_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    // Copies the next out.size() bytes. Returns false when fewer remain.
    bool copy(std::span<std::uint8_t> out) noexcept {
        if (remaining() < out.size()) return false;
        if (!out.empty()) std::memcpy(out.data(), in_.data() + pos_, out.size());
        pos_ += out.size();
        return true;
    }
    bool skip(std::size_t n) noexcept {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }

  private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

class ByteWriter {
  public:
    explicit ByteWriter(std::span<std::uint8_t> out) noexcept : out_(out) {}

    // Bytes written so far.
    std::size_t size() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return out_.size() - pos_; }

    bool u8(std::uint8_t v) noexcept {
        if (remaining() < 1) return false;
        out_[pos_++] = v;
        return true;
    }
    bool le16(std::uint16_t v) noexcept {
        if (remaining() < 2) return false;
        out_[pos_++] = static_cast<std::uint8_t>(v);
        out_[pos_++] = static_cast<std::uint8_t>(v >> 8);
        return true;
    }
    bool le32(std::uint32_t v) noexcept {
        if (remaining() < 4) return false;
        for (int i = 0; i < 4; ++i)
            out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
        return true;
    }
    bool bytes(std::span<const std::uint8_t> in) noexcept {
        if (remaining() < in.size()) return false;
        if (!in.empty()) std::memcpy(out_.data() + pos_, in.data(), in.size());
        pos_ += in.size();
        return true;
    }
    bool fill(std::uint8_t v, std::size_t n) noexcept {
        if (remaining() < n) return false;
        std::memset(out_.data() + pos_, v, n);
        pos_ += n;
        return true;
    }

  private:
    std::span<std::uint8_t> out_;
    std::size_t pos_ = 0;
};

} // namespace qv

#endif
