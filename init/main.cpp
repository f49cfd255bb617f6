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

namespace {

// --if-absent found some of the files but not all: nothing was created.
constexpr int exit_some_files_missing = 3;

}  // namespace

int main(int argc, char** argv) {
    using namespace duvo;
    const init_options options = parse_init_options(command_line_text(argc, argv));
    const std::string extension = data_file_extension(options.argument);
    // A full disk (the file-size limit included) or a closed pipe must come back as an
    // error to report, not end the program silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const bool on_terminal = isatty(STDOUT_FILENO) == 1;
    try {
        if (options.if_absent) {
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
        knowledge_files files = create_knowledge_base(extension, real_file_calls());
        // Clear the screen (cursor to the top left), only where there is a screen to clear.
        if (on_terminal) std::fputs("\x1b[H\x1b[2J", stdout);
        std::fflush(stdout);
        close_record_files(files);
    } catch (const data_file_error&) {  // only ever "in use" here
        std::fputs((std::string(knowledge_base_in_use_message) + "\n").c_str(), stdout);
        std::fflush(stdout);
        return 1;
    } catch (const failure& f) {
        std::fputs((failure_report(f) + "\n").c_str(), stdout);
        std::fflush(stdout);
        return 1;
    }
    return 0;
}
