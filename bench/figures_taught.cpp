// The knowledge base taught from the corpus file itself by the real duvokb teach, for the
// turn and start-up rows on real conversation beside those on synthetic bases.
#include <filesystem>
#include <stdexcept>

#include "bench/figures.h"
#include "init/initialise.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"
#include "storage/records.h"

namespace duvo::bench {

// Copies the four data files of one base over those of another, replacing what was there. A failed
// copy throws and can leave the target with files of both.
void copy_knowledge_base(const std::string& from, const std::string& to) {
    for (data_file which :
         {data_file::phrase, data_file::context, data_file::succession, data_file::counters})
        std::filesystem::copy_file(data_file_name(which, from), data_file_name(which, to),
                                   std::filesystem::copy_options::overwrite_existing);
}

// Returns false without touching any file when no corpus was given, so the caller can tell that
// there is no taught base to measure. A teach that fails throws instead.
bool make_taught_base(const options& opt) {
    if (opt.corpus.empty()) return false;
    progress("teaching a knowledge base the corpus " + opt.corpus);
    // The fresh base is closed at once because duvokb, a process of its own, opens the files
    // itself.
    knowledge_files fresh = create_knowledge_base(taught_extension, real_file_calls());
    close_record_files(fresh);
    const int status =
        run_program(opt.bin + "/duvokb", {"teach", opt.corpus, taught_extension}, "taught.out");
    // Read before the status is judged, since the first line of the output goes into the error
    // message.
    const std::vector<std::string> said = lines_of_file("taught.out");
    if (!teach_finished(status))
        throw std::runtime_error("duvokb teach of the corpus failed: " +
                                 (said.empty() ? "" : said.front()));
    // The counts are those duvokb left in the files, so the base has to be opened again after the
    // teach; they are copied out before the files are closed.
    opened_base opened = open_knowledge_base(taught_extension, real_file_calls());
    const counters taught = opened.counts;
    close_record_files(opened.files);
    notes.push_back("  taught base: duvokb teach of " +
                    std::filesystem::path(opt.corpus).filename().string() + ": " +
                    with_thousands(taught.phrase_count) + " phrases, " +
                    with_thousands(taught.context_count) + " contexts, " +
                    with_thousands(taught.succession_count) + " successions");
    return true;
}

}  // namespace duvo::bench
