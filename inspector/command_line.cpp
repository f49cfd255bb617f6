// The command line of duvokb: COMMAND [options] [arguments] [ext].
#include <charconv>
#include <ostream>

#include "host/failure.h"
#include "inspector/inspector.h"
#include "inspector/read_only_base.h"
#include "knowledge/file_names.h"
#include "knowledge/program_options.h"

namespace duvo {
namespace {

struct usage_error {
    std::string message;
};

// The extension from the argument that names the knowledge base, by the rule duvo applies
// to its command line: its first three characters after leading blanks.
std::string extension_of(const std::vector<std::string>& positional) {
    return positional.empty() ? std::string() : data_file_extension(positional.front());
}

std::string joined(std::vector<std::string>::const_iterator begin,
                   std::vector<std::string>::const_iterator end) {
    std::string text;
    for (auto word = begin; word != end; ++word) {
        if (word != begin) text += ' ';
        text += *word;
    }
    return text;
}

struct parsed_words {
    std::vector<std::string> positional;
    std::optional<long> phrase;
    std::optional<std::string> sentence;
    bool help = false;
    bool repair = false;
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
        if (word == "--repair" && command == "check") {
            parsed.repair = true;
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
            throw usage_error{"show takes one --phrase or sentence, not two"};
        }
        if (name == "--phrase") {
            parsed.phrase = phrase_number(value);
        } else {
            parsed.sentence = value;
        }
    }
    return parsed;
}

// "duvokb show 'What is AI?'" names the extension "WHA". Where no such base exists, the
// user most likely meant the sentence: say how to show one. 0 when the base exists.
int sentence_taken_for_extension(const file_calls& io, const std::string& argument,
                                 std::ostream& err) {
    std::string why;
    std::optional<read_only_base> base = open_read_only(extension_of({argument}), io, why);
    if (base) {
        close_read_only(*base);
        return 0;
    }
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    err << "duvokb: " << why << "; to show the phrase of a sentence, put the extension first "
        << "or use --sentence: duvokb show --sentence " << quoted << '\n';
    return exit_unreadable;
}

int run_command(const file_calls& io, const std::string& command,
                const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
                const teach_options& options) {
    parsed_words parsed = parse_words(command, words, command == "show");
    if (parsed.help) {
        out << duvokb_usage();
        return exit_done;
    }
    std::vector<std::string>& words_left = parsed.positional;
    if (command == "show") {
        // show [ext] [sentence...]: the words after the extension are the sentence.
        if (words_left.size() == 1 && !parsed.phrase && !parsed.sentence &&
            words_left.front().find(' ') != std::string::npos) {
            if (int status = sentence_taken_for_extension(io, words_left.front(), err); status != 0)
                return status;
        }
        if (words_left.size() > 1) {
            if (parsed.phrase || parsed.sentence) {
                throw usage_error{"show takes one --phrase or sentence, not two"};
            }
            parsed.sentence = joined(words_left.begin() + 1, words_left.end());
        }
        return show_command(io, extension_of(words_left), {parsed.phrase, parsed.sentence}, out, err);
    }
    if (command == "teach") {
        if (words_left.empty()) throw usage_error{"teach needs the name of a transcript file"};
        std::string file = words_left.front();
        words_left.erase(words_left.begin());
        if (words_left.size() > 1) throw usage_error{"teach takes a file and an extension only"};
        return teach_command(io, file, extension_of(words_left), out, err, options);
    }
    if (words_left.size() > 1) throw usage_error{command + " takes an extension only"};
    if (command == "check")
        return parsed.repair ? repair_command(io, extension_of(words_left), out, err)
                             : check_command(io, extension_of(words_left), out, err);
    return dot_command(io, extension_of(words_left), out, err);
}

}  // namespace

std::string duvokb_usage() {
    return "Usage: duvokb COMMAND [ext]\n"
           "Checks, shows and teaches the knowledge base DUVO1.ext to DUVO4.ext in the\n"
           "current directory (DUVO1 to DUVO4 without ext), named by the rule of duvo.\n"
           "\n"
           "  check [ext]                  check every record and link; what the next\n"
           "                               start of duvo repairs is listed as repairable\n"
           "  check --repair [ext]         make that repair now\n"
           "  show [ext]                   every phrase in key order, with what followed\n"
           "                               it (most frequent first) and the pairs it knows\n"
           "  show [ext] --phrase N        only phrase number N\n"
           "  show [ext] SENTENCE...       only the phrase with the sentence's key\n"
           "  show [ext] --sentence TEXT   the same, also for the base without ext\n"
           "  dot [ext]                    the conversation graph in Graphviz DOT:\n"
           "                               duvokb dot | dot -Tsvg > duvo.svg\n"
           "  teach FILE [ext]             learn a transcript, one utterance a line, each\n"
           "                               line as the answer to the line before it; a\n"
           "                               blank line starts a new conversation\n"
           "  --help                       show this text\n"
           "  --version                    show the version\n"
           "\n"
           "check, show and dot never change the knowledge base. teach refuses a file\n"
           "holding a NUL byte; stopped with Ctrl+C it finishes the line it is on and\n"
           "saves the counters.\n"
           "\n"
           "Exit status: 0 done (check: sound); 1 check found problems, show or dot met\n"
           "damage or no such phrase, teach failed part-way (counters not saved); 2 the\n"
           "files or the transcript cannot be used, the knowledge base is in use, or the\n"
           "command line is wrong; 130 teach was stopped by Ctrl+C (counters saved).\n";
}

int run_duvokb(const file_calls& io, const std::vector<std::string>& arguments, std::ostream& out,
               std::ostream& err, const teach_options& options) {
    if (arguments.empty()) {
        err << duvokb_usage();
        return exit_unreadable;
    }
    const std::string& command = arguments.front();
    if (command == "--help" || command == "-h") {
        out << duvokb_usage();
        return exit_done;
    }
    if (command == "--version" && arguments.size() == 1) {
        out << "duvokb " << duvo_version << '\n';
        return exit_done;
    }
    const bool known = command == "check" || command == "show" || command == "dot" ||
                       command == "teach";
    try {
        if (!known) throw usage_error{"unknown command \"" + command + "\""};
        return run_command(io, command, {arguments.begin() + 1, arguments.end()}, out, err, options);
    } catch (const usage_error& e) {
        err << "duvokb: " << e.message << "\nTry 'duvokb --help' for more information.\n";
        return exit_unreadable;
    } catch (const failure& f) {
        // A file that failed under a read or a write: reported once, here, in one line.
        err << "duvokb: " << failure_report(f) << "(" << failure_reason(f) << ")\n";
        return command == "teach" ? exit_problems : exit_unreadable;
    }
}

}  // namespace duvo
