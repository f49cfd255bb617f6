/*
 * Builds and throws failures and turns them into text. A host error is first mapped to a failure
 * number, and both travel in the thrown value, so the report can print the number while the reason
 * still has the system's own wording to give. The texts are made from the failure alone.
 */
#include "host/failure.h"

#include <cerrno>
#include <cstring>

namespace duvo {

void fail(int number, int where) { throw failure{number, where}; }

void fail_errno(int err, int where) { throw failure{failure_number_for_errno(err), where, err}; }

// Several errno values share one number, so the mapping cannot be undone: ENOSPC, EFBIG and EDQUOT
// all give 61. An errno not listed gives 71.
int failure_number_for_errno(int err) {
    switch (err) {
        case ENOENT: return failure_file_not_found;
        case ENOSPC:
        case EFBIG:
        case EDQUOT: return failure_disk_full;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EBUSY:
        case ETXTBSY:
        case EEXIST: return failure_access_denied;
        case EMFILE:
        case ENFILE: return failure_too_many_files;
        case EROFS: return failure_write_protected;
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG: return failure_path_not_found;
        case EINVAL:
        case EOVERFLOW: return failure_out_of_range;
        default: return failure_disk_not_ready;  // EIO, ENXIO, ENODEV and the rest
    }
}

std::string signed_number_text(long value) {
    std::string text(1, value < 0 ? '-' : ' ');
    // Negating in unsigned arithmetic keeps the most negative long defined, where -value would
    // overflow. -5 comes out as "-5 " and 53 as " 53 ".
    unsigned long magnitude =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    text += std::to_string(magnitude);
    text += ' ';
    return text;
}

std::string failure_reason(const failure& f) {
    if (!f.reason.empty()) return f.reason;
    // Tested before the number, so fail_errno(EACCES) is told in the system's words while fail(75)
    // gives "access denied".
    if (f.system_error != 0) return std::strerror(f.system_error);
    switch (f.number) {
        case failure_out_of_range: return "a value out of range";
        case failure_printer_time_out: return "the printer does not answer";
        case failure_out_of_paper: return "the printer is out of paper";
        case failure_file_not_found: return "file not found";
        case failure_device_failure: return "the printer reports a fault";
        case failure_disk_full: return "the disk is full";
        case failure_past_end: return "input past the end of a file";
        case failure_bad_record_number: return "a record number below 1";
        case failure_too_many_files: return "too many open files";
        case failure_write_protected: return "the disk is write-protected";
        case failure_disk_not_ready: return "the disk is not ready";
        case failure_access_denied: return "access denied";
        case failure_path_not_found: return "path not found";
        default: return "failure " + std::to_string(f.number);
    }
}

std::string failure_report(const failure& f) {
    return "Error" + signed_number_text(f.number) + " at pgm-ctr:" + signed_number_text(f.location);
}

}  // namespace duvo
