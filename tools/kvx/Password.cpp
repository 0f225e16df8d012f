/*
 * Reads a password from the first source set, in order: a file, then an environment variable, then
 * a prompt on the terminal; with none set it returns nothing. Prompt talks to /dev/tty directly
 * and switches echo off. While echo is off, it hands the saved settings to RememberTerminal so
 * that the signal handler in TempFiles can restore them. It restores the settings itself before
 * calling ForgetTerminal. Every source that yields an empty password ends in the same error.
 */
#include "Password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Errors.h"
#include "TempFiles.h"

namespace kvx::cli {

namespace {

// Prompts on the controlling terminal with echo off, so that neither the screen nor a redirected
// standard input sees the password.
std::string Prompt(const char* text) {
    // O_CLOEXEC keeps the terminal descriptor out of any program this process starts.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        throw CliError(kExitPassword,
                       "no terminal to ask for the password; use --password-file or "
                       "--password-env");
    termios saved{};
    // If the settings cannot be read, the prompt still runs, but echo is left as it is and nothing
    // needs restoring.
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline, so the cursor leaves the prompt line once Enter is
        // pressed.
        quiet.c_lflag |= ECHONL;
        // A signal during the prompt gives the terminal its echo back.
        RememberTerminal(tty, saved);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    // The result of write is ignored: if the prompt text cannot be shown, the answer is still
    // read.
    [[maybe_unused]] const auto shown = ::write(tty, text, std::char_traits<char>::length(text));
    std::string line;
    char c;
    // Stops at end of input, a read error, the newline (not kept) or 4096 characters, whichever
    // comes first.
    while (::read(tty, &c, 1) == 1 && c != '\n' && line.size() < 4096)
        line.push_back(c);
    if (isTerminal) {
        ::tcsetattr(tty, TCSAFLUSH, &saved);
        ForgetTerminal();
    }
    ::close(tty);
    return line;
}

}  // namespace

std::optional<std::string> ReadPassword(const PasswordSource& source, bool confirm) {
    std::string password;
    if (!source.file.empty()) {
        std::error_code ec;
        // Checked before opening, so that a folder gets its own message rather than the generic
        // read error.
        if (std::filesystem::is_directory(source.file, ec))
            throw CliError(kExitPassword, source.file + ": a folder, not a password file");
        std::ifstream in(source.file, std::ios::binary);
        if (!in) throw CliError(kExitPassword, source.file + ": cannot read the password file");
        // Only the first line counts, and a trailing carriage return from a CRLF file is dropped.
        std::getline(in, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
    } else if (!source.variable.empty()) {
        const char* value = std::getenv(source.variable.c_str());
        if (value == nullptr)  // a mistake in the command, not a wrong password
            throw CliError(kExitUsage, "--password-env: the environment variable " +
                                           source.variable + " is not set");
        password = value;
    } else if (source.prompt) {
        password = Prompt("Password: ");
        if (confirm && Prompt("Password again: ") != password)
            throw CliError(kExitPassword, "the passwords do not match");
    } else {
        return std::nullopt;
    }
    // Runs after the no-source case has returned, so an empty file line, an empty variable and an
    // empty answer all fail here.
    if (password.empty()) throw CliError(kExitPassword, "the password is empty");
    return password;
}

}  // namespace kvx::cli
