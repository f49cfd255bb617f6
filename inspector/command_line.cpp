// The command line of duvokb: COMMAND [options] [arguments] [ext].
#include <algorithm>
#include <charconv>
#include <ostream>

#include "host/failure.h"
#include "inspector/inspector.h"
#include "knowledge/program_options.h"
#include "storage/file_names.h"
#include "storage/opened_base.h"

namespace duvo {
namespace {

// Thrown while the words are parsed or handed out to a command, and caught in run_duvokb, which
// adds the program's name and the usage. It does not derive from std::exception, so a handler for
// that type would miss it.
struct usage_error {
    std::string message;
};

// The extension from the argument that names the knowledge base, by the rule duvo applies
// to its command line: its first three characters after leading blanks.
std::string extension_of(const std::vector<std::string>& positional) {
    return positional.empty() ? std::string() : data_file_extension(positional.front());
}

// Puts one blank between words and none at the ends; an empty range gives an empty string.
std::string joined(std::vector<std::string>::const_iterator begin,
                   std::vector<std::string>::const_iterator end) {
    std::string text;
    for (auto word = begin; word != end; ++word) {
        if (word != begin) text += ' ';
        text += *word;
    }
    return text;
}

// What parse_words makes of the words after the command. Options that take a value are kept as
// pairs, so that repeats survive and each command can decide whether they are allowed; the two
// flags without a value have fields of their own.
struct parsed_words {
    std::vector<std::string> positional;
    // The options with their values, in the order given.
    std::vector<std::pair<std::string, std::string>> options;
    bool help = false;

    // Compares with the name as parse_words stored it, so --output must be asked for as "-o". The
    // order of the command line is kept.
    std::vector<std::string> values_of(std::string_view name) const {
        std::vector<std::string> values;
        for (const auto& [option, value] : options)
            if (option == name) values.push_back(value);
        return values;
    }
    // The value of an option given at most once.
    std::optional<std::string> value_of(std::string_view name, const std::string& command) const {
        // Given twice is an error, even with equal values, rather than the last one winning.
        std::vector<std::string> values = values_of(name);
        if (values.size() > 1) throw usage_error{command + " takes " + std::string(name) + " once"};
        if (values.empty()) return std::nullopt;
        return values.front();
    }
    // Set by --repair for check only; under another command that word is refused as an unknown
    // option.
    bool repair = false;
};

// Accepts plain decimal digits only. from_chars skips no blanks and takes no "+", and the test of
// `end` refuses trailing characters: "12" gives 12, while "12x" stops at the x and is refused. An
// empty text or a number too large for long comes back in `error`. The message spells out the
// upper limit, so it has to change together with largest_record_number.
long phrase_number(const std::string& text) {
    long n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || n < 1 ||
        n > largest_record_number) {
        throw usage_error{"--phrase needs a phrase number from 1 to 32767, not \"" + text + "\""};
    }
    return n;
}

// The options each command takes; every one takes a value.
std::vector<std::string_view> options_of(const std::string& command) {
    // Both spellings of an option with two names must be listed, since parse_words looks up the
    // name as typed. --repair is not here because it takes no value. A command without a line here
    // refuses every option but those parse_words handles itself.
    if (command == "show") return {"--phrase", "--sentence"};
    if (command == "export") return {"-o", "--output"};
    if (command == "forget") return {"--sentence"};
    if (command == "merge") return {"--from", "--from-ext"};
    return {};
}

// Options may stand anywhere after the command; "--" ends them.
parsed_words parse_words(const std::string& command, const std::vector<std::string>& words) {
    const std::vector<std::string_view> known = options_of(command);
    parsed_words parsed;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            // The + 1 leaves out the "--" itself. The words after it are taken unread, so a second
            // "--" among them is an ordinary argument.
            parsed.positional.insert(parsed.positional.end(),
                                     words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        // run_duvokb has already answered a help word that stands before the first "--". This one
        // is reached when that "--" was an option's value, as in: show --sentence -- --help.
        if (word == "--help" || word == "-h") {
            parsed.help = true;
            continue;
        }
        if (word == "--repair" && command == "check") {
            parsed.repair = true;
            continue;
        }
        // Every word that starts with "-" (but "-" alone) is an option until "--": a
        // sentence or an extension that starts so comes after "--", or as --sentence's value.
        const bool is_option = word.size() >= 2 && word[0] == '-';
        if (!is_option) {
            parsed.positional.push_back(word);
            continue;
        }
        // Splits at the first "=" only, so --sentence=a=b has the value "a=b". has_value is kept
        // apart from the value so that "--sentence=" means an empty value and does not swallow the
        // next word.
        std::string name = word, value;
        bool has_value = false;
        if (std::size_t equals = word.find('='); equals != std::string::npos) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
            has_value = true;
        }
        // Looked up after the split, so that "--phrase=3" is found as "--phrase". The check also
        // comes before a value is taken, so an unknown option at the end of the line is reported
        // as unknown and not as lacking a value.
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            throw usage_error{"unknown option '" + name + "' for " + command};
        }
        if (!has_value) {
            if (i + 1 == words.size()) throw usage_error{name + " needs a value"};
            // Takes the next word whatever it looks like, "--" or a leading "-" included, and
            // steps the loop past it so that it is not read again as an option or argument.
            value = words[++i];
        }
        // Stored under one name, so that "-o a --output b" counts as the same option given twice
        // and value_of refuses it.
        parsed.options.emplace_back(name == "--output" ? "-o" : name, value);
    }
    return parsed;
}

