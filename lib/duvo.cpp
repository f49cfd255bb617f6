// libduvo: knowledge bases and their conversations for other programs, through the same
// turn as the program's screen and line mode. Only the functions of duvo.h are exported.
#include "lib/duvo.h"

#include "lib/duvo_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "console/line_editor.h"
#include "driver/outside_text.h"
#include "driver/session.h"
#include "host/failure.h"
#include "host/wall_clock.h"
#include "knowledge/version.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"

// Every answer fits DUVO_ANSWER_SIZE with its zero byte: the size is the line's length in
// UTF-8 of the screen's glyphs.
static_assert(DUVO_ANSWER_SIZE == duvo::longest_answer_in_utf8 + 1);

namespace {

// The file calls of a session: the operating system's, with every name (open, rename,
// unlink, lstat, readlink, link) taken in the session's directory instead of the current one.
// A data file never stays on descriptor 0, 1 or 2, which a program that closed one of
// them would read or write as its standard streams.
int above_standard_descriptors(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

struct directory_files {
    const duvo::file_calls* below = &duvo::real_file_calls();
    int directory = -1;
    duvo::file_calls calls = in_directory(*this);

    static duvo::file_calls in_directory(directory_files& self) {
        duvo::file_calls c = duvo::forwarding_calls(self);
        c.open = [](void* context, const char* path, int flags, mode_t mode) {
            const int directory = static_cast<directory_files*>(context)->directory;
            for (;;) {
                const int fd = ::openat(directory, path, flags | O_CLOEXEC, mode);
                if (fd >= 0 || errno != EINTR) return above_standard_descriptors(fd);
            }
        };
        c.rename = [](void* context, const char* from, const char* to) {
            const int directory = static_cast<directory_files*>(context)->directory;
            return ::renameat(directory, from, directory, to);
        };
        c.unlink = [](void* context, const char* path) {
            return ::unlinkat(static_cast<directory_files*>(context)->directory, path, 0);
        };
        c.lstat = [](void* context, const char* path, struct stat* status) {
            return ::fstatat(static_cast<directory_files*>(context)->directory, path, status,
                             AT_SYMLINK_NOFOLLOW);
        };
        c.readlink = [](void* context, const char* path, char* buffer, size_t size) {
            return ::readlinkat(static_cast<directory_files*>(context)->directory, path, buffer,
                                size);
        };
        c.link = [](void* context, const char* from, const char* to) {
            const int directory = static_cast<directory_files*>(context)->directory;
            return ::linkat(directory, from, directory, to, 0);
        };
        return c;
    }
};

// The calls of a base in a forked child, which has a copy of its memory but not its files:
// every call fails, touching nothing, and a close closes nothing (the child's copies of the
// descriptors are closed already). Made when the program is compiled: the child's fork
// handler takes it, where the guard of a static made at its first use could be held by a
// thread that the fork left behind.
constexpr duvo::file_calls calls_of_no_process = [] {
    duvo::file_calls c{};
    c.open = [](void*, const char*, int, mode_t) { return errno = EBADF, -1; };
    c.read = [](void*, int, void*, size_t) { return errno = EBADF, ssize_t{-1}; };
    c.write = [](void*, int, const void*, size_t) { return errno = EBADF, ssize_t{-1}; };
    c.pread = [](void*, int, void*, size_t, off_t) { return errno = EBADF, ssize_t{-1}; };
    c.pwrite = [](void*, int, const void*, size_t, off_t) { return errno = EBADF, ssize_t{-1}; };
    c.fsync = [](void*, int) { return errno = EBADF, -1; };
    c.close = [](void*, int) { return 0; };
    c.rename = [](void*, const char*, const char*) { return errno = EBADF, -1; };
    c.lock = [](void*, int, int) { return errno = EBADF, -1; };
    c.unlink = [](void*, const char*) { return errno = EBADF, -1; };
    c.fstat = [](void*, int, struct stat*) { return errno = EBADF, -1; };
    c.lstat = [](void*, const char*, struct stat*) { return errno = EBADF, -1; };
    c.ftruncate = [](void*, int, off_t) { return errno = EBADF, -1; };
    c.fchmod = [](void*, int, mode_t) { return errno = EBADF, -1; };
    c.fchown = [](void*, int, uid_t, gid_t) { return errno = EBADF, -1; };
    c.link = [](void*, const char*, const char*) { return errno = EBADF, -1; };
    c.readlink = [](void*, const char*, char*, size_t) { return errno = EBADF, ssize_t{-1}; };
    return c;
}();

// The file calls of a base with every descriptor it holds known, so that a forked child
// can give up its copies at once (process_files_in_child). The writer's lock belongs to the
// open phrase file, which a fork shares with the child: a child that kept its copy of the
// descriptor would keep the base locked after the parent closed it. Used under the base's
// lock only, as every call of a base's files is.
struct process_files {
    static constexpr std::size_t most_held = 64;  // a base holds a handful at a time
    const duvo::file_calls* below;
    std::array<int, most_held> held;
    duvo::file_calls calls = through(*this);

    explicit process_files(const duvo::file_calls& files) : below(&files) { held.fill(-1); }

    static duvo::file_calls through(process_files& self) {
        duvo::file_calls c = duvo::forwarding_calls(self);
        c.open = [](void* context, const char* path, int flags, mode_t mode) {
            process_files& self = *static_cast<process_files*>(context);
            const int fd = self.below->open(self.below->context, path, flags, mode);
            if (fd < 0) return fd;
            for (int& slot : self.held)
                if (slot < 0) return slot = fd;
            self.below->close(self.below->context, fd);
            errno = EMFILE;
            return -1;
        };
        c.close = [](void* context, int fd) {
            process_files& self = *static_cast<process_files*>(context);
            for (int& slot : self.held)
                if (slot == fd) slot = -1;
            return self.below->close(self.below->context, fd);
        };
        return c;
    }
};

}  // namespace

namespace {

// An open knowledge base: its files, counters and generator, and the lock that lets one
// turn at a time at them. The handle and every conversation share it, so that a
// conversation still held after the base has closed finds it closed instead of freed
// memory. It has no printer and no speaker: the lines of the programs that use the
// library are other people's, and nothing of theirs reaches the devices of the machine or
// makes a turn wait on them (PRINT and NOPRINT switch the echo as a mode only).
struct base_state {
    directory_files files;  // before the base, whose open files go through it
    process_files held_files{files.calls};
    duvo::session_base base;
    std::string accepted = duvo::accepted_characters();

