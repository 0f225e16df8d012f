/*
 * Turns names found in a file into file names that are safe on disk and distinct. SafeFileName
 * cleans and shortens one name, and OutputNames::Claim hands out each name once, numbering
 * repeats.
 */
#include "OutputNames.h"

#include "Utf8.h"
#include "maker/Utf8.h"

namespace kvx::cli {

std::string SafeFileName(const std::string& name, const std::string& fallback,
                         std::size_t maxBytes) {
    std::string out;
    bool full = false;
    utf8::ForEach(name, [&](char32_t c, bool) {
        if (full) return;
        if (c == '/' || c == '\\' || Unprintable(c)) c = '_';
        // A '/' has already become '_' here, and a leading "." or " " is dropped rather than
        // replaced, so "..a" gives "a".
        if ((c == '.' || c == ' ') && out.empty()) return;  // no hidden names
        std::string piece;
        utf8::Append(piece, c);
        // Once a character would not fit, nothing more is added, so the cut never splits a
        // character.
        if (out.size() + piece.size() > maxBytes) {
            full = true;
            return;
        }
        out += piece;
    });
    return out.empty() ? fallback : out;
}

bool OutputNames::TryClaim(const std::string& name) {
    ++lookups_;
    if (!used_.insert(name).second) return false;
    order_.push_back(name);
    return true;
}

std::string OutputNames::Claim(const std::string& stem, const std::string& ext) {
    if (TryClaim(stem + ext)) return stem + ext;
    // '/' cannot be in a file name, so the key is unambiguous.
    std::uint64_t& n = nextNumber_.try_emplace(stem + '/' + ext, 2).first->second;
    for (;; ++n) {
        std::string name = stem + "-" + std::to_string(n) + ext;
        if (TryClaim(name)) {
            ++n;
            return name;
        }
    }
}

}  // namespace kvx::cli
