// Bytes and text for the tool: paths, passwords and names are bytes on the command line and in
// files, wide strings in the library; text shown on a terminal is escaped.
#pragma once

#include <string>

namespace kvx::cli {

// Bytes to the library's wide strings and back, byte for byte: invalid UTF-8 bytes travel as
// U+DC80..U+DCFF (maker/Utf8.h).
std::wstring Widen(const std::string& bytes);
std::string Narrow(const std::wstring& wide);
// The wide string that versions before 0.2 made of these bytes, with U+FFFD for every byte that
// is not UTF-8: what their passwords were keyed on.
std::wstring WidenReplacing(const std::string& bytes);

// Text from a file or from the user, made safe to show: control characters (C0 and DEL as
// \x1b, C1 as \u0085), the bidirectional controls (\u202e, U+200E/F, U+202A..E, U+2066..9) and
// bytes that are not UTF-8 (\xe9) are escaped; everything else is kept.
std::string Printable(const std::string& text);
// Whether Printable would escape the code point.
bool Unprintable(char32_t c);

}  // namespace kvx::cli
