/*
 * Converts between UTF-8 byte strings and wide strings through kvx::utf8, copying when both sides
 * have the same width, and formats printf-style wide strings into a buffer grown until the text
 * fits.
 */
#include "maker/Text.h"

#include "maker/Utf8.h"

#include <cerrno>
#include <cwchar>
#include <vector>

namespace CharacterSetConversions {

template <>
std::string String<char>(std::wstring_view text) {
    return kvx::utf8::Encode(text);
}

template <>
std::wstring String<wchar_t>(std::wstring_view text) {
    return std::wstring(text);
}

template <>
std::string String<char>(std::string_view text) {
    return std::string(text);
}

template <>
std::wstring String<wchar_t>(std::string_view text) {
    return kvx::utf8::Decode(text);
}

}  // namespace CharacterSetConversions

std::wstring ConvertAnsiToUnicode(std::string_view text) {
    return CharacterSetConversions::String<wchar_t>(text);
}

std::wstring FormatStringV(const wchar_t* format, va_list args) {
    // Starts at 256 wide characters and grows fourfold, so attempts run 256, 1024, … 2^24: nine at
    // most before giving up with an empty string.
    std::vector<wchar_t> buffer(256);
    for (;;) {
        va_list copy;
        // Each attempt consumes its argument list, so every retry formats from a fresh copy of
        // `args`.
        va_copy(copy, args);
        // Cleared so that the EILSEQ test below reflects this call alone.
        errno = 0;
        const int n = std::vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buffer.size()) return std::wstring(buffer.data(), n);
        // vswprintf reports truncation only as -1; grow until it fits, within reason. A narrow
        // argument that the C library cannot convert (EILSEQ) will never fit.
        if (errno == EILSEQ || buffer.size() >= (size_t{1} << 24)) return std::wstring();
        buffer.resize(buffer.size() * 4);
    }
}

std::wstring FormatString(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring out = FormatStringV(format, args);
    va_end(args);
    return out;
}
