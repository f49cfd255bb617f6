// duvokb export: the whole knowledge base as text, one JSON object a line.
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "inspector/base_for_change.h"
#include "inspector/base_text.h"
#include "inspector/inspector.h"

namespace duvo {
namespace {

using json = nlohmann::ordered_json;

void write_lines(const base_image& image, std::ostream& out) {
    const counters& c = image.counts;
    out << json{{"format", base_text_format},
                {"version", base_text_version},
                {"phrase_count", c.phrase_count},
                {"context_count", c.context_count},
                {"succession_count", c.succession_count}}
               .dump()
        << '\n';
    for (std::size_t n = 1; n < image.phrases.size(); ++n) {
        const phrase_links r = decode_phrase_links(image.phrases[n]);
        out << json{{"record", "phrase"},
                    {"number", n},
                    {"text", text_field_as_utf8(image.phrases[n])},
                    {"greater", r.greater},
                    {"lesser", r.lesser},
                    {"follow_total", r.follow_total},
                    {"follow_head", r.follow_head},
                    {"context_head", r.context_head}}
                   .dump()
            << '\n';
    }
    for (std::size_t n = 1; n < image.contexts.size(); ++n) {
        const context_record r = decode_context(image.contexts[n]);
        out << json{{"record", "context"},   {"number", n},
                    {"before", r.before},    {"follow_total", r.follow_total},
                    {"follow_head", r.follow_head}, {"next", r.next}}
                   .dump()
            << '\n';
    }
    for (std::size_t n = 1; n < image.successions.size(); ++n) {
        const succession_record r = decode_succession(image.successions[n]);
        out << json{{"record", "succession"}, {"number", n}, {"phrase", r.phrase},
                    {"count", r.count},       {"next", r.next}}
                   .dump()
            << '\n';
    }
}

}  // namespace

int export_command(std::string_view extension, const std::string& output_file, std::ostream& out,
                   std::ostream& err) {
    std::optional<base_for_change> base = open_for_change(extension, false, "nothing was exported", err);
    if (!base) return exit_unreadable;
    // The lock is held until the last line is out.
    if (output_file.empty()) {
        write_lines(base->image, out);
        out.flush();
        close_base(*base);
        return out ? exit_done : exit_problems;
    }
    std::ofstream file(output_file, std::ios::binary | std::ios::trunc);
    if (!file) {
        close_base(*base);
        err << "duvokb: cannot write " << output_file << "; nothing was exported\n";
        return exit_unreadable;
    }
    write_lines(base->image, file);
    file.close();
    close_base(*base);
    if (!file) {
        err << "duvokb: writing " << output_file << " failed part-way\n";
        return exit_problems;
    }
    return exit_done;
}

}  // namespace duvo
