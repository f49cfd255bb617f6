#pragma once
// Fatal failures. A failure is a value carrying its failure number and the location where
// it happened; it is thrown where it happens and reported once, by the program's main.
#include <string>

namespace duvo {

// Failure numbers of the failure report.
enum failure_number : int {
    failure_out_of_range = 5,
    failure_printer_time_out = 24,
    failure_out_of_paper = 27,
    failure_file_not_found = 53,
    failure_device_failure = 57,
    failure_disk_full = 61,
    failure_past_end = 62,
    failure_bad_record_number = 63,
    failure_too_many_files = 67,
    failure_write_protected = 70,
    failure_disk_not_ready = 71,
    failure_access_denied = 75,
    failure_path_not_found = 76,
};

struct failure {
    int number;
    int location;          // the source line that raised it (__builtin_LINE() of the caller)
    int system_error = 0;  // the host error (errno value) it stands for; 0 when none
    // The file it happened in, where the layer that raised it names one the caller would
    // not ("DUVOJ.TST"); empty otherwise.
    std::string file = {};
    // What went wrong, in words, where neither the number nor the host error says it
    // ("removed since the knowledge base was opened"); empty otherwise.
    std::string reason = {};
};

[[noreturn]] void fail(int number, int where = __builtin_LINE());

// Fails with the number that stands for the host error `err` (an errno value).
[[noreturn]] void fail_errno(int err, int where = __builtin_LINE());

int failure_number_for_errno(int err);

// "Error 53  at pgm-ctr: 120 ": each number as its sign character, its digits and one blank.
std::string failure_report(const failure& f);

// What went wrong in plain words: the failure's own reason when it has one, the system's
// error text when it stands for a host error, else what its number means ("the disk is
// full").
std::string failure_reason(const failure& f);

// A number as the reports and the counters file write it: sign character, digits, one blank.
std::string signed_number_text(long value);

}  // namespace duvo
