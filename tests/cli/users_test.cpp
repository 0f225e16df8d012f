// The tool as its users expect: pipes through every command, formats told by content, every
// format both ways, input that is no mesh refused, a default output name, and messages that say
// what to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/CliTest.h"

namespace {

namespace fs = std::filesystem;
using kvxtest::Has;
using kvxtest::Result;

class Users : public kvxtest::Cli {
protected:
    void SetUp() override { ASSERT_EQ(Kvx("pack " + sample_ + " -o t.kvx -q").code, 0); }
};

TEST_F(Users, PipesThroughEveryCommand) {
    const Result info = Shell("cat t.kvx | " + std::string(KVX_CLI) + " info -");
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_TRUE(Has(info.out, "standard input: 12,")) << info.out;
    EXPECT_EQ(Shell(std::string(KVX_CLI) + " verify - < t.kvx").code, 0);
    // KVX in, STL out, back through a pipe into pack, which tells the STL by its content.
    const Result round = Shell("cat t.kvx | " + std::string(KVX_CLI) +
                               " unpack - -o - --format stl | " + KVX_CLI + " pack - -o p.kvx -q");
    EXPECT_EQ(round.code, 0) << round.err;
    EXPECT_EQ(Kvx("compare t.kvx p.kvx --colors -q").code, 0);
    EXPECT_EQ(Shell(std::string(KVX_CLI) + " compare - " + sample_ + " -q < t.kvx").code, 0);
    EXPECT_EQ(Shell(std::string(KVX_CLI) + " compare t.kvx - -q < " + sample_).code, 0);
    EXPECT_EQ(Kvx("compare - - -q").code, 2);
    // PLY and OFF on standard input are told by their first words too.
    ASSERT_EQ(Kvx("unpack t.kvx -o ply --format ply -q").code, 0);
    EXPECT_EQ(Shell(std::string(KVX_CLI) + " pack - -o y.kvx -q < ply/torus.ply").code, 0);
    // A stream whose content tells nothing still needs --input-format.
    Write("faces.txt", "3 0 1 2\n");
    const Result unknown = Shell(std::string(KVX_CLI) + " pack - -o u.kvx < faces.txt");
    EXPECT_EQ(unknown.code, 3);
    EXPECT_TRUE(Has(unknown.err, "its content does not tell its format; give --input-format"))
        << unknown.err;
}

// OFF both ways, with each face's colour; a name that lies about the content is refused.
TEST_F(Users, EveryFormatBothWaysAndNamesChecked) {
    const Result off = Kvx("unpack t.kvx -o out --format off");
    ASSERT_EQ(off.code, 0) << off.err;
    EXPECT_TRUE(Has(off.out, "out/torus.off: 2,304 triangles")) << off.out;
    const Result same = Kvx("compare t.kvx out/torus.off --colors");
    EXPECT_EQ(same.code, 0) << same.out << same.err;
    EXPECT_TRUE(Has(same.out, "colours included"));

    fs::copy_file(Path("out/torus.off"), Path("looks.obj"));
    const Result lying = Kvx("pack looks.obj -o l.kvx");
    EXPECT_EQ(lying.code, 3);
    EXPECT_TRUE(Has(lying.err, "looks.obj: OBJ: this looks like an OFF file, not OBJ"))
        << lying.err;
    EXPECT_EQ(Kvx("pack looks.obj -o l.kvx -q --input-format off").code, 0);
    fs::copy_file(Path("t.kvx"), Path("kvx.stl"));
    const Result kvx = Kvx("pack kvx.stl -o k.kvx");
    EXPECT_EQ(kvx.code, 3);
    EXPECT_TRUE(Has(kvx.err, "kvx.stl: a KVX file, not a mesh file")) << kvx.err;
}

TEST_F(Users, InputThatIsNoMeshIsRefused) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"a README", "# libkvx\n\nlibkvx reads and writes KVX files.\n",
         "OBJ: no vertex or face lines"},
        {"empty", "", "OBJ: the file is empty"},
        {"UTF-16",
         std::string("\xFF\xFEv\0 \0"
                     "0\0 \0"
                     "0\0 \0"
                     "0\0\n\0",
                     18),
         "OBJ: the text is UTF-16 or binary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write("notmesh.obj", c.bytes);
        const Result r = Kvx("pack notmesh.obj -o n.kvx");
        EXPECT_EQ(r.code, 3);
        EXPECT_TRUE(Has(r.err, std::string("notmesh.obj: ") + c.message)) << r.err;
        EXPECT_FALSE(Exists("n.kvx"));
    }
    // Vertices without faces: a warning, and the points are kept.
    Write("points.obj", "v 0 0 0\nv 1 0 0\n");
    const Result points = Kvx("pack points.obj -o p.kvx");
    EXPECT_EQ(points.code, 0) << points.err;
    EXPECT_TRUE(Has(points.err, "the file has 2 points and no faces")) << points.err;
    // A PLY header line of no keyword (a writer's signature) is skipped, with a warning.
    Write("b.ply",
          "ply\nformat ascii 1.0\nCreated by a modeller\nelement vertex 3\nproperty float x\n"
          "property float y\nproperty float z\nelement face 1\n"
          "property list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    const Result ply = Kvx("pack b.ply -o b.kvx");
    EXPECT_EQ(ply.code, 0) << ply.err;
    EXPECT_TRUE(Has(ply.err, "1 header line of no PLY keyword skipped (\"Created ...\")"))
        << ply.err;
}

