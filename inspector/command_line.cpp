// The command line of duvokb: COMMAND [options] [arguments] [ext].
#include <charconv>
#include <ostream>

#include "inspector/inspector.h"
#include "knowledge/failure.h"
#include "knowledge/file_names.h"

namespace duvo {
namespace {

struct usage_error {
    std::string message;
};

// The extension from the words left after the command and its arguments, by the rule
// duvo uses for its whole command line, so that `duvokb check a b` looks at the files
// of `duvo a b`.
std::string extension_of(const std::vector<std::string>& words) {
    std::vector<char*> argv{const_cast<char*>("duvokb")};
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    return data_file_extension(command_line_text(static_cast<int>(argv.size()), argv.data()));
}

struct parsed_words {
    std::vector<std::string> positional;
    std::optional<long> phrase;
    std::optional<std::string> sentence;
    bool help = false;
};

long phrase_number(const std::string& text) {
    long n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || n < 1 ||
        n > largest_record_number) {
        throw usage_error{"--phrase needs a phrase number from 1 to 32767, not \"" + text + "\""};
    }
    return n;
}

// Options may stand anywhere after the command; "--" ends them.
parsed_words parse_words(const std::string& command, const std::vector<std::string>& words,
                         bool show_options) {
    parsed_words parsed;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            parsed.positional.insert(parsed.positional.end(), words.begin() + static_cast<long>(i) + 1,
                                     words.end());
            break;
        }
        if (word == "--help" || word == "-h") {
            parsed.help = true;
            continue;
        }
        if (word.size() < 2 || word[0] != '-' || word[1] != '-') {
            parsed.positional.push_back(word);
            continue;
        }
        std::string name = word, value;
        bool has_value = false;
        if (std::size_t equals = word.find('='); equals != std::string::npos) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
            has_value = true;
        }
        if (!show_options || (name != "--phrase" && name != "--sentence")) {
            throw usage_error{"unknown option " + name + " for " + command};
        }
        if (!has_value) {
            if (i + 1 == words.size()) throw usage_error{name + " needs a value"};
            value = words[++i];
        }
        if (parsed.phrase || parsed.sentence) {
            throw usage_error{"show takes one --phrase or --sentence, not two"};
        }
        if (name == "--phrase") {
            parsed.phrase = phrase_number(value);
        } else {
            parsed.sentence = value;
        }
    }
    return parsed;
}

int run_command(const std::string& command, const std::vector<std::string>& words,
                std::ostream& out, std::ostream& err, const teach_options& options) {
    parsed_words parsed = parse_words(command, words, command == "show");
    if (parsed.help) {
        out << duvokb_usage();
        return exit_done;
    }
    if (command == "check") return check_command(extension_of(parsed.positional), out, err);
    if (command == "dot") return dot_command(extension_of(parsed.positional), out, err);
    if (command == "show") {
        return show_command(extension_of(parsed.positional), {parsed.phrase, parsed.sentence},
                            out, err);
    }
    // teach
    if (parsed.positional.empty()) throw usage_error{"teach needs the name of a transcript file"};
    std::string file = parsed.positional.front();
    parsed.positional.erase(parsed.positional.begin());
    return teach_command(file, extension_of(parsed.positional), out, err, options);
}

}  // namespace

std::string duvokb_usage() {
    return "Usage: duvokb COMMAND [ext]\n"
           "Checks, shows and teaches the knowledge base DUVO1.ext to DUVO4.ext in the\n"
           "current directory (DUVO1 to DUVO4 when ext is left out), named as duvo names it.\n"
           "\n"
           "Commands:\n"
           "  check [ext]            check every record and link; exit status 0 when the\n"
           "                         knowledge base is sound, 1 when problems were found,\n"
           "                         2 when the files cannot be read\n"
           "  show [ext]             every phrase in key order: its number, its text, what\n"
           "                         followed it (most frequent first) and the pairs it knows\n"
           "  show --phrase N [ext]  only phrase number N\n"
           "  show --sentence TEXT [ext]\n"
           "                         only the phrase that TEXT is stored as\n"
           "  dot [ext]              the conversation graph in Graphviz DOT, for example:\n"
           "                         duvokb dot | dot -Tsvg > duvo.svg\n"
           "  teach FILE [ext]       learn a transcript, one utterance a line, each line as\n"
           "                         the answer to the line before it; a blank line starts a\n"
           "                         new conversation\n"
           "  --help                 show this text\n"
           "\n"
           "check, show and dot never change the knowledge base. teach refuses a file that\n"
           "holds a NUL byte; on Ctrl-C it stops after the current line and saves the counters.\n";
}

int run_duvokb(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
               const teach_options& options) {
    if (arguments.empty()) {
        err << duvokb_usage();
        return exit_unreadable;
    }
    const std::string& command = arguments.front();
    if (command == "--help" || command == "-h") {
        out << duvokb_usage();
        return exit_done;
    }
    const bool known = command == "check" || command == "show" || command == "dot" ||
                       command == "teach";
    try {
        if (!known) throw usage_error{"unknown command \"" + command + "\""};
        return run_command(command, {arguments.begin() + 1, arguments.end()}, out, err, options);
    } catch (const usage_error& e) {
        err << "duvokb: " << e.message << "\nTry 'duvokb --help' for more information.\n";
        return exit_unreadable;
    } catch (const failure& f) {
        // A file that failed under a read or a write: reported once, here.
        err << failure_report(f) << '\n';
        return command == "teach" ? exit_problems : exit_unreadable;
    }
}

}  // namespace duvo
