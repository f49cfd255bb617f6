#pragma once
// What duvoinit's command line asks for. The command line is one text, as the argument
// that names the knowledge base always was; an option is a leading word of that text.
#include <string>
#include <string_view>

namespace duvo {

struct init_options {
    // --if-absent: create the knowledge base only where none of its four files exists.
    bool if_absent = false;
    // The rest of the command line, from which the extension is formed.
    std::string argument;
};

// Leading blanks, then "--if-absent" as the whole first word, sets if_absent; the text
// after that word is the argument. Any other first word is the argument itself, so an
// old command line names the same files as before.
init_options parse_init_options(std::string_view command_line);

}  // namespace duvo
