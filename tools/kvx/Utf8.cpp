/*
 * Converts command-line and file bytes to the library's wide strings and back, and makes text safe
 * to show on a terminal. WidenReplacing and Printable both walk the bytes with utf8::ForEach,
 * whose flag marks bytes that were not UTF-8.
 */
#include "Utf8.h"

#include "Text.h"
#include "maker/Utf8.h"

namespace kvx::cli {

std::wstring Widen(const std::string& bytes) {
    return utf8::Decode(bytes);
}

std::string Narrow(const std::wstring& wide) {
    return utf8::Encode(wide);
}

std::wstring WidenReplacing(const std::string& bytes) {
    std::wstring out;
    utf8::ForEach(bytes, [&](char32_t c, bool escaped) {
        // A byte that is not UTF-8 becomes U+FFFD instead of its escape, so different bad bytes
        // all collapse into the same character.
        out.push_back(static_cast<wchar_t>(escaped ? utf8::kReplacement : c));
    });
    return out;
}

bool Unprintable(char32_t c) {
    // C0 and C1 controls, and the bidirectional controls (marks, embeddings, overrides,
    // isolates).
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    utf8::ForEach(text, [&](char32_t c, bool escaped) {
        if (escaped)
            out += Format("\\x%02x", static_cast<unsigned>(c - utf8::kEscapeBase));
        else if (c < 0x20 || c == 0x7F)
            out += Format("\\x%02x", static_cast<unsigned>(c));
        else if (Unprintable(c))
            out += Format("\\u%04x", static_cast<unsigned>(c));
        else
            utf8::Append(out, c);
    });
    return out;
}

}  // namespace kvx::cli
