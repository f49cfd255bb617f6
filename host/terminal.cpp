#include "host/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>

#include "host/standard_streams.h"
#include "host/terminal_glyphs.h"
#include "host/terminal_keys.h"

// curses last: it defines OK, ERR, KEY_* and macros such as move() and clear(), and term.h
// names every terminfo capability as a macro (lines, columns, tab, cursor_visible, ...).
#include <curses.h>
#include <term.h>
#undef lines
#undef columns
#undef tab
#undef cursor_visible

namespace duvo {

namespace {

namespace keys = terminal_keys;

// How long a lone Esc waits for the rest of a sequence before it counts as Esc itself.
constexpr int escape_wait_milliseconds = 100;
// After this many wake-ups that bring input but no key, the terminal is taken as gone
// (a read at its end returns nothing, again and again).
constexpr int empty_reads_before_gone = 3;

enum class cursor_look { unknown, thin, thick };

// The signal handlers reach the terminal only through these.
volatile sig_atomic_t end_signal = 0;
volatile sig_atomic_t window_resized = 0;
std::atomic<int> wake_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read by the signal handlers");

void wake_key_wait() {
    const int fd = wake_write_fd.load();
    if (fd < 0) return;
    char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
}

void on_end_signal(int signal_number) {
    int saved = errno;
    if (end_signal == 0) end_signal = signal_number;
    wake_key_wait();
    errno = saved;
}

void on_window_resized(int) {
    int saved = errno;
    window_resized = 1;
    wake_key_wait();
    errno = saved;
}

void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the terminal is gone; nothing more can be shown
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool locale_is_utf8() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

// The glyphs are drawn as UTF-8 whatever the user's locale says.
void use_utf8_for_characters() {
    if (std::setlocale(LC_CTYPE, "") && locale_is_utf8()) return;
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
        if (std::setlocale(LC_CTYPE, name) && locale_is_utf8()) return;
}

std::string capability(const char* name) {
    char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
    return value;
}

// The rows of the scrolling window: a terminal of 80 columns and this many rows shows the
// whole screen while row 25 is blank and holds no visible cursor.
constexpr int fewest_rows = screen_rows - 1;

bool blank_cell(std::uint8_t c) { return c == ' ' || c == 0; }

// Whether the image shows anything on row 25, which a terminal of 24 rows has no room for.
bool uses_row_25(const screen_image& image) {
    if (image.cursor_visible && image.cursor_row == screen_rows) return true;
    for (int column = 1; column <= screen_columns; ++column)
        if (!blank_cell(image.cell(screen_rows, column))) return true;
    return false;
}

int rows_to_keep(const screen_image& image) {
    int keep = 0;
    for (int row = 1; row <= screen_rows; ++row)
        for (int column = 1; column <= screen_columns; ++column) {
            if (!blank_cell(image.cell(row, column))) {
                keep = row;
                break;
            }
        }
    // The shell's prompt comes where the cursor stands, as it did after the old program.
    int cursor_line = image.cursor_column == 1 ? image.cursor_row - 1 : image.cursor_row;
    return keep > cursor_line ? keep : cursor_line;
}

std::string screen_as_text(const screen_image& image, int rows) {
    std::string text;
    for (int row = 1; row <= rows; ++row) {
        int end = screen_columns;
        while (end > 0 && (image.cell(row, end) == ' ' || image.cell(row, end) == 0)) --end;
        for (int column = 1; column <= end; ++column)
            append_utf8(text, cp437_glyph(image.cell(row, column)));
        text += '\n';
    }
    return text;
}

}  // namespace

struct terminal {
    SCREEN* curses = nullptr;
    display shown{};
    keyboard keys{};

    screen_image last;  // what the program last asked to show
    bool too_small = false;
    bool alternate_screen = false;

    // What the real terminal shows of the cursor.
    int visible_on_terminal = -1;  // unknown
    cursor_look look_on_terminal = cursor_look::unknown;
    bool look_changed = false;
    std::string thin_look, thick_look, default_look;

    std::deque<key_press> typed_ahead;
    int empty_reads = 0;
    bool input_gone = false;

