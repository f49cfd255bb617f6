// duvoinit: creates a fresh knowledge base in the current directory.
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "init/initialise.h"
#include "knowledge/failure.h"
#include "knowledge/file_names.h"
#include "knowledge/knowledge_base.h"

int main(int argc, char** argv) {
    using namespace duvo;
    // A full disk (the file-size limit included) or a closed pipe must come back as an
    // error to report, not end the program silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const bool on_terminal = isatty(STDOUT_FILENO) == 1;
    std::fputs("CREATING DUVO DATA FILES....\n", stdout);
    std::fflush(stdout);
    try {
        knowledge_files files =
            create_knowledge_base(data_file_extension(command_line_text(argc, argv)));
        // Clear the screen (cursor to the top left), only where there is a screen to clear.
        if (on_terminal) std::fputs("\x1b[H\x1b[2J", stdout);
        std::fflush(stdout);
        close_record_files(files);
    } catch (const knowledge_base_in_use&) {
        std::fputs((std::string(knowledge_base_in_use_message) + "\n").c_str(), stdout);
        std::fflush(stdout);
        return 1;
    } catch (const data_file_error& refused) {
        std::fputs(("duvoinit: " + refused.file + " " + refused.reason + "; nothing was changed\n").c_str(),
                   stdout);
        std::fflush(stdout);
        return 1;
    } catch (const failure& f) {
        std::fputs((failure_report(f) + "\n").c_str(), stdout);
        std::fflush(stdout);
        return 1;
    }
    return 0;
}
