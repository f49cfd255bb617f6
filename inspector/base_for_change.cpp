/*
 * Opens a knowledge base together with its image in memory, and later writes a new image over it.
 * A base handed out by open_for_change stays open until the caller ends with close_base or
 * replace_base. A failed open or a damaged base gives one line on the error stream and an empty
 * result instead.
 */
#include "inspector/base_for_change.h"

#include <ostream>

#include "host/failure.h"
#include "inspector/listing.h"
#include "inspector/read_only_base.h"
#include "storage/base_replacement.h"
#include "storage/knowledge_base.h"

namespace duvo {

std::optional<base_for_change> open_for_change(const file_calls& io, std::string_view extension,
                                               bool must_be_sound, std::string_view nothing_done,
                                               std::ostream& err) {
    base_for_change base;
    // Set before the open, because the message for a failed open already needs the names.
    base.names = base_names(extension);
    try {
        opened_knowledge_base opened = open_knowledge_base(extension, io, base_image_wanted::yes);
        base.files = std::move(opened.files);
        base.image = std::move(opened.image);
    } catch (const data_file_error& error) {
        err << "duvokb: " << describe_data_file_error(error) << "; " << nothing_done << '\n';
        return std::nullopt;
    } catch (const failure& f) {
        close_record_files(base.files);
        err << "duvokb: " << failure_report(f) << "(" << failure_reason(f) << "): cannot read "
            << base.names << "; " << nothing_done << '\n';
        return std::nullopt;
    }
    if (must_be_sound) {
        // The check runs on the image already read, while the files are still open.
        std::vector<knowledge_problem> problems = check_base_image(base.image);
        if (!problems.empty()) {
            // The caller gets no base back on this path, so it has nothing to close; the files
            // must be closed here.
            close_base(base);
            err << "duvokb: " << base.names << " are damaged ("
                << plain_text(problems.front().message) << "; 'duvokb check' lists every problem); "
                << nothing_done << '\n';
            return std::nullopt;
        }
    }
    return base;
}

void close_base(base_for_change& base) { close_record_files(base.files); }

bool replace_base(base_for_change& base, const base_image& image, std::string_view what,
                  std::ostream& err) {
    try {
        make_base_change(base.files, whole_base_change(image));
    } catch (const failure& f) {
        // The base is closed on failure as well as on success, so after either result the caller
        // must not go on using its files.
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
