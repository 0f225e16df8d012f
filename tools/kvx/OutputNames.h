// The names of the files one command writes into a folder: made from names found in a file
// (meshes, data blocks), safe on disk, and distinct.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvx::cli {

// A file name made from a name found in a file: no folders, no control or bidirectional
// characters (each becomes '_'), no leading dots or spaces, at most `maxBytes` bytes cut at a
// character boundary; `fallback` when nothing is left.
std::string SafeFileName(const std::string& name, const std::string& fallback,
                         std::size_t maxBytes = 200);

class OutputNames {
public:
    // `stem` + `ext` when that is free, else the first free of `stem`-2 + `ext`, `stem`-3 +
    // `ext`, ... Each stem and extension remembers where its numbers stopped, so n equal names
    // cost O(n) look-ups in all, not O(n^2).
    std::string Claim(const std::string& stem, const std::string& ext);

    // Every name claimed, in order.
    const std::vector<std::string>& All() const { return order_; }
    // Set look-ups made so far (for tests).
    std::uint64_t Lookups() const { return lookups_; }

private:
    bool TryClaim(const std::string& name);

    std::unordered_set<std::string> used_;
    std::unordered_map<std::string, std::uint64_t> nextNumber_;  // stem '/' ext -> next to try
    std::vector<std::string> order_;
    std::uint64_t lookups_ = 0;
};

}  // namespace kvx::cli
