#pragma once
// Whole runs of the conversation program without a terminal: scripted key presses, a
// display that keeps every image it was shown, and the recording printer, speaker and
// clock. The knowledge base is made of real files in a temporary directory.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/conversation.h"
#include "host/fake_clock.h"
#include "host/fake_printer.h"
#include "host/fake_speaker.h"
#include "host/host.h"
#include "init/initialise.h"
#include "tests/temp_dir.h"

namespace duvo::testing {

// Scan codes of a few keys without a character.
inline constexpr std::uint8_t scan_f1 = 59;
inline constexpr std::uint8_t scan_left = 75;
inline constexpr std::uint8_t scan_right = 77;
inline constexpr std::uint8_t scan_insert = 82;

struct recording_display {
    std::vector<screen_image> shown;  // every image, in order
    display port{this, [](void* context, const screen_image& image) {
                     static_cast<recording_display*>(context)->shown.push_back(image);
                 }};
};

// Hands out the scripted key presses, then asks the run to end (as a signal would).
// Keeps the last image shown before each key is taken.
struct scripted_keyboard {
    std::deque<key_press> script;
    recording_display* display = nullptr;
    std::vector<screen_image> at_key;  // the screen as it stood when key k was taken
    std::function<void()> on_key;      // called at every wait for a key
    bool ran_out = false;
    keyboard port{this, [](void* context, key_press* key) {
                      auto& self = *static_cast<scripted_keyboard*>(context);
                      if (self.display && !self.display->shown.empty())
                          self.at_key.push_back(self.display->shown.back());
                      if (self.on_key) self.on_key();
                      if (self.script.empty()) {
                          self.ran_out = true;
                          return false;
                      }
                      *key = self.script.front();
                      self.script.pop_front();
                      return true;
                  }};

    void type(std::string_view text) {
        for (char c : text) script.push_back({static_cast<std::uint8_t>(c), 0});
    }
    void enter() { script.push_back({13, 0}); }
    void line(std::string_view text) {
        type(text);
        enter();
    }
    void extended(std::uint8_t scan_code) { script.push_back({0, scan_code}); }
    std::size_t size() const { return script.size(); }
};

// One row of an image as 80 characters.
inline std::string row_text(const screen_image& image, int row) {
    std::string text;
    for (int column = 1; column <= screen_columns; ++column)
        text += static_cast<char>(image.cell(row, column));
    return text;
}

// One row without its trailing blanks.
inline std::string row_of(const screen_image& image, int row) {
    std::string text = row_text(image, row);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

inline std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Every file of the current directory with its bytes.
inline std::map<std::string, std::string> directory_files() {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        files[entry.path().filename().string()] = file_bytes(entry.path());
    return files;
}

// A run of the conversation program over real knowledge-base files.
struct conversation_run {
    std::optional<temp_dir> dir;  // none for a run in the directory of an earlier one
    recording_display screen;
    scripted_keyboard keys;
    fake_printer paper_device;
    fake_speaker sound_device;
    fake_clock clock_device;
    printer paper = printer_of(paper_device);
    speaker sound = speaker_of(sound_device);
    wall_clock time = clock_of(clock_device);
    const file_calls* files = &real_file_calls();
    int status = -1;
    std::string data_file_problem;  // after the data-file error: the file and the reason

    // A run in a fresh temporary directory, or, given false, in the current directory
    // (that of an earlier run that is still alive).
    explicit conversation_run(bool fresh_directory = true) {
        if (fresh_directory) dir.emplace();
        keys.display = &screen;
        clock_device.seconds = 12345.5;
    }

    // A fresh knowledge base, as duvoinit makes it.
    void fresh_knowledge_base(std::string_view extension = "") {
        knowledge_files made = create_knowledge_base(extension);
        close_record_files(made);
    }

    // The title screen's key, then the given lines, each ended with Enter.
    void script(const std::vector<std::string>& lines) {
        if (keys.size() == 0) keys.type("x");
        for (const auto& text : lines) {
            line_starts.push_back(keys.size());
            keys.line(text);
        }
        // The wait after the last line, where the script runs out.
        line_starts.push_back(keys.size());
    }

    // Keeps the files of the directory as they were at every wait for a key.
    void keep_files() {
        keys.on_key = [this] { files_at_key.push_back(directory_files()); };
    }

    int run(std::string_view command_line = "") {
        host machine{&screen.port, &keys.port, &paper, &sound, &time, files};
        status = run_conversation(machine, command_line, &data_file_problem);
        return status;
    }

    const screen_image& final_screen() const { return screen.shown.back(); }
    // The screen while the program waited for key k (0 is the title screen's key).
    const screen_image& before_key(std::size_t k) const { return keys.at_key.at(k); }
    // The screen while the program waited for the first key of scripted line k; the
    // line after the last one is the wait at which the script ran out.
    const screen_image& before_line(std::size_t k) const { return before_key(line_starts.at(k)); }
    const std::map<std::string, std::string>& files_before_line(std::size_t k) const {
        return files_at_key.at(line_starts.at(k));
    }

    std::vector<std::size_t> line_starts;  // key index of the first key of each line
    std::vector<std::map<std::string, std::string>> files_at_key;
};

}  // namespace duvo::testing
