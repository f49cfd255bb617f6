/*
 * Draws the title screen from top to bottom and holds it until a key is pressed. The title and the
 * prompt are placed by absolute row; everything between them flows down by line ends, so the
 * length of the text lists decides where the later blocks land.
 */
#include "driver/title_screen.h"

#include <array>
#include <string>
#include <string_view>

#include "console/text_screen.h"

namespace duvo {
namespace {

// Row 4: the lead-in padded to column 64, then the version in columns 65 to 77.
constexpr std::string_view version_lead_in = "DUVO - talks with you and learns from what you say";
constexpr std::string_view version = "VERSION: 1.00";

// Six entries fill rows 6 to 11, the empty one as a blank row. Each entry added here pushes the
// blocks below it down by one row, but not the prompt.
constexpr std::array<std::string_view, 6> notice_lines{
    "DUVO is a Simulated Conversation Program/Game that should run on IBM PC/XT/AT",
    "",
    "Type a sentence after the > and press Enter: DUVO answers with a sentence.",
    "It learns from you, so the more you talk to it, the better it answers.",
    "Type BYE to end the conversation. Other commands: LINK (a good answer),",
    "PRINT and NOPRINT (copy to the printer), LEARN and NOLEARN (learning).",
};

constexpr std::array<std::string_view, 4> closing_lines{
    "What DUVO learns is kept in its four data",
    "files, DUVO1 to DUVO4, in the current directory.",
    "The program duvoinit makes a fresh set.",
    "Enjoy the conversation!",
};

}  // namespace

void show_title_screen(console& con) {
    text_screen& screen = con.screen;
    clear_screen(screen);
    // The title's 7 characters take columns 37 to 43, the middle of an 80-column row.
    move_cursor(screen, 2, 37);
    write_text(screen, "D U V O");
    line_end(screen);
    line_end(screen);

    std::string version_line(version_lead_in);
    // The 50-character lead-in gets 14 spaces. One longer than 64 would be cut here, which keeps
    // the version in its column.
    version_line.resize(64, ' ');
    version_line += version;
    write_text(screen, version_line);
    line_end(screen);
    line_end(screen);

    for (std::string_view line : notice_lines) {
        write_text(screen, line);
        line_end(screen);
    }
    line_end(screen);
    line_end(screen);

    tab_to(screen, 18);
    write_text(screen, "Type the file DUVO.DOC for more information.");
    line_end(screen);
    tab_to(screen, 19);
    write_text(screen, "");
    line_end(screen);
    tab_to(screen, 7);
    write_text(screen, "");
    line_end(screen);
    line_end(screen);
    line_end(screen);

    for (std::string_view line : closing_lines) {
        tab_to(screen, 24);
        write_text(screen, line);
        line_end(screen);
    }

    // The closing lines end on row 22, so row 24 is still free for the prompt. No line end follows
    // it, and the cursor stays on that row.
    move_cursor(screen, 24, 1);
    tab_to(screen, 24);
    write_text(screen, "<< PRESS ANY KEY TO CONTINUE >>");
    read_key(con);
}

}  // namespace duvo
