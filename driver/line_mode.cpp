#include "driver/line_mode.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "console/line_editor.h"
#include "driver/outside_text.h"
#include "driver/session.h"
#include "host/failure.h"
#include "host/standard_streams.h"
#include "storage/file_names.h"
#include "storage/knowledge_base.h"

namespace duvo {
namespace {

// The signal handler reaches the run only through this.
volatile sig_atomic_t end_signal = 0;
bool end_signals_caught = false;
sigset_t waiting_mask;  // the signal mask while the program waits: the end signals let in

void on_end_signal(int signal_number) {
    if (end_signal == 0) end_signal = signal_number;
}

// True once an end signal has come. One that came while a turn ran is taken at the latest
// in the wait for room for its answer, which lets the end signals in.
bool end_requested() { return end_signal != 0; }

// Waits until the stream is ready for `events`; false when an end signal came first, or,
// once one has come, when the stream is not ready at once. An error of the stream itself
// is left for the read or write that follows to report.
bool wait_for(int fd, short events) {
    pollfd watch{fd, events, 0};
    for (;;) {
        if (end_signal != 0) return ::poll(&watch, 1, 0) != 0;
        const int ready =
            end_signals_caught ? ::ppoll(&watch, 1, nullptr, &waiting_mask) : ::poll(&watch, 1, -1);
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

enum class sent { whole, closed, stopped, failed };

// One line and its line feed, written at once, whole. The wait for room comes first, with
// the end signals let in, so that a reader that takes nothing does not keep one from being
// taken; a line (at most 451 bytes) then goes into a pipe without blocking. `error` tells
// why it failed.
sent send_line(int fd, std::string_view text, int& error) {
    std::string bytes(text);
    bytes += '\n';
    std::string_view rest = bytes;
    while (!rest.empty()) {
        if (!wait_for(fd, POLLOUT)) return sent::stopped;
        const ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put > 0) {
            rest.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        error = put < 0 ? errno : EIO;
        return error == EPIPE ? sent::closed : sent::failed;
    }
    return sent::whole;
}

void report(int fd, const std::string& text) {
    const std::string line = "duvo: " + text + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
}

// The lines of the input, one at a time, as typed lines.
struct line_source {
    int fd;
    typed_line_builder builder;
    std::string buffer;
    std::size_t at = 0;     // what of `buffer` is taken
    bool had_text = false;  // bytes of a line that no line feed has ended yet
    bool ended = false;     // the input has ended
    int error = 0;          // the read error that ended it, if any

    line_source(int input, std::string_view accepted) : fd(input), builder(accepted) {}

    enum class got { line, end, stop };

    // The next line: a line feed ends it, and so does the end of the input for a last line
    // without one. A carriage return before the line feed is no character the editor takes.
    got next(std::string& line) {
        for (;;) {
            if (end_requested()) return got::stop;
            if (at < buffer.size()) {
                std::string_view rest(buffer.data() + at, buffer.size() - at);
                const std::size_t feed = rest.find('\n');
                builder.add(rest.substr(0, feed));
                if (feed != std::string_view::npos) {
                    at += feed + 1;
                    had_text = false;
                    line = builder.finish();
                    return got::line;
                }
                at = buffer.size();
                had_text = true;
            }
            if (ended) {
                if (!had_text) return got::end;
                had_text = false;
                line = builder.finish();
                return got::line;
            }
            if (!wait_for(fd, POLLIN)) return got::stop;
            buffer.resize(64 * 1024);
            at = 0;
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                buffer.clear();
                continue;
            }
            if (n <= 0) {
                ended = true;
                if (n < 0) error = errno;
                buffer.clear();
                continue;
            }
            buffer.resize(static_cast<std::size_t>(n));
        }
    }
};

}  // namespace

void catch_end_signals_in_line_mode() {
    sigset_t ends;
    sigemptyset(&ends);
    for (int s : end_signals) sigaddset(&ends, s);
    sigprocmask(SIG_BLOCK, &ends, &waiting_mask);
    for (int s : end_signals) sigdelset(&waiting_mask, s);
    catch_end_signals(on_end_signal, false);
    end_signals_caught = true;
}

int run_line_mode(const line_mode_streams& streams, host& machine, std::string_view command_line) {
    session talk;
    talk.data_file_extension = data_file_extension(command_line);
    talk.paper = machine.paper;
    talk.sound = machine.sound;
    try {
        open_session(talk, *machine.files);
    } catch (const data_file_error& e) {
        report(streams.errors, describe_data_file_error(e));
        return exit_data_file_error;
    }
    for (const std::string& line : talk.left_alone) report(streams.errors, line);
    try {
        seed_session(talk, machine.time->seconds_since_midnight(machine.time->context));
        int error = 0;
        // Every way out saves the counters, as "BYE" does. An output that was closed, or an
        // end signal while it took nothing, is an end like the others; an input or output
        // that failed is reported, and the status says so.
        auto end = [&](sent last) {
            const std::size_t told = talk.left_alone.size();
            end_session(talk);
            for (std::size_t line = told; line < talk.left_alone.size(); ++line)
                report(streams.errors, talk.left_alone[line]);
            if (last != sent::failed) return exit_bye;
            report(streams.errors,
                   std::string("cannot write the answers: ") + std::strerror(error));
            return exit_failure;
        };
        if (sent greeted = send_line(streams.output, greeting_text, error); greeted != sent::whole)
            return end(greeted);

        line_source input(streams.input, accepted_characters());
        bool told_printer_off = false;
        std::string typed;
        for (;;) {
            const line_source::got got = input.next(typed);
            if (got == line_source::got::end && input.error != 0) {
                send_line(streams.output, farewell_text, error);
                end_session(talk);
                report(streams.errors,
                       std::string("cannot read the input: ") + std::strerror(input.error));
                return exit_failure;
            }
            if (got != line_source::got::line)
                return end(send_line(streams.output, farewell_text, error));
            const turn_outcome outcome = take_line(talk, typed);
            // Told once: without a screen the error sound alone may go unheard.
            if (talk.printer_failures > 0 && !told_printer_off) {
                report(streams.errors,
                       "the printer does not answer; the printer echo is off until PRINT");
                told_printer_off = true;
            }
            if (outcome.command == command::bye)
                return end(send_line(streams.output, farewell_text, error));
            const std::string answer =
                outcome.command != command::none ? std::string() : answer_in_utf8(outcome.answer);
            if (sent answered = send_line(streams.output, answer, error); answered != sent::whole)
                return end(answered);
        }
    } catch (const failure& what) {
        close_record_files(talk.knowledge.files);
        const std::string& ext = talk.data_file_extension;
        report(streams.errors,
               failure_report(what) + "(" + failure_reason(what) + ") in " +
                   (what.file.empty() ? data_file_name(data_file::phrase, ext) + " to " +
                                            data_file_name(data_file::counters, ext)
                                      : what.file));
        return exit_failure;
    }
}

}  // namespace duvo
