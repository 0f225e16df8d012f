// UTF-8 with escaped bytes: the one mapping between bytes and the library's wide strings.
//
// Wide strings hold UTF-32 code points (wchar_t is 32 bits on this platform). Bytes decode as
// UTF-8; a byte that is not part of a valid, shortest-form sequence decodes to the lone
// surrogate U+DC80..U+DCFF (U+DC00 + the byte), and such a surrogate encodes back to its byte,
// so every byte string survives the round trip (paths, passwords, names from other programs).
// Other code points UTF-8 cannot carry (other surrogates, values above U+10FFFF) encode as
// U+FFFD. Header-only, so that the library, the tool and the Python module share it. Safe on
// untrusted input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvx::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr char32_t kEscapeBase = 0xDC00;

// The escaped byte a code point stands for, or -1.
inline int EscapedByte(char32_t c) {
    return c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF ? static_cast<int>(c - kEscapeBase)
                                                              : -1;
}

inline void Append(std::string& out, char32_t c) {
    if (const int byte = EscapedByte(c); byte >= 0) {
        out.push_back(static_cast<char>(byte));
        return;
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes one valid, shortest-form sequence of a scalar value at text[i]; returns its length,
// or 0 when the bytes there are not one.
inline std::size_t DecodeOne(std::string_view text, std::size_t i, char32_t& c) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}

// Calls visit(code point, escaped) for each code point of `text`, escaped bytes included.
template <class Visit>
void ForEach(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t len = DecodeOne(text, i, c);
        if (len == 0) {
            visit(kEscapeBase + static_cast<unsigned char>(text[i]), true);
            ++i;
        } else {
            visit(c, false);
            i += len;
        }
    }
}

inline std::wstring Decode(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    ForEach(bytes, [&](char32_t c, bool) { out.push_back(static_cast<wchar_t>(c)); });
    return out;
}

inline std::string Encode(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (const wchar_t w : wide)
        Append(out, static_cast<char32_t>(w));
    return out;
}

}  // namespace kvx::utf8
