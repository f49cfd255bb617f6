// duvokb import: a knowledge base from the text that export writes, into files that do
// not exist yet. Every line is checked before anything is written; a bad line is named
// by its number and nothing is left behind.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <sys/stat.h>

#include "host/failure.h"
#include "inspector/base_text.h"
#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "inspector/text_file.h"
#include "storage/base_image.h"
#include "storage/counters_file.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "storage/new_base_placement.h"
#include "storage/opened_base.h"
#include "storage/record_kinds.h"

namespace duvo {
namespace {

using json = nlohmann::json;

struct bad_line {
    std::size_t line;
    std::string why;
};

// One line's JSON object, which must be flat: each field a number, a string or another
// plain value. Read with the JSON library's event parser, without building a document.
struct flat_value {
    // `n` counts only for `integer` and `s` only for `text`. A fraction or exponent form is
    // `number`; null, booleans and binary values are `other`. Neither of these two satisfies a
    // field of the layout, but both are kept so that the refusal can name the field.
    enum { integer, number, text, other } kind = other;
    long long n = 0;
    std::string s;
};

struct flat_object {
    std::vector<std::pair<std::string, flat_value>> fields;
    // The pointer leads into `fields`, so it holds only while the object lives and no field is
    // added. Null means the name is absent.
    const flat_value* find(std::string_view name) const {
        for (const auto& field : fields)
            if (field.first == name) return &field.second;
        return nullptr;
    }
};

// The parser calls one handler per event and stops as soon as one returns false. A value arrives
// without its name, so key() notes the name and put() files the next value under it; `depth_`
// tells a value inside the object from one standing alone on the line.
class flat_reader : public nlohmann::json_sax<json> {
public:
    flat_object object;
    std::string why;  // why the line is refused; empty when it is a flat object

    bool null() override { return put({}); }
    bool boolean(bool) override { return put({}); }
    bool number_integer(number_integer_t n) override { return put({flat_value::integer, n, {}}); }
    // The library reports whole numbers without a minus sign here and negative ones to
    // number_integer. Without the cap, 18446744073709551615 would turn into -1 in the cast; with
    // it, the value becomes 1073741824, which is above every limit and is the number the refusal
    // then shows.
    bool number_unsigned(number_unsigned_t n) override {
        // Anything this large is out of range whatever its size.
        return put({flat_value::integer,
                    static_cast<long long>(std::min<number_unsigned_t>(n, 1u << 30)),
                    {}});
    }
    // Forms such as 1.0 or 1e3 arrive here, as do whole numbers too long for 64 bits, so number()
    // refuses them as not whole even where the value would be.
    bool number_float(number_float_t, const string_t&) override {
        return put({flat_value::number, 0, {}});
    }
    bool string(string_t& s) override { return put({flat_value::text, 0, s}); }
    bool binary(binary_t&) override { return put({}); }
    // The line's own object brings the depth to 1. A second start can only be an object given as a
    // field's value, and `key_` still holds that field's name for the message.
    bool start_object(std::size_t) override {
        if (++depth_ == 1) return true;
        return refuse("\"" + key_ + "\" is not a plain value");
    }
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    // At depth 0 the whole line is an array; deeper, the array is the value of the field last
    // named.
    bool start_array(std::size_t) override {
        return refuse(depth_ == 0 ? "not a JSON object" : "\"" + key_ + "\" is not a plain value");
    }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return refuse("not JSON");
    }

private:
    int depth_ = 0;
    std::string key_;
    // Returns false so that a handler can pass the result straight on and end the parse. The first
    // reason is kept, being the one nearest the cause.
    bool refuse(std::string reason) {
        if (why.empty()) why = std::move(reason);
        return false;
    }
    // Depth 0 here means a line that is a bare value, such as 5 or "x". A name given twice keeps
    // one entry with the later value: {"next":1,"next":2} yields 2. So `fields` never holds a name
    // twice.
    bool put(flat_value value) {
        if (depth_ == 0) return refuse("not a JSON object");
        for (auto& field : object.fields) {
            if (field.first == key_) {
                field.second = std::move(value);
                return true;
            }
        }
        object.fields.emplace_back(key_, std::move(value));
        return true;
    }
};

// The fields of one line's object, each checked as it is taken.
struct object_line {
    flat_object object;
    std::size_t line;

