// duvoinit: creates a fresh knowledge base in the current directory.
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "init/initialise.h"
#include "knowledge/failure.h"
#include "knowledge/file_names.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/program_options.h"

namespace {

constexpr const char* usage =
    "Usage: duvoinit [ARGUMENT]\n"
    "       duvoinit -- ARGUMENT\n"
    "Creates a fresh knowledge base for duvo in the current directory: DUVO1.EXT to\n"
    "DUVO4.EXT, EXT being the first three characters of ARGUMENT with a to z made\n"
    "capitals (DUVO1 to DUVO4 without an argument). Over an existing knowledge base of\n"
    "the same name it resets it, without asking: all that was learned there is lost.\n"
    "\n"
    "  --help      show this text and end\n"
    "  --version   show the version and end\n"
    "  --          take the words after it as ARGUMENT, even --help or --version\n"
    "\n"
    "Exit status: 0 created; 1 a failure or the knowledge base is in use (the reason\n"
    "on standard error).\n";

// One line on standard error for the one problem.
void tell(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "duvoinit: %s\n", what.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace duvo;
    const program_options options = read_program_options(argc, argv);
    if (options.request == program_request::help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (options.request == program_request::version) {
        std::printf("duvoinit %.*s\n", static_cast<int>(duvo_version.size()), duvo_version.data());
        return 0;
    }
    // A full disk (the file-size limit included) or a closed pipe must come back as an
    // error to report, not end the program silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const bool on_terminal = isatty(STDOUT_FILENO) == 1;
    const std::string extension = data_file_extension(options.argument);
    std::fputs("CREATING DUVO DATA FILES....\n", stdout);
    std::fflush(stdout);
    std::string working_on;
    try {
        knowledge_files files = create_knowledge_base(extension, real_file_calls(), &working_on);
        // Clear the screen (cursor to the top left), only where there is a screen to clear.
        if (on_terminal) std::fputs("\x1b[H\x1b[2J", stdout);
        std::fflush(stdout);
        close_record_files(files);
    } catch (const knowledge_base_in_use& busy) {
        tell(working_on + ": " + busy.reason + "; nothing was changed");
        return 1;
    } catch (const failure& f) {
        // The failure report on the screen, and on standard error what it was about.
        std::fputs((failure_report(f) + "\n").c_str(), stdout);
        if (std::string refusal = extension_refusal(extension); !refusal.empty())
            tell(refusal + "; nothing was created");
        else
            tell(working_on + ": " + failure_reason(f));
        return 1;
    }
    return 0;
}
