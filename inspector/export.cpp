// duvokb export: the whole knowledge base as text, one JSON object a line.
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "host/failure.h"
#include "inspector/base_opening.h"
#include "inspector/base_text.h"
#include "inspector/inspector.h"
#include "inspector/listing.h"
#include "inspector/text_file.h"
#include "storage/base_copy.h"

namespace duvo {
namespace {

using json = nlohmann::ordered_json;

// One line, its fields in the order given: the numbers as they are, the text as the
// JSON library writes a string.
struct line_writer {
    std::string text;
    void begin(std::string_view kind, int number) {
        text = "{\"record\":\"";
        text += kind;
        text += "\",\"number\":";
        text += std::to_string(number);
    }
    void field(std::string_view name, long value) {
        text += ",\"";
        text += name;
        text += "\":";
        text += std::to_string(value);
    }
    void field(std::string_view name, const std::string& value) {
        text += ",\"";
        text += name;
        text += "\":";
        text += json(value).dump();
    }
    void end(std::ostream& out) {
        text += "}\n";
        out << text;
    }
};

// The export, one JSON object a line (UTF-8, each line ended by LF), which import reads
// back exactly (a CR before the LF and blank lines after the last record are allowed):
//
//   line 1   {"format":"duvo knowledge base","version":1,
//             "phrase_count":P,"context_count":C,"succession_count":S}
//   P lines  {"record":"phrase","number":n,"text":T,"greater":g,"lesser":l,
//             "follow_total":t,"follow_head":f,"context_head":h}
//   C lines  {"record":"context","number":n,"before":b,"follow_total":t,"follow_head":f,"next":x}
//   S lines  {"record":"succession","number":n,"phrase":p,"count":k,"next":x}
//
// Records come in record order, n from 1, each with every field of its layout
// (storage/records.h) and no other; import takes the fields in any order. Every number
// is a whole number: P from 1 and C, S from 0, to 32767; a link is a record number of its
// file, 0 meaning none where the layout allows none (greater, lesser, the heads, next; not
// before or phrase); follow_total and count from 0 and 1 to 32767, each total the sum of
// the counts of its follow list. T is the phrase's whole text field without the blanks
// that pad it, leading blanks kept, at most 150 characters, each byte as the glyph the
// screen shows for it (byte 0, which the screen shows as a blank, as U+0000). The records
// as a whole must pass the checker.
void write_lines(const base_image& image, std::ostream& out) {
    const counters& c = image.counts;
    out << json{{"format", base_text_format},
                {"version", base_text_version},
                {"phrase_count", c.phrase_count},
                {"context_count", c.context_count},
                {"succession_count", c.succession_count}}
               .dump()
        << '\n';
    line_writer line;
    for (int n = 1; n <= image.phrases.count(); ++n) {
        const phrase_links r = decode_phrase_links(image.phrases[n]);
        line.begin("phrase", n);
        line.field("text", text_field_as_utf8(image.phrases[n]));
        line.field("greater", r.greater);
        line.field("lesser", r.lesser);
        line.field("follow_total", r.follow_total);
        line.field("follow_head", r.follow_head);
        line.field("context_head", r.context_head);
        line.end(out);
    }
    for (int n = 1; n <= image.contexts.count(); ++n) {
        const context_record r = decode_context(image.contexts[n]);
        line.begin("context", n);
        line.field("before", r.before);
        line.field("follow_total", r.follow_total);
        line.field("follow_head", r.follow_head);
        line.field("next", r.next);
        line.end(out);
    }
    for (int n = 1; n <= image.successions.count(); ++n) {
        const succession_record r = decode_succession(image.successions[n]);
        line.begin("succession", n);
        line.field("phrase", r.phrase);
        line.field("count", r.count);
        line.field("next", r.next);
        line.end(out);
    }
}

}  // namespace

namespace {

// A base that another program holds is read as its next open would find it, without the
// lock and without writing (storage/base_copy.h): the copy of a turn boundary, holding
// every turn the program had answered when the reading began.
int export_in_use(const file_calls& io, std::string_view extension, const std::string& output_file,
                  std::ostream& out, std::ostream& err) {
    std::string why;
    const std::optional<base_copy> copy = copy_base_in_use(extension, io, why);
    if (!copy) {
        err << "duvokb: " << why << "; nothing was exported\n";
        return exit_unreadable;
    }
    if (output_file.empty()) {
        write_lines(copy->image, out);
        out.flush();
        return out ? exit_done : exit_problems;
    }
    std::ostringstream text;
    write_lines(copy->image, text);
    if (!write_text_file(io, output_file, text.str(), why)) {
        err << "duvokb: " << why << '\n';
        return exit_problems;
    }
    out << "exported " << copy->names << " to " << output_file << '\n'
        << "they are in use by another program: the copy holds every turn it had answered\n"
        << counters_text(copy->image.counts) << '\n';
    return exit_done;
}

}  // namespace

int export_command(const file_calls& io, std::string_view extension, const std::string& output_file,
                   std::ostream& out, std::ostream& err) {
    bool in_use = false;
    std::optional<opened_base> base =
        open_for_change(io, extension, false, "nothing was exported", err, &in_use);
    if (in_use) return export_in_use(io, extension, output_file, out, err);
    if (!base) return exit_unreadable;
    // The lock is held until the last line is out.
    if (output_file.empty()) {
        write_lines(*base->image, out);
        out.flush();
        close_base(*base);
        return out ? exit_done : exit_problems;
    }
    std::ostringstream text;
    write_lines(*base->image, text);
    std::string why;
    const bool written = write_text_file(io, output_file, text.str(), why);
    close_base(*base);
    if (!written) {
        err << "duvokb: " << why << '\n';
        return exit_problems;
    }
    out << "exported " << base->names << " to " << output_file << '\n'
        << counters_text(base->image->counts) << '\n';
    return exit_done;
}

}  // namespace duvo