TEST_F(Users, DefaultOutputName) {
    fs::create_directory(Path("parts"));
    fs::copy_file(sample_, Path("parts/part.stl"));
    const Result packed = Kvx("pack parts/part.stl");
    EXPECT_EQ(packed.code, 0) << packed.err;
    EXPECT_TRUE(Has(packed.out, "parts/part.kvx: 1 mesh")) << packed.out;
    EXPECT_TRUE(Exists("parts/part.kvx"));
    const Result again = Kvx("pack parts/part.stl");
    EXPECT_EQ(again.code, 7);
    EXPECT_TRUE(Has(again.err, "parts/part.kvx: exists already")) << again.err;
    EXPECT_EQ(Kvx("pack parts/part.stl -f -q").code, 0);
    const Result several = Kvx("pack parts/part.stl " + sample_);
    EXPECT_EQ(several.code, 2);
    EXPECT_TRUE(Has(several.err, "several mesh files go into one KVX file")) << several.err;
}

TEST_F(Users, MessagesSayWhatToDo) {
    const Result unknown = Kvx("frobnicate");
    EXPECT_EQ(unknown.code, 2);
    EXPECT_TRUE(Has(unknown.err,
                    "kvx: unknown command 'frobnicate' (the commands are pack, "
                    "unpack, info, verify, compare"))
        << unknown.err;
    const Result option = Kvx("info t.kvx --bogus");
    EXPECT_EQ(option.code, 2);
    EXPECT_EQ(option.err.rfind("kvx: info: ", 0), 0u) << option.err;
    const Result unset = Kvx("info t.kvx --password-env NOPE_NOT_SET");
    EXPECT_EQ(unset.code, 2);
    EXPECT_TRUE(Has(unset.err, "--password-env: the environment variable NOPE_NOT_SET is not set"))
        << unset.err;
    // A protected file without its password: what the file shows, then the error.
    ASSERT_EQ(Kvx("pack " + sample_ + " -o s.kvx -q --password-env PW", "PW=pw").code, 0);
    const Result locked = Kvx("info s.kvx");
    EXPECT_EQ(locked.code, 5);
    EXPECT_TRUE(Has(locked.out, "s.kvx: 12,")) << locked.out;
    EXPECT_TRUE(Has(locked.out, " bytes, password protected")) << locked.out;
    EXPECT_TRUE(Has(locked.err, "password protected; give --password")) << locked.err;
}

}  // namespace