// "duvokb show 'What is AI?'" names the extension "WHA". Where no such base exists, the
// user most likely meant the sentence: say how to show one. 0 when the base exists.
int sentence_taken_for_extension(const file_calls& io, const std::string& argument,
                                 std::ostream& err) {
    // Tries the open that show would make, only to learn whether the base exists; it is closed
    // again at once, and the command opens it anew.
    std::string why;
    std::optional<opened_base> base = open_read_only(extension_of({argument}), io, why);
    if (base) {
        close_base(*base);
        return 0;
    }
    // Builds a word that can be pasted into a shell: inside double quotes a quote, backslash,
    // dollar sign and backtick keep their meaning unless a backslash precedes them. The sentence
    // "Is $5 enough?" is shown as "Is \$5 enough?".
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

// Parses the words, checks how many arguments the command takes and passes them on. Wrong use is
// thrown as usage_error before the command's own function is called, so a mistyped line does not
// touch the base. The result is the exit status.
int run_command(const file_calls& io, const std::string& command,
                const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
                const teach_options& options) {
    parsed_words parsed = parse_words(command, words);
    if (parsed.help) {
        out << duvokb_usage();
        return exit_done;
    }
    std::vector<std::string>& words_left = parsed.positional;
    if (command == "show") {
        std::optional<long> phrase;
        std::optional<std::string> sentence;
        // show knows just two options with a value, so more than one entry is a conflict, be it
        // both of them or the same one twice.
        if (parsed.options.size() > 1)
            throw usage_error{"show takes one --phrase or sentence, not two"};
        if (auto n = parsed.value_of("--phrase", command)) phrase = phrase_number(*n);
        sentence = parsed.value_of("--sentence", command);
        // show [ext] [sentence...]: the words after the extension are the sentence.
        if (words_left.size() == 1 && !phrase && !sentence &&
            words_left.front().find(' ') != std::string::npos) {
            // A lone argument with a blank in it looks like a sentence but may still name a base.
            // Status 0 means that base exists, and the whole of it is shown as asked.
            if (int status = sentence_taken_for_extension(io, words_left.front(), err); status != 0)
                return status;
        }
        if (words_left.size() > 1) {
            if (phrase || sentence) {
                throw usage_error{"show takes one --phrase or sentence, not two"};
            }
            // "show tst HOW ARE YOU" gives the extension word "tst" and the sentence "HOW ARE
            // YOU". The first word is always the extension here, which is why the base without one
            // needs --sentence.
            sentence = joined(words_left.begin() + 1, words_left.end());
        }
        return show_command(io, extension_of(words_left), {phrase, sentence}, out, err);
    }
    if (command == "teach" || command == "import") {
        if (words_left.empty())
            throw usage_error{command + " needs the name of a " +
                              (command == "teach" ? "transcript" : "text") + " file"};
        std::string file = words_left.front();
        // With the file name removed, the extension, if given, is the first word left, where
        // extension_of looks for it. The name is copied before the erase, which would otherwise
        // change it.
        words_left.erase(words_left.begin());
        if (words_left.size() > 1)
            throw usage_error{command + " takes a file and an extension only"};
        if (command == "import")
            return import_command(io, file, extension_of(words_left), out, err);
        return teach_command(io, file, extension_of(words_left), out, err, options);
    }
    // The commands from here on take their other input through options, so a second argument is an
    // error rather than being ignored.
    if (words_left.size() > 1) throw usage_error{command + " takes an extension only"};
    const std::string extension = extension_of(words_left);
    if (command == "check")
        return parsed.repair ? repair_command(io, extension, out, err)
                             : check_command(io, extension, out, err);
    if (command == "export")
        return export_command(io, extension, parsed.value_of("-o", command).value_or(""), out, err);
    if (command == "rebuild") return rebuild_command(io, extension, out, err);
    if (command == "forget") {
        // --sentence may be repeated here, so it is read with values_of; value_of would refuse the
        // second one.
        std::vector<std::string> sentences = parsed.values_of("--sentence");
        if (sentences.empty()) throw usage_error{"forget needs at least one --sentence TEXT"};
        return forget_command(io, extension, sentences, out, err);
    }
    if (command == "merge") {
        std::optional<std::string> from = parsed.value_of("--from", command);
        if (!from) throw usage_error{"merge needs --from DIR"};
        std::optional<std::string> from_ext = parsed.value_of("--from-ext", command);
        // --from-ext goes through the same naming rule as the extension argument. Without it, the
        // base in the other directory is taken to have the same extension as this one.
        return merge_command(io, extension, *from,
                             from_ext ? data_file_extension(*from_ext) : extension, out, err);
    }
    // Reached for dot alone, because run_duvokb lets only known commands through. A command added
    // to its list but given no branch above would run dot.
    return dot_command(io, extension, out, err);
}

}  // namespace

