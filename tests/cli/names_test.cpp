// Names and bytes from a file or from the user reach the terminal escaped, and reach the file
// system and the password key byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "cli/CliTest.h"
#include "kvx.h"
#include "tools/kvx/OutputNames.h"

namespace {

namespace fs = std::filesystem;
using kvxtest::Has;
using kvxtest::Result;

class Names : public kvxtest::Cli {
protected:
    // A shell word that stands for exactly these bytes (the tests' shell has no $'...').
    static std::string Raw(const std::string& bytes) {
        std::string octal;
        for (const char c : bytes) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(c));
            octal += escape;
        }
        return "\"$(printf '" + octal + "')\"";
    }
    // No byte that a terminal takes as the start of a control sequence.
    static bool Safe(const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
            if (c == 0xC2 && i + 1 < text.size() &&
                static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(text[i + 1]) <= 0x9F)
                return false;                                           // C1
            if (text.compare(i, 3, "\xE2\x80\xAE") == 0) return false;  // U+202E
            if (text.compare(i, 2, "\xD8\x9C") == 0) return false;      // U+061C
        }
        return true;
    }
};

// Mesh names, data-block names and error messages that quote them are escaped on the terminal
// and in JSON: control characters, C1 controls and bidirectional overrides.
TEST_F(Names, TextFromFilesIsEscaped) {
    const std::string hostile =
        "\x1b]0;owned\x07\x1b[2J\xc2\x85tail\xd8\x9c\xe2\x80\xae"
        "gpj.exe";
    Write(hostile + ".txt", "data");
    ASSERT_EQ(Kvx("pack " + sample_ + " -o t.kvx -q --data '" + hostile + ".txt' --name '" +
                  hostile + "'")
                  .code,
              0);
    const Result info = Kvx("info t.kvx");
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_TRUE(Safe(info.out)) << info.out;
    EXPECT_TRUE(Has(info.out, "\"\\x1b]0;owned\\x07\\x1b[2J\\u0085tail\\u061c\\u202egpj.exe\""))
        << info.out;
    EXPECT_TRUE(Has(info.out, "\\x1b[2J\\u0085tail\\u061c\\u202egpj.exe.txt: 4 bytes")) << info.out;

    const Result json = Kvx("info t.kvx --json");
    ASSERT_EQ(json.code, 0);
    EXPECT_TRUE(Safe(json.out)) << json.out;
    EXPECT_TRUE(
        Has(json.out, "\"\\u001b]0;owned\\u0007\\u001b[2J\\u0085tail\\u061c\\u202egpj.exe\""))
        << json.out;

    // A name asked for that the file does not hold: the message lists the file's names.
    const Result missing = Kvx("unpack t.kvx -o - --mesh nope");
    EXPECT_EQ(missing.code, 2);
    EXPECT_TRUE(Safe(missing.err)) << missing.err;
    EXPECT_TRUE(Has(missing.err, "\\x1b]0;owned")) << missing.err;

    // Files unpacked under such names get '_' for the controls, and their names are shown
    // escaped too.
    const Result unpacked = Kvx("unpack t.kvx -o out");
    ASSERT_EQ(unpacked.code, 0) << unpacked.err;
    EXPECT_TRUE(Safe(unpacked.out)) << unpacked.out;
    EXPECT_TRUE(Exists("out/_]0;owned__[2J_tail__gpj.exe.stl"));
}

// Paths and passwords that are not UTF-8 are used byte for byte: the file is found, written and
// keyed on exactly its bytes.
TEST_F(Names, BytesThatAreNotUtf8) {
    ASSERT_EQ(Kvx("pack " + sample_ + " -o " + Raw("caf\xe9.kvx") + " -q").code, 0);
    EXPECT_TRUE(fs::exists(Path("caf\xe9.kvx")));
    const Result info = Kvx("info " + Raw("caf\xe9.kvx"));
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_TRUE(Has(info.out, "caf\\xe9.kvx: ")) << info.out;  // escaped on the terminal
    ASSERT_EQ(Kvx("unpack " + Raw("caf\xe9.kvx") + " -o " + Raw("d\xfc") + " -q").code, 0);
    EXPECT_TRUE(fs::exists(Path("d\xfc/torus.stl")));

    // A Latin-1 password opens its file, and no other password with the same prefix does.
    ASSERT_EQ(
        Kvx("pack " + sample_ + " -o p.kvx -q --password-env PW", "PW=" + Raw("caf\xe9")).code, 0);
    EXPECT_EQ(Kvx("verify p.kvx -q --password-env PW", "PW=" + Raw("caf\xe9")).code, 0);
    for (const char* wrong : {"caf\xe8", "caf\xff", "caf"})
        EXPECT_EQ(Kvx("verify p.kvx -q --password-env PW", "PW=" + Raw(wrong)).code, 5) << wrong;
}

// Files protected by earlier versions with such a password were keyed on U+FFFD for each
// invalid byte: they still open, with a warning, and only with that password.
TEST_F(Names, OlderPasswordKeysStillOpen) {
    MStlBase mesh;
    const auto a = mesh.AddPoint(0, 0, 0), b = mesh.AddPoint(1000, 0, 0),
               c = mesh.AddPoint(0, 1000, 0);
    mesh.AddTriangle(a, b, c);
    MStlOperatorKVXExport out;
    out.SetFileName(Wide(Path("old.kvx")));
    out.SetPassword(L"caf\uFFFD");
    out.AddStl(&mesh, L"old");
    ASSERT_TRUE(out.Operate());

    const Result opened = Kvx("info old.kvx --password-env PW", "PW=" + Raw("caf\xe9"));
    EXPECT_EQ(opened.code, 0) << opened.err;
    EXPECT_TRUE(Has(opened.err,
                    "old.kvx: opened with the key older versions made of this "
                    "password"))
        << opened.err;
    EXPECT_EQ(Kvx("info old.kvx -q --password-env PW", "PW=caf").code, 5);
}

// Long names are cut at a character boundary; equal names get numbers in linear time.
TEST_F(Names, OutputNamesAreValidAndDistinct) {
    std::string longName;
    for (int i = 0; i < 150; ++i)
        longName += "\xc3\xa9";  // 300 bytes of é
    const std::string cut = kvx::cli::SafeFileName(longName + "x", "fallback");
    EXPECT_EQ(cut.size(), 200u);
    EXPECT_EQ(cut, longName.substr(0, 200));
    EXPECT_EQ(kvx::cli::SafeFileName("ab\xc3\xa9", "f", 3), "ab");  // never half a character
    EXPECT_EQ(kvx::cli::SafeFileName("../.hidden", "f"), "_.hidden");
    EXPECT_EQ(kvx::cli::SafeFileName("..", "fallback"), "fallback");

    // 16,000 equal names, and names that look like the numbered ones: every claim is distinct,
    // and the look-ups grow linearly with the names, not with their square.
    kvx::cli::OutputNames names;
    EXPECT_EQ(names.Claim("part", ".bin"), "part.bin");
    EXPECT_EQ(names.Claim("part-2", ".bin"), "part-2.bin");
    std::set<std::string> seen{"part.bin", "part-2.bin"};
    for (int i = 0; i < 16000; ++i)
        EXPECT_TRUE(seen.insert(names.Claim("part", ".bin")).second);
    EXPECT_EQ(names.Claim("part", ".txt"), "part.txt");
    EXPECT_LE(names.Lookups(), 3u * 16000u);
}

}  // namespace
