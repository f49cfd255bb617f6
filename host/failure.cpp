#include "host/failure.h"

#include <cerrno>

namespace duvo {

void fail(int number, int where) {
    throw failure{number, where};
}

void fail_errno(int err, int where) {
    fail(failure_number_for_errno(err), where);
}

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
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value)
                                        : static_cast<unsigned long>(value);
    text += std::to_string(magnitude);
    text += ' ';
    return text;
}

std::string failure_report(const failure& f) {
    return "Error" + signed_number_text(f.number) + " at pgm-ctr:" + signed_number_text(f.location);
}

}  // namespace duvo
