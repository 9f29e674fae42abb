#include "kestle/Parcel.h"

#include <cstdint>
#include <cstring>

#include "kestle/TextOutput.h"
#include "kestle/wire/byte_order.h"

namespace kestle {

namespace {

// Adding 3 before clearing the low two bits rounds up: 5 becomes 8, while 8 stays 8.
constexpr size_t align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// The parcel's bytes live in a std::string.
void putU32(char* at, uint32_t v) {
    kestle::putU32(reinterpret_cast<uint8_t*>(at), v);
}

uint32_t getU32(const char* at) {
    return kestle::getU32(reinterpret_cast<const uint8_t*>(at));
}

}  // namespace

void Parcel::setDataPosition(size_t position) const {
    // Keeps mPosition within the data; the reads subtract it from the size, which would wrap if it
    // lay past the end.
    mPosition = position < mData.size() ? position : mData.size();
}

status_t Parcel::setData(const uint8_t* bytes, size_t size) {
    if (size > kMaxParcelSize) {
        return TOO_LARGE;
    }
    mData.assign(reinterpret_cast<const char*>(bytes), size);
    mPosition = 0;
    return OK;
}

void Parcel::clear() {
    mData.clear();
    mPosition = 0;
    mError = OK;
}

status_t Parcel::grow(size_t bytes, char** at) {
    if (mError != OK) {
        return mError;
    }
    // Compared by subtraction because size plus bytes could wrap, notably for the SIZE_MAX that
    // writeString16() passes for an oversized count.
    if (bytes > kMaxParcelSize - mData.size()) {
        mError = TOO_LARGE;
        return TOO_LARGE;
    }
    size_t old = mData.size();
    // This may move the buffer, so a pointer from an earlier grow() is no longer valid.
    mData.resize(old + bytes);
    *at = mData.data() + old;
    return OK;
}

status_t Parcel::writeInt32(int32_t value) {
    char* at;
    status_t status = grow(4, &at);
    if (status == OK) {
        putU32(at, static_cast<uint32_t>(value));
    }
    return status;
}

status_t Parcel::writeString16(const String16& text) {
    return writeString16(text.c_str(), text.size());
}

status_t Parcel::writeString16(const char16_t* units, size_t count) {
    // Bounded before any arithmetic on count, so no size can wrap; grow()
    // then refuses it.
    size_t bytes = count > kMaxParcelSize ? SIZE_MAX : string16Size(count);
    char* at;
    status_t status = grow(bytes, &at);
    if (status != OK) {
        return status;
    }
    putU32(at, static_cast<uint32_t>(count));
    at += 4;
    for (size_t i = 0; i < count; ++i) {
        at[2 * i] = static_cast<char>(units[i] & 0xFF);
        at[2 * i + 1] = static_cast<char>(units[i] >> 8);
    }
    // The terminator and the padding are already zero from resize.
    return OK;
}

// Length -1 sets null apart from an empty string, which has length 0 and a terminator.
status_t Parcel::writeNullString16() {
    return writeInt32(-1);
}

status_t Parcel::writeInterfaceToken(const String16& interfaceName) {
    size_t before = mData.size();
    status_t status = writeInt32(kInterfaceTokenMarker);
    if (status == OK) {
        status = writeString16(interfaceName);
    }
    if (status != OK) {
        // Only the bytes are taken back: the error stays set, so later writes still fail.
        mData.resize(before);  // all or nothing: no marker without its name
    }
    return status;
}

// Only null can be written; an earlier error is kept rather than replaced.
status_t Parcel::writeStrongKestle(const sp<IKestle>& object) {
    // Only whether there is an object is looked at: the wire layer knows no
    // object type, the reference is an opaque pointer here.
    if (object != nullptr) {
        // Refused like any write that cannot be made, so the parcel is not
        // sent without it.
        if (mError == OK) {
            mError = BAD_ARGUMENT;
        }
        return mError;
    }
    return writeInt32(kNullKestleMarker);
}

status_t Parcel::readInt32(int32_t* value) const {
    if (mData.size() - mPosition < 4) {
        return BAD_DATA;
    }
    *value = static_cast<int32_t>(getU32(mData.data() + mPosition));
    mPosition += 4;
    return OK;
}

// A failed read gives 0, just as a stored 0 does; use the other overload to tell them apart.
int32_t Parcel::readInt32() const {
    int32_t value = 0;
    return readInt32(&value) == OK ? value : 0;
}

status_t Parcel::readString16(String16* text, bool* isNull) const {
    size_t start = mPosition;
    int32_t length;
    if (readInt32(&length) != OK) {
        return BAD_DATA;
    }
    // Null also leaves the text empty, so only isNull tells it from an empty string.
    if (length == -1) {
        *text = String16();
        if (isNull != nullptr) {
            *isNull = true;
        }
        return OK;
    }
    if (length < 0) {
        mPosition = start;
        return BAD_DATA;
    }
    // length is at most 2^31 - 1, so the byte count cannot wrap in size_t.
    size_t count = static_cast<size_t>(length);
    // One unit more for the terminator, then padding: 2 units take 6 bytes, padded to 8.
    size_t padded = align4((count + 1) * 2);
    // Checked before the string is allocated, so a false length cannot ask for more memory than
    // the parcel's size warrants.
    if (padded > mData.size() - mPosition) {
        mPosition = start;
        return BAD_DATA;
    }
    const char* at = mData.data() + mPosition;
    if (at[2 * count] != 0 || at[2 * count + 1] != 0) {
        mPosition = start;
        return BAD_DATA;
    }
    std::u16string units(count, u'\0');
    for (size_t i = 0; i < count; ++i) {
        // Through uint8_t first, since char may be signed: a low byte of 0xE9 would extend to
        // 0xFFE9 and spoil the high byte.
        units[i] = static_cast<char16_t>(static_cast<uint8_t>(at[2 * i]) |
                                         (static_cast<uint8_t>(at[2 * i + 1]) << 8));
    }
    *text = String16(std::move(units));
    if (isNull != nullptr) {
        *isNull = false;
    }
    mPosition += padded;
    return OK;
}

String16 Parcel::readString16() const {
    String16 text;
    return readString16(&text) == OK ? text : String16();
}

status_t Parcel::readInterfaceToken(String16* interfaceName) const {
    size_t start = mPosition;
    int32_t marker;
    status_t status = readInt32(&marker);
    if (status == OK && marker != kInterfaceTokenMarker) {
        status = BAD_DATA;
    }
    if (status == OK) {
        status = readString16(interfaceName);
    }
    if (status != OK) {
        mPosition = start;
    }
    return status;
}

namespace {

const char kHex[] = "0123456789abcdef";

// One group of up to 16 bytes: the words, then the bytes as text.
void printGroup(TextOutput& out, const uint8_t* bytes, size_t n) {
    // Sixteen bytes need the most room: 32 digits, 3 gaps, a space, 2 quotes and 16 characters, 54
    // in all. A larger n would overrun it.
    char line[16 * 3 + 4 + 16 + 4];
    size_t used = 0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        if (i > 0) {
            line[used++] = ' ';
        }
        // Words are read little-endian, so bytes 01 02 03 04 print as 04030201; the leftover bytes
        // below print in memory order.
        uint32_t word = kestle::getU32(bytes + i);
        for (int shift = 28; shift >= 0; shift -= 4) {
            line[used++] = kHex[(word >> shift) & 0xF];
        }
    }
    if (i < n) {
        if (i > 0) {
            line[used++] = ' ';
        }
        for (; i < n; ++i) {
            line[used++] = kHex[bytes[i] >> 4];
            line[used++] = kHex[bytes[i] & 0xF];
        }
    }
    line[used++] = ' ';
    line[used++] = '\'';
    for (i = 0; i < n; ++i) {
        line[used++] = bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.';
    }
    line[used++] = '\'';
    out.writeText(line, used);
}

}  // namespace

void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
    if (mError != OK) {
        out << "Parcel(error: " << statusText(mError) << ")";
        return;
    }
    const size_t n = mData.size();
    if (n == 0) {
        out << "Parcel(empty)";
        return;
    }
    out << "Parcel(" << static_cast<unsigned int>(n) << " bytes:";
    if (n <= 16) {
        out << " ";
        printGroup(out, data(), n);
        out << ")";
        return;
    }
    for (size_t offset = 0; offset < n; offset += 16) {
        char head[24];
        size_t used = 0;
        head[used++] = '\n';
        head[used++] = ' ';
        head[used++] = ' ';
        int digits = 4;
        // Four digits reach offset 0xffff; at 0x10000 the shift by 16 leaves 1, so a fifth is
        // added.
        while (digits < 8 && (offset >> (4 * digits)) != 0) {
            ++digits;
        }
        for (int d = digits - 1; d >= 0; --d) {
            head[used++] = kHex[(offset >> (4 * d)) & 0xF];
        }
        head[used++] = ':';
        head[used++] = ' ';
        out.writeText(head, used);
        printGroup(out, data() + offset, n - offset < 16 ? n - offset : 16);
    }
    out << "\n)";
}

}  // namespace kestle
