// The file system in memory that the crash and fault tests run on: it must behave as the
// system's calls do where the knowledge base relies on it, and fail exactly where asked.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "host/memory_files.h"

using namespace duvo;

namespace {

struct memory_disk {
    memory_files files;
    const file_calls io = memory_file_calls(files);

    int open(const char* name, int flags) { return io.open(io.context, name, flags, 0666); }
    ssize_t pwrite(int fd, const std::string& bytes, off_t at) {
        return io.pwrite(io.context, fd, bytes.data(), bytes.size(), at);
    }
    std::string pread(int fd, std::size_t size, off_t at) {
        std::string bytes(size, '\0');
        ssize_t got = io.pread(io.context, fd, bytes.data(), size, at);
        bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return bytes;
    }
};

}  // namespace

TEST(MemoryFiles, OpenReadWriteRenameAndUnlinkAsTheSystemDoes) {
    memory_disk d;
    errno = 0;
    EXPECT_EQ(d.open("A", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    int a = d.open("A", O_RDWR | O_CREAT);
    ASSERT_GE(a, 0);
    EXPECT_EQ(d.pwrite(a, "xyz", 4), 3);  // past the end: the gap reads as zero bytes
    EXPECT_EQ(file_text(d.files, "A"), std::string("\0\0\0\0xyz", 7));
    EXPECT_EQ(d.pread(a, 10, 5), "yz");
    EXPECT_EQ(d.pread(a, 10, 50), "");

    int b = d.open("B", O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(d.io.write(d.io.context, b, "12", 2), 2);
    EXPECT_EQ(d.io.write(d.io.context, b, "34", 2), 2);  // from where the last one ended
    EXPECT_EQ(d.pread(b, 4, 0), "");                     // not open for reading
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(d.io.rename(d.io.context, "B", "A"), 0);
    EXPECT_EQ(file_names(d.files), std::vector<std::string>{"A"});
    EXPECT_EQ(d.pread(a, 10, 0), std::string("\0\0\0\0xyz", 7));  // the old A, still open
    EXPECT_EQ(file_text(d.files, "A"), "1234");

    EXPECT_EQ(d.io.unlink(d.io.context, "A"), 0);
    EXPECT_EQ(d.io.unlink(d.io.context, "A"), -1);
    EXPECT_EQ(errno, ENOENT);
    struct stat status {};
    EXPECT_EQ(d.io.fstat(d.io.context, b, &status), 0);
    EXPECT_EQ(status.st_size, 4);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(d.io.lstat(d.io.context, "A", &status), -1);  // unlinked: no entry, though open
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(d.io.lstat(d.io.context, ".", &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));

    // The directory: opened to be flushed, never as a file.
    int dir = d.open(".", O_RDONLY | O_DIRECTORY);
    EXPECT_GE(dir, 0);
    EXPECT_EQ(d.io.fsync(d.io.context, dir), 0);
    EXPECT_EQ(d.open("missing", O_RDONLY | O_DIRECTORY), -1);
    EXPECT_EQ(d.open(".", O_RDWR), -1);
    for (int fd : {a, b, dir}) EXPECT_EQ(d.io.close(d.io.context, fd), 0);
    EXPECT_EQ(d.io.close(d.io.context, a), -1);
    EXPECT_TRUE(d.files.open_files.empty());
}

TEST(MemoryFiles, OneWritersLockPerFileGivenUpWithItsDescriptor) {
    memory_disk d;
    put_file(d.files, "A", "");
    int first = d.open("A", O_RDWR), second = d.open("A", O_RDWR), reader = d.open("A", O_RDONLY);
    EXPECT_EQ(d.io.lock(d.io.context, reader, lock_write), -1);  // needs the file open for writing
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(d.io.lock(d.io.context, reader, lock_test), 0);
    EXPECT_EQ(d.io.lock(d.io.context, first, lock_write), 0);
    EXPECT_EQ(d.io.lock(d.io.context, second, lock_write), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(d.io.lock(d.io.context, reader, lock_test), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    d.io.close(d.io.context, first);
    EXPECT_EQ(d.io.lock(d.io.context, reader, lock_test), 0);
    EXPECT_EQ(d.io.lock(d.io.context, second, lock_write), 0);
}

TEST(MemoryFiles, TheNthCallFailsOrWritesPartOfItsBytes) {
    using namespace std::string_literals;
    struct fault_case {
        const char* name;
        file_fault fault;
        std::string file_after;    // after the writes "aa", "bb", "cc" at 0, 2, 4
        std::vector<int> failing;  // which of the three failed, with ENOSPC
    } cases[] = {
        {"no fault", {}, "aabbcc", {}},
        {"the second write", {calls_of({file_call::pwrite}), 2, ENOSPC}, "aa\0\0cc"s, {2}},
        {"the fourth call of any kind", {every_file_call, 4, ENOSPC}, "aabb", {3}},
        {"a short second write", {calls_of({file_call::pwrite}), 2, ENOSPC, 1}, "aab\0cc"s, {}},
        {"stopped at the second write",
         {calls_of({file_call::pwrite}), 2, ENOSPC, -1, true},
         "aa",
         {2, 3}},
        {"a kind never called", {calls_of({file_call::rename}), 1, ENOSPC}, "aabbcc", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_disk d;
        inject_fault(d.files, c.fault);
        int fd = d.open("A", O_RDWR | O_CREAT);
        ASSERT_GE(fd, 0);
        std::vector<int> failing;
        const std::string parts[] = {"aa", "bb", "cc"};
        for (int k = 0; k < 3; ++k) {
            errno = 0;
            const ssize_t put = d.pwrite(fd, parts[k], 2 * k);
            if (put < 0) {
                EXPECT_EQ(errno, ENOSPC);
                failing.push_back(k + 1);
            } else {
                EXPECT_EQ(put, k == 1 && c.fault.short_write >= 0 ? c.fault.short_write : 2);
            }
        }
        EXPECT_EQ(failing, c.failing);
        EXPECT_EQ(file_text(d.files, "A"), c.file_after);
        EXPECT_EQ(calls_made(d.files, file_call::pwrite), 3);
        EXPECT_EQ(calls_made(d.files, file_call::open), 1);
        // Stopped, every later call fails too, but a close still gives up its descriptor.
        EXPECT_EQ(d.files.stopped, c.fault.stop_there);
        EXPECT_EQ(d.io.close(d.io.context, fd), c.fault.stop_there ? -1 : 0);
        EXPECT_TRUE(d.files.open_files.empty());
        clear_fault(d.files);
        EXPECT_GE(d.open("A", O_RDONLY), 0);  // the fault taken away, the disk works again
    }
}

// A power cut: what a flush put on the disk stays; what none did is dropped, or kept in a
// seeded random part, each write whole, torn at 512-byte sectors, or lost; names made,
// renamed or removed since their folder's last flush may or may not stay. Open files and a
// stop go with the power.
TEST(MemoryFiles, APowerCutKeepsWhatWasFlushedAndAPartOfTheRest) {
    const std::string old_bytes(1024, 'o'), new_bytes(1024, 'n');
    auto prepare = [&](memory_disk& d) {
        put_file(d.files, "KEPT", old_bytes);
        int kept = d.open("KEPT", O_RDWR);
        EXPECT_EQ(d.pwrite(kept, new_bytes, 0), 1024);  // unflushed, across two sectors
        int flushed = d.open("FLUSHED", O_RDWR | O_CREAT);
        EXPECT_EQ(d.pwrite(flushed, "durable", 0), 7);
        EXPECT_EQ(d.io.fsync(d.io.context, flushed), 0);  // its bytes, not yet its name
        int dir = d.open(".", O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(d.io.fsync(d.io.context, dir), 0);    // now its name too
        EXPECT_EQ(d.pwrite(flushed, "XX", 0), 2);       // unflushed again
        int fresh = d.open("FRESH", O_RDWR | O_CREAT);  // name never flushed
        EXPECT_EQ(d.pwrite(fresh, "f", 0), 1);
        EXPECT_EQ(d.io.fsync(d.io.context, fresh), 0);
        EXPECT_EQ(d.io.rename(d.io.context, "FRESH", "MOVED"), 0);
        EXPECT_EQ(d.io.unlink(d.io.context, "KEPT"), 0);
        inject_fault(d.files, {every_file_call, 1, EIO, -1, true});
        EXPECT_EQ(d.open("X", O_RDWR | O_CREAT), -1);
    };
    {
        memory_disk d;
        prepare(d);
        cut_power(d.files, power_cut_kind::drop_all);
        EXPECT_EQ(file_names(d.files), (std::vector<std::string>{"FLUSHED", "KEPT"}));
        EXPECT_EQ(file_text(d.files, "KEPT"), old_bytes);
        EXPECT_EQ(file_text(d.files, "FLUSHED"), "durable");
        EXPECT_TRUE(d.files.open_files.empty());
        EXPECT_FALSE(d.files.stopped);
        EXPECT_GE(d.open("KEPT", O_RDWR), 0);  // the disk works again
    }
    // Over many seeds, every outcome the cut allows comes up, and no other.
    std::set<std::string> kept_forms, name_sets;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        memory_disk d;
        prepare(d);
        cut_power(d.files, power_cut_kind::keep_random, seed);
        std::string names;
        for (const std::string& n : file_names(d.files)) names += n + " ";
        name_sets.insert(names);
        EXPECT_TRUE(has_file(d.files, "FLUSHED")) << seed;
        const std::string flushed = file_text(d.files, "FLUSHED");
        EXPECT_TRUE(flushed == "durable" || flushed == "XXrable") << seed;
        EXPECT_TRUE(!has_file(d.files, "MOVED") || file_text(d.files, "MOVED") == "f") << seed;
        EXPECT_FALSE(has_file(d.files, "MOVED") && has_file(d.files, "FRESH")) << seed;
        if (has_file(d.files, "KEPT")) {
            const std::string k = file_text(d.files, "KEPT");
            const std::string first = k.substr(0, 512), second = k.substr(512);
            for (const std::string& half : {first, second})
                EXPECT_TRUE(half == old_bytes.substr(512) || half == new_bytes.substr(512)) << seed;
            kept_forms.insert(std::string(1, first[0]) + second[0]);
        }
    }
    // Old, new, and both torn forms of the unflushed write.
    EXPECT_EQ(kept_forms, (std::set<std::string>{"oo", "on", "no", "nn"}));
    EXPECT_GT(name_sets.size(), 3u);
}