    std::mutex turn;          // held for each turn, the close and every look at `open`
    bool open = false;        // the files are open and take turns
    bool hold_turns = false;  // turns wait for duvo_base_flush (group commit)
    // Set once a turn or a flush failed: the base is then closed for every conversation,
    // and its close reports the failure again, as nothing has been saved since.
    int failure = DUVO_OK;
    std::string closed_because;  // why a base closed before its close: the failure

    // The process that opened the base, the only one that may use it; and its place in the
    // list of the bases open in this process (open_bases).
    pid_t opener = ::getpid();
    bool left_by_fork = false;  // set in a forked child, whose number may once be the opener's
    base_state* next_open = nullptr;
    base_state* previous_open = nullptr;
    bool listed = false;

    base_state() = default;
    base_state(const base_state&) = delete;
    base_state& operator=(const base_state&) = delete;
    ~base_state();
};

// The bases open in this process, for the fork handlers: a fork in one thread while
// another takes a turn must give the child no descriptor of a base unknown to the child's
// handler. The order of the locks: fork_gate, open_bases_lock, then each base's turn in
// list order; a thread that holds a base's lock takes neither of the others, and one base's
// lock is never taken while another's is held. Plain pthread calls: the handlers run
// inside fork and must not throw.
pthread_mutex_t open_bases_lock = PTHREAD_MUTEX_INITIALIZER;
base_state* open_bases = nullptr;

// A fork that waits for the bases goes before the calls that come after it: a thread that
// takes turn after turn would otherwise take a base's lock again and again before the
// forking thread, whose wait would have no end. Held by the forking thread from before the
// fork to after it; forks_waiting counts the forks that hold or wait for it.
pthread_mutex_t fork_gate = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> forks_waiting{0};

// Before each taking of a base's lock, with no lock held: waits while a fork goes.
void let_forks_pass() {
    if (forks_waiting.load(std::memory_order_relaxed) == 0) return;
    ::pthread_mutex_lock(&fork_gate);
    ::pthread_mutex_unlock(&fork_gate);
}

// Before the fork, in the forking thread: the list and every base in it held, so that no
// base is in the middle of a call (a turn, an open, a close) when the memory is copied and
// the descriptors each one holds are all known. It waits for the calls in progress only.
void hold_bases_for_fork() {
    forks_waiting.fetch_add(1);
    ::pthread_mutex_lock(&fork_gate);
    ::pthread_mutex_lock(&open_bases_lock);
    for (base_state* b = open_bases; b != nullptr; b = b->next_open)
        ::pthread_mutex_lock(b->turn.native_handle());
}

void release_bases_after_fork() {
    for (base_state* b = open_bases; b != nullptr; b = b->next_open)
        ::pthread_mutex_unlock(b->turn.native_handle());
    ::pthread_mutex_unlock(&open_bases_lock);
    ::pthread_mutex_unlock(&fork_gate);
    forks_waiting.fetch_sub(1);
}

// In the child, before anything else runs there: it has one thread, the forking one, which
// holds the locks taken before the fork. Each base gives up its copies of the descriptors
// (the writer's lock with them) and its calls fail from now on; nothing else is touched,
// only close(), which is safe in a child of a program with threads, and the unlocking of
// the locks this thread took, as the fork handlers are meant to release them.
void process_files_in_child() {
    for (base_state* b = open_bases; b != nullptr; b = b->next_open) {
        for (int& fd : b->held_files.held)
            if (fd >= 0) ::close(std::exchange(fd, -1));
        b->held_files.below = &calls_of_no_process;
        b->left_by_fork = true;
        if (b->files.directory >= 0) ::close(std::exchange(b->files.directory, -1));
    }
    forks_waiting.store(1);  // the forks of other threads did not come with this one
    release_bases_after_fork();
}

bool list_open_base(base_state& s) {
    static const bool handlers = ::pthread_atfork(hold_bases_for_fork, release_bases_after_fork,
                                                  process_files_in_child) == 0;
    if (!handlers) return false;
    ::pthread_mutex_lock(&open_bases_lock);
    s.next_open = open_bases;
    if (open_bases != nullptr) open_bases->previous_open = &s;
    open_bases = &s;
    s.listed = true;
    ::pthread_mutex_unlock(&open_bases_lock);
    return true;
}

void unlist_open_base(base_state& s) {
    if (!s.listed) return;
    ::pthread_mutex_lock(&open_bases_lock);
    if (s.previous_open != nullptr)
        s.previous_open->next_open = s.next_open;
    else
        open_bases = s.next_open;
    if (s.next_open != nullptr) s.next_open->previous_open = s.previous_open;
    s.listed = false;
    ::pthread_mutex_unlock(&open_bases_lock);
}

// A base belongs to the process that opened it. A forked child has a copy of its memory:
// a turn taken there would write the parent's files behind its back, and its close would
// save counters over the parent's. The child's calls are refused and touch nothing.
bool in_forked_process(const base_state& s) { return s.left_by_fork || s.opener != ::getpid(); }

base_state::~base_state() {
    {
        // The files closed under the lock, so that a fork meanwhile waits for them.
        let_forks_pass();
        std::lock_guard<std::mutex> hold(turn);
        if (!in_forked_process(*this)) {
            duvo::close_record_files(base.knowledge.files);
            if (files.directory >= 0) ::close(files.directory);
        }
    }
    unlist_open_base(*this);
}

}  // namespace

struct duvo_base {
    std::shared_ptr<base_state> state;
};

struct duvo_conversation {
    std::shared_ptr<base_state> base;
    duvo::session_conversation talk;  // both under the base's lock
    bool ended = false;
};

// The 1.0 session: a base with one conversation.
struct duvo_session {
    duvo_base* base = nullptr;
    duvo_conversation* talk = nullptr;
    bool ended = false;
};

namespace {

// The failure of the last call of this thread that failed.
thread_local int last_error = DUVO_OK;
thread_local std::string last_message;

int failed(int code, std::string message) {
    last_error = code;
    try {
        last_message = std::move(message);
    } catch (...) {
        last_message.clear();
    }
    return code;
}

// What the open or the end of a base found and left alone, or has to say of the turn
// journal (another user's file at its name, the journal off and why): said once on
// standard error, as the programs say it, from `told` on.
void tell_left_alone(const duvo::session_base& base, std::size_t told) {
    for (std::size_t line = told; line < base.left_alone.size(); ++line)
        std::fprintf(stderr, "libduvo: %s\n", base.left_alone[line].c_str());
}

int out_of_memory(const char* who) {
    return failed(DUVO_ERROR_NO_MEMORY, std::string(who) + ": out of memory");
}

// Opens the knowledge base as duvo_open and duvo_base_open do; messages start with `who`.
// The files are those of `directory` through the operating system, or those of `given`.
int open_base_state(const char* who, const char* directory, const duvo::file_calls* given,
                    const char* argument, uint32_t seed, std::shared_ptr<base_state>& opened) {
    const std::string where = directory && *directory ? std::string(directory) : std::string(".");
    try {
        auto s = std::make_shared<base_state>();
        if (!list_open_base(*s)) return out_of_memory(who);
        // A fork in another thread waits for the open: the child gets the base opened or
        // not, never a descriptor its fork handler does not know.
        let_forks_pass();
        std::lock_guard<std::mutex> hold(s->turn);
        if (given != nullptr) {
            s->held_files.below = given;
        } else {
            s->files.directory = above_standard_descriptors(
                ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (s->files.directory < 0) {
                const int err = errno;
                return failed(DUVO_ERROR_DATA_FILES, where + ": " + std::strerror(err));
            }
        }
        s->base.data_file_extension = duvo::data_file_extension(argument ? argument : "");
        try {
            duvo::open_base(s->base, s->held_files.calls);
            tell_left_alone(s->base, 0);
        } catch (const duvo::data_file_error& e) {
            std::string text = duvo::describe_data_file_error(e);
            if (!e.file.empty() && where != ".") text = where + "/" + text;
            return failed(e.in_use ? DUVO_ERROR_IN_USE : DUVO_ERROR_DATA_FILES, std::move(text));
        }
        if (seed != 0) {
            s->base.knowledge.generator.state = seed;
        } else {
            duvo::wall_clock time = duvo::local_wall_clock();
            duvo::seed_session(s->base, time.seconds_since_midnight(time.context));
        }
        s->open = true;
        opened = std::move(s);
    } catch (const std::bad_alloc&) {
        return out_of_memory(who);
    }
    return DUVO_OK;
}

// A failure of the files as the programs report it: the failure report, what went wrong
// and, where one file is at fault, its name ("... (removed since the knowledge base was
// opened) in DUVO2.TST").
std::string failure_text(const duvo::failure& what) {
    std::string text = duvo::failure_report(what) + "(" + duvo::failure_reason(what) + ")";
    if (!what.file.empty()) text += " in " + what.file;
    return text;
}

// The files failed in a turn: they are closed and the base is over, as after the
// program's failure report; the counters are not saved. Under the base's lock.
int base_failed(base_state& s, int code, std::string message) {
    duvo::close_record_files(s.base.knowledge.files);
    s.base.knowledge_base_open = false;
    s.open = false;
    s.failure = code;
    try {
        s.closed_because = message;
    } catch (const std::bad_alloc&) {
    }
    return failed(code, std::move(message));
}

// The normal end of a base: the counters saved, the files closed (also when saving
// fails). Under its lock. A base that failed was closed then, without saving: its close
// says so again rather than report a success.
int close_base_state(const char* who, base_state& s) {
    if (s.failure != DUVO_OK)
        return failed(s.failure, std::string(who) + ": the knowledge base failed and saved " +
                                     "nothing since: " + s.closed_because);
    if (!s.open) return DUVO_OK;
    s.open = false;
    int status = DUVO_OK;
    const std::size_t told = s.base.left_alone.size();
    try {
        duvo::end_session(s.base);
        tell_left_alone(s.base, told);
    } catch (const duvo::failure& what) {
        status = failed(DUVO_ERROR_FAILURE, failure_text(what));
    } catch (const std::bad_alloc&) {
        status = out_of_memory(who);
    }
    duvo::close_record_files(s.base.knowledge.files);
    return status;
}

int refused_in_fork(const char* who, const base_state& s) {
    return failed(DUVO_ERROR_CLOSED, std::string(who) + ": the knowledge base belongs to process " +
                                         std::to_string(s.opener) +
                                         ", which opened it; a forked process cannot use it");
}

// The close of a base in a forked child: the copy of the memory is freed, nothing saved.
int freed_in_fork(const char* who, const base_state& s) {
    return failed(DUVO_ERROR_CLOSED,
                  std::string(who) + ": the knowledge base belongs to process " +
                      std::to_string(s.opener) +
                      ", which opened it; a forked process frees its copy and saves nothing");
}

int closed_base(const char* who, const base_state& s) {
    std::string text = std::string(who) + ": the knowledge base is closed";
    if (!s.closed_because.empty()) text += " after a failure: " + s.closed_because;
    return failed(DUVO_ERROR_CLOSED, std::move(text));
}

// What a turn gave: "BYE" or another command, or a sentence's answer.
struct turn_said {
    duvo::command command = duvo::command::none;
    std::string text;
};

// One turn of a conversation, with the base's lock held from its start to its answer, so
// that the turns of all conversations are taken one at a time and draw from the base's
// generator in the order they are taken. The line's and the answer's conversions are made
// under the lock too: they are short, and a thread that comes back for its next turn
// sooner keeps the base more often, where each hand-over to a sleeping thread costs a
// wake-up and the base's data moving to another processor.
int conversation_turn(const char* who, duvo_conversation& c, const char* line, turn_said& said) {
    base_state& s = *c.base;
    if (in_forked_process(s)) return refused_in_fork(who, s);
    let_forks_pass();
    std::lock_guard<std::mutex> hold(s.turn);
    if (!s.open) return closed_base(who, s);
    if (c.ended) return failed(DUVO_ERROR_ENDED, std::string(who) + ": the conversation has ended");
    try {
        const std::string typed = duvo::typed_line_from_utf8(line, s.accepted);
        duvo::turn_outcome outcome;
        if (s.hold_turns) {
            outcome = duvo::take_turn_unflushed(s.base, c.talk, typed);
            duvo::echo_turn_answer(s.base, c.talk, outcome);
        } else {
            outcome = duvo::take_turn(s.base, c.talk, typed);
        }
        said.command = outcome.command;
        if (outcome.command == duvo::command::bye) {
            c.ended = true;
            said.text = duvo::farewell_text;
        } else if (outcome.command == duvo::command::none) {
            said.text = duvo::answer_in_utf8(outcome.answer);
        }
        // take_turn has put what the turn learned on the disk (its entry in the turn
        // journal, flushed) before the answer is given: a power cut loses no answered turn.
        // Held turns get there by the caller's duvo_base_flush before it gives the answer.
    } catch (const duvo::failure& what) {
        return base_failed(s, DUVO_ERROR_FAILURE, failure_text(what));
    } catch (const std::bad_alloc&) {
        return base_failed(s, DUVO_ERROR_NO_MEMORY, std::string(who) + ": out of memory");
    }
    return DUVO_OK;
}

int check_say_arguments(const char* who, const void* talker, const char* line, const char* answer,
                        size_t size, const char* needed) {
    if (talker == nullptr || line == nullptr || answer == nullptr)
        return failed(DUVO_ERROR_ARGUMENT, std::string(who) + ": " + needed);
    if (size < DUVO_ANSWER_SIZE)
        return failed(DUVO_ERROR_BUFFER_TOO_SMALL, std::string(who) + ": the answer buffer holds " +
                                                       std::to_string(size) +
                                                       " bytes, fewer than DUVO_ANSWER_SIZE (" +
                                                       std::to_string(DUVO_ANSWER_SIZE) + ")");
    return DUVO_OK;
}

void give_answer(const std::string& said, char* answer, size_t* length) {
    std::memcpy(answer, said.data(), said.size());
    answer[said.size()] = '\0';
    if (length != nullptr) *length = said.size();
}

}  // namespace

int duvo_base_open_on_files(const duvo::file_calls& io, const char* argument, uint32_t seed,
                            duvo_base** base) {
    if (base == nullptr)
        return failed(DUVO_ERROR_ARGUMENT, "duvo_base_open: no place for the base");
    *base = nullptr;
    duvo_base* b = new (std::nothrow) duvo_base;
    if (b == nullptr) return out_of_memory("duvo_base_open");
    const int status = open_base_state("duvo_base_open", nullptr, &io, argument, seed, b->state);
    if (status != DUVO_OK) {
        delete b;
        return status;
    }
    *base = b;
    return DUVO_OK;
}

extern "C" {

const char* duvo_version(void) { return DUVO_VERSION_TEXT; }

size_t duvo_answer_size(void) { return DUVO_ANSWER_SIZE; }

const char* duvo_greeting(void) {
    static const std::string text(duvo::greeting_text);
    return text.c_str();
}

int duvo_base_open(const char* directory, const char* argument, uint32_t seed, duvo_base** base) {
    if (base == nullptr)
        return failed(DUVO_ERROR_ARGUMENT, "duvo_base_open: no place for the base");
    *base = nullptr;
    duvo_base* b = new (std::nothrow) duvo_base;
    if (b == nullptr) return out_of_memory("duvo_base_open");
    const int status =
        open_base_state("duvo_base_open", directory, nullptr, argument, seed, b->state);
    if (status != DUVO_OK) {
        delete b;
        return status;
    }
    *base = b;
    return DUVO_OK;
}

int duvo_conversation_start(duvo_base* base, duvo_conversation** conversation) {
    if (conversation == nullptr)
        return failed(DUVO_ERROR_ARGUMENT,
                      "duvo_conversation_start: no place for the conversation");
    *conversation = nullptr;
    if (base == nullptr) return failed(DUVO_ERROR_ARGUMENT, "duvo_conversation_start: no base");
    if (in_forked_process(*base->state))
        return refused_in_fork("duvo_conversation_start", *base->state);
    duvo_conversation* c = new (std::nothrow) duvo_conversation;
    if (c == nullptr) return out_of_memory("duvo_conversation_start");
    c->base = base->state;
    {
        let_forks_pass();
        std::lock_guard<std::mutex> hold(c->base->turn);
        if (!c->base->open) {
            const int status = closed_base("duvo_conversation_start", *c->base);
            delete c;
            return status;
        }
    }
    *conversation = c;
    return DUVO_OK;
}

int duvo_conversation_say(duvo_conversation* conversation, const char* line, char* answer,
                          size_t size, size_t* length) {
    const char* who = "duvo_conversation_say";
    if (const int status = check_say_arguments(who, conversation, line, answer, size,
                                               "a conversation, a line and a buffer are needed"))
        return status;
    turn_said said;
    if (const int status = conversation_turn(who, *conversation, line, said)) return status;
    give_answer(said.text, answer, length);
    return DUVO_OK;
}

int duvo_conversation_ended(const duvo_conversation* conversation) {
    if (conversation == nullptr) return 0;
    if (in_forked_process(*conversation->base)) return 1;
    let_forks_pass();
    std::lock_guard<std::mutex> hold(conversation->base->turn);
    return conversation->ended || !conversation->base->open ? 1 : 0;
}

int duvo_conversation_end(duvo_conversation* conversation) {
    // Saying BYE changes nothing in the files: the conversation ends and is freed, its
    // base goes on.
    delete conversation;
    return DUVO_OK;
}

int duvo_base_counts(duvo_base* base, long* phrases, long* contexts, long* successions) {
    if (base == nullptr) return failed(DUVO_ERROR_ARGUMENT, "duvo_base_counts: no base");
    base_state& s = *base->state;
    if (in_forked_process(s)) return refused_in_fork("duvo_base_counts", s);
    let_forks_pass();
    std::lock_guard<std::mutex> hold(s.turn);
    if (!s.open) return closed_base("duvo_base_counts", s);
    const duvo::counters& counts = s.base.knowledge.counts;
    if (phrases != nullptr) *phrases = counts.phrase_count;
    if (contexts != nullptr) *contexts = counts.context_count;
    if (successions != nullptr) *successions = counts.succession_count;
    return DUVO_OK;
}

int duvo_base_hold_turns(duvo_base* base, int hold) {
    if (base == nullptr) return failed(DUVO_ERROR_ARGUMENT, "duvo_base_hold_turns: no base");
    base_state& s = *base->state;
    if (in_forked_process(s)) return refused_in_fork("duvo_base_hold_turns", s);
    let_forks_pass();
    std::lock_guard<std::mutex> hold_base(s.turn);
    if (!s.open) return closed_base("duvo_base_hold_turns", s);
    s.hold_turns = hold != 0;
    return DUVO_OK;
}

int duvo_base_flush(duvo_base* base) {
    if (base == nullptr) return failed(DUVO_ERROR_ARGUMENT, "duvo_base_flush: no base");
    base_state& s = *base->state;
    if (in_forked_process(s)) return refused_in_fork("duvo_base_flush", s);
    let_forks_pass();
    std::lock_guard<std::mutex> hold(s.turn);
    if (!s.open) return closed_base("duvo_base_flush", s);
    try {
        duvo::make_base_durable(s.base);
    } catch (const duvo::failure& what) {
        return base_failed(s, DUVO_ERROR_FAILURE, failure_text(what));
    } catch (const std::bad_alloc&) {
        return base_failed(s, DUVO_ERROR_NO_MEMORY, "duvo_base_flush: out of memory");
    }
    return DUVO_OK;
}

int duvo_base_close(duvo_base* base) {
    if (base == nullptr) return DUVO_OK;
    int status = DUVO_OK;
    if (in_forked_process(*base->state)) {
        status = freed_in_fork("duvo_base_close", *base->state);
    } else {
        let_forks_pass();
        std::lock_guard<std::mutex> hold(base->state->turn);
        status = close_base_state("duvo_base_close", *base->state);
    }
    delete base;
    return status;
}

int duvo_open(const char* directory, const char* argument, uint32_t seed, duvo_session** session) {
    if (session == nullptr)
        return failed(DUVO_ERROR_ARGUMENT, "duvo_open: no place for the session");
    *session = nullptr;
    duvo_session* s = new (std::nothrow) duvo_session;
    if (s == nullptr) return out_of_memory("duvo_open");
    s->base = new (std::nothrow) duvo_base;
    s->talk = new (std::nothrow) duvo_conversation;
    if (s->base == nullptr || s->talk == nullptr) {
        delete s->talk;
        delete s->base;
        delete s;
        return out_of_memory("duvo_open");
    }
    const int status =
        open_base_state("duvo_open", directory, nullptr, argument, seed, s->base->state);
    if (status != DUVO_OK) {
        delete s->talk;
        delete s->base;
        delete s;
        return status;
    }
    s->talk->base = s->base->state;
    *session = s;
    return DUVO_OK;
}

int duvo_say(duvo_session* s, const char* line, char* answer, size_t size, size_t* length) {
    const char* who = "duvo_say";
    if (const int status = check_say_arguments(who, s, line, answer, size,
                                               "a session, a line and a buffer are needed"))
        return status;
    if (in_forked_process(*s->base->state)) return refused_in_fork(who, *s->base->state);
    if (s->ended) return failed(DUVO_ERROR_ENDED, "duvo_say: the session has ended");
    turn_said said;
    int status = conversation_turn(who, *s->talk, line, said);
    if (status == DUVO_OK && said.command == duvo::command::bye) {
        // BYE ends the session's one conversation and so the session: saved at once.
        let_forks_pass();
        std::lock_guard<std::mutex> hold(s->base->state->turn);
        status = close_base_state(who, *s->base->state);
    }
    if (status != DUVO_OK) {
        if (status == DUVO_ERROR_FAILURE || status == DUVO_ERROR_NO_MEMORY) s->ended = true;
        return status;
    }
    if (said.command == duvo::command::bye) s->ended = true;
    give_answer(said.text, answer, length);
    return DUVO_OK;
}

int duvo_ended(const duvo_session* s) {
    if (s == nullptr) return 0;
    return s->ended || in_forked_process(*s->base->state) ? 1 : 0;
}

int duvo_close(duvo_session* s) {
    if (s == nullptr) return DUVO_OK;
    delete s->talk;
    int status = DUVO_OK;
    if (in_forked_process(*s->base->state)) {
        status = freed_in_fork("duvo_close", *s->base->state);
        delete s->base;
    } else {
        status = duvo_base_close(s->base);
    }
    delete s;
    return status;
}

const char* duvo_last_error_message(void) { return last_message.c_str(); }

int duvo_last_error(void) { return last_error; }

}  // extern "C"
