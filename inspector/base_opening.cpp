/*
 * Wraps the writable open and the whole-base replacement so that callers get a plain result, with
 * the reason for a failure on err. A caller takes the opened base from open_for_change, makes a
 * new image and hands both to replace_base, which closes the base whether the write succeeds or
 * ends in a failure. A base returned by open_for_change is still open, and closing it falls to the
 * caller.
 */
#include "inspector/base_opening.h"

#include <ostream>

#include "host/failure.h"
#include "inspector/listing.h"
#include "storage/base_replacement.h"
#include "storage/knowledge_base.h"

namespace duvo {

std::optional<opened_base> open_for_change(const file_calls& io, std::string_view extension,
                                           bool must_be_sound, std::string_view nothing_done,
                                           std::ostream& err, bool* in_use) {
    opened_base base;
    try {
        base = open_knowledge_base(extension, io, base_image_wanted::yes);
    } catch (const data_file_error& error) {
        // Silent only for a caller that passed in_use; without the pointer, a base in use falls
        // through to the line on err like other refusals.
        if (error.in_use && in_use) {
            *in_use = true;
            return std::nullopt;
        }
        err << "duvokb: " << describe_data_file_error(error) << "; " << nothing_done << '\n';
        return std::nullopt;
    } catch (const failure& f) {
        err << "duvokb: " << failure_report(f) << "(" << failure_reason(f) << "): cannot read "
            << base_names(extension) << "; " << nothing_done << '\n';
        return std::nullopt;
    }
    for (const std::string& line : base.left_alone) err << "duvokb: " << line << '\n';
    if (must_be_sound) {
        std::vector<knowledge_problem> problems = check_base_image(*base.image);
        if (!problems.empty()) {
            // Closed here because the caller gets nothing back that it could close.
            close_base(base);
            err << "duvokb: " << base.names << " are damaged ("
                << plain_text(problems.front().message) << "; 'duvokb check' lists every problem); "
                << nothing_done << '\n';
            return std::nullopt;
        }
    }
    return base;
}

bool replace_base(opened_base& base, const base_image& image, std::string_view what,
                  std::ostream& err) {
    try {
        make_base_change(base.files, whole_base_change(image));
    } catch (const failure& f) {
        // The base is closed on this path too, so a caller must not close it again after false.
        close_base(base);
        err << "duvokb: " << failure_report(f) << "(" << failure_reason(f) << "): the " << what
            << " base could not be written to " << base.names << " by way of "
            << change_file_name(base.files.extension)
            << "; the next open finishes it or keeps the old one\n";
        return false;
    }
    close_base(base);
    return true;
}

}  // namespace duvo