std::string duvokb_usage() {
    return "Usage: duvokb COMMAND [OPTION]... [--] [ext]\n"
           "Checks, shows, teaches and corrects the knowledge base DUVO1.ext to DUVO4.ext\n"
           "in the current directory (DUVO1 to DUVO4 without ext), named by the rule of\n"
           "duvo.\n"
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
           "  export [ext] [-o FILE]       the whole base as text, one JSON object a line\n"
           "  import FILE [ext]            a new base from such a text (its files must\n"
           "                               not exist yet)\n"
           "  rebuild [ext]                the same knowledge, its phrase tree balanced\n"
           "  forget [ext] --sentence TEXT [--sentence TEXT]...\n"
           "                               drop those phrases and all that names them\n"
           "  merge [ext] --from DIR [--from-ext EXT]\n"
           "                               add the base of DIR (ext, or EXT) to this one\n"
           "  -h, --help                   show this text\n"
           "  --version                    show the version\n"
           "\n"
           "A command's options may stand anywhere after it; after \"--\" every word is\n"
           "an argument, even one that starts with \"-\" (duvokb check -- -x). teach and\n"
           "import read standard input for FILE \"-\" (a file of that name is ./-).\n"
           "\n"
           "check, show and dot never change the knowledge base. teach refuses a file\n"
           "holding a NUL byte; stopped with Ctrl+C it finishes the line it is on and\n"
           "saves what it learned. teach, rebuild, forget and merge write their change\n"
           "whole to DUVOC.ext first, so a kill leaves the old base or the new one.\n"
           "\n"
           "Exit status: 0 done (check: sound); 1 check found problems, show or dot met\n"
           "damage or no such phrase, a write failed part-way, forget met a sentence not\n"
           "held, merge left something out; 2 the files or the transcript cannot be\n"
           "used, the base is damaged or in use, an import line is bad, or the command\n"
           "line is wrong; 3 teach found no room for some lines (a file or a count full);\n"
           "130 teach was stopped by Ctrl+C (what it learned is saved).\n";
}

// Answers help and version first, then checks the command's name, then runs it. Both usage errors
// and file failures end here as a message on err and an exit status.
int run_duvokb(const file_calls& io, const std::vector<std::string>& arguments, std::ostream& out,
               std::ostream& err, const teach_options& options) {
    if (arguments.empty()) {
        err << duvokb_usage();
        return exit_unreadable;
    }
    const std::string& command = arguments.front();
    // --help and --version anywhere before "--", the first one met winning.
    for (const std::string& word : arguments) {
        // The scan covers the command word too and runs before the command is checked, so "duvokb
        // nonsense --help" still prints the help. It does not know which words are option values:
        // a sentence that reads "--help" has to be given as --sentence=--help.
        if (word == "--") break;
        if (const program_request asked = help_or_version_word(word);
            asked != program_request::run) {
            out << help_or_version_text(asked, "duvokb", duvokb_usage());
            return exit_done;
        }
    }
    // Has to stay in step with the branches of run_command and with options_of.
    const bool known = command == "check" || command == "show" || command == "dot" ||
                       command == "teach" || command == "export" || command == "import" ||
                       command == "rebuild" || command == "forget" || command == "merge";
    try {
        // An option placed first, as in "duvokb --phrase 3 show", gets a message about the order.
        // A lone "-" is too short for this and is reported as an unknown command.
        if (!known && command.size() >= 2 && command[0] == '-')
            throw usage_error{"unknown option '" + command + "'; the command comes first"};
        if (!known) throw usage_error{"unknown command \"" + command + "\""};
        return run_command(io, command, {arguments.begin() + 1, arguments.end()}, out, err,
                           options);
    } catch (const usage_error& e) {
        err << wrong_line_text("duvokb", e.message, duvokb_usage());
        return exit_unreadable;
    } catch (const failure& f) {
        // A file that failed under a read or a write: reported once, here, in one line.
        err << "duvokb: " << failure_report(f) << "(" << failure_reason(f) << ")\n";
        // For a command that writes a base, the failure may have come part-way through the work,
        // so it gets the status for problems; the others report that the files could not be used.
        const bool changes = command == "teach" || command == "rebuild" || command == "forget" ||
                             command == "merge" || command == "import";
        return changes ? exit_problems : exit_unreadable;
    }
}

}  // namespace duvo
