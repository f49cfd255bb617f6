// Saving the counters keeps what the user gave the counters file: its mode and its owner
// across BYE, the file itself where no new file can be made beside it, and a read-only
// counters file untouched, refused at start-up before anything is learned.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "init/initialise.h"
#include "storage/counters_file.h"
#include "storage/knowledge_base.h"
#include "testing/temp_dir.h"
#include "tests/conversation_fixture.h"
#include "tests/reliability_fixture.h"

using namespace duvo;
using namespace duvo::testing;
namespace fs = std::filesystem;

namespace {

constexpr uid_t other_user = 65534;  // nobody
constexpr gid_t other_group = 65534;

void fresh_base() {
    knowledge_files made = create_knowledge_base("", real_file_calls());
    close_record_files(made);
}

struct stat status_of(const char* name) {
    struct stat status {};
    EXPECT_EQ(stat(name, &status), 0) << name;
    return status;
}

// A conversation of two sentences, then BYE, in the current directory.
int converse(const file_calls* io = nullptr) {
    conversation_run run(false);
    if (io) run.files = io;
    run.script({"Hello", "How are you", "BYE"});
    return run.run();
}

// The body run as the user nobody when the test runs as root (whom no permission stops),
// else as the test's own user; its result, or 96 when the user could not be changed.
int as_other_user(const std::function<int()>& body) {
    const bool root = getuid() == 0;
    return in_child([&] {
        if (root && (setgid(other_group) != 0 || setuid(other_user) != 0)) return 96;
        return body();
    });
}

// Hands the directory and its files to nobody when the test runs as root.
void give_directory_to_other_user() {
    if (getuid() != 0) return;
    ASSERT_EQ(chown(".", other_user, other_group), 0);
    for (const auto& entry : fs::directory_iterator("."))
        ASSERT_EQ(chown(entry.path().c_str(), other_user, other_group), 0);
}

}  // namespace

TEST(CountersSave, TheModeAndTheOwnerOfTheCountersFileStayAcrossBye) {
    for (mode_t mode : {0640, 0600, 0664}) {
        SCOPED_TRACE(mode);
        temp_dir dir;
        fresh_base();
        ASSERT_EQ(chmod("DUVO4", mode), 0);
        const ino_t old_inode = status_of("DUVO4").st_ino;
        EXPECT_EQ(converse(), exit_bye);
        const struct stat after = status_of("DUVO4");
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_NE(after.st_ino, old_inode);  // replaced whole, as before
        EXPECT_EQ(file_bytes("DUVO4"), encode_counters({3, 2, 2}));
        EXPECT_EQ(directory_files().size(), 4u);
    }
    if (getuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
    temp_dir dir;
    fresh_base();
    ASSERT_EQ(chown("DUVO4", other_user, other_group), 0);
    EXPECT_EQ(converse(), exit_bye);
    EXPECT_EQ(status_of("DUVO4").st_uid, other_user);
    EXPECT_EQ(status_of("DUVO4").st_gid, other_group);
}

// Where a new file could not have the old one's owner, the old file is rewritten in
// place: it keeps its owner, its inode and its mode, and holds exactly the new line.
TEST(CountersSave, AnOwnerThatCannotBeGivenKeepsTheOldFileRewrittenInPlace) {
    temp_dir dir;
    fresh_base();
    // A longer line than the new one, to be cut: three five-digit counters.
    put_file("DUVO4", encode_counters({-1234, -1234, -1234}));
    ASSERT_EQ(chmod("DUVO4", 0604), 0);
    const struct stat before = status_of("DUVO4");
    static ino_t old_inode = 0;
    old_inode = before.st_ino;
    file_calls io = real_file_calls();
    io.fstat = [](void* context, int fd, struct stat* status) {
        int result = real_file_calls().fstat(context, fd, status);
        if (result == 0 && status->st_ino == old_inode) status->st_uid += 1;  // someone else's
        return result;
    };
    io.fchown = [](void*, int, uid_t, gid_t) {
        errno = EPERM;
        return -1;
    };
    write_counters_file(io, "DUVO4", {2, 1, 1});
    const struct stat after = status_of("DUVO4");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(file_bytes("DUVO4"), encode_counters({2, 1, 1}));
    EXPECT_EQ(directory_files().size(), 4u);  // no temporary file left
}

// A directory where no file can be made (injected, and for real as another user in the
// fault-injection tests): the counters file is rewritten in place, in one write.
TEST(CountersSave, ADirectoryThatCannotBeWrittenStillSavesByRewritingInPlace) {
    temp_dir dir;
    fresh_base();
    // Longer than the new line, to be cut: the counters file of an old program that
    // wrote blanks after the line.
    put_file("DUVO4", encode_counters({1, 0, 0}) + std::string(40, ' '));
    static int line_writes = 0;
    file_calls io = real_file_calls();
    io.open = [](void* context, const char* path, int flags, mode_t mode) {
        if (flags & O_CREAT) {
            errno = EACCES;
            return -1;
        }
        return real_file_calls().open(context, path, flags, mode);
    };
    io.pwrite = [](void* context, int fd, const void* bytes, size_t size, off_t offset) {
        if (size >= 33 && size <= 37) ++line_writes;  // a counters line, not a record
        return real_file_calls().pwrite(context, fd, bytes, size, offset);
    };
    const ino_t inode = status_of("DUVO4").st_ino;
    EXPECT_EQ(converse(&io), exit_bye);
    EXPECT_EQ(file_bytes("DUVO4"), encode_counters({3, 2, 2}));
    EXPECT_EQ(status_of("DUVO4").st_ino, inode);
    EXPECT_EQ(directory_files().size(), 4u);
    EXPECT_EQ(line_writes, 1);
}

// A counters file that the user made read-only: duvo refuses the base at start-up with
// the data-file error and its reason, before anything is learned; duvoinit refuses to
// reset it before writing record 1. Nothing of the base changes.
TEST(CountersSave, AReadOnlyCountersFileIsKeptAndRefusedAtStart) {
    temp_dir dir;
    fresh_base();
    put_file("DUVO1", file_bytes("DUVO1") + std::string(162, 'x'));  // a record to reset
    ASSERT_EQ(chmod("DUVO4", 0444), 0);
    give_directory_to_other_user();
    const auto before = directory_files();
    const int status = as_other_user([] {
        conversation_run run(false);
        run.script({"Hello", "BYE"});
        run.run();
        if (run.status != exit_data_file_error) return 1;
        if (run.data_file_problem != "DUVO4: Permission denied") return 2;
        try {
            knowledge_files made = create_knowledge_base("", real_file_calls());
            close_record_files(made);
            return 3;
        } catch (const failure& f) {
            return f.number == failure_access_denied ? 0 : 4;
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(directory_files(), before);
    EXPECT_EQ(status_of("DUVO4").st_mode & 07777, 0444u);
}
