// kvx: converts between KVX project files and common mesh formats, and inspects KVX files.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <vector>

#include "Commands.h"
#include "Errors.h"
#include "Support.h"
#include "TempFiles.h"
#include "Text.h"
#include "kvx.h"

namespace {

using namespace kvx::cli;

// Shown under every help text through app.footer.
constexpr const char* kExitCodes =
    "Exit codes: 0 success, 1 other failure, 2 bad arguments, 3 unreadable input, 4 not a KVX "
    "file, 5 wrong or missing password, 6 corrupt KVX data, 7 cannot write, 8 coordinates do not "
    "fit the grid, 9 compare found differences.";

// The defaults are 1um for the grid and mm for file units. The option pointers let main tell a
// typed value from a default.
struct Lengths {
    std::string grid = "1um", fileUnit = "mm";
    // One per command that takes them.
    std::vector<CLI::Option*> gridOptions, fileUnitOptions;
    // Returns true when any command's option was given at least once. Only one command parses in a
    // run, so at most one of these options can count.
    static bool Given(const std::vector<CLI::Option*>& options) {
        return std::any_of(options.begin(), options.end(),
                           [](const CLI::Option* o) { return o->count() > 0; });
    }
};

void AddLengths(CLI::App& command, Lengths& lengths, const char* fileUnitHelp) {
    // --grid and --unit are one option under two names, bound to the single lengths.grid shared by
    // every command.
    lengths.gridOptions.push_back(
        command
            .add_option("--grid,--unit", lengths.grid,
                        "Length of one grid step: 1um (default), 10nm, 0.01mm, 1in, ... or a "
                        "number in mesh-file units")
            ->type_name("LENGTH"));
    // Values outside mm, cm, m, in and ft are rejected by the parser before any command runs.
    lengths.fileUnitOptions.push_back(
        command.add_option("--file-unit", lengths.fileUnit, fileUnitHelp)
            ->check(CLI::IsMember({"mm", "cm", "m", "in", "ft"}))
            ->type_name("UNIT"));
}

void AddPasswords(CLI::App& command, Common& common) {
    // All three password sources are bound to the shared Common, so it does not matter afterwards
    // which command parsed them.
    command.add_flag("--password", common.password.prompt, "Ask for the password on the terminal");
    command
        .add_option("--password-file", common.password.file,
                    "Read the password from the first line of FILE")
        ->type_name("FILE");
    command
        .add_option("--password-env", common.password.variable,
                    "Read the password from the environment variable NAME")
        ->type_name("NAME");
}

void AddQuiet(CLI::App& command, Common& common) {
    command.add_flag("-q,--quiet", common.quiet, "No progress bar, no summary");
}

std::optional<kvx::meshio::Format> InputFormat(const std::string& name) {
    // An empty name means no --input-format was given, which yields nullopt. Any string other than
    // ply, obj or off maps to STL, and the IsMember check limits that case to "stl".
    if (name.empty()) return std::nullopt;
    return name == "ply"   ? kvx::meshio::Format::Ply
           : name == "obj" ? kvx::meshio::Format::Obj
           : name == "off" ? kvx::meshio::Format::Off
                           : kvx::meshio::Format::Stl;
}

void AddInputFormat(CLI::App& command, std::string& format) {
    command
        .add_option("--input-format", format,
                    "Format of the mesh files whatever their names (needed for -): stl, ply, "
                    "obj or off")
        ->check(CLI::IsMember({"stl", "ply", "obj", "off"}))
        ->type_name("FORMAT");
}

// A positional argument that the command checks itself, so that a missing one gets a sentence.
void Require(bool given, const char* what) {
    // Throws with kExitUsage so that the sentence reaches ReportError like any other usage error.
    if (!given) throw CliError(kExitUsage, what);
}

}  // namespace