    // Throws instead of returning null, so the callers need no test of their own. The reference
    // leads into `object` and lasts as long as it does.
    const flat_value& at(const char* name) const {
        const flat_value* value = object.find(name);
        if (!value) throw bad_line{line, std::string("the field \"") + name + "\" is missing"};
        return *value;
    }
    // Tests both directions: first that every expected name is present, then that every present
    // name is expected. A line with a misspelt field is therefore reported as missing the right
    // name, not as having an unknown one.
    void fields(std::initializer_list<const char*> names) const {
        for (const char* name : names) at(name);
        for (const auto& [name, value] : object.fields) {
            bool known = false;
            for (const char* expected : names) known |= name == expected;
            if (!known) throw bad_line{line, "unknown field \"" + name + "\""};
        }
    }
    // A 16-bit integer from `low` to `high`.
    std::int16_t number(const char* name, long low, long high, const char* what = nullptr) const {
        // `what` only adds to the message: a `greater` of 9 in a base of 5 phrases gives "greater"
        // 9 is out of range (0 to 5, a phrase number or 0).
        const flat_value& value = at(name);
        if (value.kind != flat_value::integer)
            throw bad_line{line, std::string("\"") + name + "\" is not a whole number"};
        const long long n = value.n;
        if (n < low || n > high)
            throw bad_line{line, std::string("\"") + name + "\" " + std::to_string(n) +
                                     " is out of range (" + std::to_string(low) + " to " +
                                     std::to_string(high) +
                                     (what ? std::string(", ") + what : std::string()) + ")"};
        // The narrowing loses nothing as long as the caller's limits themselves fit 16 bits, which
        // the test above relies on.
        return static_cast<std::int16_t>(n);
    }
    std::string text(const char* name) const {
        const flat_value& value = at(name);
        if (value.kind != flat_value::text)
            throw bad_line{line, std::string("\"") + name + "\" is not a string"};
        return value.s;
    }
};

// The parser wants exactly one JSON value in `text`, so a second object on the same line, or an
// empty line, ends as "not JSON".
object_line parse_line(const std::string& text, std::size_t line) {
    flat_reader reader;
    const bool read = json::sax_parse(text, &reader);
    if (!read || !reader.why.empty())
        throw bad_line{line, reader.why.empty() ? "not JSON" : reader.why};
    return {std::move(reader.object), line};
}

// The line that holds a record: the records come kind after kind, in the order of the
// files, after the counters' line.
std::size_t line_of_record(data_file file, int record, const counters& counts) {
    long line = 1 + record;
    for (const record_kind& kind : record_kinds) {
        if (kind.file == file) break;
        line += counter_of(counts, kind.file);
    }
    return static_cast<std::size_t>(line);
}

// The line that holds the record a problem is found at; the counters' line for a problem
// of the base as a whole.
std::size_t line_of_problem(const knowledge_problem& problem, const counters& counts) {
    if (problem.record == 0 || problem.file == data_file::counters) return 1;
    return line_of_record(problem.file, problem.record, counts);
}

// Every total the sum of its list (the checker lets a total lag its list, as a kill
// leaves it; an exported base is taken as it was saved).
void check_totals(const base_image& image) {
    const counters& c = image.counts;
    // The walk ends only at a link of 0, so it must not run before check_base_image has reported
    // no problem. The sum is a long because counts that each fit 16 bits can exceed them together:
    // 20000 and 20000 make 40000.
    auto sum_of = [&](std::int16_t head) {
        long sum = 0;
        for (std::int16_t s = head; s != 0;) {
            const succession_record r = decode_succession(image.successions[s]);
            sum += r.count;
            s = r.next;
        }
        return sum;
    };
    // A total of 5 over a list with counts 2 and 2 is refused with the sum 4. An empty list, head
    // 0, sums to 0 and so demands a total of 0.
    auto check_total = [&](data_file file, int n, std::int16_t total, std::int16_t head) {
        if (long sum = sum_of(head); sum != total)
            throw bad_line{line_of_record(file, n, c), "follow_total " + std::to_string(total) +
                                                           " is not the sum of its follow list, " +
                                                           std::to_string(sum)};
    };
    // Phrases come before contexts as in the text, so the mismatch reported is the one on the
    // earliest line.
    for (int n = 1; n <= image.phrases.count(); ++n) {
        const phrase_links r = decode_phrase_links(image.phrases[n]);
        check_total(data_file::phrase, n, r.follow_total, r.follow_head);
    }
    for (int n = 1; n <= image.contexts.count(); ++n) {
        const context_record r = decode_context(image.contexts[n]);
        check_total(data_file::context, n, r.follow_total, r.follow_head);
    }
}

// Reads in one pass: the counters fix the sizes, each record is then checked field by field
// against them, and only the filled image is checked as a whole. Any failure leaves by bad_line,
// so a returned image has passed everything.
base_image read_base_text(std::istream& in) {
    base_image image;
    std::string text;
    std::size_t line = 0;
    // At the end of the input the line blamed is the one after the last line read. Otherwise
    // `line` is raised before the text is parsed, so later errors name the line now in `text`. One
    // CR is dropped, which lets CR LF files through.
    auto next_line = [&](const char* expected) {
        if (!std::getline(in, text))
            throw bad_line{line + 1, std::string("the file ends; ") + expected + " was expected"};
        ++line;
        if (!text.empty() && text.back() == '\r') text.pop_back();
    };

    next_line("the line of the format and the counters");
    const object_line h = parse_line(text, line);
    h.fields({"format", "version", "phrase_count", "context_count", "succession_count"});
    if (h.text("format") != base_text_format)
        throw bad_line{line, "this is not an export of a knowledge base (\"format\" is not \"" +
                                 std::string(base_text_format) + "\")"};
    // Equal limits accept this one version and nothing else; the value itself is not needed.
    h.number("version", base_text_version, base_text_version);
    counters& c = image.counts;
    // A base has at least one phrase, while contexts and successions may be absent altogether.
    c.phrase_count = h.number("phrase_count", 1, largest_record_number);
    c.context_count = h.number("context_count", 0, largest_record_number);
    c.succession_count = h.number("succession_count", 0, largest_record_number);

    // Kind and number are tested before the other fields, so a lost or swapped line is reported as
    // such: if phrase 4 is missing, the line of phrase 5 gives "phrase record 4 was expected
    // here". find() is used instead of at() so that a line lacking either field gets the same
    // message.
    auto record_line = [&](const char* kind, int n) {
        next_line(kind);
        object_line value = parse_line(text, line);
        const flat_value* kind_at = value.object.find("record");
        const flat_value* number_at = value.object.find("number");
        if (!kind_at || !number_at || kind_at->kind != flat_value::text || kind_at->s != kind ||
            number_at->kind != flat_value::integer || number_at->n != static_cast<long long>(n))
            throw bad_line{
                line, std::string(kind) + " record " + std::to_string(n) + " was expected here"};
        return value;
    };
    // These serve as loop ends and as the upper limits of links. Since the counters are known
    // before the first record, a link to a record further down, such as phrase 1 naming phrase 5,
    // can be checked at once.
    const long phrases = c.phrase_count, contexts = c.context_count,
               successions = c.succession_count;
    image.phrases.resize(c.phrase_count);
    for (int n = 1; n <= phrases; ++n) {
        const object_line o = record_line("phrase", n);
        o.fields({"record", "number", "text", "greater", "lesser", "follow_total", "follow_head",
                  "context_head"});
        std::string why;
        std::optional<std::string> field = text_field_from_utf8(o.text("text"), why);
        if (!field) throw bad_line{line, why};
        phrase_bytes& bytes = image.phrases[n];
        // Copies phrase_text_length bytes whatever the length of the text in the line, so
        // text_field_from_utf8 has to return a field of at least that size. The links are then
        // encoded into the same record.
        std::memcpy(bytes.data(), field->data(), phrase_text_length);
        phrase_links links;
        links.greater = o.number("greater", 0, phrases, "a phrase number or 0");
        links.lesser = o.number("lesser", 0, phrases, "a phrase number or 0");
        links.follow_total = o.number("follow_total", 0, largest_record_number);
        links.follow_head = o.number("follow_head", 0, successions, "a succession number or 0");
        links.context_head = o.number("context_head", 0, contexts, "a context number or 0");
        encode_phrase_links(links, bytes);
    }
    image.contexts.resize(c.context_count);
    for (int n = 1; n <= contexts; ++n) {
        const object_line o = record_line("context", n);
        o.fields({"record", "number", "before", "follow_total", "follow_head", "next"});
        // The values are matched to context_record by position, so their order must follow its
        // members. Braces evaluate from left to right, so of several bad fields the first in this
        // order is reported.
        image.contexts[n] =
            encode_context({o.number("before", 1, phrases, "a phrase number"),
                            o.number("follow_total", 0, largest_record_number),
                            o.number("follow_head", 0, successions, "a succession number or 0"),
                            o.number("next", 0, contexts, "a context number or 0")});
    }
    image.successions.resize(c.succession_count);
    for (int n = 1; n <= successions; ++n) {
        const object_line o = record_line("succession", n);
        o.fields({"record", "number", "phrase", "count", "next"});
        // Neither `phrase` nor `count` may be 0: an entry always names a phrase and has been
        // counted at least once. Only `next` uses 0, for the end of the list.
        image.successions[n] =
            encode_succession({o.number("phrase", 1, phrases, "a phrase number"),
                               o.number("count", 1, largest_record_number),
                               o.number("next", 0, successions, "a succession number or 0")});
    }
    // Blank lines are accepted only here, after the last record; between records they would reach
    // parse_line and be refused.
    while (std::getline(in, text)) {
        ++line;
        if (text.find_first_not_of(" \t\r") != std::string::npos)
            throw bad_line{line, "more lines than the counters name"};
    }

    // The records as a whole: the tree and the lists as the checker wants them, each
    // total the sum of its list.
    std::vector<knowledge_problem> problems = check_base_image(image);
    // Each link was in range by itself, but together they may still not form a proper tree or
    // proper lists. Only the first problem is reported, turned back into the line that holds its
    // record.
    if (!problems.empty())
        throw bad_line{line_of_problem(problems.front(), c), problems.front().message};
    check_totals(image);
    return image;
}

// lstat does not follow a symbolic link, so a link that leads nowhere still takes the name. Any
// error but ENOENT counts as taken too: when it is unclear whether a file exists, import refuses.
// errno is read only after a failed call, when it has a meaning.
bool name_taken(const file_calls& io, const std::string& name) {
    struct stat status {};
    return io.lstat(io.context, name.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace

// Works from cheap refusals to the one step that writes: the extension, the names, the reading,
// the parsing, then the placing. Refused input or names give exit_unreadable; a failure while
// encoding or writing gives exit_problems.
int import_command(const file_calls& io, const std::string& text_file, std::string_view extension,
                   std::ostream& out, std::ostream& err) {
    const std::string names = base_names(extension);
    // Comes first because the steps below build file names from the extension, and the next one
    // clears files by such names.
    if (std::string refusal = extension_refusal(extension); !refusal.empty()) {
        err << "duvokb: " << refusal << "; nothing was imported\n";
        return exit_unreadable;
    }
    // What a killed import left is no base: it goes before the names are looked at.
    clear_unfinished_placement(io, extension);
    // All four names are tried before refusing, so one message lists every file in the way. This
    // also happens before the text is read, so nobody has to supply a whole export on standard
    // input only to be refused.
    std::vector<std::string> taken;
    for (data_file f :
         {data_file::phrase, data_file::context, data_file::succession, data_file::counters})
        if (name_taken(io, data_file_name(f, extension)))
            taken.push_back(data_file_name(f, extension));
    if (!taken.empty()) {
        std::string list;
        for (const std::string& name : taken) list += (list.empty() ? "" : ", ") + name;
        err << "duvokb: " << list << (taken.size() == 1 ? " exists" : " exist")
            << "; import writes only a new base; nothing was imported\n";
        return exit_unreadable;
    }
    std::string why;
    const std::string name = shown_name(text_file);
    // Both ways of reading are limited to largest_import_text and leave their reason in `why` when
    // they return nothing.
    std::optional<std::string> text =
        text_file == standard_input_name
            ? read_standard_input(io, largest_import_text, nullptr, why)
            : read_text_file(io, text_file, largest_import_text, why);
    if (!text) {
        err << "duvokb: " << why << "; nothing was imported\n";
        return exit_unreadable;
    }
    std::istringstream in(std::move(*text));
    base_image image;
    try {
        // The assignment happens only if read_base_text returns, so no half-read image gets past
        // this point.
        image = read_base_text(in);
    } catch (const bad_line& bad) {
        // The reason can quote the input, for instance the name of an unknown field, so it goes
        // through plain_text before it is printed.
        err << "duvokb: " << name << " line " << bad.line << ": " << plain_text(bad.why)
            << "; nothing was imported\n";
        return exit_unreadable;
    }
    placement_outcome outcome;
    try {
        // All four files are encoded in memory before place_new_base is called, so a failure in
        // encoding comes before any file is placed. The record files go where kind_index puts them
        // and the counters take the last slot, so kind_index must stay within 0 to 2.
        std::string bytes[4];
        for (const record_kind& kind : record_kinds)
            bytes[kind_index(kind.file)] = file_bytes(image, kind.file);
        bytes[3] = encode_counters(image.counts);
        outcome = place_new_base(io, extension, bytes);
    } catch (const failure& f) {
        err << "duvokb: " << failure_report(f) << "(" << failure_reason(f) << "): " << names
            << " could not be written; nothing was imported\n";
        return exit_problems;
    }
    // The names were free when looked at above, but the reading and checking took time in between,
    // so place_new_base can still find them taken.
    if (outcome == placement_outcome::names_taken) {
        err << "duvokb: another program made " << names << " meanwhile; nothing was imported\n";
        return exit_unreadable;
    }
    if (outcome == placement_outcome::under_way) {
        err << "duvokb: another import into " << names << " is under way (or its "
            << placement_temporary_name(data_file::phrase, extension)
            << " is not yours); nothing was imported\n";
        return exit_unreadable;
    }
    out << "imported " << name << ": " << names << " hold " << counters_text(image.counts) << '\n';
    return exit_done;
}

}  // namespace duvo