    int wake_read_fd = -1;
    std::array<struct sigaction, end_signals.size()> old_end_actions{};
    struct sigaction old_resize_action {};
};

namespace {

terminal* open_one = nullptr;  // for the restore at exit

void restore_at_exit() {
    if (open_one && !isendwin()) {
        if (open_one->look_changed) write_all(open_one->default_look);
        endwin();
    }
}

void draw_notice(terminal& term, int rows, int columns) {
    std::string notice = "Please make the window at least 80x25 (it is " + std::to_string(columns) +
                         "x" + std::to_string(rows) + ").";
    werase(stdscr);
    mvwaddnstr(stdscr, 0, 0, notice.c_str(), columns);
    if (term.visible_on_terminal != 0) {
        curs_set(0);
        term.visible_on_terminal = 0;
    }
    wnoutrefresh(stdscr);
    doupdate();
}

void draw(terminal& term) {
    int rows = 0, columns = 0;
    getmaxyx(stdscr, rows, columns);
    const screen_image& image = term.last;
    const int rows_needed = uses_row_25(image) ? screen_rows : fewest_rows;
    if (rows < rows_needed || columns < screen_columns) {
        term.too_small = true;
        draw_notice(term, rows, columns);
        return;
    }
    if (term.too_small) {
        term.too_small = false;
        werase(stdscr);
        clearok(curscr, TRUE);
    }
    // Row 25 only where the terminal has it: on 24 rows it is blank and stays off screen.
    const int rows_drawn = rows < screen_rows ? rows : screen_rows;
    std::array<cchar_t, screen_columns> cells;
    for (int row = 0; row < rows_drawn; ++row) {
        for (int column = 0; column < screen_columns; ++column) {
            wchar_t glyph[2] = {static_cast<wchar_t>(cp437_glyph(image.cell(row + 1, column + 1))),
                                0};
            setcchar(&cells[static_cast<std::size_t>(column)], glyph, A_NORMAL, 0, nullptr);
        }
        mvwadd_wchnstr(stdscr, row, 0, cells.data(), screen_columns);
    }
    int visible = image.cursor_visible ? 1 : 0;
    if (visible != term.visible_on_terminal) {
        curs_set(visible);
        term.visible_on_terminal = visible;
        // Showing the cursor may reset its shape (the Linux console's cnorm does).
        term.look_on_terminal = cursor_look::unknown;
    }
    wmove(stdscr, image.cursor_row - 1, image.cursor_column - 1);
    wnoutrefresh(stdscr);
    doupdate();
    if (visible) {
        // One scan line is the thin underline of overwrite mode; more is the block.
        cursor_look look = image.cursor_first_scan_line < image.cursor_last_scan_line
                               ? cursor_look::thick
                               : cursor_look::thin;
        if (look != term.look_on_terminal) {
            write_all(look == cursor_look::thin ? term.thin_look : term.thick_look);
            term.look_on_terminal = look;
            term.look_changed = true;
        }
    }
}

void follow_resize(terminal& term) {
    window_resized = 0;
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    clearok(curscr, TRUE);
    term.look_on_terminal = cursor_look::unknown;
    draw(term);
}

void show_image(void* context, const screen_image& image) {
    auto& term = *static_cast<terminal*>(context);
    term.last = image;
    if (window_resized)
        follow_resize(term);
    else
        draw(term);
}

std::optional<key_press> key_from_curses(int code) {
    using keys::named_key;
    if (auto own = keys::decode_private_code(code)) return own;
    if (code == KEY_RESIZE) return std::nullopt;
    if (code >= KEY_F(1) && code <= KEY_F(63)) {
        // xterm's numbering: F13 to F24 are Shift+F1 to F12, then Ctrl, Ctrl+Shift, Alt.
        static constexpr int modifiers_by_dozen[] = {0,          keys::shift,
                                                     keys::ctrl, keys::ctrl | keys::shift,
                                                     keys::alt,  keys::alt | keys::shift};
        int n = code - KEY_F(1);
        return keys::pc_key(static_cast<named_key>(n % 12), modifiers_by_dozen[n / 12]);
    }
    struct curses_key {
        int code;
        named_key key;
        int modifiers;
    };
    static constexpr curses_key named[] = {
        {KEY_UP, named_key::up, 0},
        {KEY_DOWN, named_key::down, 0},
        {KEY_LEFT, named_key::left, 0},
        {KEY_RIGHT, named_key::right, 0},
        {KEY_HOME, named_key::home, 0},
        {KEY_END, named_key::end, 0},
        {KEY_IC, named_key::insert, 0},
        {KEY_DC, named_key::del, 0},
        {KEY_PPAGE, named_key::page_up, 0},
        {KEY_NPAGE, named_key::page_down, 0},
        {KEY_BTAB, named_key::tab, keys::shift},
        {KEY_ENTER, named_key::enter, 0},
        {KEY_BACKSPACE, named_key::backspace, 0},
        {KEY_FIND, named_key::home, 0},
        {KEY_SELECT, named_key::end, 0},
        {KEY_SR, named_key::up, keys::shift},
        {KEY_SF, named_key::down, keys::shift},
        {KEY_SLEFT, named_key::left, keys::shift},
        {KEY_SRIGHT, named_key::right, keys::shift},
        {KEY_SHOME, named_key::home, keys::shift},
        {KEY_SEND, named_key::end, keys::shift},
        {KEY_SIC, named_key::insert, keys::shift},
        {KEY_SDC, named_key::del, keys::shift},
        {KEY_SPREVIOUS, named_key::page_up, keys::shift},
        {KEY_SNEXT, named_key::page_down, keys::shift},
        {KEY_A1, named_key::home, 0},
        {KEY_A3, named_key::page_up, 0},
        {KEY_B2, named_key::begin, 0},
        {KEY_C1, named_key::end, 0},
        {KEY_C3, named_key::page_down, 0},
        {KEY_BEG, named_key::begin, 0},
    };
    for (const auto& k : named)
        if (k.code == code) return keys::pc_key(k.key, k.modifiers);
    if (code > KEY_MAX)
        if (const char* name = keyname(code))
            if (auto pc = keys::pc_key_from_capability(name)) return pc;
    // Some other key without a character: an extended key that no map holds.
    return key_press{0, 0};
}

// Moves every key that curses can give without waiting into typed_ahead. While the
// window is too small to show the screen, keys are taken and dropped: typed blind, they
// would enter the line unseen or dismiss a title screen that the user never saw.
bool take_waiting_keys(terminal& term) {
    bool took = false;
    for (;;) {
        wint_t value = 0;
        int kind = wget_wch(stdscr, &value);
        if (kind == ERR) return took;
        took = true;
        if (term.too_small) continue;
        std::optional<key_press> key = kind == KEY_CODE_YES
                                           ? key_from_curses(static_cast<int>(value))
                                           : keys::pc_typed_character(static_cast<char32_t>(value));
        if (key) term.typed_ahead.push_back(*key);
    }
}

// Empties the wake pipe: the wake-up it brought is taken.
void drain_wake_pipe(const terminal& term) {
    char drained[64];
    while (read(term.wake_read_fd, drained, sizeof drained) > 0) {
    }
}

// Input was ready but gave no key: after enough of those with nothing waiting, the
// terminal is taken as gone.
void note_empty_read(terminal& term) {
    int waiting = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting == 0 &&
        ++term.empty_reads >= empty_reads_before_gone)
        term.input_gone = true;
}

// Waits until the terminal has input, a signal wakes the wait or the input is gone, and
// takes the keys that came.
void wait_for_keys(terminal& term) {
    struct pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {term.wake_read_fd, POLLIN, 0}};
    int ready = poll(waits, 2, -1);
    if (ready < 0) {
        if (errno != EINTR && errno != EAGAIN) term.input_gone = true;
        return;
    }
    if (waits[1].revents & POLLIN) drain_wake_pipe(term);
    if (waits[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        term.input_gone = true;
    } else if (waits[0].revents & POLLIN) {
        if (take_waiting_keys(term))
            term.empty_reads = 0;
        else
            note_empty_read(term);
    }
}

bool next_key(void* context, key_press* key) {
    auto& term = *static_cast<terminal*>(context);
    for (;;) {
        if (end_signal != 0 || term.input_gone) return false;
        // A resize first: keys typed ahead are given only to a screen that can be seen.
        if (window_resized) follow_resize(term);
        if (term.too_small) term.typed_ahead.clear();
        if (!term.typed_ahead.empty()) {
            *key = term.typed_ahead.front();
            term.typed_ahead.pop_front();
            return true;
        }
        if (take_waiting_keys(term))
            term.empty_reads = 0;
        else
            wait_for_keys(term);
    }
}

void restore_signals(terminal& term) {
    restore_end_signals(term.old_end_actions);
    sigaction(SIGWINCH, &term.old_resize_action, nullptr);
}

void close_wake_pipe(terminal& term) {
    const int write_fd = wake_write_fd.exchange(-1);
    if (write_fd >= 0) close(write_fd);
    if (term.wake_read_fd >= 0) close(term.wake_read_fd);
    term.wake_read_fd = -1;
}

}  // namespace