int main(int argc, char** argv) {
    // The version string appears both in the help header and in the --version output.
    CLI::App app{"kvx " + std::string(kvx::Version()) +
                 ": read, write and inspect KVX project files"};
    app.name("kvx");
    app.footer(kExitCodes);
    app.set_version_flag("--version", std::string(kvx::Version()));

    // Common and Lengths are shared by every subcommand, since at most one of them runs.
    Common common;
    Lengths lengths;
    bool json = false;

    PackOptions pack;
    std::string sfx, packFormat;
    CLI::App* packCmd =
        app.add_subcommand("pack", "Pack meshes (STL, PLY, OBJ, OFF) into a KVX file");
    packCmd->add_option("meshes", pack.inputs, "Mesh files (- for standard input)")
        ->type_name("MESH");
    packCmd
        ->add_option("-o,--output", pack.output,
                     "The KVX file to write (.kvx is added to a name without it; - for standard "
                     "output)")
        ->type_name("OUT.kvx");
    packCmd->add_option("--name", pack.names,
                        "Mesh name, once per mesh in order (default: file name)");
    // "!--no-colors" makes --no-colors set the same flag to false.
    packCmd->add_flag("--colors,!--no-colors", pack.colors,
                      "Keep triangle colours (the default) or drop them");
    // allow_extra_args(false) makes each --data take exactly one FILE, so it must be repeated for
    // several files.
    packCmd->add_option("--data", pack.dataFiles, "Add FILE as a data block (repeatable)")
        ->type_name("FILE")
        ->allow_extra_args(false);
    packCmd->add_flag("--split", pack.split,
                      "Pack each named part of a file (OBJ o/g groups, ASCII STL solids) as its "
                      "own mesh");
    packCmd->add_flag("--reproducible", pack.reproducible,
                      "Derive the file's object ids from its content, so that the same input "
                      "gives the same bytes");
    // expected(0, 1) lets --sfx appear without STUB. In that case sfx stays empty, and only
    // count() tells that the option was given.
    CLI::Option* sfxOption =
        packCmd
            ->add_option("--sfx", sfx,
                         "Build a self-extracting package (.exe) with STUB (default: the "
                         "installed kvx-sfx-stub)")
            ->expected(0, 1)
            ->type_name("STUB");
    packCmd->add_flag("-f,--force", common.force, "Replace an existing output file");
    AddInputFormat(*packCmd, packFormat);
    AddLengths(*packCmd, lengths, "Unit of the mesh files: mm (default), cm, m, in or ft");
    AddPasswords(*packCmd, common);
    AddQuiet(*packCmd, common);

    UnpackOptions unpack;
    // These string options keep their defaults when not given, and are mapped to enums only after
    // parsing.
    std::string format = "stl", stlColors = "valid-bit";
    CLI::App* unpackCmd =
        app.add_subcommand("unpack", "Write the meshes and data blocks of a KVX file");
    unpackCmd->add_option("file", unpack.input, "The KVX file (or self-extracting package)")
        ->type_name("FILE");
    unpackCmd->add_option(
        "-o,--output", unpack.folder,
        "Output folder (created if needed); - writes the one mesh (see --mesh) to standard output");
    unpackCmd->add_option("--format", format, "stl (default), ply, obj or off")
        ->check(CLI::IsMember({"stl", "ply", "obj", "off"}));
    unpackCmd->add_flag("--ascii", unpack.ascii, "ASCII instead of binary STL or PLY");
    unpackCmd->add_flag("--colors,!--no-colors", unpack.colors,
                        "Write triangle colours (the default) or leave them out");
    unpackCmd
        ->add_option("--stl-colors", stlColors,
                     "Binary STL colour convention: valid-bit (default: bit 15 marks a facet "
                     "colour) or header (\"COLOR=\" in the header gives the object colour)")
        ->check(CLI::IsMember({"valid-bit", "header"}));
    unpackCmd->add_option("--mesh", unpack.meshes, "Write only the mesh named NAME (repeatable)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    unpackCmd->add_flag("-f,--force", common.force, "Replace existing files");
    AddLengths(*unpackCmd, lengths,
               "Unit of the mesh files written: the one the KVX file records, else mm");
    AddPasswords(*unpackCmd, common);
    AddQuiet(*unpackCmd, common);

    // info and verify share one list, which works because exactly one subcommand parses.
    std::vector<std::string> inputs;
    CLI::App* infoCmd = app.add_subcommand("info", "Describe KVX files");
    infoCmd->add_option("files", inputs, "KVX files (or self-extracting packages)")
        ->type_name("FILE");
    infoCmd->add_flag("--json", json, "Machine-readable output, errors included");
    AddLengths(*infoCmd, lengths, "Unit for sizes: the one the KVX file records, else mm");
    AddPasswords(*infoCmd, common);
    AddQuiet(*infoCmd, common);

    CLI::App* verifyCmd = app.add_subcommand(
        "verify", "Decode everything in KVX files; exit 0 only when all are sound");
    verifyCmd->add_option("files", inputs, "KVX files (or self-extracting packages)")
        ->type_name("FILE");
    verifyCmd->add_flag("--json", json, "Machine-readable output, errors included");
    AddPasswords(*verifyCmd, common);
    AddQuiet(*verifyCmd, common);

    std::vector<std::string> compared;
    bool compareColors = false;
    std::string compareFormat;
    CLI::App* compareCmd = app.add_subcommand(
        "compare",
        "Compare two mesh or KVX files triangle by triangle on the grid (order does not matter)");
    compareCmd->add_option("files", compared, "Two mesh files or KVX files")->type_name("FILE");
    compareCmd->add_flag("--colors", compareColors, "Triangle colours must match too");
    AddInputFormat(*compareCmd, compareFormat);
    AddLengths(*compareCmd, lengths, "Unit of the mesh files: mm (default), cm, m, in or ft");
    AddPasswords(*compareCmd, common);
    AddQuiet(*compareCmd, common);

    // With only the program name, the full help goes to standard error and the run counts as bad
    // arguments.
    if (argc <= 1) {
        // No command: what there is to do.
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    const std::string first = argv[1];
    // A first word that is not an option is checked against the command names before parsing, so a
    // typo gets a message listing every command. A word starting with "-", or an empty word, goes
    // straight to the parser.
    if (!first.empty() && first[0] != '-') {
        std::string names;
        bool known = false;
        for (const CLI::App* command : app.get_subcommands({})) {
            // Names are joined with ", ", giving "pack, unpack, info, verify, compare".
            names += (names.empty() ? "" : ", ") + command->get_name();
            known = known || command->get_name() == first;
        }
        if (!known) {
            ReportError(kExitUsage,
                        "unknown command '" + first + "' (the commands are " + names +
                            "; kvx --help describes them)",
                        false);
            return kExitUsage;
        }
    }
    try {
        // Exactly one command is required; with none, parse throws and the error is reported
        // below.
        app.require_subcommand(1);
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version print as the library formats them; errors as the tool's own.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::string command;
        // The last parsed command names the error, as in "unpack: ... (kvx unpack --help lists the
        // options)".
        for (const CLI::App* c : app.get_subcommands({}))
            if (c->parsed()) command = c->get_name();
        ReportError(kExitUsage,
                    (command.empty() ? "" : command + ": ") + e.what() + " (kvx " +
                        (command.empty() ? "" : command + " ") + "--help lists the options)",
                    false);
        return kExitUsage;
    }

    try {
        // From here on, temporary files are the tool's and go with it, signals included.
        StartTempFiles();
        try {
            // A UnitError from ParseUnit becomes a usage error, with exit code 2.
            common.unit = ParseUnit(lengths.grid, lengths.fileUnit);
        } catch (const kvx::meshio::UnitError& e) {
            throw CliError(kExitUsage, e.what());
        }
        // Recorded separately from the values so that commands can tell a default "1um" or "mm"
        // from a typed one.
        common.gridGiven = Lengths::Given(lengths.gridOptions);
        common.fileUnitGiven = Lengths::Given(lengths.fileUnitOptions);
        if (packCmd->parsed()) {
            Require(!pack.inputs.empty(),
                    "pack: name at least one mesh file (STL, PLY, OBJ or OFF), or - for standard "
                    "input");
            // One mesh file gives its KVX file beside it: part.stl -> part.kvx.
            if (pack.output.empty() && pack.inputs.size() == 1 && pack.inputs.front() != "-")
                pack.output =
                    std::filesystem::path(pack.inputs.front()).replace_extension(".kvx").string();
            Require(!pack.output.empty(),
                    pack.inputs.size() > 1
                        ? "pack: several mesh files go into one KVX file: name it with -o FILE.kvx"
                        : "pack: name the KVX file to write with -o FILE.kvx (or - for standard "
                          "output)");
            // When --sfx was given, sfxStub is set even if the value is empty; otherwise it keeps
            // whatever PackOptions starts with.
            if (sfxOption->count() > 0) pack.sfxStub = sfx;
            pack.inputFormat = InputFormat(packFormat);
            return Pack(pack, common);
        }
        if (unpackCmd->parsed()) {
            Require(!unpack.input.empty(), "unpack: name the KVX file to unpack");
            Require(!unpack.folder.empty(),
                    "unpack: name the output folder with -o FOLDER (or -o - with --mesh NAME)");
            // format is always one of the four names, so value_or(Stl) would only apply to an
            // empty string.
            unpack.format = InputFormat(format).value_or(kvx::meshio::Format::Stl);
            // Anything other than "header" means the valid-bit convention.
            unpack.stlColors = stlColors == "header" ? kvx::meshio::StlColors::Header
                                                     : kvx::meshio::StlColors::ValidBit;
            return Unpack(unpack, common);
        }
        if (infoCmd->parsed() || verifyCmd->parsed()) {
            // json is copied into Common only here, so errors raised earlier, such as a bad
            // --grid, are reported as text even with --json.
            common.json = json;
            Require(!inputs.empty(), infoCmd->parsed() ? "info: name at least one KVX file"
                                                       : "verify: name at least one KVX file");
            return infoCmd->parsed() ? Info(inputs, common) : Verify(inputs, common);
        }
        if (compareCmd->parsed()) {
            Require(compared.size() == 2, "compare: name two mesh or KVX files");
            // Compare gets nullopt when --input-format was not given.
            return Compare(compared[0], compared[1], compareColors, InputFormat(compareFormat),
                           common);
        }
    } catch (const CliError& e) {
        // The CliError's own code is both reported and returned.
        ReportError(e.code(), e.what(), common.json);
        return e.code();
    } catch (const std::bad_alloc&) {
        ReportError(kExitFailure, "out of memory", common.json);
        return kExitFailure;
    } catch (const std::exception& e) {
        ReportError(kExitFailure, e.what(), common.json);
        return kExitFailure;
    }
    // Reached only when none of the command branches above returned.
    return kExitUsage;
}
