// duvoinit: creates a fresh knowledge base in the current directory. With --if-absent it
// creates one only where none of its files exists, and never touches a base that is there
// or that has lost some of its files.
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/failure.h"
#include "host/standard_streams.h"
#include "init/initialise.h"
#include "knowledge/program_options.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"

namespace {

constexpr const char* usage =
    "Usage: duvoinit [OPTION]... [--] [ARGUMENT]\n"
    "Creates a fresh knowledge base for duvo in the current directory: DUVO1.EXT to\n"
    "DUVO4.EXT, EXT being the first three characters of ARGUMENT with a to z made\n"
    "capitals (DUVO1 to DUVO4 without an argument). Over an existing knowledge base of\n"
    "the same name it resets it, without asking: all that was learned there is lost,\n"
    "and standard error says how much (\"DUVO1 to DUVO4 reset: 3 phrases, 2 contexts,\n"
    "1 succession discarded\"). --if-absent keeps a knowledge base that is there.\n"
    "\n"
    "  --if-absent  create it only where none of its four files exists; where some\n"
    "               are missing, name them and change nothing\n"
    "  -h, --help   show this text and end\n"
    "  --version    show the version and end\n"
    "  --           end the options: the word after it is ARGUMENT even when it\n"
    "               starts with \"-\"\n"
    "Options may stand before or after ARGUMENT.\n"
    "\n"
    "Exit status: 0 created (with --if-absent: or already there); 1 a failure or the\n"
    "knowledge base is in use (the reason on standard error); 2 the command line is\n"
    "wrong; 3 with --if-absent, some of the files are missing.\n";

// One line on standard error for the one problem.
void tell(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "duvoinit: %s\n", what.c_str());
}

// --if-absent found some of the files but not all: nothing was created.
constexpr int exit_some_files_missing = 3;

constexpr const char* creating_heading = "CREATING DUVO DATA FILES....\n";

int run_duvoinit(const duvo::program_options& options);

}  // namespace

int main(int argc, char** argv) {
    using namespace duvo;
    if (!open_closed_standard_descriptors()) return 1;
    // A full disk (the file-size limit included) or a closed pipe must come back as an
    // error to report, not end the program silently: from the first write on.
    report_write_signals_as_errors();
    const program_options options = read_program_options(argc, argv, {"--if-absent"});
    if (answer_help_or_version(options, "duvoinit", usage))
        return close_standard_output("duvoinit", exit_status_of(options));
    return close_standard_output("duvoinit", run_duvoinit(options));
}

namespace {

int run_duvoinit(const duvo::program_options& options) {
    using namespace duvo;
    const bool if_absent = options.has("--if-absent");
    const std::string extension = data_file_extension(options.argument);
    const bool on_terminal = isatty(STDOUT_FILENO) == 1;
    std::string working_on;
    try {
        if (if_absent) {
            const std::vector<std::string> missing =
                missing_knowledge_files(extension, real_file_calls());
            if (missing.empty()) return 0;
            if (missing.size() < 4) {
                // Creating the missing files would reset the ones that are left.
                for (const std::string& name : missing)
                    std::fprintf(stderr, "duvoinit: %s is missing\n", name.c_str());
                const std::size_t start = options.argument.find_first_not_of(' ');
                const std::string word =
                    start == std::string::npos ? std::string() : options.argument.substr(start);
                // A word that starts with "-" is an argument only after "--".
                const std::string reset = "duvoinit" +
                                          std::string(word.empty()     ? ""
                                                      : word[0] == '-' ? " -- "
                                                                       : " ") +
                                          word;
                std::fprintf(stderr,
                             "duvoinit: nothing was changed; put the missing files back from a "
                             "copy, or run '%s' to reset this knowledge base and lose what it "
                             "learned\n",
                             reset.c_str());
                return exit_some_files_missing;
            }
        }
        // The heading only once the base is known not to be in use: a refusal prints
        // nothing before it.
        discarded_records discarded;
        knowledge_files files =
            if_absent
                ? create_new_knowledge_base(extension, real_file_calls(), &working_on)
                : create_knowledge_base(extension, real_file_calls(), &working_on, &discarded);
        std::fputs(creating_heading, stdout);
        // Clear the screen (cursor to the top left), only where there is a screen to clear.
        if (on_terminal) std::fputs("\x1b[H\x1b[2J", stdout);
        std::fflush(stdout);
        close_record_files(files);
        // After the clearing, which would take it off the screen: what learning was lost.
        if (discarded.any()) tell(discarded_records_text(extension, discarded));
        if (!discarded.journal_left_alone.empty()) tell(discarded.journal_left_alone);
    } catch (const data_file_error& refused) {
        // In use, or a file that is not a regular file or a link of another user's.
        tell(describe_data_file_error(refused) + "; nothing was changed");
        return 1;
    } catch (const failure& f) {
        // The failure report on the screen, and on standard error what it was about.
        std::fputs(creating_heading, stdout);
        std::fputs((failure_report(f) + "\n").c_str(), stdout);
        if (std::string refusal = extension_refusal(extension); !refusal.empty())
            tell(refusal + "; nothing was created");
        else
            tell(working_on + ": " + failure_reason(f));
        return 1;
    }
    return 0;
}

}  // namespace
