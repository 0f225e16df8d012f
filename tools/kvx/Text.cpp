/*
 * Formats numbers, colours and strings for messages and JSON. JsonString shares Unprintable with
 * Printable in Utf8.cpp, so both escape the same code points.
 */
#include "Text.h"

#include <charconv>

#include "Utf8.h"
#include "maker/Utf8.h"

namespace kvx::cli {

std::string Count(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it, but never
        // before the first digit. 1234567 has 7 digits, so commas go before indices 1 and 4.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return Count(n) + " " + (n == 1 ? one : many);
}

std::string Number(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string Hex(const Orvex::Common::Color& c) {
    return Format("#%02x%02x%02x", c.red, c.green, c.blue);
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    utf8::ForEach(text, [&](char32_t c, bool) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (Unprintable(c) || utf8::EscapedByte(c) >= 0) {
            // Bytes that are not UTF-8 as their escapes (U+DC80..U+DCFF), which JSON readers
            // such as Python's give back as the same escapes.
            out += Format("\\u%04x", static_cast<unsigned>(c));
        } else {
            utf8::Append(out, c);
        }
    });
    return out + "\"";
}

}  // namespace kvx::cli
