// duvoinit: creates a fresh knowledge base in the current directory. With --if-absent it
// creates one only where none of its files exists, and never touches a base that is there
// or that has lost some of its files.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

#include "host/failure.h"
#include "init/init_options.h"
#include "init/initialise.h"
#include "knowledge/file_names.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/program_options.h"

namespace {

constexpr const char* usage =
    "Usage: duvoinit [--if-absent] [ARGUMENT]\n"
    "       duvoinit [--if-absent] -- ARGUMENT\n"
    "Creates a fresh knowledge base for duvo in the current directory: DUVO1.EXT to\n"
    "DUVO4.EXT, EXT being the first three characters of ARGUMENT with a to z made\n"
    "capitals (DUVO1 to DUVO4 without an argument). Over an existing knowledge base of\n"
    "the same name it resets it, without asking: all that was learned there is lost.\n"
    "\n"
    "  --if-absent  create it only where none of its four files exists; where some\n"
    "               are missing, name them and change nothing\n"
    "  --help       show this text and end\n"
    "  --version    show the version and end\n"
    "  --           take the words after it as ARGUMENT, even --help or --version\n"
    "\n"
    "Exit status: 0 created (with --if-absent: or already there); 1 a failure or the\n"
    "knowledge base is in use (the reason on standard error); 3 with --if-absent, some\n"
    "of the files are missing.\n";

// One line on standard error for the one problem.
void tell(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "duvoinit: %s\n", what.c_str());
}

// --if-absent found some of the files but not all: nothing was created.
constexpr int exit_some_files_missing = 3;

}  // namespace

int main(int argc, char** argv) {
    using namespace duvo;
    program_options options = read_program_options(argc, argv);
    // --if-absent is a first word of its own; after it the same rule holds again, so
    // "--if-absent -- --help" names the extension "--H". A first word "--" makes even
    // "--if-absent" an argument.
    bool if_absent = false;
    if (options.request == program_request::run && !(argc > 1 && std::string_view(argv[1]) == "--")) {
        const init_options init = parse_init_options(options.argument);
        if (init.if_absent) {
            if_absent = true;
            options = read_program_options(init.argument);
        }
    }
    if (answer_help_or_version(options, "duvoinit", usage)) return 0;
    const std::string extension = data_file_extension(options.argument);
    // A full disk (the file-size limit included) or a closed pipe must come back as an
    // error to report, not end the program silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const bool on_terminal = isatty(STDOUT_FILENO) == 1;
    std::string working_on;
    try {
        if (if_absent) {
            const std::vector<std::string> missing = missing_knowledge_files(extension, real_file_calls());
            if (missing.empty()) return 0;
            if (missing.size() < 4) {
                // Creating the missing files would reset the ones that are left.
                for (const std::string& name : missing)
                    std::fprintf(stderr, "duvoinit: %s is missing\n", name.c_str());
                const std::size_t start = options.argument.find_first_not_of(' ');
                const std::string reset =
                    "duvoinit" + (start == std::string::npos ? std::string()
                                                             : " " + options.argument.substr(start));
                std::fprintf(stderr,
                             "duvoinit: nothing was changed; put the missing files back from a "
                             "copy, or run '%s' to reset this knowledge base and lose what it "
                             "learned\n",
                             reset.c_str());
                return exit_some_files_missing;
            }
        }
        std::fputs("CREATING DUVO DATA FILES....\n", stdout);
        std::fflush(stdout);
        knowledge_files files = if_absent ? create_new_knowledge_base(extension, real_file_calls(), &working_on)
                                          : create_knowledge_base(extension, real_file_calls(), &working_on);
        // Clear the screen (cursor to the top left), only where there is a screen to clear.
        if (on_terminal) std::fputs("\x1b[H\x1b[2J", stdout);
        std::fflush(stdout);
        close_record_files(files);
    } catch (const data_file_error& refused) {
        // In use, or a file that is not a regular file or a link of another user's.
        tell(describe_data_file_error(refused) + "; nothing was changed");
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
