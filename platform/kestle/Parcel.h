// Parcel: the data and reply buffers of a transaction.
//
// Layout (the wire format; docs/protocol.md gives the whole protocol):
//   - every value is 4-byte aligned and little-endian;
//   - writeInt32: 4 bytes;
//   - writeString16: int32 n (units), the n units, one 0 unit, zero padding
//     to 4 bytes; a null string is int32 -1;
//   - writeInterfaceToken: int32 0x4E4B5449 ("ITKN"), then the name as a
//     string;
//   - writeStrongKestle(null): int32 0x4C4C554E ("NULL").
//
// A parcel never grows past kMaxParcelSize: a write that would is refused
// with TOO_LARGE and leaves the bytes unchanged, and the parcel keeps
// TOO_LARGE as its error(), so an incomplete parcel is never sent as if it
// were whole; later writes are refused too. Reads check every length
// against what is left and never read past the end; a malformed value gives
// BAD_DATA and leaves the read position where it was.
//
// Reads are const: they move only the read position, so a service reads
// the data parcel it is handed as it is.
//
// A value type. A reply that a failed transaction left behind carries that
// failure as its error() and renders as "Parcel(error: TEXT)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestle/RefBase.h"
#include "kestle/Status.h"
#include "kestle/String16.h"

namespace kestle {

class IKestle;
class TextOutput;

// One transaction's data or reply, at most 1 MiB: the bound on what a peer
// can make another process buffer for one call.
inline constexpr size_t kMaxParcelSize = 1024 * 1024;

inline constexpr int32_t kInterfaceTokenMarker = 0x4E4B5449;  // "ITKN" in memory
inline constexpr int32_t kNullKestleMarker = 0x4C4C554E;      // "NULL" in memory

class Parcel {
  public:
    Parcel() = default;

    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(mData.data()); }
    size_t dataSize() const { return mData.size(); }
    size_t dataPosition() const { return mPosition; }
    // Moves the read position; beyond the end it is clamped to the end.
    void setDataPosition(size_t position) const;
    // Replaces the contents with a copy of the bytes; TOO_LARGE over the limit.
    status_t setData(const uint8_t* bytes, size_t size);
    // Empties the parcel and clears its error.
    void clear();

    // The failure a transaction left in this parcel, or OK.
    status_t error() const { return mError; }
    void setError(status_t status) { mError = status; }

    status_t writeInt32(int32_t value);
    status_t writeString16(const String16& text);
    status_t writeString16(const char16_t* units, size_t count);
    status_t writeNullString16();
    status_t writeInterfaceToken(const String16& interfaceName);
    // Only the null reference can be written: objects travel by name.
    status_t writeStrongKestle(const sp<IKestle>& object);

    status_t readInt32(int32_t* value) const;
    int32_t readInt32() const;  // 0 when nothing valid is there
    // A null string (-1) reads as empty; isNull, when given, tells which.
    status_t readString16(String16* text, bool* isNull = nullptr) const;
    String16 readString16() const;  // empty when nothing valid is there
    status_t readInterfaceToken(String16* interfaceName) const;

    // The bytes writeString16 takes for a string of `units` code units.
    static constexpr size_t string16Size(size_t units) { return 4 + ((units + 1) * 2 + 3) / 4 * 4; }

    // Writes the parcel as text, without a final newline: "Parcel(error:
    // TEXT)" when it carries an error, "Parcel(empty)", up to 16 bytes as
    // "Parcel(N bytes: WORDS 'TEXT')", more as "Parcel(N bytes:", a line
    // "  OFFSET: WORDS 'TEXT'" for each 16 bytes and a last line ")". WORDS
    // are the little-endian 32-bit words in 8 lowercase hex digits, a last 1
    // to 3 bytes byte by byte; TEXT shows bytes 0x20-0x7e as themselves and
    // others as '.'. flags is unused.
    void print(TextOutput& out, uint32_t flags = 0) const;

  private:
    status_t grow(size_t bytes, char** at);

    std::string mData;
    mutable size_t mPosition = 0;  // reading moves it, also through a const parcel
    status_t mError = OK;
};

}  // namespace kestle