std::string terminal_unavailable_reason() {
    if (!isatty(STDIN_FILENO)) return "standard input is not a terminal";
    if (!isatty(STDOUT_FILENO)) return "standard output is not a terminal";
    const char* type = std::getenv("TERM");
    if (type == nullptr || *type == '\0') return "the terminal type is not set (TERM)";
    int error = 0;
    if (setupterm(type, STDOUT_FILENO, &error) != OK)
        return std::string("the terminal type \"") + type + "\" is not in the terminal database";
    bool can_address = !capability("cup").empty();
    del_curterm(cur_term);
    if (!can_address)
        return std::string("the terminal type \"") + type + "\" cannot place the cursor";
    return {};
}

namespace {

// The pipe through which the signal handlers wake the key wait.
bool open_wake_pipe(terminal& term) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    term.wake_read_fd = wake[0];
    wake_write_fd = wake[1];
    return true;
}

// Installed before curses starts, so that curses leaves these signals to us.
void catch_signals(terminal& term) {
    end_signal = 0;
    window_resized = 0;
    catch_end_signals(on_end_signal, true, &term.old_end_actions);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_window_resized;
    sigaction(SIGWINCH, &action, &term.old_resize_action);
}

// Every key as it is typed, none echoed, none waited for.
void set_input_modes() {
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    meta(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    idlok(stdscr, TRUE);  // lets curses scroll the window instead of redrawing it
    scrollok(stdscr, FALSE);
    // Enter as carriage return and Ctrl+J as line feed, Ctrl+S and Ctrl+Q as keys.
    struct termios modes {};
    if (tcgetattr(STDIN_FILENO, &modes) == 0) {
        modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP);
        tcsetattr(STDIN_FILENO, TCSANOW, &modes);
        def_prog_mode();
    }
}

