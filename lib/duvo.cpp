// libduvo: sessions of the conversation for other programs, through the same turn as the
// program's screen and line mode. Only the functions of duvo.h are exported.
#include "lib/duvo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "console/line_editor.h"
#include "driver/outside_text.h"
#include "driver/session.h"
#include "host/printer_port.h"
#include "host/speaker.h"
#include "host/wall_clock.h"
#include "host/failure.h"
#include "knowledge/file_names.h"
#include "knowledge/knowledge_base.h"

#ifndef DUVO_VERSION_TEXT
#define DUVO_VERSION_TEXT "0.0.0"
#endif

namespace {

// The file calls of a session: the operating system's, with every name (open, rename,
// unlink, lstat, readlink) taken in the session's directory instead of the current one.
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
                if (fd >= 0 || errno != EINTR) return fd;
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
            return ::readlinkat(static_cast<directory_files*>(context)->directory, path, buffer, size);
        };
        return c;
    }
};

}  // namespace

struct duvo_session {
    directory_files files;  // before the conversation, whose open files go through it
    duvo::session talk;
    std::string accepted = duvo::accepted_characters();
    bool ended = false;
    duvo::printer_port port;
    duvo::printer paper = duvo::printer_of(port);
    // No terminal: the error sound of a failing printer has only its pauses.
    duvo::speaker_device tone_device = duvo::open_speaker(-1);
    duvo::speaker sound = duvo::speaker_of(tone_device);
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

// The files are closed and the session is over, as after the program's failure report:
// the counters are not saved.
int session_failed(duvo_session* s, int code, std::string message) {
    duvo::close_record_files(s->talk.knowledge.files);
    s->talk.knowledge_base_open = false;
    s->ended = true;
    return failed(code, std::move(message));
}

void free_session(duvo_session* s) {
    duvo::close_record_files(s->talk.knowledge.files);
    duvo::close_printer_port(s->port);
    if (s->files.directory >= 0) ::close(s->files.directory);
    delete s;
}

}  // namespace

extern "C" {

const char* duvo_version(void) { return DUVO_VERSION_TEXT; }

const char* duvo_greeting(void) {
    static const std::string text(duvo::greeting_text);
    return text.c_str();
}

int duvo_open(const char* directory, const char* argument, uint32_t seed, duvo_session** session) {
    if (session == nullptr) return failed(DUVO_ERROR_ARGUMENT, "duvo_open: no place for the session");
    *session = nullptr;
    duvo_session* s = new (std::nothrow) duvo_session;
    if (s == nullptr) return failed(DUVO_ERROR_NO_MEMORY, "duvo_open: out of memory");
    const std::string where = directory && *directory ? std::string(directory) : std::string(".");
    try {
        s->files.directory = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (s->files.directory < 0) {
            const int err = errno;
            free_session(s);
            return failed(DUVO_ERROR_DATA_FILES, where + ": " + std::strerror(err));
        }
        s->talk.data_file_extension = duvo::data_file_extension(argument ? argument : "");
        s->talk.paper = &s->paper;
        s->talk.sound = &s->sound;
        duvo::open_session(s->talk, s->files.calls);
        if (seed != 0) {
            s->talk.knowledge.generator.state = seed;
        } else {
            duvo::wall_clock time = duvo::local_wall_clock();
            duvo::seed_session(s->talk, time.seconds_since_midnight(time.context));
        }
    } catch (const duvo::data_file_error& e) {
        free_session(s);
        std::string text = duvo::describe_data_file_error(e);
        if (!e.file.empty() && where != ".") text = where + "/" + text;
        return failed(e.in_use ? DUVO_ERROR_IN_USE : DUVO_ERROR_DATA_FILES, std::move(text));
    } catch (const std::bad_alloc&) {
        free_session(s);
        return failed(DUVO_ERROR_NO_MEMORY, "duvo_open: out of memory");
    }
    *session = s;
    return DUVO_OK;
}

int duvo_say(duvo_session* s, const char* line, char* answer, size_t size, size_t* length) {
    if (s == nullptr || line == nullptr || answer == nullptr)
        return failed(DUVO_ERROR_ARGUMENT, "duvo_say: a session, a line and a buffer are needed");
    if (size < DUVO_ANSWER_SIZE)
        return failed(DUVO_ERROR_BUFFER_TOO_SMALL,
                      "duvo_say: the answer buffer holds " + std::to_string(size) +
                          " bytes, fewer than DUVO_ANSWER_SIZE (" + std::to_string(DUVO_ANSWER_SIZE) + ")");
    if (s->ended) return failed(DUVO_ERROR_ENDED, "duvo_say: the session has ended");
    std::string said;
    try {
        const duvo::turn_outcome outcome =
            duvo::take_line(s->talk, duvo::typed_line_from_utf8(line, s->accepted));
        if (outcome.command == duvo::command::bye) {
            s->ended = true;
            duvo::end_session(s->talk);
            said = duvo::farewell_text;
        } else if (outcome.command == duvo::command::none) {
            said = duvo::answer_in_utf8(outcome.answer);
        }
    } catch (const duvo::failure& what) {
        return session_failed(s, DUVO_ERROR_FAILURE, duvo::failure_report(what));
    } catch (const std::bad_alloc&) {
        return session_failed(s, DUVO_ERROR_NO_MEMORY, "duvo_say: out of memory");
    }
    std::memcpy(answer, said.data(), said.size());
    answer[said.size()] = '\0';
    if (length != nullptr) *length = said.size();
    return DUVO_OK;
}

int duvo_ended(const duvo_session* s) { return s != nullptr && s->ended ? 1 : 0; }

int duvo_close(duvo_session* s) {
    if (s == nullptr) return DUVO_OK;
    int status = DUVO_OK;
    if (!s->ended) {
        try {
            duvo::end_session(s->talk);
        } catch (const duvo::failure& what) {
            status = failed(DUVO_ERROR_FAILURE, duvo::failure_report(what));
        } catch (const std::bad_alloc&) {
            status = failed(DUVO_ERROR_NO_MEMORY, "duvo_close: out of memory");
        }
    }
    free_session(s);
    return status;
}

const char* duvo_last_error_message(void) { return last_message.c_str(); }

int duvo_last_error(void) { return last_error; }

}  // extern "C"