// The cursor's two shapes: the terminal's cursor-style sequence, or the Linux console's
// own, which knows no other.
void choose_cursor_looks(terminal& term) {
    const char* type = std::getenv("TERM");
    if (type && std::string_view(type).substr(0, 5) == "linux") {
        term.thin_look = "\x1b[?2c";
        term.thick_look = "\x1b[?6c";
        term.default_look = "\x1b[?0c";
        return;
    }
    std::string style = capability("Ss");
    if (!style.empty()) {
        term.thin_look = tiparm(style.c_str(), 3);   // blinking underline
        term.thick_look = tiparm(style.c_str(), 1);  // blinking block
    } else {
        term.thin_look = "\x1b[3 q";
        term.thick_look = "\x1b[1 q";
    }
    term.default_look = capability("Se");
    if (term.default_look.empty()) term.default_look = "\x1b[0 q";
}

// Once in a run: the terminal put back however the program ends.
void restore_at_exit_once() {
    static bool restore_registered = false;
    if (!restore_registered) {
        std::atexit(restore_at_exit);
        restore_registered = true;
    }
}

}  // namespace

terminal* open_terminal() {
    if (!terminal_unavailable_reason().empty()) return nullptr;
    use_utf8_for_characters();

    auto* term = new terminal;
    term->shown = {term, &show_image};
    term->keys = {term, &next_key};

    if (!open_wake_pipe(*term)) {
        delete term;
        return nullptr;
    }
    catch_signals(*term);

    set_escdelay(escape_wait_milliseconds);
    term->curses = newterm(nullptr, stdout, stdin);
    if (term->curses == nullptr) {
        restore_signals(*term);
        close_wake_pipe(*term);
        delete term;
        return nullptr;
    }
    set_term(term->curses);
    set_input_modes();
    // With colours started and the terminal's own default colours not asked for, curses
    // draws its pair 0 as white on black, explicitly: the PC's light grey on black, and no
    // colour change anywhere on the screen to pay for.
    if (has_colors()) start_color();
    for (const auto& sequence : keys::bound_sequences())
        define_key(sequence.bytes.c_str(), sequence.code);
    choose_cursor_looks(*term);
    term->alternate_screen = !capability("smcup").empty() && !capability("rmcup").empty();

    restore_at_exit_once();
    open_one = term;
    return term;
}

display* terminal_display(terminal* term) { return &term->shown; }

keyboard* terminal_keyboard(terminal* term) { return &term->keys; }

int terminal_end_signal(const terminal*) { return end_signal; }

void close_terminal(terminal* term, const screen_image& last) {
    if (term == nullptr) return;
    show_image(term, last);
    if (term->look_changed) write_all(term->default_look);
    endwin();
    // Leaving the alternate screen took the program's screen away, and curses blanks the
    // bottom row at the end where there is none: write the screen out again either way.
    if (!term->alternate_screen) write_all(capability("clear"));
    write_all(screen_as_text(last, rows_to_keep(last)));
    delscreen(term->curses);
    restore_signals(*term);
    close_wake_pipe(*term);
    if (open_one == term) open_one = nullptr;
    delete term;
}

}  // namespace duvo
